// Greedy triangle stripification guided by a simulated vertex cache.
//
// The triangles are nodes of a graph whose arcs join triangles sharing an edge with opposite
// orientation (consistently wound neighbours). A heap keeps the triangles ordered by their
// number of untaken neighbours. Strips start from the triangle with the fewest neighbours
// (the most isolated one is the hardest to reach later) and, while the cache simulation is
// on, from the triangles next to the strips just built. For every candidate start the three
// ways of entering its first triangle are tried; the trial strip that reuses most of the
// indices still in the simulated FIFO cache wins, then the one starting at the least
// connected triangle, then the longest. Trial strips stop at cacheSize - 2 triangles so a
// strip never outruns the cache it is meant to fit. Triangles no strip of at least
// minStripSize triangles took are returned as one plain triangle list.
//
// Data layout, chosen because the walk from triangle to triangle is memory-bound: one 32-byte
// record per triangle holding, for each of its edges, the neighbour a strip leaving over that
// edge enters and the neighbour's entry edge (when the edge has a single such neighbour, as in
// any manifold mesh), the triangle's tag (taken, or the last trial strip that visited it), its
// dense corners and its degree, so a trial step reads the record it leaves and the one it
// enters (whose tag it checks and whose corner it adds) and nothing else; the links of triangles
// with more than one neighbour on an edge in one flat array (8 bytes each: the neighbour and
// which of its edges hold which of ours reversed); the simulated FIFO as one stamp per vertex
// (its latest push; a vertex is cached when pushed within the last k pushes); the degree heap
// in 4-byte entries. The large tables sit on huge pages where the system offers them.
//
// Cost, for n triangles, V vertices and cache size k: the edge table is a counting sort by
// first vertex plus a sort of each bucket, O(n + V) for bounded valence (buckets are
// insertion-sorted up to 32 entries, merge-sorted above); heap updates are O(1) when logged
// and O(log n) when made, which they are only once the heap's top is read again. There
// are three trials per candidate and at most one candidate per link; a trial visits at most
// k - 2 triangles (unbounded without the cache), each step O(neighbours). Memory O(n + V);
// sparse indices (any value up to 2^32 - 1) are first renumbered, O(n log n).
//
// Input: any list of unsigned index triples. Degenerate triangles (repeated indices) and
// non-manifold edges are allowed; their triangles are output like any other, each exactly
// once and with its winding. Triangles sharing an edge are all linked pairwise, except on
// edges that would need more than kMaxLinksPerEdge links (for instance a whole mesh welded
// onto one vertex) and, should all links together exceed the budget of kMaxExtraLinks
// beyond three per triangle, on the edges with the most links: those edges are borders.

#include "tri_stripper.h"

#include <kiv/Notify>

#include <algorithm>
#include <limits>
#include <utility>

namespace kivUtil {
namespace triangle_stripper {

namespace {

// Edge j of a triangle runs from corner j to corner j + 1. A strip entered in order o has its
// latest edge, the one the next triangle must hold reversed, at edge (o + 1) % 3:
// START_ABC -> (B, C), START_BCA -> (C, A), START_CAB -> (A, B).
inline unsigned latestEdge(start_order order)
{
    return (static_cast<unsigned>(order) + 1) % 3;
}

}

tri_stripper::tri_stripper(const std::vector<unsigned>& triangleIndices)
    : _inputIndices(triangleIndices),
      _minStripSize(2),
      _cacheSize(16),
      _denseVertices(nullptr),
      _vertexCount(0),
      _triangleCount(0),
      _pushCount(0),
      _trialPushes(0),
      _stripId(0),
      _cacheHits(0),
      _linkedInHeap(0)
{
}

void tri_stripper::makeStrips(primitives_vector* out)
{
    if (!out)
    {
        kiv::notify(kiv::WARN) << "tri_stripper::makeStrips(): no output vector given, nothing done" << std::endl;
        return;
    }
    if (_inputIndices.size() % 3 != 0) throw triangles_indices_error();
    // Triangle positions and link counts are held in 32 bits.
    if (_inputIndices.size() / 3 >= (std::size_t(1) << 30)) throw "tri_stripper::makeStrips() error, too many triangles";

    _outputPrimitives.clear();
    out->clear();

    buildDenseVertices();
    orderTriangles();
    buildTriangleGraph();
    buildDegreeHeap();
    resetCache();
    stripify();
    addLeftTriangles();

    large_vector<std::uint32_t>().swap(_linkStart);
    large_vector<neighbour_link>().swap(_links);
    large_vector<triangle_record>().swap(_records);
    _degreeHeap.clear();
    std::vector<std::size_t>().swap(_nextCandidates);
    large_vector<std::uint32_t>().swap(_denseStorage);
    large_vector<std::uint32_t>().swap(_internal);
    large_vector<std::uint32_t>().swap(_corners);
    large_vector<vertex_cache>().swap(_vertexCache);
    std::vector<undo_entry>().swap(_undo);
    std::swap(_outputPrimitives, *out);
}

void tri_stripper::buildDenseVertices()
{
    // Per-vertex tables need vertex numbers below a small bound. Indices of ordinary meshes
    // already are; sparse ones (any of the 2^32 values may appear) are renumbered in sorted
    // order, which keeps equality and nothing else is asked of them.
    const std::size_t count = _inputIndices.size();
    unsigned largest = 0;
    for (unsigned index : _inputIndices) largest = std::max(largest, index);
    if (count == 0 || std::size_t(largest) < 4 * count + 64)
    {
        _denseVertices = _inputIndices.data();
        _vertexCount = count == 0 ? 0 : std::size_t(largest) + 1;
        return;
    }
    large_vector<std::uint32_t> sorted(_inputIndices.begin(), _inputIndices.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    _denseStorage.resize(count);
    for (std::size_t k = 0; k < count; ++k)
        _denseStorage[k] = static_cast<std::uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), _inputIndices[k]) - sorted.begin());
    _denseVertices = _denseStorage.data();
    _vertexCount = sorted.size();
}

void tri_stripper::orderTriangles()
{
    // The walk from a triangle to its neighbours reads their tags, links and heap entries:
    // numbering triangles by their smallest vertex (a counting sort, ties in input order)
    // puts neighbours close together whatever order the input lists them in. Nothing the
    // algorithm decides depends on these numbers: links and leftovers keep input order and
    // the heap is filled in input order.
    const std::size_t n = _inputIndices.size() / 3;
    const auto smallest = [this](std::size_t i)
    {
        return std::min(_denseVertices[3 * i], std::min(_denseVertices[3 * i + 1], _denseVertices[3 * i + 2]));
    };
    large_vector<std::uint32_t> start(_vertexCount + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++start[smallest(i) + 1];
    for (std::size_t v = 0; v < _vertexCount; ++v) start[v + 1] += start[v];
    _internal.resize(n);
    // The dense corners go to the triangle records; indices that are dense already serve as
    // their own dense numbers, otherwise the indices as given are kept beside them.
    const bool renumbered = _denseVertices != _inputIndices.data();
    _records.resize(n);
    _corners.resize(renumbered ? 3 * n : 0);
    for (std::size_t i = 0; i < n; ++i)
    {
        const std::uint32_t t = start[smallest(i)]++;
        _internal[i] = t;
        for (unsigned k = 0; k < 3; ++k)
        {
            _records[t].corner[k] = _denseVertices[3 * i + k];
            _records[t].next[k] = kNoNext;
            if (renumbered) _corners[3 * std::size_t(t) + k] = _inputIndices[3 * i + k];
        }
    }
}

void tri_stripper::buildTriangleGraph()
{
    const std::size_t n = _inputIndices.size() / 3;
    const std::size_t V = _vertexCount;
    _triangleCount = n;

    // The directed edges bucketed by their first vertex (a counting sort), each bucket then
    // ordered by second vertex, equal edges staying in triangle order: the edge table sorted
    // by (A, B, triangle) without a comparison sort, and an edge's group found by scanning
    // one bucket, about six entries in a manifold mesh.
    // bucketStart[v] first counts bucket v's edges, then sums them to its end; the edges are
    // filled from the back, in reverse input order, which leaves each bucket in input order
    // and bucketStart[v] at its start.
    large_vector<std::uint32_t> bucketStart(V + 1, 0);
    for (std::size_t e = 0; e < 3 * n; ++e) ++bucketStart[_denseVertices[e]];
    for (std::size_t v = 1; v <= V; ++v) bucketStart[v] += bucketStart[v - 1];

    // The edge's second vertex, and its triangle with the edge's number in the top bits.
    struct table_edge
    {
        std::uint32_t second;
        std::uint32_t triangleAndEdge;
    };
    large_vector<table_edge> edges(3 * n);
    static const unsigned char kNextCorner[3] = {1, 2, 0};
    for (std::size_t i = n; i-- > 0;)
        for (unsigned j = 3; j-- > 0;)
            edges[--bucketStart[_denseVertices[3 * i + j]]] =
                table_edge{_denseVertices[3 * i + kNextCorner[j]], _internal[i] | (j << 30)};
    const auto bySecond = [](const table_edge& l, const table_edge& r) { return l.second < r.second; };
    for (std::size_t v = 0; v < V; ++v)
    {
        table_edge* first = edges.data() + bucketStart[v];
        table_edge* last = edges.data() + bucketStart[v + 1];
        if (last - first <= 32)
        {
            for (table_edge* it = first + 1; it < last; ++it)
            {
                const table_edge moving = *it;
                table_edge* hole = it;
                for (; hole > first && hole[-1].second > moving.second; --hole) *hole = hole[-1];
                *hole = moving;
            }
        }
        else
        {
            std::stable_sort(first, last, bySecond);
        }
    }

    // The group of edges (a, b): positions [first, end) in the table, empty when none.
    const auto findGroup = [&](std::uint32_t a, std::uint32_t b, std::uint32_t& first) -> std::uint32_t
    {
        const table_edge* begin = edges.data() + bucketStart[a];
        const table_edge* end = edges.data() + bucketStart[a + 1];
        const table_edge* lo = begin;
        if (end - begin <= 16)
        {
            while (lo < end && lo->second < b) ++lo;
        }
        else
        {
            lo = std::lower_bound(begin, end, table_edge{b, 0}, bySecond);
        }
        const table_edge* hi = lo;
        while (hi < end && hi->second == b) ++hi;
        first = static_cast<std::uint32_t>(lo - edges.data());
        return static_cast<std::uint32_t>(hi - lo);
    };

    // The number of links a group of edges makes, capped one past the per-edge limit.
    const auto groupLinks = [](std::uint64_t k, std::uint64_t m) -> std::uint32_t
    {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(k * m, kMaxLinksPerEdge + 1));
    };

    // Links per edge: a group of k equal edges (a, b) links each of its triangles to the m
    // triangles of the group (b, a). The common case, k = m = 1 (an edge held once each way),
    // is settled here: the edge's record slot gets the single neighbour and its entry edge
    // (the neighbour holds (b, a) only once, so that is its only matching edge). A group
    // without a reversed one is a border (the slots say so from the start); any other group
    // is left to the per-triangle pass. A group and its reverse make the same number of links
    // each way and are settled together, from the bucket of the smaller vertex (a group
    // (a, a) is its own reverse).
    const auto slotOf = [&](std::uint32_t k) -> std::uint32_t&
    {
        const std::uint32_t t = edges[k].triangleAndEdge;
        return _records[t & 0x3FFFFFFFu].next[t >> 30];
    };
    std::size_t totalLinks = 0;
    for (std::uint32_t a = 0; a < V; ++a)
    {
        for (std::uint32_t first = bucketStart[a]; first < bucketStart[a + 1];)
        {
            const std::uint32_t b = edges[first].second;
            std::uint32_t end = first + 1;
            while (end < bucketStart[a + 1] && edges[end].second == b) ++end;
            if (b < a)
            {
                first = end;
                continue;
            }
            std::uint32_t otherFirst = 0;
            const std::uint32_t m = findGroup(b, a, otherFirst);
            const std::uint64_t links = std::uint64_t(end - first) * m;
            if (links == 1)
            {
                const std::uint32_t own = edges[first].triangleAndEdge;
                const std::uint32_t other = edges[otherFirst].triangleAndEdge;
                slotOf(first) = ((other & 0x3FFFFFFFu) << 2) | (other >> 30);
                slotOf(otherFirst) = ((own & 0x3FFFFFFFu) << 2) | (own >> 30);
            }
            else if (m != 0)
            {
                for (std::uint32_t k = first; k < end; ++k) slotOf(k) = kSeveralNext;
                for (std::uint32_t k = otherFirst; k < otherFirst + m; ++k) slotOf(k) = kSeveralNext;
            }
            if (links <= kMaxLinksPerEdge) totalLinks += static_cast<std::size_t>(b == a ? links : 2 * links);
            first = end;
        }
    }

    // Over the budget, edges with the most links become borders first; the budget always
    // admits three links per triangle, so a manifold mesh is never cut.
    std::uint32_t maxLinks = static_cast<std::uint32_t>(kMaxLinksPerEdge);
    const std::size_t budget = 3 * n + kMaxExtraLinks;
    if (totalLinks > budget)
    {
        // The links of every group within the per-edge limit.
        std::vector<std::uint32_t> linkCounts;
        for (std::uint32_t a = 0; a < V; ++a)
        {
            for (std::uint32_t first = bucketStart[a]; first < bucketStart[a + 1];)
            {
                std::uint32_t end = first + 1;
                while (end < bucketStart[a + 1] && edges[end].second == edges[first].second) ++end;
                std::uint32_t otherFirst = 0;
                const std::uint32_t links = groupLinks(end - first, findGroup(edges[first].second, a, otherFirst));
                if (links > 0 && links <= kMaxLinksPerEdge) linkCounts.push_back(links);
                first = end;
            }
        }
        std::sort(linkCounts.begin(), linkCounts.end());
        std::size_t admitted = 0;
        maxLinks = 0;
        for (std::size_t k = 0; k < linkCounts.size();)
        {
            std::size_t next = k;
            std::size_t sum = 0;
            while (next < linkCounts.size() && linkCounts[next] == linkCounts[k]) sum += linkCounts[next++];
            if (admitted + sum > budget) break;
            admitted += sum;
            maxLinks = linkCounts[k];
            k = next;
        }
    }

    // Each triangle i links, for its edges j = 0, 1, 2 in turn, to every triangle holding
    // edge j reversed, in triangle order. Both directions of an edge have the same number of
    // links, so the link set stays symmetric: i -> u exists exactly as often as u -> i.
    // The triangle records hold the first link holding each edge reversed, in link order.
    // A triangle whose edges are each held once reversed, by three different other
    // triangles (or borders), has its record complete from the pass above: its links are
    // those neighbours in edge order, each matching on one edge only (a neighbour matching
    // on two would be in two reversed groups of one triangle each, hence the same for both).
    // Any other triangle has its links built here from the edge groups. The link starts are
    // only read for triangles that keep links; they are allocated at the first such triangle
    // (the starts before it are all 0), so a manifold mesh has none.
    _linkStart.clear();
    _links.clear();
    for (std::size_t i = 0; i < n; ++i)
    {
        if (!_linkStart.empty()) _linkStart[i] = static_cast<std::uint32_t>(_links.size());
        triangle_record& record = _records[i];
        record.tag = 0;
        const std::uint32_t s0 = record.next[0], s1 = record.next[1], s2 = record.next[2];
        const std::uint32_t self = static_cast<std::uint32_t>(i);
        if (s0 != kSeveralNext && s1 != kSeveralNext && s2 != kSeveralNext &&
            (s0 == kNoNext || ((s0 >> 2) != self && (s1 == kNoNext || (s0 >> 2) != (s1 >> 2)) &&
                               (s2 == kNoNext || (s0 >> 2) != (s2 >> 2)))) &&
            (s1 == kNoNext || ((s1 >> 2) != self && (s2 == kNoNext || (s1 >> 2) != (s2 >> 2)))) &&
            (s2 == kNoNext || (s2 >> 2) != self))
        {
            record.degree = (s0 != kNoNext) + (s1 != kNoNext) + (s2 != kNoNext);
            continue;
        }

        if (_linkStart.empty()) _linkStart.assign(n + 1, 0);
        for (unsigned j = 0; j < 3; ++j) record.next[j] = kNoNext;
        const std::uint32_t v[3] = {denseVertex(i, 0), denseVertex(i, 1), denseVertex(i, 2)};
        for (unsigned j = 0; j < 3; ++j)
        {
            const std::uint32_t a = v[j], b = v[(j + 1) % 3];
            std::uint32_t reversedFirst = 0, ownFirst = 0;
            const std::uint32_t m = findGroup(b, a, reversedFirst);
            if (m == 0 || groupLinks(findGroup(a, b, ownFirst), m) > maxLinks) continue;
            for (std::uint32_t k = reversedFirst; k < reversedFirst + m; ++k)
            {
                const std::size_t u = edges[k].triangleAndEdge & 0x3FFFFFFFu;
                const std::uint32_t w[3] = {denseVertex(u, 0), denseVertex(u, 1), denseVertex(u, 2)};
                std::uint32_t matches = 0;
                for (unsigned jj = 0; jj < 3; ++jj)
                    for (unsigned kk = 0; kk < 3; ++kk)
                        if (w[kk] == v[(jj + 1) % 3] && w[(kk + 1) % 3] == v[jj]) matches |= 1u << (3 * jj + kk);
                _links.push_back(neighbour_link{static_cast<std::uint32_t>(u), matches});
                for (unsigned jj = 0; jj < 3; ++jj)
                {
                    const std::uint32_t row = (matches >> (3 * jj)) & 7u;
                    if (row == 0) continue;
                    if (record.next[jj] != kNoNext)
                    {
                        record.next[jj] = kSeveralNext;
                        continue;
                    }
                    const unsigned kk = (row & 1u) ? 0 : ((row & 2u) ? 1 : 2);
                    record.next[jj] = static_cast<std::uint32_t>(u << 2) | kk;
                }
            }
        }
        record.degree = static_cast<std::uint32_t>(_links.size()) - _linkStart[i];
        // A triangle with at most one link per edge, and so a single edge per link, has its
        // links in its record already (next[0], next[1], next[2], in link order): only the
        // other triangles keep theirs in the link array.
        if (!severalOnAnEdge(record)) _links.resize(_linkStart[i]);
    }
    if (!_linkStart.empty()) _linkStart[n] = static_cast<std::uint32_t>(_links.size());
}

bool tri_stripper::stepTo(std::size_t triPos, start_order order, bool clockwise, bool checkStripId,
                          std::size_t& next, start_order& nextOrder, unsigned& nextCorner,
                          std::uint32_t& nextVertex) const
{
    const triangle_record& record = _records[triPos];
    const unsigned edge = latestEdge(order);
    const std::uint32_t packed = record.next[edge];
    if ((packed & 3u) != 3u)
    {
        const std::size_t neighbour = packed >> 2;
        const std::uint32_t tag = _records[neighbour].tag;
        if (tag == kTaken || (checkStripId && tag == _stripId)) return false;
        const unsigned k = packed & 3u;
        nextOrder = static_cast<start_order>(clockwise ? k : (k + 1) % 3);
        nextCorner = (k + 2) % 3;
        next = neighbour;
        nextVertex = _records[neighbour].corner[nextCorner];
        return true;
    }
    if (packed == kNoNext) return false;
    if (!findNext(triPos, order, clockwise, checkStripId, next, nextOrder, nextCorner)) return false;
    nextVertex = denseVertex(next, nextCorner);
    return true;
}

void tri_stripper::buildDegreeHeap()
{
    const std::size_t n = _triangleCount;
    _degreeHeap.clear();
    _degreeHeap.reserve(n);
    _degreeHeap.reset(n);
    // In input order, which for a shuffled input reads the records and writes the finders at
    // scattered places: both are fetched a few triangles ahead.
    for (std::size_t i = 0; i < n; ++i)
    {
        if (i + kFetchAhead < n)
        {
            prefetchRecord(_internal[i + kFetchAhead]);
            _degreeHeap.prefetchFinder(_internal[i + kFetchAhead]);
        }
        const std::uint32_t t = _internal[i];
        _degreeHeap.push(t, _records[t].degree);
    }

    // Triangles without neighbours never start a strip; they end in the leftover list.
    popIsolatedTriangles();
    _linkedInHeap = 0;
    for (std::size_t t = 0; t < n; ++t) _linkedInHeap += _records[t].degree != 0;
}

void tri_stripper::resetCache()
{
    // A fresh cache holds free slots only, which match no vertex.
    _vertexCache.assign(_cacheSize > 0 ? _vertexCount : 0, vertex_cache{0, 0});
    _pushCount = 0;
    _trialPushes = 0;
    _undo.clear();
}

void tri_stripper::popIsolatedTriangles()
{
    // Their records already say degree 0.
    while (!_degreeHeap.empty() && _degreeHeap.topDegree() == 0) _degreeHeap.pop();
}

void tri_stripper::stripify()
{
    _stripId = 0;
    _nextCandidates.clear();

    // When no strip can reach the minimum size (trials stop at cacheSize - 2 triangles, and
    // no strip is longer than the mesh), every trial would fail: skip them. Their cost is not
    // bounded by the cache in that case, and the outcome, all triangles left over, is the same.
    const std::size_t n = _triangleCount;
    const std::size_t longestPossible = _cacheSize == 0 ? n : (_cacheSize > 3 ? _cacheSize - 2 : 1);
    if (_minStripSize > longestPossible)
    {
        _degreeHeap.clear();
        return;
    }

    // Strips take triangles, and lower their neighbours' degrees, through the heap's deferred
    // changes: the heap's top is read only when a chain of strips breaks, and the changes are
    // made then. Once no triangle with untaken neighbours is left in the heap, the heap would
    // only be emptied of the triangles of degree 0 (which start no strip): the changes still
    // pending are not made at all.
    while (_linkedInHeap > 0)
    {
        _degreeHeap.applyDeferred();
        popIsolatedTriangles();
        const std::size_t initial = _degreeHeap.topTriangle();
        _nextCandidates.push_back(initial);

        while (!_nextCandidates.empty())
        {
            const strip_candidate best = findBestStrip();
            // With a minimum strip size of 0 the default (empty) candidate would qualify;
            // building it would output triangle 0 again.
            if (best.size() > 0 && best.size() >= _minStripSize) buildStrip(best);
        }

        // The start triangle may have yielded no strip; it must leave the heap all the same
        // or it would be picked again forever.
        if (!_degreeHeap.removed(initial))
        {
            _degreeHeap.eraseLater(static_cast<std::uint32_t>(initial));
            if (_records[initial].degree != 0) --_linkedInHeap;
            leaveHeap(initial);
        }
    }
    _degreeHeap.clear();
}

strip_candidate tri_stripper::findBestStrip()
{
    strip_candidate best;
    unsigned bestCacheHits = 0;
    std::size_t bestStartDegree = 0;
    const bool cached = _cacheSize >= 3;

    while (!_nextCandidates.empty())
    {
        const std::size_t c = _nextCandidates.back();
        _nextCandidates.pop_back();

        // Taken, out of the heap, or without untaken neighbours: no start.
        if (isTaken(c) || _records[c].degree == 0) continue;

        for (int o = START_ABC; o <= START_CAB; ++o)
        {
            strip_candidate trial;
            if (cached)
            {
                // extendToStrip()'s path for these caches, without the call.
                nextTrialId();
                trial = extendCached(c, static_cast<start_order>(o), bestCacheHits);
            }
            else
            {
                _cacheHits = 0;
                trial = extendToStrip(c, static_cast<start_order>(o), bestCacheHits);
                restoreCache();
            }

            // A trial cut short could no longer reach the best hit count: it would lose.
            if (trial.size() == 0 || trial.size() < _minStripSize) continue;

            if (_cacheSize == 0)
            {
                // No cache to please: the longest strip wins.
                if (trial.size() > best.size()) best = trial;
                continue;
            }

            const std::size_t startDegree = _records[trial.start()].degree;
            if (_cacheHits > bestCacheHits)
            {
                best = trial;
                bestStartDegree = startDegree;
                bestCacheHits = _cacheHits;
            }
            else if (_cacheHits == bestCacheHits)
            {
                // Same reuse: prefer starting where fewer neighbours are left (that triangle
                // would be hard to reach later), else the longer strip.
                if (best.size() != 0 && startDegree < bestStartDegree)
                {
                    best = trial;
                    bestStartDegree = startDegree;
                }
                else if (trial.size() > best.size())
                {
                    best = trial;
                    bestStartDegree = startDegree;
                }
            }
        }
    }

    return best;
}

bool tri_stripper::findNext(std::size_t triPos, start_order order, bool clockwise, bool checkStripId,
                            std::size_t& next, start_order& nextOrder, unsigned& nextCorner) const
{
    // The neighbour must hold the latest edge reversed; which of its edges that is decides
    // the order it is entered in and which of its corners comes next. The first neighbour in
    // link order wins, and for a neighbour holding it more than once, its first such edge.
    const unsigned shift = 3 * latestEdge(order);
    const neighbour_link* link = _links.data() + _linkStart[triPos];
    const neighbour_link* end = _links.data() + _linkStart[triPos + 1];
    for (; link != end; ++link)
    {
        const std::uint32_t matches = (link->matches >> shift) & 7u;
        if (matches == 0) continue;
        const std::uint32_t tag = _records[link->triangle].tag;
        if (tag == kTaken || (checkStripId && tag == _stripId)) continue;

        // Edge k of the neighbour: its next corner is the one after that edge, k + 2.
        const unsigned k = (matches & 1u) ? 0 : ((matches & 2u) ? 1 : 2);
        nextOrder = static_cast<start_order>(clockwise ? k : (k + 1) % 3);
        nextCorner = (k + 2) % 3;
        next = link->triangle;
        return true;
    }
    return false;
}

void tri_stripper::renewTrialIds()
{
    for (triangle_record& record : _records)
        if (record.tag != kTaken) record.tag = 0;
    for (vertex_cache& slot : _vertexCache) slot.trialMark = 0;
    _stripId = 1;
}

strip_candidate tri_stripper::extendToStrip(std::size_t start, start_order startOrder, unsigned hitsToReach)
{
    // Each further triangle pushes one index, so it adds at most one hit: once the hits so
    // far plus the triangles still allowed fall below hitsToReach, the trial can only lose
    // to the best one found (fewer hits) and is cut short, returned empty.
    nextTrialId();
    if (_cacheSize >= 3) return extendCached(start, startOrder, hitsToReach);

    _records[start].tag = _stripId;
    for (unsigned k = 0; k < 3; ++k) cacheTrialIndex(denseVertex(start, (startOrder + k) % 3));

    std::size_t size = 1;
    std::size_t t = start;
    start_order order = startOrder;
    bool clockwise = false;

    // With the cache on, the trial ends at maxSize triangles.
    const std::size_t maxSize = _cacheSize > 2 ? _cacheSize - 2 : 1;
    while (_cacheSize == 0 || size + 2 < _cacheSize)
    {
        if (hitsToReach != 0 && _cacheHits + (maxSize - size) < hitsToReach) return strip_candidate(start, startOrder, 0);
        std::size_t next = 0;
        start_order nextOrder = START_ABC;
        unsigned nextCorner = 0;
        std::uint32_t nextVertex = 0;
        if (!stepTo(t, order, clockwise, true, next, nextOrder, nextCorner, nextVertex)) break;

        cacheTrialIndex(nextVertex);
        t = next;
        _records[t].tag = _stripId;
        order = nextOrder;
        clockwise = !clockwise;
        ++size;
    }

    return strip_candidate(start, startOrder, size);
}

inline strip_candidate tri_stripper::extendCached(std::size_t start, start_order startOrder, unsigned hitsToReach)
{
    // extendToStrip's loop for caches of 3 or more (cacheTrialIndex's first path), with the
    // counters in locals.
    triangle_record* const records = _records.data();
    vertex_cache* const cache = _vertexCache.data();
    const std::uint32_t id = _stripId;
    const std::uint32_t cacheSize = _cacheSize;
    std::uint32_t now = _pushCount;
    unsigned hits = 0;
    const auto push = [&](std::uint32_t vertex)
    {
        vertex_cache& slot = cache[vertex];
        if (slot.trialMark == id || (slot.lastPush != 0 && now - slot.lastPush < cacheSize)) ++hits;
        slot.trialMark = id;
        ++now;
    };

    // Corner c + 1 and c + 2 (mod 3) of corner c, without a division.
    static const unsigned char kAfter[3][2] = {{1, 2}, {2, 0}, {0, 1}};
    triangle_record& first = records[start];
    // A trial that cannot leave its first triangle is a strip of one, which a minimum size of
    // 2 or more discards whatever its hits: it is not walked. (Often so: a start is next to
    // the strip just taken.)
    if (_minStripSize >= 2)
    {
        const std::uint32_t packed = first.next[latestEdge(startOrder)];
        if (packed == kNoNext || ((packed & 3u) != 3u && records[packed >> 2].tag == kTaken))
        {
            _cacheHits = 0;
            return strip_candidate(start, startOrder, 1);
        }
    }
    first.tag = id;
    push(first.corner[startOrder]);
    push(first.corner[kAfter[startOrder][0]]);
    push(first.corner[kAfter[startOrder][1]]);

    // The edge the next triangle must hold reversed: latestEdge() of the order it is entered
    // in, which is k (clockwise) or k + 1 for the neighbour's edge k.
    static const unsigned char kNextEdge[2][3] = {{2, 0, 1}, {1, 2, 0}};
    const std::size_t maxSize = cacheSize - 2;
    std::size_t size = 1;
    std::size_t t = start;
    unsigned edge = latestEdge(startOrder);
    bool clockwise = false;
    // The cut of extendToStrip, hits + (maxSize - size) < hitsToReach, as one comparison.
    const std::ptrdiff_t cutAbove = hitsToReach != 0 ? std::ptrdiff_t(maxSize) - std::ptrdiff_t(hitsToReach)
                                                     : std::numeric_limits<std::ptrdiff_t>::max();
    while (size < maxSize)
    {
        if (std::ptrdiff_t(size) - std::ptrdiff_t(hits) > cutAbove)
        {
            _cacheHits = hits;
            return strip_candidate(start, startOrder, 0);
        }
        const std::uint32_t packed = records[t].next[edge];
        std::size_t next;
        unsigned k;
        std::uint32_t vertex;
        if ((packed & 3u) != 3u)
        {
            next = packed >> 2;
            const std::uint32_t tag = records[next].tag;
            if (tag == kTaken || tag == id) break;
            k = packed & 3u;
            vertex = records[next].corner[kAfter[k][1]];
        }
        else
        {
            if (packed == kNoNext) break;
            start_order nextOrder = START_ABC;
            unsigned nextCorner = 0;
            const start_order order = static_cast<start_order>((edge + 2) % 3);
            if (!findNext(t, order, clockwise, true, next, nextOrder, nextCorner)) break;
            k = (nextCorner + 1) % 3;
            vertex = denseVertex(next, nextCorner);
        }
        push(vertex);
        records[next].tag = id;
        t = next;
        edge = kNextEdge[clockwise ? 1 : 0][k];
        clockwise = !clockwise;
        ++size;
    }
    _cacheHits = hits;
    return strip_candidate(start, startOrder, size);
}

void tri_stripper::buildStrip(const strip_candidate& candidate)
{
    output_primitive strip;
    strip.type = TRIANGLE_STRIP;
    strip.indices.reserve(candidate.size() + 2);
    _outputPrimitives.push_back(std::move(strip));

    const std::size_t start = candidate.start();
    for (unsigned k = 0; k < 3; ++k) emitIndex(start, (candidate.order() + k) % 3);
    takeTriangle(start);

    std::size_t t = start;
    start_order order = candidate.order();
    bool clockwise = false;

    // The trial already walked this path; the taken triangles now play the part of its tags.
    for (std::size_t k = 1; k < candidate.size(); ++k)
    {
        std::size_t next = 0;
        start_order nextOrder = START_ABC;
        unsigned nextCorner = 0;
        std::uint32_t nextVertex = 0;
        if (!stepTo(t, order, clockwise, false, next, nextOrder, nextCorner, nextVertex))
            throw "tri_stripper::BuildStrip(,) error, next triangle not found";

        emitIndex(next, nextCorner);
        t = next;
        order = nextOrder;
        takeTriangle(t);
        clockwise = !clockwise;
    }
}

void tri_stripper::takeTriangle(std::size_t triPos)
{
    triangle_record& taken = _records[triPos];
    taken.tag = kTaken;
    if (taken.degree != 0 || !_degreeHeap.removed(triPos))
    {
        _degreeHeap.eraseLater(static_cast<std::uint32_t>(triPos));
        if (taken.degree != 0) --_linkedInHeap;
        taken.degree = 0;
    }

    // Each neighbour loses one untaken neighbour per link. With the cache simulation on, the
    // neighbours that still have others become the next strip starts, so the next strip
    // begins where the cache still holds the indices just emitted.
    const auto lower = [this](std::size_t j)
    {
        triangle_record& neighbour = _records[j];
        // Taken, out of the heap, or (cannot be: links come in symmetric pairs, so an untaken
        // neighbour still counts this triangle) without neighbours.
        if (neighbour.tag == kTaken || neighbour.degree == 0) return;
        const std::uint32_t degree = neighbour.degree;
        _degreeHeap.decreaseLater(static_cast<std::uint32_t>(j));
        neighbour.degree = degree - 1;
        if (degree == 1) --_linkedInHeap;
        else if (_cacheSize > 0) _nextCandidates.push_back(j);
    };
    if (!severalOnAnEdge(taken))
    {
        for (unsigned j = 0; j < 3; ++j)
            if (taken.next[j] != kNoNext) lower(taken.next[j] >> 2);
        return;
    }
    const neighbour_link* link = _links.data() + _linkStart[triPos];
    const neighbour_link* end = _links.data() + _linkStart[triPos + 1];
    for (; link != end; ++link) lower(link->triangle);
}

void tri_stripper::addLeftTriangles()
{
    output_primitive left;
    left.type = TRIANGLES;
    const std::size_t n = _triangleCount;
    for (std::size_t i = 0; i < n; ++i)
    {
        if (i + kFetchAhead < n) prefetchRecord(_internal[i + kFetchAhead]);
        if (isTaken(_internal[i])) continue;
        left.indices.push_back(_inputIndices[3 * i]);
        left.indices.push_back(_inputIndices[3 * i + 1]);
        left.indices.push_back(_inputIndices[3 * i + 2]);
    }
    if (!left.indices.empty()) _outputPrimitives.push_back(std::move(left));
}

void tri_stripper::emitIndex(std::size_t triPos, unsigned corner)
{
    _outputPrimitives.back().indices.push_back(vertex(triPos, corner));
    if (_cacheSize > 0) _vertexCache[denseVertex(triPos, corner)].lastPush = ++_pushCount;
}

}
}
