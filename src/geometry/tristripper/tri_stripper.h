// -*-c++-*-
#ifndef KIVUTIL_TRISTRIPPER_TRI_STRIPPER_H
#define KIVUTIL_TRISTRIPPER_TRI_STRIPPER_H

// Triangle stripper: turns an indexed triangle list into triangle strips plus one list of the
// triangles no strip took. It works on vertex indices only.
//
// Usage:
//
//     triangle_stripper::tri_stripper stripper(indices);   // 3 indices per triangle
//     stripper.setCacheSize(16);
//     stripper.setMinStripSize(2);
//     triangle_stripper::primitives_vector out;
//     stripper.makeStrips(&out);   // strips (TRIANGLE_STRIP) first, leftovers (TRIANGLES) last
//
// makeStrips() throws tri_stripper::triangles_indices_error when the index count is not a
// multiple of 3, and a character string (const char*) when an internal invariant breaks;
// callers catch both. Every output keeps each input triangle exactly once with its winding.

#include "degree_heap.h"
#include "heap_array.h"
#include "large_allocator.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivUtil {
namespace triangle_stripper {

/** GL primitive modes of the output groups. */
enum primitive_type
{
    TRIANGLES = 4,
    TRIANGLE_STRIP = 5
};

/** One output group: a triangle strip, or the list of leftover triangles. */
struct output_primitive
{
    std::vector<unsigned> indices;
    primitive_type type = TRIANGLES;
};

typedef std::vector<output_primitive> primitives_vector;

/** The order in which a strip enters its first triangle. */
enum start_order
{
    START_ABC = 0,
    START_BCA = 1,
    START_CAB = 2
};

/** A triangle of the input, its indices as given, and the last trial strip that visited it. */
class stripper_triangle
{
    public:
        stripper_triangle() : _a(0), _b(0), _c(0), _stripId(0) {}
        stripper_triangle(unsigned a, unsigned b, unsigned c) : _a(a), _b(b), _c(c), _stripId(0) {}

        unsigned A() const { return _a; }
        unsigned B() const { return _b; }
        unsigned C() const { return _c; }

        unsigned stripId() const { return _stripId; }
        void setStripId(unsigned id) { _stripId = id; }

    private:
        unsigned _a;
        unsigned _b;
        unsigned _c;
        unsigned _stripId;
};

/** An edge running from A to B of the triangle at position triPos. */
class oriented_edge
{
    public:
        oriented_edge() : _a(0), _b(0), _triPos(0) {}
        oriented_edge(unsigned a, unsigned b, std::size_t triPos) : _a(a), _b(b), _triPos(triPos) {}

        unsigned A() const { return _a; }
        unsigned B() const { return _b; }
        std::size_t triPos() const { return _triPos; }

    private:
        unsigned _a;
        unsigned _b;
        std::size_t _triPos;
};

/** Orders edges by A, then B. */
inline bool operator < (const oriented_edge& lhs, const oriented_edge& rhs)
{
    return lhs.A() < rhs.A() || (lhs.A() == rhs.A() && lhs.B() < rhs.B());
}

/** A triangle and the number of its neighbours not yet taken by a strip. */
class degree_entry
{
    public:
        degree_entry() : _triPos(0), _degree(0) {}
        degree_entry(std::size_t triPos, std::size_t degree) : _triPos(triPos), _degree(degree) {}

        std::size_t triPos() const { return _triPos; }
        std::size_t degree() const { return _degree; }

    private:
        std::size_t _triPos;
        std::size_t _degree;
};

/** Heap order of degree entries: the smallest degree on top. */
struct degree_ranks_below
{
    bool operator () (const degree_entry& lhs, const degree_entry& rhs) const
    {
        return lhs.degree() > rhs.degree();
    }
};

/** A strip to build: its first triangle, the order that triangle is entered in, and its
  * number of triangles. */
class strip_candidate
{
    public:
        strip_candidate() : _start(0), _order(START_ABC), _size(0) {}
        strip_candidate(std::size_t start, start_order order, std::size_t size)
            : _start(start), _order(order), _size(size) {}

        std::size_t start() const { return _start; }
        start_order order() const { return _order; }
        std::size_t size() const { return _size; }

    private:
        std::size_t _start;
        start_order _order;
        std::size_t _size;
};

class tri_stripper
{
    public:
        /** Thrown by makeStrips() when the index count is not a multiple of 3. */
        struct triangles_indices_error {};

        /** Keeps a reference to triangleIndices, which must outlive the stripper. */
        explicit tri_stripper(const std::vector<unsigned>& triangleIndices);

        /** Size of the simulated vertex cache (default 16); 0 disables the simulation, and with
          * it the bound of cacheSize - 2 triangles per strip. */
        void setCacheSize(unsigned cacheSize) { _cacheSize = cacheSize; }
        unsigned getCacheSize() const { return _cacheSize; }

        /** Strips of fewer triangles are not built; their triangles end in the leftover list
          * (default 2). */
        void setMinStripSize(unsigned minStripSize) { _minStripSize = minStripSize; }
        unsigned getMinStripSize() const { return _minStripSize; }

        /** Builds the strips and the leftover list and swaps them into *out (its previous
          * content is discarded). Cost O(n log n) for n triangles with a bounded cache. */
        void makeStrips(primitives_vector* out);

        /** Every triangle holding an edge is linked to every triangle holding it reversed:
          * k triangles on (a, b) and m on (b, a) make k * m links each way. An edge whose
          * k * m exceeds this links nobody and is treated as a border (a mesh collapsed onto
          * a few vertices would otherwise need quadratic memory and time). With the default,
          * an edge can hold a few hundred triangles each way, or some 120 copies of a point
          * triangle (v, v, v), and still be followed exactly. */
        static constexpr std::size_t kMaxLinksPerEdge = std::size_t(1) << 17;

        /** Links allowed beyond three per triangle in all. When the edges within the limit
          * above would make more, those with the most links are treated as borders too,
          * until the rest fits. */
        static constexpr std::size_t kMaxExtraLinks = std::size_t(1) << 20;

    private:

        /** One link to a neighbour: the neighbour's position and which of its edges hold
          * which of this triangle's edges reversed (bit 3 * j + k: this triangle's edge j
          * reversed is the neighbour's edge k; edge 0 runs A to B, 1 B to C, 2 C to A). */
        struct neighbour_link
        {
            std::uint32_t triangle;
            std::uint32_t matches;
        };

        void buildTriangleGraph();
        void buildDegreeHeap();
        void resetCache();
        void stripify();
        void addLeftTriangles();

        strip_candidate findBestStrip();
        strip_candidate extendToStrip(std::size_t start, start_order order, unsigned hitsToReach);
#if defined(__GNUC__)
        __attribute__((always_inline))
#endif
        strip_candidate extendCached(std::size_t start, start_order order, unsigned hitsToReach);
        /** Trial strips tag the triangles and vertices they visit with a fresh id instead of
          * marking them, so nothing has to be undone afterwards. Should the counter reach the
          * taken tag, old tags are cleared. */
        void nextTrialId()
        {
            if (++_stripId == kTaken) renewTrialIds();
        }
        void renewTrialIds();
        void buildStrip(const strip_candidate& candidate);
        void takeTriangle(std::size_t triPos);
        bool findNext(std::size_t triPos, start_order order, bool clockwise, bool checkStripId,
                      std::size_t& next, start_order& nextOrder, unsigned& nextCorner) const;
        void popIsolatedTriangles();

        bool isTaken(std::size_t triPos) const { return _records[triPos].tag == kTaken; }
        /** Triangles are numbered internally in an order that keeps neighbours close in
          * memory (by smallest vertex); triPos below is such a number unless named original.
          * vertex() is the corner's index as given, denseVertex() the same vertex renumbered
          * densely from 0. */
        unsigned vertex(std::size_t triPos, unsigned corner) const
        {
            return _corners.empty() ? _records[triPos].corner[corner] : _corners[3 * triPos + corner];
        }
        std::uint32_t denseVertex(std::size_t triPos, unsigned corner) const { return _records[triPos].corner[corner]; }

        void buildDenseVertices();
        void orderTriangles();

        /** The simulated cache: a queue of _cacheSize entries where each push evicts the
          * oldest. A vertex is in it when it was pushed within the last _cacheSize pushes,
          * so a per-vertex stamp of its latest push answers in O(1). A trial strip pushes at
          * most max(_cacheSize, 3) indices, so with a cache of 3 or more nothing it pushed
          * leaves the cache before it ends: its pushes only mark their vertices with the
          * trial's id, and the stamps of the real pushes are read with the trial's pushes
          * added to the count. Nothing is undone afterwards. Smaller caches log the stamps
          * they overwrite and restore them (restoreCache()). */
        bool cacheContains(std::uint32_t vertex) const
        {
            const std::uint32_t last = _vertexCache[vertex].lastPush;
            return last != 0 && _pushCount - last < _cacheSize;
        }
        void cacheTrialIndex(std::uint32_t vertex)
        {
            if (_cacheSize == 0) return;
            vertex_cache& slot = _vertexCache[vertex];
            if (_cacheSize >= 3)
            {
                const std::uint32_t now = _pushCount + _trialPushes;
                if (slot.trialMark == _stripId || (slot.lastPush != 0 && now - slot.lastPush < _cacheSize)) ++_cacheHits;
                slot.trialMark = _stripId;
                ++_trialPushes;
                return;
            }
            if (cacheContains(vertex)) ++_cacheHits;
            _undo.push_back(undo_entry{vertex, slot.lastPush});
            slot.lastPush = ++_pushCount;
        }
        void restoreCache()
        {
            _trialPushes = 0;
            for (std::size_t k = _undo.size(); k-- > 0;) _vertexCache[_undo[k].vertex].lastPush = _undo[k].lastPush;
            _pushCount -= static_cast<std::uint32_t>(_undo.size());
            _undo.clear();
        }
        void emitIndex(std::size_t triPos, unsigned corner);

        // Tag of a triangle a strip has taken; other tags name the last trial strip that
        // visited the triangle (0: none).
        static constexpr std::uint32_t kTaken = 0xFFFFFFFFu;

        const std::vector<unsigned>& _inputIndices;
        unsigned _minStripSize;
        unsigned _cacheSize;
        primitives_vector _outputPrimitives;
        // Links of triangle i: [_linkStart[i], _linkStart[i + 1]); empty when no triangle keeps links.
        large_vector<std::uint32_t> _linkStart;
        large_vector<neighbour_link> _links;
        /** What a trial step reads of a triangle, in one 32-byte record. For each edge j:
          * next[j] is the first link holding edge j reversed, as (neighbour << 2) | k with k
          * the neighbour's edge, when it is the only such link; kNoNext when there is none,
          * kSeveralNext when there are more (the links are then scanned). corner[] are the
          * triangle's dense vertices: a step reads the vertex the neighbour adds to a strip (its
          * corner after edge k) from the same record as the neighbour's tag, and a strip start
          * its corners from the record it has just checked. degree is the triangle's degree
          * while it is in the heap and 0 once it has left it. */
        struct triangle_record
        {
            std::uint32_t next[3];
            std::uint32_t tag;
            std::uint32_t corner[3];
            std::uint32_t degree;
        };
        static constexpr std::uint32_t kNoNext = 3u;
        static constexpr std::uint32_t kSeveralNext = 7u;
        static bool severalOnAnEdge(const triangle_record& record)
        {
            return record.next[0] == kSeveralNext || record.next[1] == kSeveralNext || record.next[2] == kSeveralNext;
        }
        bool stepTo(std::size_t triPos, start_order order, bool clockwise, bool checkStripId,
                    std::size_t& next, start_order& nextOrder, unsigned& nextCorner, std::uint32_t& nextVertex) const;
        void leaveHeap(std::size_t triPos) { _records[triPos].degree = 0; }
        /** Passes over the triangles in input order fetch the records this far ahead. */
        static constexpr std::size_t kFetchAhead = 16;
        void prefetchRecord(std::size_t triPos) const
        {
#if defined(__GNUC__)
            __builtin_prefetch(&_records[triPos]);
#else
            (void)triPos;
#endif
        }

        large_vector<triangle_record> _records;
        detail::degree_heap _degreeHeap;
        std::vector<std::size_t> _nextCandidates;
        large_vector<std::uint32_t> _denseStorage;   // renumbered corners when the input is sparse
        const std::uint32_t* _denseVertices;        // dense corners, in input order
        large_vector<std::uint32_t> _internal;       // original triangle position -> internal number
        large_vector<std::uint32_t> _corners;        // corners as given, in internal order, when renumbered
        std::size_t _vertexCount;
        std::size_t _triangleCount;
        struct undo_entry
        {
            std::uint32_t vertex;
            std::uint32_t lastPush;
        };
        struct vertex_cache
        {
            std::uint32_t lastPush;                 // push count at its latest real push, 0 never
            std::uint32_t trialMark;                // id of the latest trial strip that pushed it
        };
        large_vector<vertex_cache> _vertexCache;     // per vertex
        std::uint32_t _pushCount;
        std::uint32_t _trialPushes;
        std::vector<undo_entry> _undo;
        std::uint32_t _stripId;
        unsigned _cacheHits;
        std::size_t _linkedInHeap;                  // triangles in the heap (pending changes made) of degree > 0
};

}
}

#endif
