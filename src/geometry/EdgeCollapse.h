#ifndef KIVUTIL_GEOMETRY_EDGECOLLAPSE_H
#define KIVUTIL_GEOMETRY_EDGECOLLAPSE_H

#include <cfloat>
#include <cstdint>
#include <vector>

namespace kivUtil {
namespace detail {

/** The mesh the Simplifier works on: points (a position and every other per-vertex value),
  * undirected edges and triangles with full adjacency, held in flat arrays addressed by
  * 32-bit ids.
  *
  * The edges wait in an indexed 4-ary heap ordered by (error metric, first point, second
  * point), points compared by position then attribute values. That is a strict total order
  * over the live edges, so the edge the heap offers next is exactly the first (reduction) or
  * last (refinement) of the ordered edge set this structure stands for, and the sequence of
  * collapses or splits does not depend on memory layout. In reduction the vetoed edges
  * (metric FLT_MAX) are only counted: they come last in that order and any of them stops
  * the collapses. The deviation veto of a ranked edge waits until the edge comes first in
  * the heap (its error, never above its metric, stands in for it meanwhile), so that the
  * edge the heap offers is still the first of the exact order.
  *
  * Each edge keeps a running sum of its collapse error with a bound on its rounding: the
  * edges at the far ends of a collapse move it by the triangles removed and added there
  * and take the float it decides, reading again all their triangles only when its interval
  * straddles two floats.
  *
  * Points equal in every value are one point: a hash of the live points finds an existing
  * equal point when a triangle registers a new one. A point's triangles are a list in a
  * shared pool (moved to the end of the pool when it outgrows its room). An edge keeps only
  * its points and triangle count: its triangles are those of its first point that hold its
  * second, and a new triangle finds an existing edge of its sides through the triangles of
  * the side's points; an edge whose triangles are all gone is dead, and the pair gets a new
  * edge should a triangle use it again.
  *
  * Cost: building O(t) expected for t triangles, the first metrics O(t * v) for valence v,
  * each collapse or split O(k * v + k log e) for the k edges around it over e edges.
  * Memory: about 210 bytes per triangle. */
class EdgeCollapse
{
    public:
        static constexpr std::uint32_t kNone = 0xffffffffu;

        /** useLengthMetric: edges are ranked by length (refinement) instead of collapse error. */
        EdgeCollapse(unsigned int numAttributes, bool useLengthMetric);

        unsigned int getNumAttributes() const { return _numAttributes; }

        // ---- building ----
        /** Appends a point not yet part of the mesh (it joins when a triangle uses it);
          * returns its id. attributes holds getNumAttributes() values. */
        std::uint32_t createPoint(const float position[3], const float* attributes);
        void setProtected(std::uint32_t point)
        {
            _pointProtected[point] = 1;
            _pointBoundary[point] = kBoundaryUnknown;
            _anyProtected = true;
        }

        /** A triangle over three points (corners in winding order). Points equal to a point
          * already in the mesh are replaced by it (carrying their protection over). Returns
          * kNone, adding nothing, when two corners are or become the same point. */
        std::uint32_t addTriangle(std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
        {
            return addTriangle(p1, p2, p3, nullptr);
        }

        /** Ranks every edge (collapse error with the deviation and boundary veto, or length)
          * and fills the heap. */
        void updateErrorMetricForAllEdges();

        // ---- the steps ----
        bool edgeSetEmpty() const { return _heap.empty() && _numVetoed == 0; }
        /** Metric of the edge the next step takes: smallest (reduction) or largest
          * (refinement). Undefined on an empty edge set. */
        float nextEdgeError()
        {
            settle();
            return _heap.empty() ? FLT_MAX : _heap.front().metric;
        }
        /** Smallest metric over the live edges (a scan in refinement mode). */
        float firstEdgeError();

        /** Collapses the smallest-error edge into its midpoint; false when no edge is left or
          * the smallest carries the veto. Reduction mode only. */
        bool collapseMinimumErrorEdge();
        /** Splits the longest edge at its midpoint; false when none is left. Refinement mode
          * only. */
        bool divideLongestEdge();

        // ---- results ----
        unsigned int getNumTriangles() const { return _numTriangles; }
        unsigned int getNumPoints() const { return _numPoints; }
        unsigned int getNumEdges() const { return static_cast<unsigned int>(_heap.size()) + _numVetoed; }
        unsigned int computeNumBoundaryEdges() const;
        /** Edges shared by three or more triangles. */
        unsigned int computeNumNonManifoldEdges() const;

        /** The mesh's points in point order, and its triangles (three indices into that list
          * each, in winding order) sorted by their lowest point, then the lower and the
          * higher of the other two. */
        void extract(std::vector<std::uint32_t>& points, std::vector<std::uint32_t>& triangles) const;

        const float* position(std::uint32_t point) const { return &_positions[3 * std::size_t(point)]; }
        const float* attributes(std::uint32_t point) const { return _attributes.data() + std::size_t(point) * _numAttributes; }

        /** Consistency checks of the adjacency (0 when sound); each problem is reported at
          * notice level. */
        unsigned int testAllTriangles() const;
        unsigned int testAllEdges() const;
        unsigned int testAllPoints() const;

    private:
        struct HeapEntry
        {
            float metric;
            std::uint32_t edge;
        };

        /** What the metric needs of a triangle, in one record: its plane, the positions of its
          * corners (which never move while it lives), its points and edges, and the clock
          * value of its creation (0 once it is removed). 96 bytes. */
        struct TriangleRecord
        {
            double plane[4];          // normal (p2 - p1) x (p3 - p2), normalised; offset
            float position[9];        // of p1, p2, p3
            std::uint32_t corner[3];  // p1 (the lowest in point order), p2, p3 in winding order
            std::uint32_t edge[3];    // (p1,p2), (p2,p3), (p3,p1)
            std::uint32_t born;       // _clock when it was added; 0: not alive
            bool alive() const { return born != 0; }
        };

        /** An edge in one record of one cache line: one cache miss per edge met. */
        struct alignas(64) EdgeRecord
        {
            std::uint32_t p[2];        // in point order
            std::uint32_t count;       // triangles; 0 once the edge is dead
            float metric;
            std::uint32_t mark;        // stamp of the last round that listed it
            // _clock when the deviation veto last passed over all its triangles (0: never).
            // The triangles born before then passed with the same midpoint and would again.
            std::uint32_t vetoPassed;
            // 1 while the deviation veto over the triangles born since vetoPassed is still to be
            // decided; the metric then is the collapse error the edge has unless vetoed.
            std::uint8_t vetoPending;
            // The running sum of the collapse error: the sum of the plane distances of the
            // midpoint over the triangles of both ends (each once), within sumSlack of the sum of
            // the same terms in exact arithmetic, over sumTerms terms (kNone: no valid sum).
            std::uint32_t sumTerms;
            double sum;
            double sumSlack;
        };

        /** What the running sums need of a triangle the collapse under way removed. */
        struct RemovedTriangle
        {
            double plane[4];
            std::uint32_t corner[3];
        };

        struct IdList
        {
            std::uint32_t offset = 0;
            std::uint32_t size = 0;
            std::uint32_t capacity = 0;
        };

        // ---- points ----
        bool pointLess(std::uint32_t a, std::uint32_t b) const;
        bool pointEqual(std::uint32_t a, std::uint32_t b) const;
        std::uint64_t pointHash(std::uint32_t p) const;
        /** The point of the mesh p stands for: itself when in the mesh, an equal live point,
          * or p itself (not yet in the mesh). */
        std::uint32_t resolvePoint(std::uint32_t p) const;
        void registerPoint(std::uint32_t p);
        void insertPointHash(std::uint32_t p);
        void growPointHash();
        const std::uint32_t* pointTriangles(std::uint32_t p) const { return &_pool[_pointTriangles[p].offset]; }
        std::uint32_t numPointTriangles(std::uint32_t p) const { return _pointTriangles[p].size; }
        void addPointTriangle(std::uint32_t p, std::uint32_t t);
        void removePointTriangle(std::uint32_t p, std::uint32_t t);
        bool isBoundaryPoint(std::uint32_t p) const;
        bool computeIsBoundaryPoint(std::uint32_t p) const;
        std::uint32_t createMidpoint(std::uint32_t edge);

        // ---- edges ----
        /** addTriangle, with the three edges of the triangle it rebuilds (or null): a live one
          * between the same two points is the edge the search would find, the only live edge
          * of the pair. */
        std::uint32_t addTriangle(std::uint32_t p1, std::uint32_t p2, std::uint32_t p3, const std::uint32_t* formerEdges);
        /** The edge between pa and pb for triangle (already in both points' lists); formerEdges
          * as for addTriangle. */
        std::uint32_t addEdge(std::uint32_t pa, std::uint32_t pb, std::uint32_t triangle, const std::uint32_t* formerEdges);
        bool edgeLess(const HeapEntry& a, const HeapEntry& b) const;
        bool heapBefore(const HeapEntry& a, const HeapEntry& b) const
        {
            return _useLengthMetric ? edgeLess(b, a) : edgeLess(a, b);
        }
        float computeMetric(std::uint32_t edge);
        /** computeMetric of an edge not at the new point of the collapse under way whose
          * running sum is valid: the sum moved by the triangles the collapse removed and
          * added at its ends (taken again in full when that does not decide the float), the
          * veto as applyVeto says. */
        float updateMetric(std::uint32_t edge);
        /** The collapse error of edge into its midpoint (the veto aside); sets the edge's
          * running sum. */
        float computeCollapseError(std::uint32_t edge, const float* point);
        /** Whether the deviation veto holds for edge, over the triangles born since it last
          * passed (then noted as passed now). */
        bool vetoes(std::uint32_t edge);
        /** The veto of a reduction metric computed for edge: decided now when points are
          * protected, else left pending until the edge comes first in the heap. */
        float applyVeto(std::uint32_t edge, float error);
        /** Decides the pending veto of edge, moving the edge out of the heap when it holds. */
        void decideVeto(std::uint32_t edge);
        /** Decides pending vetoes at the front of the heap until the front edge has none. */
        void settle();
        /** decideVeto for every edge at point. */
        void decideVetoesAt(std::uint32_t point);
        /** Whether triangle t, its corner p moved to moved, turns by more than 90 degrees. */
        static bool turnsOver(const TriangleRecord& t, std::uint32_t p, const float* moved);
        /** The float the collapse error computeCollapseError would give for a sum known to
          * lie within slack of sum over count terms; false when that interval does not
          * decide it. */
        static bool decideError(double sum, double slack, std::uint32_t count, float& error);
        /** Drops the running sums of the edges at point. */
        void invalidateSums(std::uint32_t point);
        bool isAdjacentToBoundary(std::uint32_t edge) const;
        bool removesProtectedPoint(std::uint32_t edge) const;
        void setMetric(std::uint32_t edge, float metric);
        void heapRemove(std::uint32_t edge);
        void siftUp(std::uint32_t pos);
        void siftDown(std::uint32_t pos);
        void place(std::uint32_t pos, const HeapEntry& entry);
        /** The triangles of edge (those of its first point that hold its second). */
        void edgeTriangles(std::uint32_t edge, std::vector<std::uint32_t>& out) const;

        // ---- triangles ----
        bool hasCorner(std::uint32_t t, std::uint32_t p) const
        {
            const std::uint32_t* c = _tris[t].corner;
            return c[0] == p || c[1] == p || c[2] == p;
        }
        void removeTriangle(std::uint32_t t);
        /** Marks edge for this round; true when it was not marked yet. */
        bool mark(std::uint32_t edge);

        unsigned int _numAttributes;
        bool _useLengthMetric;

        std::vector<float> _positions;          // 3 per point
        std::vector<float> _attributes;         // _numAttributes per point
        std::vector<std::uint8_t> _pointProtected;
        bool _anyProtected = false;
        enum : std::uint8_t { kBoundaryUnknown = 0, kBoundaryNo = 1, kBoundaryYes = 2 };
        mutable std::vector<std::uint8_t> _pointBoundary;
        std::vector<std::uint8_t> _pointInMesh;
        std::vector<std::uint8_t> _pointHashed;
        std::vector<IdList> _pointTriangles;
        std::vector<std::uint32_t> _pool;
        std::vector<std::uint32_t> _pointHash;  // open addressing, point ids
        unsigned int _numPointsHashed = 0;
        unsigned int _numPoints = 0;

        std::vector<EdgeRecord> _edges;
        std::uint32_t _markStamp = 0;

        // The sum of the collapse error is taken in the order of the triangle lists; after a
        // collapse the running sum of an edge at its far ends moves by the few triangles removed
        // and added there, and when that interval rounds to one float, the collapse error is
        // that float whatever the order, so the triangles around the edge are not read again.
        //
        // Bound on the difference of one plane distance evaluated in two ways (contracted or
        // not): about 10 units of roundoff of the largest |x| + |y| + |z| of a point.
        double _termSlack = 0.0;
        // Of the collapse under way: the triangles removed and added, the points of the ring
        // around it (stamped _pointStampValue, or one more once ranked again) with their
        // slot in it, and per slot the removed and the added triangles at that point.
        std::vector<RemovedTriangle> _removed;
        std::vector<std::uint32_t> _added, _ring;
        std::vector<std::uint32_t> _pointStamp, _pointSlot;
        std::uint32_t _pointStampValue = 0;
        std::vector<std::uint32_t> _slotRemovedStart, _slotRemoved, _slotAddedStart, _slotAdded;
        /** The slot of point in the ring of the collapse under way, or kNone. */
        std::uint32_t ringSlot(std::uint32_t point) const
        {
            return _pointStamp[point] - _pointStampValue < 2 ? _pointSlot[point] : kNone;
        }
        /** Fills the per-slot lists of the removed and added triangles (those at centre aside:
          * its edges are ranked from scratch). */
        void listRingTriangles(std::uint32_t centre);

        std::vector<TriangleRecord> _tris;
        std::uint32_t _clock = 0;               // counts the triangles added
        std::vector<std::uint32_t> _freeTriangles;
        unsigned int _numTriangles = 0;

        // A 4-ary heap: half the depth of a binary one, and the children of a node share a
        // cache line, which matters once the heap is far larger than the caches.
        static constexpr std::uint32_t kHeapArity = 4;
        std::vector<HeapEntry> _heap;
        // Per edge its place in the heap: kNone when not in it, kVetoed when set aside. Apart
        // from the edge records (16 to a cache line), as the sifts write it for every entry
        // they move.
        std::vector<std::uint32_t> _heapPos;
        bool _heapBuilt = false;
        // Reduction: edges whose metric is the veto (FLT_MAX) are kept out of the heap (_heapPos
        // kVetoed) and only counted; the heap offers one only when no other edge is left,
        // and then any of them stops the collapses alike.
        static constexpr std::uint32_t kVetoed = kNone - 1;
        unsigned int _numVetoed = 0;

        // Scratch lists of one collapse or split, kept to avoid reallocation.
        std::vector<std::uint32_t> _list1, _list2, _own, _corners, _formerEdges, _oldEdges, _newEdges, _farEnds, _farEdges, _toUpdate;
        std::vector<float> _scratchAttributes;
};

}
}

#endif
