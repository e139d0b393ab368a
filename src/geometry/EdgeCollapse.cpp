// Edge-collapse mesh of the Simplifier: adjacency in flat arrays and an indexed heap of edges.
//
// Method: the greedy scheme of collapsing, again and again, the edge of least error into
// its midpoint (or, for refinement, splitting the longest edge there). The error of an edge
// is the mean distance of its midpoint from the planes of all triangles around its two
// ends; an edge is never collapsed when it touches the boundary or a protected point, when
// the collapse would turn one of the surrounding triangles by more than 90 degrees
// (1 - cos > 1), or when it would take away the last triangles of a protected point (a
// two-sided flap left by earlier collapses). After each step the edges of the triangles rebuilt around the new point,
// and every edge at the far ends of its edges, are ranked again.
// Cost: see EdgeCollapse.h. Input: any triangles over finite positions; non-manifold edges
// (three or more triangles) are handled like inner edges; triangles with two equal corners
// (by index, or welded into one point) are not added. The scheme can collapse a closed
// surface to nothing once it has become a two-sided sheet; the count target stops it long
// before on any real mesh.

#include "EdgeCollapse.h"

#include <kiv/Notify>
#include <kiv/Vec3>
#include <kiv/Vec3d>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace kivUtil {
namespace detail {

namespace {

const std::uint32_t kFree = EdgeCollapse::kNone;

// (2^-16)^2: the square of the smallest |cos| the veto decides without normalising.
const float kCosineBand = 1.0f / 4294967296.0f;

inline std::uint64_t mix(std::uint64_t h, std::uint32_t v)
{
    h ^= v;
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

// 2^-52: twice the unit roundoff of double, the bound used for each rounding of a sum.
const double kRound = 2.220446049250313e-16;

/** Distance of (x, y, z) from plane, as the collapse error sums it. */
inline double planeDistance(const double* plane, double x, double y, double z)
{
    return std::fabs(plane[3] + plane[0] * x + plane[1] * y + plane[2] * z);
}

inline std::uint32_t bitsOf(float f)
{
    if (f == 0.0f) return 0; // +0 and -0 are the same value
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof(b));
    return b;
}

}

constexpr std::uint32_t EdgeCollapse::kNone;
constexpr std::uint32_t EdgeCollapse::kHeapArity;
constexpr std::uint32_t EdgeCollapse::kVetoed;

EdgeCollapse::EdgeCollapse(unsigned int numAttributes, bool useLengthMetric)
    : _numAttributes(numAttributes), _useLengthMetric(useLengthMetric)
{
}

// ---- points ----

std::uint32_t EdgeCollapse::createPoint(const float position[3], const float* attributes)
{
    const std::uint32_t id = static_cast<std::uint32_t>(_pointProtected.size());
    _positions.insert(_positions.end(), position, position + 3);
    if (_numAttributes) _attributes.insert(_attributes.end(), attributes, attributes + _numAttributes);
    _pointProtected.push_back(0);
    _pointInMesh.push_back(0);
    _pointHashed.push_back(0);
    _pointTriangles.push_back(IdList());
    _pointBoundary.push_back(kBoundaryUnknown);
    _pointStamp.push_back(0);
    _pointSlot.push_back(0);
    // A plane distance is within 4 roundoffs of |offset| + |x| + |y| + |z| of its exact
    // value however it is evaluated, and |offset| is at most a corner's |x| + |y| + |z|.
    const double size = std::fabs(double(position[0])) + std::fabs(double(position[1])) + std::fabs(double(position[2]));
    _termSlack = std::max(_termSlack, 10.0 * kRound * size);
    return id;
}

std::uint32_t EdgeCollapse::createMidpoint(std::uint32_t edge)
{
    const std::uint32_t a = _edges[edge].p[0];
    const std::uint32_t b = _edges[edge].p[1];
    float position[3];
    for (int k = 0; k < 3; ++k) position[k] = _positions[3 * std::size_t(a) + k] * 0.5f + _positions[3 * std::size_t(b) + k] * 0.5f;
    _scratchAttributes.resize(_numAttributes);
    for (unsigned int k = 0; k < _numAttributes; ++k)
        _scratchAttributes[k] = _attributes[std::size_t(a) * _numAttributes + k] * 0.5f + _attributes[std::size_t(b) * _numAttributes + k] * 0.5f;
    return createPoint(position, _scratchAttributes.data());
}

bool EdgeCollapse::pointLess(std::uint32_t a, std::uint32_t b) const
{
    const float* pa = &_positions[3 * std::size_t(a)];
    const float* pb = &_positions[3 * std::size_t(b)];
    for (int k = 0; k < 3; ++k)
    {
        if (pa[k] < pb[k]) return true;
        if (pb[k] < pa[k]) return false;
    }
    const float* aa = attributes(a);
    const float* ab = attributes(b);
    for (unsigned int k = 0; k < _numAttributes; ++k)
    {
        if (aa[k] < ab[k]) return true;
        if (ab[k] < aa[k]) return false;
    }
    return false;
}

bool EdgeCollapse::pointEqual(std::uint32_t a, std::uint32_t b) const
{
    if (a == b) return true;
    const float* pa = &_positions[3 * std::size_t(a)];
    const float* pb = &_positions[3 * std::size_t(b)];
    if (pa[0] != pb[0] || pa[1] != pb[1] || pa[2] != pb[2]) return false;
    const float* aa = attributes(a);
    const float* ab = attributes(b);
    for (unsigned int k = 0; k < _numAttributes; ++k)
        if (aa[k] != ab[k]) return false;
    return true;
}

std::uint64_t EdgeCollapse::pointHash(std::uint32_t p) const
{
    std::uint64_t h = 0x243F6A8885A308D3ull;
    const float* pos = &_positions[3 * std::size_t(p)];
    for (int k = 0; k < 3; ++k) h = mix(h, bitsOf(pos[k]));
    const float* att = attributes(p);
    for (unsigned int k = 0; k < _numAttributes; ++k) h = mix(h, bitsOf(att[k]));
    return h;
}

std::uint32_t EdgeCollapse::resolvePoint(std::uint32_t p) const
{
    if (_pointInMesh[p] || _pointHash.empty()) return p;
    const std::size_t mask = _pointHash.size() - 1;
    for (std::size_t i = pointHash(p) & mask;; i = (i + 1) & mask)
    {
        const std::uint32_t q = _pointHash[i];
        if (q == kFree) return p;
        if (q != p && _pointInMesh[q] && pointEqual(q, p)) return q;
    }
}

void EdgeCollapse::growPointHash()
{
    std::vector<std::uint32_t> old;
    old.swap(_pointHash);
    _pointHash.assign(old.empty() ? 1024 : old.size() * 2, kFree);
    _numPointsHashed = 0;
    for (std::uint32_t q : old)
    {
        if (q != kFree)
        {
            _pointHashed[q] = 0;
            insertPointHash(q);
        }
    }
}

void EdgeCollapse::insertPointHash(std::uint32_t p)
{
    if (2 * (_numPointsHashed + 1) > _pointHash.size()) growPointHash();
    const std::size_t mask = _pointHash.size() - 1;
    std::size_t i = pointHash(p) & mask;
    while (_pointHash[i] != kFree) i = (i + 1) & mask;
    _pointHash[i] = p;
    _pointHashed[p] = 1;
    ++_numPointsHashed;
}

void EdgeCollapse::registerPoint(std::uint32_t p)
{
    if (_pointInMesh[p]) return;
    _pointInMesh[p] = 1;
    ++_numPoints;
    if (!_pointHashed[p]) insertPointHash(p);
}

void EdgeCollapse::addPointTriangle(std::uint32_t p, std::uint32_t t)
{
    _pointBoundary[p] = kBoundaryUnknown;
    IdList& list = _pointTriangles[p];
    if (list.size == list.capacity)
    {
        // Move the list to the end of the pool with twice the room; the old room is left.
        const std::uint32_t capacity = std::max<std::uint32_t>(8u, 2u * list.capacity);
        const std::size_t offset = _pool.size();
        _pool.resize(offset + capacity);
        std::copy(_pool.begin() + list.offset, _pool.begin() + list.offset + list.size, _pool.begin() + offset);
        list.offset = static_cast<std::uint32_t>(offset);
        list.capacity = capacity;
    }
    _pool[std::size_t(list.offset) + list.size++] = t;
}

void EdgeCollapse::removePointTriangle(std::uint32_t p, std::uint32_t t)
{
    _pointBoundary[p] = kBoundaryUnknown;
    IdList& list = _pointTriangles[p];
    std::uint32_t* ids = &_pool[list.offset];
    for (std::uint32_t i = 0; i < list.size; ++i)
    {
        if (ids[i] == t)
        {
            ids[i] = ids[list.size - 1];
            --list.size;
            return;
        }
    }
}

bool EdgeCollapse::isBoundaryPoint(std::uint32_t p) const
{
    // Cached until the point's triangles change (which is when the triangle counts of the
    // edges at it can change).
    std::uint8_t& state = _pointBoundary[p];
    if (state == kBoundaryUnknown) state = computeIsBoundaryPoint(p) ? kBoundaryYes : kBoundaryNo;
    return state == kBoundaryYes;
}

bool EdgeCollapse::computeIsBoundaryPoint(std::uint32_t p) const
{
    if (_pointProtected[p]) return true;
    const std::uint32_t* tris = pointTriangles(p);
    for (std::uint32_t i = 0, n = numPointTriangles(p); i < n; ++i)
    {
        const std::uint32_t* c = _tris[tris[i]].corner;
        const std::uint32_t* e = _tris[tris[i]].edge;
        // Corner k lies on the sides k (to the next corner) and k + 2 (from the previous).
        const int k = c[0] == p ? 0 : (c[1] == p ? 1 : 2);
        if (_edges[e[k]].count <= 1 || _edges[e[(k + 2) % 3]].count <= 1) return true;
    }
    return false;
}

// ---- edges ----

std::uint32_t EdgeCollapse::addEdge(std::uint32_t pa, std::uint32_t pb, std::uint32_t triangle, const std::uint32_t* formerEdges)
{
    if (formerEdges)
    {
        for (int k = 0; k < 3; ++k)
        {
            const EdgeRecord& record = _edges[formerEdges[k]];
            if (record.count > 0 && ((record.p[0] == pa && record.p[1] == pb) || (record.p[0] == pb && record.p[1] == pa)))
            {
                ++_edges[formerEdges[k]].count;
                return formerEdges[k];
            }
        }
    }
    // The edge of the pair, if there is one, is a side of another triangle holding both
    // points; the shorter triangle list of the two is searched.
    const std::uint32_t from = numPointTriangles(pa) <= numPointTriangles(pb) ? pa : pb;
    const std::uint32_t to = from == pa ? pb : pa;
    std::uint32_t edge = kNone;
    const std::uint32_t* tris = pointTriangles(from);
    for (std::uint32_t i = 0, n = numPointTriangles(from); i < n; ++i)
    {
        if (tris[i] == triangle) continue;
        const std::uint32_t* c = _tris[tris[i]].corner;
        if (c[0] != to && c[1] != to && c[2] != to) continue;
        // It holds both points, which are then the ends of the side opposite its third corner.
        const int k = c[0] != from && c[0] != to ? 1 : (c[1] != from && c[1] != to ? 2 : 0);
        edge = _tris[tris[i]].edge[k];
        break;
    }
    if (edge == kNone)
    {
        // A new edge; its metric before ranking is its length, or 0 for the collapse error.
        // It joins the heap when it is ranked.
        const std::uint32_t p1 = pointLess(pb, pa) ? pb : pa;
        const std::uint32_t p2 = p1 == pa ? pb : pa;
        edge = static_cast<std::uint32_t>(_edges.size());
        const float* a = position(p1);
        const float* b = position(p2);
        const kiv::Vec3 d(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
        EdgeRecord record;
        record.p[0] = p1;
        record.p[1] = p2;
        record.count = 0;
        record.metric = _useLengthMetric ? d.length() : 0.0f;
        record.mark = 0;
        record.vetoPassed = 0;
        record.vetoPending = 0;
        record.sumTerms = kNone;
        record.sum = 0.0;
        record.sumSlack = 0.0;
        _edges.push_back(record);
        _heapPos.push_back(kNone);
    }
    ++_edges[edge].count;
    return edge;
}

void EdgeCollapse::edgeTriangles(std::uint32_t edge, std::vector<std::uint32_t>& out) const
{
    out.clear();
    const std::uint32_t p1 = _edges[edge].p[0];
    const std::uint32_t p2 = _edges[edge].p[1];
    const std::uint32_t* tris = pointTriangles(p1);
    for (std::uint32_t i = 0, n = numPointTriangles(p1); i < n; ++i)
        if (hasCorner(tris[i], p2)) out.push_back(tris[i]);
}

bool EdgeCollapse::isAdjacentToBoundary(std::uint32_t edge) const
{
    return _edges[edge].count <= 1 || isBoundaryPoint(_edges[edge].p[0]) ||
           isBoundaryPoint(_edges[edge].p[1]);
}

inline bool EdgeCollapse::turnsOver(const TriangleRecord& t, std::uint32_t p, const float* moved)
{
    const float* position = t.position;
    const std::uint32_t* c = t.corner;
    const double* plane = t.plane;
    kiv::Vec3 v[3];
    for (int k = 0; k < 3; ++k)
    {
        if (c[k] == p) v[k].set(moved[0], moved[1], moved[2]);
        else v[k].set(position[3 * k], position[3 * k + 1], position[3 * k + 2]);
    }
    kiv::Vec3 normal = (v[1] - v[0]) ^ (v[2] - v[1]);
    const kiv::Vec3 current(static_cast<float>(plane[0]), static_cast<float>(plane[1]), static_cast<float>(plane[2]));
    // Far from perpendicular (|cos| above 2^-16, well outside the rounding of either form)
    // the sign of the unnormalised product decides alike and spares the square root; near
    // it, the normalised form below decides.
    const float dot = normal * current;
    if (dot * dot > kCosineBand * normal.length2()) return dot < 0.0f;
    normal.normalize();
    const float deviation = 1.0f - (normal * current);
    return deviation > 1.0f;
}

bool EdgeCollapse::decideError(double sum, double slack, std::uint32_t count, float& error)
{
    // The error is float(S / count) for S the sum in list order, which is within
    // (count - 1) roundoffs (the terms are not negative) of the exact sum, itself within
    // slack of sum. Division and conversion round monotonically, so the ends of that
    // interval bound the error; when they round to one float, that float is the error.
    if (count == 0) return false;
    const double width = slack * (1.0 + 1e-9) + (std::fabs(sum) + slack) * (double(count) + 4.0) * kRound;
    const double lo = sum - width;
    const double hi = sum + width;
    if (!(lo > 0.0)) return false;
    const float low = static_cast<float>(lo / count);
    const float high = static_cast<float>(hi / count);
    if (low != high) return false;
    error = low;
    return true;
}

float EdgeCollapse::computeCollapseError(std::uint32_t edge, const float* point)
{
    // The mean distance of the point from the planes of the triangles of both ends, each
    // triangle once (those of the second end that hold the first were met with the first).
    const std::uint32_t ends[2] = { _edges[edge].p[0], _edges[edge].p[1] };
    const double x = point[0], y = point[1], z = point[2];
    double sum = 0.0;
    unsigned int count = 0;
    // The triangle records are often not in the caches: ask for all of them at once so
    // that their loads overlap.
    for (std::uint32_t p : ends)
    {
        const std::uint32_t* tris = pointTriangles(p);
        for (std::uint32_t i = 0, n = numPointTriangles(p); i < n; ++i)
            __builtin_prefetch(&_tris[tris[i]]);
    }
    for (int side = 0; side < 2; ++side)
    {
        const std::uint32_t other = ends[1 - side];
        const std::uint32_t* tris = pointTriangles(ends[side]);
        for (std::uint32_t i = 0, n = numPointTriangles(ends[side]); i < n; ++i)
        {
            const TriangleRecord& t = _tris[tris[i]];
            if (side == 1)
            {
                const std::uint32_t* c = t.corner;
                if (c[0] == other || c[1] == other || c[2] == other) continue;
            }
            sum += planeDistance(t.plane, x, y, z);
            ++count;
        }
    }
    _edges[edge].sum = sum;
    _edges[edge].sumTerms = count;
    _edges[edge].sumSlack = sum * (double(count) + 1.0) * kRound + count * _termSlack;
    return count ? static_cast<float>(sum / count) : 0.0f;
}

bool EdgeCollapse::vetoes(std::uint32_t edge)
{
    // Every triangle that survives the collapse (not one of the edge's own), with its end
    // moved to the midpoint, against its current normal; 1 - cos above 1 means turned by
    // more than 90 degrees. The triangles born before the veto last passed over this edge
    // passed with the same midpoint and would again.
    const std::uint32_t ends[2] = { _edges[edge].p[0], _edges[edge].p[1] };
    const float* a = position(ends[0]);
    const float* b = position(ends[1]);
    const float mid[3] = { a[0] * 0.5f + b[0] * 0.5f, a[1] * 0.5f + b[1] * 0.5f, a[2] * 0.5f + b[2] * 0.5f };
    const std::uint32_t passed = _edges[edge].vetoPassed;
    for (int side = 0; side < 2; ++side)
    {
        const std::uint32_t p = ends[side];
        const std::uint32_t other = ends[1 - side];
        const std::uint32_t* tris = pointTriangles(p);
        for (std::uint32_t i = 0, n = numPointTriangles(p); i < n; ++i)
        {
            const TriangleRecord& t = _tris[tris[i]];
            if (t.born <= passed) continue;
            const std::uint32_t* c = t.corner;
            if (c[0] == other || c[1] == other || c[2] == other) continue;
            if (turnsOver(t, p, mid)) return true;
        }
    }
    _edges[edge].vetoPassed = _clock;
    return false;
}

float EdgeCollapse::applyVeto(std::uint32_t edge, float error)
{
    if (_anyProtected)
    {
        // Protected points make the metric depend on points beyond the edge's ends (see
        // removesProtectedPoint), whose changes do not rank the edge again: decide now.
        if (vetoes(edge) || removesProtectedPoint(edge)) return FLT_MAX;
        return error;
    }
    // The error is a lower bound of the metric (FLT_MAX if vetoed), so the heap still offers
    // the first edge of the exact order once the vetoes at its front are decided; an edge
    // ranked again before it gets there never needs its veto.
    _edges[edge].vetoPending = _edges[edge].vetoPassed != _clock;
    return error;
}

void EdgeCollapse::decideVeto(std::uint32_t edge)
{
    if (!_edges[edge].vetoPending) return;
    _edges[edge].vetoPending = 0;
    if (vetoes(edge)) setMetric(edge, FLT_MAX);
}

void EdgeCollapse::decideVetoesAt(std::uint32_t point)
{
    const std::uint32_t* tris = pointTriangles(point);
    for (std::uint32_t i = 0, n = numPointTriangles(point); i < n; ++i)
        for (std::uint32_t e : _tris[tris[i]].edge) decideVeto(e);
}

void EdgeCollapse::settle()
{
    while (!_heap.empty() && _edges[_heap.front().edge].vetoPending) decideVeto(_heap.front().edge);
}

float EdgeCollapse::updateMetric(std::uint32_t edge)
{
    if (isAdjacentToBoundary(edge))
    {
        _edges[edge].sumTerms = kNone;
        _edges[edge].vetoPending = 0;
        return FLT_MAX;
    }
    const std::uint32_t a = _edges[edge].p[0];
    const std::uint32_t b = _edges[edge].p[1];
    const float* pa = position(a);
    const float* pb = position(b);
    const float mid[3] = { pa[0] * 0.5f + pb[0] * 0.5f, pa[1] * 0.5f + pb[1] * 0.5f, pa[2] * 0.5f + pb[2] * 0.5f };
    const double x = mid[0], y = mid[1], z = mid[2];
    double sum = _edges[edge].sum;
    double slack = _edges[edge].sumSlack;
    std::uint32_t count = _edges[edge].sumTerms;
    // The triangles removed and added at either end, each once: those at b that hold a were
    // met at a. An end outside the ring has none.
    const std::uint32_t slotA = ringSlot(a), slotB = ringSlot(b);
    for (int side = 0; side < 2; ++side)
    {
        const std::uint32_t slot = side ? slotB : slotA;
        if (slot == kNone) continue;
        for (std::uint32_t i = _slotRemovedStart[slot], end = _slotRemovedStart[slot + 1]; i < end; ++i)
        {
            const RemovedTriangle& r = _removed[_slotRemoved[i]];
            const std::uint32_t* c = r.corner;
            if (side && (c[0] == a || c[1] == a || c[2] == a)) continue;
            sum -= planeDistance(r.plane, x, y, z);
            --count;
            slack += kRound * std::fabs(sum) + _termSlack;
        }
    }
    for (int side = 0; side < 2; ++side)
    {
        const std::uint32_t slot = side ? slotB : slotA;
        if (slot == kNone) continue;
        const std::uint32_t other = side ? a : b;
        for (std::uint32_t i = _slotAddedStart[slot], end = _slotAddedStart[slot + 1]; i < end; ++i)
        {
            const TriangleRecord& record = _tris[_slotAdded[i]];
            if (side)
            {
                const std::uint32_t* c = record.corner;
                if (c[0] == other || c[1] == other || c[2] == other) continue;
            }
            sum += planeDistance(record.plane, x, y, z);
            ++count;
            slack += kRound * std::fabs(sum) + _termSlack;
        }
    }
    float error;
    if (decideError(sum, slack, count, error))
    {
        _edges[edge].sum = sum;
        _edges[edge].sumSlack = slack;
        _edges[edge].sumTerms = count;
    }
    else
    {
        error = computeCollapseError(edge, mid);
    }
    return applyVeto(edge, error);
}

void EdgeCollapse::listRingTriangles(std::uint32_t centre)
{
    // Counting sort of (slot, triangle) pairs by slot, for the removed and the added.
    const std::size_t slots = _ring.size();
    _slotRemovedStart.assign(slots + 2, 0);
    _slotAddedStart.assign(slots + 2, 0);
    for (const RemovedTriangle& r : _removed)
        for (std::uint32_t c : r.corner)
            if (ringSlot(c) != kNone) ++_slotRemovedStart[ringSlot(c) + 2];
    for (std::uint32_t t : _added)
        for (std::uint32_t c : _tris[t].corner)
            if (c != centre && ringSlot(c) != kNone) ++_slotAddedStart[ringSlot(c) + 2];
    for (std::size_t k = 2; k < slots + 2; ++k)
    {
        _slotRemovedStart[k] += _slotRemovedStart[k - 1];
        _slotAddedStart[k] += _slotAddedStart[k - 1];
    }
    _slotRemoved.resize(_slotRemovedStart[slots + 1]);
    _slotAdded.resize(_slotAddedStart[slots + 1]);
    for (std::uint32_t i = 0; i < _removed.size(); ++i)
        for (std::uint32_t c : _removed[i].corner)
            if (ringSlot(c) != kNone) _slotRemoved[_slotRemovedStart[ringSlot(c) + 1]++] = i;
    for (std::uint32_t t : _added)
        for (std::uint32_t c : _tris[t].corner)
            if (c != centre && ringSlot(c) != kNone) _slotAdded[_slotAddedStart[ringSlot(c) + 1]++] = t;
    // Now _slot*Start[k] is where slot k begins and [k + 1] where it ends.
}

void EdgeCollapse::invalidateSums(std::uint32_t point)
{
    const std::uint32_t* tris = pointTriangles(point);
    for (std::uint32_t i = 0, n = numPointTriangles(point); i < n; ++i)
        for (std::uint32_t e : _tris[tris[i]].edge) _edges[e].sumTerms = kNone;
}

float EdgeCollapse::computeMetric(std::uint32_t edge)
{
    const float* a = position(_edges[edge].p[0]);
    const float* b = position(_edges[edge].p[1]);
    if (_useLengthMetric)
    {
        const kiv::Vec3 d(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
        return d.length();
    }
    // The boundary test is the cheapest: its veto makes the rest moot.
    if (isAdjacentToBoundary(edge))
    {
        _edges[edge].sumTerms = kNone;
        _edges[edge].vetoPending = 0;
        return FLT_MAX;
    }
    const float mid[3] = { a[0] * 0.5f + b[0] * 0.5f, a[1] * 0.5f + b[1] * 0.5f, a[2] * 0.5f + b[2] * 0.5f };
    return applyVeto(edge, computeCollapseError(edge, mid));
}

bool EdgeCollapse::removesProtectedPoint(std::uint32_t edge) const
{
    // A point all of whose triangles lie on the edge (a two-sided flap left by earlier
    // collapses) vanishes with them; a protected point must not.
    const std::uint32_t p1 = _edges[edge].p[0];
    const std::uint32_t p2 = _edges[edge].p[1];
    const std::uint32_t* tris = pointTriangles(p1);
    for (std::uint32_t i = 0, n = numPointTriangles(p1); i < n; ++i)
    {
        if (!hasCorner(tris[i], p2)) continue;
        const std::uint32_t* c = _tris[tris[i]].corner;
        for (int k = 0; k < 3; ++k)
        {
            const std::uint32_t q = c[k];
            if (q == p1 || q == p2 || !_pointProtected[q]) continue;
            const std::uint32_t* qt = pointTriangles(q);
            bool allOnEdge = true;
            for (std::uint32_t j = 0, m = numPointTriangles(q); j < m && allOnEdge; ++j)
                allOnEdge = hasCorner(qt[j], p1) && hasCorner(qt[j], p2);
            if (allOnEdge) return true;
        }
    }
    return false;
}

bool EdgeCollapse::edgeLess(const HeapEntry& a, const HeapEntry& b) const
{
    if (a.metric < b.metric) return true;
    if (b.metric < a.metric) return false;
    const std::uint32_t a1 = _edges[a.edge].p[0], b1 = _edges[b.edge].p[0];
    if (a1 != b1) return pointLess(a1, b1);
    return pointLess(_edges[a.edge].p[1], _edges[b.edge].p[1]);
}

void EdgeCollapse::place(std::uint32_t pos, const HeapEntry& entry)
{
    _heap[pos] = entry;
    _heapPos[entry.edge] = pos;
}

void EdgeCollapse::siftUp(std::uint32_t pos)
{
    const HeapEntry entry = _heap[pos];
    while (pos > 0)
    {
        const std::uint32_t parent = (pos - 1) / kHeapArity;
        if (!heapBefore(entry, _heap[parent])) break;
        place(pos, _heap[parent]);
        pos = parent;
    }
    place(pos, entry);
}

void EdgeCollapse::siftDown(std::uint32_t pos)
{
    const HeapEntry entry = _heap[pos];
    const std::uint32_t n = static_cast<std::uint32_t>(_heap.size());
    for (;;)
    {
        const std::uint32_t first = kHeapArity * pos + 1;
        if (first >= n) break;
        std::uint32_t child = first;
        for (std::uint32_t c = first + 1; c < first + kHeapArity && c < n; ++c)
            if (heapBefore(_heap[c], _heap[child])) child = c;
        if (!heapBefore(_heap[child], entry)) break;
        place(pos, _heap[child]);
        pos = child;
    }
    place(pos, entry);
}

void EdgeCollapse::setMetric(std::uint32_t edge, float metric)
{
    EdgeRecord& record = _edges[edge];
    record.metric = metric;
    if (!_heapBuilt) return;
    std::uint32_t pos = _heapPos[edge];
    if (metric == FLT_MAX && !_useLengthMetric)
    {
        // A vetoed edge is never taken: it waits outside the heap.
        if (pos == kVetoed) return;
        if (pos != kNone) heapRemove(edge);
        _heapPos[edge] = kVetoed;
        ++_numVetoed;
        return;
    }
    if (pos == kVetoed)
    {
        --_numVetoed;
        pos = kNone;
    }
    const HeapEntry entry = { metric, edge };
    if (pos == kNone)
    {
        _heap.push_back(entry);
        _heapPos[edge] = static_cast<std::uint32_t>(_heap.size() - 1);
        siftUp(static_cast<std::uint32_t>(_heap.size() - 1));
        return;
    }
    const HeapEntry old = _heap[pos];
    // The same metric is the same place: the rest of the key (the points) never changes.
    if (old.metric == metric) return;
    _heap[pos] = entry;
    if (heapBefore(entry, old)) siftUp(pos);
    else siftDown(pos);
}

void EdgeCollapse::heapRemove(std::uint32_t edge)
{
    const std::uint32_t pos = _heapPos[edge];
    if (pos == kNone) return;
    _heapPos[edge] = kNone;
    if (pos == kVetoed)
    {
        --_numVetoed;
        return;
    }
    const HeapEntry last = _heap.back();
    _heap.pop_back();
    if (pos >= _heap.size()) return;
    place(pos, last);
    siftUp(pos);
    siftDown(_heapPos[last.edge]);
}

bool EdgeCollapse::mark(std::uint32_t edge)
{
    if (_edges[edge].mark == _markStamp) return false;
    _edges[edge].mark = _markStamp;
    return true;
}

void EdgeCollapse::updateErrorMetricForAllEdges()
{
    _heap.clear();
    _numVetoed = 0;
    for (std::uint32_t e = 0; e < _edges.size(); ++e)
    {
        _heapPos[e] = kNone;
        if (_edges[e].count == 0) continue;
        _edges[e].metric = computeMetric(e);
        if (_edges[e].metric == FLT_MAX && !_useLengthMetric)
        {
            _heapPos[e] = kVetoed;
            ++_numVetoed;
            continue;
        }
        _heapPos[e] = static_cast<std::uint32_t>(_heap.size());
        _heap.push_back(HeapEntry{ _edges[e].metric, e });
    }
    for (std::size_t i = _heap.size() / kHeapArity + 1; i-- > 0;)
        if (i < _heap.size()) siftDown(static_cast<std::uint32_t>(i));
    _heapBuilt = true;
}

float EdgeCollapse::firstEdgeError()
{
    settle();
    if (_heap.empty()) return _numVetoed ? FLT_MAX : 0.0f;
    if (!_useLengthMetric) return _heap.front().metric;
    float best = _heap.front().metric;
    for (const HeapEntry& entry : _heap) best = std::min(best, entry.metric);
    return best;
}

// ---- triangles ----

std::uint32_t EdgeCollapse::addTriangle(std::uint32_t a, std::uint32_t b, std::uint32_t c, const std::uint32_t* formerEdges)
{
    if (a == b || b == c || a == c) return kNone;
    std::uint32_t r[3] = { resolvePoint(a), resolvePoint(b), resolvePoint(c) };
    // Two corners that are, or will be welded into, one point would make a triangle without
    // area whose sides meet themselves.
    if (pointEqual(r[0], r[1]) || pointEqual(r[1], r[2]) || pointEqual(r[0], r[2])) return kNone;
    // A protected vertex welded into an equal point protects that point.
    if (_pointProtected[a]) setProtected(r[0]);
    if (_pointProtected[b]) setProtected(r[1]);
    if (_pointProtected[c]) setProtected(r[2]);
    for (std::uint32_t p : r) registerPoint(p);

    // Lowest point first, the winding kept.
    int first = 0;
    if (pointLess(r[1], r[first])) first = 1;
    if (pointLess(r[2], r[first])) first = 2;
    const std::uint32_t p1 = r[first], p2 = r[(first + 1) % 3], p3 = r[(first + 2) % 3];

    std::uint32_t t;
    if (!_freeTriangles.empty())
    {
        t = _freeTriangles.back();
        _freeTriangles.pop_back();
    }
    else
    {
        t = static_cast<std::uint32_t>(_tris.size());
        _tris.push_back(TriangleRecord());
    }
    if (++_clock == 0)
    {
        // After 2^32 triangles the clock starts again, every veto to be checked anew.
        for (EdgeRecord& e : _edges) e.vetoPassed = 0;
        for (EdgeRecord& e : _edges) e.sumTerms = kNone;
        for (TriangleRecord& record : _tris)
            if (record.alive()) record.born = 1;
        _clock = 2;
    }
    _tris[t].born = _clock;
    std::uint32_t* corners = _tris[t].corner;
    corners[0] = p1;
    corners[1] = p2;
    corners[2] = p3;
    for (std::uint32_t p : { p1, p2, p3 }) addPointTriangle(p, t);
    const std::uint32_t e1 = addEdge(p1, p2, t, formerEdges);
    const std::uint32_t e2 = addEdge(p2, p3, t, formerEdges);
    const std::uint32_t e3 = addEdge(p3, p1, t, formerEdges);
    std::uint32_t* edges = _tris[t].edge;
    edges[0] = e1;
    edges[1] = e2;
    edges[2] = e3;

    // The plane through the corners as the core builds it: normal (b - a) x (c - b).
    const kiv::Vec3d va(position(p1)[0], position(p1)[1], position(p1)[2]);
    const kiv::Vec3d vb(position(p2)[0], position(p2)[1], position(p2)[2]);
    const kiv::Vec3d vc(position(p3)[0], position(p3)[1], position(p3)[2]);
    kiv::Vec3d normal = (vb - va) ^ (vc - vb);
    normal.normalize();
    double* plane = _tris[t].plane;
    plane[0] = normal.x();
    plane[1] = normal.y();
    plane[2] = normal.z();
    plane[3] = -(va * normal);

    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j) _tris[t].position[3 * k + j] = position(corners[k])[j];
    ++_numTriangles;
    return t;
}

void EdgeCollapse::removeTriangle(std::uint32_t t)
{
    if (!_tris[t].alive()) return;
    const std::uint32_t* corners = _tris[t].corner;
    for (int k = 0; k < 3; ++k)
    {
        const std::uint32_t p = corners[k];
        removePointTriangle(p, t);
        if (numPointTriangles(p) == 0 && _pointInMesh[p])
        {
            _pointInMesh[p] = 0;
            --_numPoints;
        }
    }
    const std::uint32_t* edges = _tris[t].edge;
    for (int k = 0; k < 3; ++k)
    {
        if (_edges[edges[k]].count > 0 && --_edges[edges[k]].count == 0) heapRemove(edges[k]);
    }
    _tris[t].born = 0;
    --_numTriangles;
    _freeTriangles.push_back(t);
}

// ---- the steps ----

bool EdgeCollapse::collapseMinimumErrorEdge()
{
    settle();
    if (_heap.empty() && _numVetoed == 0)
    {
        kiv::notify(kiv::INFO) << "collapseMinimumErrorEdge() return false due to _edgeSet.empty()" << std::endl;
        return false;
    }
    if (_heap.empty() || _heap.front().metric == FLT_MAX)
    {
        kiv::notify(kiv::INFO) << "collapseMinimumErrorEdge() return false due to edge->getErrorMetric()==FLT_MAX" << std::endl;
        return false;
    }
    const std::uint32_t edge = _heap.front().edge;
    const std::uint32_t pNew = createMidpoint(edge);
    const std::uint32_t p1 = _edges[edge].p[0];
    const std::uint32_t p2 = _edges[edge].p[1];

    // The triangles around each end that survive (list1, list2), and the edge's own.
    _list1.clear();
    _list2.clear();
    _own.clear();
    const std::uint32_t* tris = pointTriangles(p1);
    for (std::uint32_t i = 0, n = numPointTriangles(p1); i < n; ++i)
        (hasCorner(tris[i], p2) ? _own : _list1).push_back(tris[i]);
    tris = pointTriangles(p2);
    for (std::uint32_t i = 0, n = numPointTriangles(p2); i < n; ++i)
        if (!hasCorner(tris[i], p1)) _list2.push_back(tris[i]);

    // Their edges, and their corners with both ends moved to the new point.
    ++_markStamp;
    _oldEdges.clear();
    _corners.clear();
    _formerEdges.clear();
    for (const std::vector<std::uint32_t>* list : { &_list1, &_list2 })
        for (std::uint32_t t : *list)
            for (std::uint32_t e : _tris[t].edge) __builtin_prefetch(&_edges[e]);
    for (const std::vector<std::uint32_t>* list : { &_list1, &_list2 })
    {
        for (std::uint32_t t : *list)
        {
            for (int k = 0; k < 3; ++k)
            {
                const std::uint32_t e = _tris[t].edge[k];
                _formerEdges.push_back(e);
                if (mark(e)) _oldEdges.push_back(e);
                const std::uint32_t c = _tris[t].corner[k];
                _corners.push_back(c == p1 || c == p2 ? pNew : c);
            }
        }
    }

    // What the running sums of the edges around need of the triangles removed, and the
    // points around (the ring) whose triangles change.
    _pointStampValue += 2;
    if (_pointStampValue < 2)
    {
        std::fill(_pointStamp.begin(), _pointStamp.end(), 0u);
        _pointStampValue = 2;
    }
    const std::uint32_t ringStamp = _pointStampValue, reachedStamp = ringStamp + 1;
    _removed.clear();
    _ring.clear();
    // A point of the ring that only the edge's own triangles hold gets no rebuilt triangle.
    bool ringPointLeft = false;
    for (const std::vector<std::uint32_t>* list : { &_list1, &_list2, &_own })
    {
        for (std::uint32_t t : *list)
        {
            RemovedTriangle r;
            std::memcpy(r.plane, _tris[t].plane, sizeof(r.plane));
            std::memcpy(r.corner, _tris[t].corner, sizeof(r.corner));
            _removed.push_back(r);
            for (std::uint32_t c : r.corner)
            {
                if (c == p1 || c == p2 || _pointStamp[c] == ringStamp) continue;
                if (list == &_own) ringPointLeft = true;
                _pointStamp[c] = ringStamp;
                _pointSlot[c] = static_cast<std::uint32_t>(_ring.size());
                _ring.push_back(c);
            }
        }
    }

    // Pending vetoes are decided on the mesh as it is when the edge was ranked. Where this
    // collapse changes the triangles of points without ranking their edges again (a ring
    // point that keeps no triangle of the rebuilt ones, or a midpoint equal to a point of
    // the mesh), those edges keep their metric: decide their vetoes before the change.
    const std::uint32_t existing = resolvePoint(pNew);
    if (!_anyProtected && (ringPointLeft || existing != pNew))
    {
        for (std::uint32_t q : _ring) decideVetoesAt(q);
        if (existing != pNew) decideVetoesAt(existing);
    }

    for (std::uint32_t t : _list1) removeTriangle(t);
    for (std::uint32_t t : _list2) removeTriangle(t);
    for (std::uint32_t t : _own) removeTriangle(t);

    _newEdges.clear();
    _added.clear();
    for (std::size_t i = 0; i < _corners.size(); i += 3)
    {
        const std::uint32_t t = addTriangle(_corners[i], _corners[i + 1], _corners[i + 2], &_formerEdges[i]);
        if (t == kNone) continue;
        _added.push_back(t);
        for (int k = 0; k < 3; ++k) _newEdges.push_back(_tris[t].edge[k]);
    }

    // Rank again the new edges and every edge at the far end of each of them.
    const std::uint32_t centre = resolvePoint(pNew);
    ++_markStamp;
    _toUpdate.clear();
    for (std::uint32_t e : _newEdges)
        if (mark(e)) _toUpdate.push_back(e);
    // The far ends, each once (its edges are all listed the first time); their triangles
    // and then the records of their edges are mostly not in the caches: each is asked for
    // before it is read, so that the misses overlap.
    _farEnds.clear();
    for (std::uint32_t e : _newEdges)
    {
        const std::uint32_t q = _edges[e].p[0] == centre ? _edges[e].p[1] : _edges[e].p[0];
        if (_pointStamp[q] == reachedStamp) continue;
        _pointStamp[q] = reachedStamp;
        _farEnds.push_back(q);
        const std::uint32_t* qt = pointTriangles(q);
        for (std::uint32_t i = 0, n = numPointTriangles(q); i < n; ++i) __builtin_prefetch(_tris[qt[i]].corner);
    }
    _farEdges.clear();
    for (std::uint32_t q : _farEnds)
    {
        const std::uint32_t* qt = pointTriangles(q);
        for (std::uint32_t i = 0, n = numPointTriangles(q); i < n; ++i)
        {
            const std::uint32_t* c = _tris[qt[i]].corner;
            const std::uint32_t* te = _tris[qt[i]].edge;
            const int k = c[0] == q ? 0 : (c[1] == q ? 1 : 2);
            _farEdges.push_back(te[k]);
            _farEdges.push_back(te[(k + 2) % 3]);
            __builtin_prefetch(&_edges[te[k]]);
            __builtin_prefetch(&_edges[te[(k + 2) % 3]]);
        }
    }
    for (std::uint32_t e : _farEdges)
        if (mark(e)) _toUpdate.push_back(e);
    // The edges at a point of the ring that is not ranked again (none of the rebuilt
    // triangles at it could be added), or at a centre that was a point before, keep their
    // metric but no longer their sums.
    for (std::uint32_t q : _ring)
        if (_pointStamp[q] == ringStamp) invalidateSums(q);
    if (centre != pNew) invalidateSums(centre);
    listRingTriangles(centre);
    for (std::uint32_t e : _toUpdate)
    {
        const std::uint32_t pos = _heapPos[e];
        if (pos < _heap.size()) __builtin_prefetch(&_heap[pos]);
    }
    for (std::uint32_t e : _toUpdate)
    {
        const bool updatable = _edges[e].sumTerms != kNone && _edges[e].p[0] != centre && _edges[e].p[1] != centre;
        setMetric(e, updatable ? updateMetric(e) : computeMetric(e));
    }

    // An old edge that survives without being ranked again (its rebuilt triangle was not
    // added) keeps the metric 0 it was given while the triangles were rebuilt.
    for (std::uint32_t e : _oldEdges)
    {
        if (_edges[e].count > 0 && _edges[e].mark != _markStamp)
        {
            _edges[e].vetoPending = 0;
            setMetric(e, 0.0f);
        }
    }
    return true;
}

bool EdgeCollapse::divideLongestEdge()
{
    if (_heap.empty())
    {
        kiv::notify(kiv::INFO) << "divideLongestEdge() return false due to _edgeSet.empty()" << std::endl;
        return false;
    }
    const std::uint32_t edge = _heap.front().edge;
    if (_heap.front().metric == FLT_MAX)
    {
        kiv::notify(kiv::INFO) << "divideLongestEdge() return false due to edge->getErrorMetric()==FLT_MAX" << std::endl;
        return false;
    }
    const std::uint32_t pNew = createMidpoint(edge);
    const std::uint32_t p1 = _edges[edge].p[0];
    const std::uint32_t p2 = _edges[edge].p[1];
    if (resolvePoint(pNew) != pNew)
    {
        // The midpoint rounds to a point of the mesh (an edge too short for float to split,
        // so it is one of the ends): splitting would rebuild the same triangles for ever.
        kiv::notify(kiv::NOTICE) << "divideLongestEdge() return false: the midpoint of the longest edge is a point of the mesh" << std::endl;
        return false;
    }
    edgeTriangles(edge, _own);

    //      c2                 c2
    //     /  \               /|\        each triangle on the edge (here side c0-c1)
    //    /    \     -->     / | \       becomes two, sharing the new point on it
    //   c0----c1           c0-pN-c1
    _newEdges.clear();
    bool valid = true;
    for (std::uint32_t t : _own)
    {
        const std::uint32_t c0 = _tris[t].corner[0], c1 = _tris[t].corner[1], c2 = _tris[t].corner[2];
        const auto onEdge = [p1, p2](std::uint32_t a, std::uint32_t b) { return (a == p1 && b == p2) || (a == p2 && b == p1); };
        std::uint32_t added[2];
        if (onEdge(c0, c1))
        {
            added[0] = addTriangle(c0, pNew, c2);
            added[1] = addTriangle(pNew, c1, c2);
        }
        else if (onEdge(c1, c2))
        {
            added[0] = addTriangle(c0, c1, pNew);
            added[1] = addTriangle(c0, pNew, c2);
        }
        else if (onEdge(c2, c0))
        {
            added[0] = addTriangle(c0, c1, pNew);
            added[1] = addTriangle(pNew, c1, c2);
        }
        else
        {
            kiv::notify(kiv::NOTICE) << "Error EdgeCollapse::divideEdge(Edge*,Point*) passed invalid edge." << std::endl;
            valid = false;
            break;
        }
        for (std::uint32_t n : added)
            if (n != kNone)
                for (int k = 0; k < 3; ++k) _newEdges.push_back(_tris[n].edge[k]);
    }
    if (!valid) return false;

    for (std::uint32_t t : _own) removeTriangle(t);
    ++_markStamp;
    for (std::uint32_t e : _newEdges)
        if (mark(e) && _edges[e].count > 0) setMetric(e, computeMetric(e));
    return true;
}

// ---- results ----

unsigned int EdgeCollapse::computeNumBoundaryEdges() const
{
    unsigned int n = 0;
    for (const EdgeRecord& e : _edges)
        if (e.count == 1) ++n;
    return n;
}

unsigned int EdgeCollapse::computeNumNonManifoldEdges() const
{
    unsigned int n = 0;
    for (const EdgeRecord& e : _edges)
        if (e.count >= 3) ++n;
    return n;
}

void EdgeCollapse::extract(std::vector<std::uint32_t>& points, std::vector<std::uint32_t>& triangles) const
{
    points.clear();
    for (std::uint32_t p = 0; p < _pointInMesh.size(); ++p)
        if (_pointInMesh[p]) points.push_back(p);
    std::sort(points.begin(), points.end(), [this](std::uint32_t a, std::uint32_t b) { return pointLess(a, b); });
    std::vector<std::uint32_t> rank(_pointInMesh.size(), kNone);
    for (std::uint32_t i = 0; i < points.size(); ++i) rank[points[i]] = i;

    struct Keyed
    {
        std::uint32_t lowest, lower, higher, second, third;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(_numTriangles);
    for (std::uint32_t t = 0; t < _tris.size(); ++t)
    {
        if (!_tris[t].alive()) continue;
        const std::uint32_t a = rank[_tris[t].corner[0]];
        const std::uint32_t b = rank[_tris[t].corner[1]];
        const std::uint32_t c = rank[_tris[t].corner[2]];
        keyed.push_back(Keyed{ a, std::min(b, c), std::max(b, c), b, c });
    }
    // Ties (the same three points in both windings) are broken by the winding so that the
    // output does not depend on the sort.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& l, const Keyed& r) {
        if (l.lowest != r.lowest) return l.lowest < r.lowest;
        if (l.lower != r.lower) return l.lower < r.lower;
        if (l.higher != r.higher) return l.higher < r.higher;
        return l.second < r.second;
    });
    triangles.clear();
    triangles.reserve(3 * keyed.size());
    for (const Keyed& k : keyed)
    {
        triangles.push_back(k.lowest);
        triangles.push_back(k.second);
        triangles.push_back(k.third);
    }
}

unsigned int EdgeCollapse::testAllTriangles() const
{
    unsigned int errors = 0;
    for (std::uint32_t t = 0; t < _tris.size(); ++t)
    {
        if (!_tris[t].alive()) continue;
        const std::uint32_t* c = _tris[t].corner;
        for (int k = 0; k < 3; ++k)
        {
            const std::uint32_t* tris = pointTriangles(c[k]);
            const std::uint32_t* end = tris + numPointTriangles(c[k]);
            if (!_pointInMesh[c[k]] || std::find(tris, end, t) == end)
            {
                kiv::notify(kiv::NOTICE) << "testTriangle(" << t << ") _p" << (k + 1) << "->_triangles does not contain triangle" << std::endl;
                ++errors;
            }
            const std::uint32_t e = _tris[t].edge[k];
            const std::uint32_t a = c[k], b = c[(k + 1) % 3];
            const std::uint32_t e1 = _edges[e].p[0], e2 = _edges[e].p[1];
            if (_edges[e].count == 0 || !((e1 == a && e2 == b) || (e1 == b && e2 == a)))
            {
                kiv::notify(kiv::NOTICE) << "testTriangle(" << t << ") _e" << (k + 1) << " test failed" << std::endl;
                ++errors;
            }
        }
    }
    return errors;
}

unsigned int EdgeCollapse::testAllEdges() const
{
    unsigned int errors = 0;
    std::vector<std::uint32_t> tris;
    for (std::uint32_t e = 0; e < _edges.size(); ++e)
    {
        if (_edges[e].count == 0) continue;
        edgeTriangles(e, tris);
        if (tris.empty())
        {
            kiv::notify(kiv::NOTICE) << "testEdge(" << e << ")._triangles is empty" << std::endl;
            ++errors;
        }
        else if (tris.size() != _edges[e].count)
        {
            kiv::notify(kiv::NOTICE) << "testEdge(" << e << "). triangle != point back to this edge" << std::endl;
            ++errors;
        }
    }
    return errors;
}

unsigned int EdgeCollapse::testAllPoints() const
{
    unsigned int errors = 0;
    for (std::uint32_t p = 0; p < _pointInMesh.size(); ++p)
    {
        if (!_pointInMesh[p]) continue;
        const std::uint32_t* tris = pointTriangles(p);
        for (std::uint32_t i = 0, n = numPointTriangles(p); i < n; ++i)
        {
            if (!_tris[tris[i]].alive() || !hasCorner(tris[i], p))
            {
                kiv::notify(kiv::NOTICE) << "testPoint(" << p << ") error, triangle " << tris[i] << " does not point back to this point" << std::endl;
                ++errors;
            }
        }
    }
    return errors;
}

}
}
