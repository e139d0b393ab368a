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
// Cost, for n triangles and cache size k: building the graph sorts the 3n directed edges
// (O(n log n)) and finds each reversed edge by binary search; heap updates are O(log n).
// There are three trials per candidate and at most one candidate per arc; a trial visits at
// most k - 2 triangles (unbounded without the cache) at O(min(k, 32)) per index (see
// vertex_cache.h). Memory O(n).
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
#include <utility>

namespace kivUtil {
namespace triangle_stripper {

namespace {

// Sort order of the edge table: by A, then B, then triangle position, so that the arcs of a
// non-manifold edge are inserted in triangle order whatever the sort algorithm does.
bool edgeTableLess(const oriented_edge& lhs, const oriented_edge& rhs)
{
    if (lhs.A() != rhs.A()) return lhs.A() < rhs.A();
    if (lhs.B() != rhs.B()) return lhs.B() < rhs.B();
    return lhs.triPos() < rhs.triPos();
}

// The triangle's indices in the order a strip enters it.
void orderedIndices(const stripper_triangle& t, start_order order, unsigned out[3])
{
    switch (order)
    {
        case START_ABC: out[0] = t.A(); out[1] = t.B(); out[2] = t.C(); break;
        case START_BCA: out[0] = t.B(); out[1] = t.C(); out[2] = t.A(); break;
        case START_CAB: out[0] = t.C(); out[1] = t.A(); out[2] = t.B(); break;
    }
}

// The edge the next strip triangle has to share, as (first, second): the last two indices
// emitted, in the order the current triangle holds them.
void latestEdge(const stripper_triangle& t, start_order order, unsigned& first, unsigned& second)
{
    switch (order)
    {
        case START_ABC: first = t.B(); second = t.C(); break;
        case START_BCA: first = t.C(); second = t.A(); break;
        case START_CAB: first = t.A(); second = t.B(); break;
    }
}

}

tri_stripper::tri_stripper(const std::vector<unsigned>& triangleIndices)
    : _inputIndices(triangleIndices),
      _minStripSize(2),
      _cacheSize(16),
      _stripId(0),
      _cacheHits(0)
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

    _outputPrimitives.clear();
    out->clear();

    buildTriangleGraph();
    buildDegreeHeap();
    resetCache();
    stripify();
    addLeftTriangles();

    _triangleGraph.clear();
    _degreeHeap.clear();
    std::vector<std::size_t>().swap(_nextCandidates);
    std::swap(_outputPrimitives, *out);
}

void tri_stripper::buildTriangleGraph()
{
    const std::size_t n = _inputIndices.size() / 3;
    _triangleGraph.setsize(n);

    std::vector<oriented_edge> edges;
    edges.reserve(3 * n);
    for (std::size_t i = 0; i < n; ++i)
    {
        const unsigned a = _inputIndices[3 * i];
        const unsigned b = _inputIndices[3 * i + 1];
        const unsigned c = _inputIndices[3 * i + 2];
        *_triangleGraph[i] = stripper_triangle(a, b, c);
        edges.push_back(oriented_edge(a, b, i));
        edges.push_back(oriented_edge(b, c, i));
        edges.push_back(oriented_edge(c, a, i));
    }
    std::sort(edges.begin(), edges.end(), edgeTableLess);

    // Links per edge: a group of k equal edges (a, b) links each of its triangles to the m
    // triangles of the group (b, a). The number k * m is stored at the group's first edge.
    std::vector<std::size_t> groupLinks(edges.size(), 0);
    std::vector<std::size_t> linkCounts;
    std::size_t totalLinks = 0;
    for (std::size_t first = 0; first < edges.size();)
    {
        std::size_t end = first + 1;
        while (end < edges.size() && edges[end].A() == edges[first].A() && edges[end].B() == edges[first].B()) ++end;
        const oriented_edge reversed(edges[first].B(), edges[first].A(), 0);
        const auto range = std::equal_range(edges.cbegin(), edges.cend(), reversed);
        const std::size_t links = (end - first) * static_cast<std::size_t>(range.second - range.first);
        groupLinks[first] = links;
        if (links > 0 && links <= kMaxLinksPerEdge)
        {
            linkCounts.push_back(links);
            totalLinks += links;
        }
        first = end;
    }

    // Over the budget, edges with the most links become borders first; the budget always
    // admits three links per triangle, so a manifold mesh is never cut.
    std::size_t maxLinks = kMaxLinksPerEdge;
    const std::size_t budget = 3 * n + kMaxExtraLinks;
    if (totalLinks > budget)
    {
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

    _triangleGraph.reserveArcs(std::min(totalLinks, budget));

    // Links triangle i to every triangle holding the directed edge (from, to), one of i's
    // own edges reversed. Both directions of an edge have the same number of links, so the
    // link set stays symmetric: i -> j exists exactly as often as j -> i.
    auto linkAcross = [&](std::size_t i, unsigned from, unsigned to)
    {
        const oriented_edge key(from, to, 0);
        const auto others = std::lower_bound(edges.cbegin(), edges.cend(), key);
        if (others == edges.cend() || key < *others) return;
        const std::size_t links = groupLinks[static_cast<std::size_t>(others - edges.cbegin())];
        if (links > maxLinks) return;
        for (auto it = others; it != edges.cend() && !(key < *it); ++it) _triangleGraph.insertArc(i, it->triPos());
    };

    for (std::size_t i = 0; i < n; ++i)
    {
        const stripper_triangle t = *_triangleGraph[i];
        linkAcross(i, t.B(), t.A());
        linkAcross(i, t.C(), t.B());
        linkAcross(i, t.A(), t.C());
    }
}

void tri_stripper::buildDegreeHeap()
{
    const std::size_t n = _triangleGraph.size();
    _degreeHeap.clear();
    _degreeHeap.reserve(n);
    for (std::size_t i = 0; i < n; ++i) _degreeHeap.push(degree_entry(i, _triangleGraph[i].outSize()));

    // Triangles without neighbours never start a strip; they end in the leftover list.
    popIsolatedTriangles();
}

void tri_stripper::resetCache()
{
    // Between two resets at most 3n indices are emitted and a trial adds at most n + 2, so a
    // larger cache behaves exactly like one of 4n + 4 entries: nothing is ever evicted.
    // Bounding it keeps an oversized cache setting from allocating without limit.
    const std::size_t n = _triangleGraph.size();
    _indicesCache.reset(std::min<std::size_t>(_cacheSize, 4 * n + 4));
}

void tri_stripper::popIsolatedTriangles()
{
    while (!_degreeHeap.empty() && _degreeHeap.top().degree() == 0) _degreeHeap.pop();
}

void tri_stripper::stripify()
{
    _stripId = 0;
    _nextCandidates.clear();

    // When no strip can reach the minimum size (trials stop at cacheSize - 2 triangles, and
    // no strip is longer than the mesh), every trial would fail: skip them. Their cost is not
    // bounded by the cache in that case, and the outcome, all triangles left over, is the same.
    const std::size_t n = _triangleGraph.size();
    const std::size_t longestPossible = _cacheSize == 0 ? n : (_cacheSize > 3 ? _cacheSize - 2 : 1);
    if (_minStripSize > longestPossible)
    {
        _degreeHeap.clear();
        return;
    }

    while (!_degreeHeap.empty())
    {
        const std::size_t initial = _degreeHeap.top().triPos();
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
        if (!_degreeHeap.removed(initial)) _degreeHeap.erase(initial);

        popIsolatedTriangles();
    }
}

strip_candidate tri_stripper::findBestStrip()
{
    strip_candidate best;
    unsigned bestCacheHits = 0;
    std::size_t bestStartDegree = 0;

    _indicesCache.save();

    while (!_nextCandidates.empty())
    {
        const std::size_t c = _nextCandidates.back();
        _nextCandidates.pop_back();

        if (_triangleGraph.isMarked(c) || _degreeHeap.removed(c) || _degreeHeap.peek(c).degree() == 0)
            continue;

        for (int o = START_ABC; o <= START_CAB; ++o)
        {
            _cacheHits = 0;
            const strip_candidate trial = extendToStrip(c, static_cast<start_order>(o));
            _indicesCache.restore();

            if (trial.size() < _minStripSize) continue;

            if (_cacheSize == 0)
            {
                // No cache to please: the longest strip wins.
                if (trial.size() > best.size()) best = trial;
                continue;
            }

            const std::size_t startDegree = _degreeHeap.peek(trial.start()).degree();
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

    _indicesCache.endSave();
    return best;
}

bool tri_stripper::findNext(std::size_t triPos, start_order order, bool clockwise, bool checkStripId,
                            std::size_t& next, start_order& nextOrder, unsigned& nextIndex) const
{
    unsigned first = 0;
    unsigned second = 0;
    latestEdge(*_triangleGraph[triPos], order, first, second);

    // The neighbour must hold the latest edge reversed; which of its three edges that is
    // decides the order it is entered in and which of its indices comes next.
    for (const auto& arc : _triangleGraph.outArcs(triPos))
    {
        const std::size_t u = arc.terminal();
        const triangle_graph::node& candidate = _triangleGraph[u];
        if (candidate.marked()) continue;
        if (checkStripId && candidate->stripId() == _stripId) continue;

        const stripper_triangle& t = *candidate;
        if (second == t.A() && first == t.B())
        {
            nextOrder = clockwise ? START_ABC : START_BCA;
            nextIndex = t.C();
        }
        else if (second == t.B() && first == t.C())
        {
            nextOrder = clockwise ? START_BCA : START_CAB;
            nextIndex = t.A();
        }
        else if (second == t.C() && first == t.A())
        {
            nextOrder = clockwise ? START_CAB : START_ABC;
            nextIndex = t.B();
        }
        else
        {
            continue;
        }
        next = u;
        return true;
    }
    return false;
}

strip_candidate tri_stripper::extendToStrip(std::size_t start, start_order startOrder)
{
    // Trial strips tag the triangles they visit with a fresh id instead of marking them, so
    // nothing has to be undone afterwards. Should the counter wrap, old tags are cleared.
    if (++_stripId == 0)
    {
        for (auto& node : _triangleGraph) node->setStripId(0);
        _stripId = 1;
    }

    stripper_triangle& first = *_triangleGraph[start];
    first.setStripId(_stripId);

    unsigned firstIndices[3];
    orderedIndices(first, startOrder, firstIndices);
    for (unsigned index : firstIndices) cacheIndex(index, true);

    std::size_t size = 1;
    std::size_t t = start;
    start_order order = startOrder;
    bool clockwise = false;

    while (_cacheSize == 0 || size + 2 < _cacheSize)
    {
        std::size_t next = 0;
        start_order nextOrder = START_ABC;
        unsigned nextIndex = 0;
        if (!findNext(t, order, clockwise, true, next, nextOrder, nextIndex)) break;

        cacheIndex(nextIndex, true);
        t = next;
        _triangleGraph[t]->setStripId(_stripId);
        order = nextOrder;
        clockwise = !clockwise;
        ++size;
    }

    return strip_candidate(start, startOrder, size);
}

void tri_stripper::buildStrip(const strip_candidate& candidate)
{
    output_primitive strip;
    strip.type = TRIANGLE_STRIP;
    strip.indices.reserve(candidate.size() + 2);
    _outputPrimitives.push_back(std::move(strip));

    const std::size_t start = candidate.start();
    unsigned firstIndices[3];
    orderedIndices(*_triangleGraph[start], candidate.order(), firstIndices);
    for (unsigned index : firstIndices) emitIndex(index);
    takeTriangle(start);

    std::size_t t = start;
    start_order order = candidate.order();
    bool clockwise = false;

    // The trial already walked this path; the taken triangles now play the part of its tags.
    for (std::size_t k = 1; k < candidate.size(); ++k)
    {
        std::size_t next = 0;
        start_order nextOrder = START_ABC;
        unsigned nextIndex = 0;
        if (!findNext(t, order, clockwise, false, next, nextOrder, nextIndex))
            throw "tri_stripper::BuildStrip(,) error, next triangle not found";

        emitIndex(nextIndex);
        t = next;
        order = nextOrder;
        takeTriangle(t);
        clockwise = !clockwise;
    }
}

void tri_stripper::takeTriangle(std::size_t triPos)
{
    _triangleGraph.mark(triPos);
    if (!_degreeHeap.removed(triPos)) _degreeHeap.erase(triPos);

    // Each neighbour loses one untaken neighbour per arc. With the cache simulation on, the
    // neighbours that still have others become the next strip starts, so the next strip
    // begins where the cache still holds the indices just emitted.
    for (const auto& arc : _triangleGraph.outArcs(triPos))
    {
        const std::size_t j = arc.terminal();
        if (_triangleGraph.isMarked(j) || _degreeHeap.removed(j)) continue;

        const std::size_t degree = _degreeHeap.peek(j).degree();
        // Arcs come in symmetric pairs, so an untaken neighbour still counts this triangle.
        if (degree == 0) continue;
        _degreeHeap.update(j, degree_entry(j, degree - 1));
        if (_cacheSize > 0 && degree - 1 > 0) _nextCandidates.push_back(j);
    }
}

void tri_stripper::addLeftTriangles()
{
    output_primitive left;
    left.type = TRIANGLES;
    const std::size_t n = _triangleGraph.size();
    for (std::size_t i = 0; i < n; ++i)
    {
        if (_triangleGraph.isMarked(i)) continue;
        const stripper_triangle& t = *_triangleGraph[i];
        left.indices.push_back(t.A());
        left.indices.push_back(t.B());
        left.indices.push_back(t.C());
    }
    if (!left.indices.empty()) _outputPrimitives.push_back(std::move(left));
}

void tri_stripper::cacheIndex(unsigned index, bool countHit)
{
    if (_cacheSize == 0) return;
    if (countHit && _indicesCache.contains(index)) ++_cacheHits;
    _indicesCache.push(index);
}

void tri_stripper::emitIndex(unsigned index)
{
    _outputPrimitives.back().indices.push_back(index);
    cacheIndex(index, false);
}

}
}
