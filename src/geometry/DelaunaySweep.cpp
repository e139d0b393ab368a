// The sweep of the Delaunay triangulator: Bowyer-Watson insertion of the points in x order
// into a triangulation of an enclosing rectangle, circles and tests in double precision.
//
// The result must be the triangle list of the plain method, which tests each point against
// every triangle still in the list (in list order), retires those whose circumcircle the
// sweep line has passed and replaces those whose circumcircle holds the point. That list
// is a function of which triangles the sweep makes and removes: the list only appends
// (the new triangles of one point in the key order of their edges) and removes, so it is
// in creation order; a triangle never removed finishes at the first later point that
// passes its circle ("x - cx > r", monotone in x); the finished ones come first, by the
// point they finished at, then the rest. So the sweep only has to find, for every point,
// exactly the triangles the plain method removes, and the order is rebuilt at the end
// (a counting sort on the finishing point). The search, without changing a single test:
//  - y-buckets of several widths (each width twice the last): a triangle is filed under
//    the one or two buckets of the narrowest width that spans its circle's y-extent
//    (padded beyond any rounding of the in-circle test), so the triangles whose circle can
//    hold a point are found in one bucket per width;
//  - an entry is dropped when a lookup finds the sweep line past its circle (the
//    triangle has finished for good), on a hit, and by a periodic sweep of the bucket
//    when its triangle was removed.
// Removed triangles' slots are used again at once, so memory follows the live triangles.
// (Filing a circle whose centre lies ahead of the sweep line by its chord on the sweep
// line only, renewed as the line moves on, met fewer entries per lookup but cost more in
// the renewals than it saved.)
//
// Cost: O(n log n) expected for n points spread over an area (a point meets O(1) triangles
// per bucket width); memory O(n) (the live triangles and a creation record per triangle).
// On a square grid the sweep itself makes and removes more: every column joins the
// rectangle's right-hand corners in long thin triangles, and each point of the next column
// replaces those within about the square root of the column length of it (32 triangles per
// point at 1000 x 1000, 23 at 500 x 500), so about n^1.25 triangles in all.

#include "DelaunaySweep.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace kivUtil {
namespace detail {

SweepTriangle makeSweepTriangle(const kiv::Vec3* points, unsigned int a, unsigned int b, unsigned int c)
{
    SweepTriangle t;
    t.a = a;
    t.b = b;
    t.c = c;
    const double ax = points[a].x(), ay = points[a].y();
    const double bx = points[b].x(), by = points[b].y();
    const double cx = points[c].x(), cy = points[c].y();
    const double d = (ax - cx) * (by - cy) - (bx - cx) * (ay - cy);
    if (d == 0.0)
    {
        t.cx = (ax + bx + cx) / 3.0;
        t.cy = (ay + by + cy) / 3.0;
        t.r = 0.0;
        return t;
    }
    const double sa = ((ax - cx) * (ax + cx) + (ay - cy) * (ay + cy)) / 2.0;
    const double sb = ((bx - cx) * (bx + cx) + (by - cy) * (by + cy)) / 2.0;
    t.cx = (sa * (by - cy) - sb * (ay - cy)) / d;
    t.cy = (sb * (ax - cx) - sa * (bx - cx)) / d;
    const double ex = cx - t.cx;
    const double ey = cy - t.cy;
    t.r = std::sqrt(ex * ex + ey * ey);
    return t;
}

bool segmentsIntersect(const kiv::Vec3& p, const kiv::Vec3& q, const kiv::Vec3& r, const kiv::Vec3& s)
{
    // In double: constraint edges can be long beside thin triangles, where single
    // precision misjudges which edge a segment leaves by.
    const double px = p.x(), py = p.y(), qx = q.x(), qy = q.y(), rx = r.x(), ry = r.y(), sx = s.x(), sy = s.y();
    const double d = (qx - px) * (sy - ry) - (qy - py) * (sx - rx);
    if (d == 0.0) return false;
    const double ua = ((py - ry) * (sx - rx) - (px - rx) * (sy - ry)) / d;
    const double ub = ((py - ry) * (qx - px) - (px - rx) * (qy - py)) / d;
    return ua > 0.0 && ua < 1.0 && ub > 0.0 && ub < 1.0;
}

namespace {

/** The y-buckets: level k has buckets of width w0 * 2^k over [ymin, ymax]. */
class BucketIndex
{
    public:
        BucketIndex(float ymin, float ymax, std::size_t numPoints)
            : _ymin(ymin), _ymax(ymax)
        {
            const double range = static_cast<double>(ymax) - static_cast<double>(ymin);
            const std::size_t base = std::max<std::size_t>(1, static_cast<std::size_t>(std::sqrt(static_cast<double>(numPoints))));
            double width = range > 0.0 ? range / static_cast<double>(base) : 1.0;
            for (;;)
            {
                Level level;
                level.width = width;
                level.inverse = 1.0 / width;
                const double count = range > 0.0 ? std::floor(range / width) + 1.0 : 1.0;
                level.buckets.resize(static_cast<std::size_t>(count));
                _levels.push_back(std::move(level));
                if (width >= range) break;
                width *= 2.0;
            }
        }

        /** Files triangle id (entry tag tag) under the buckets of its circle's y-extent. */
        void insert(std::uint32_t id, std::uint32_t tag, const SweepTriangle& t)
        {
            if (std::isnan(t.cy) || std::isnan(t.r)) return;
            // Pad beyond the rounding of the in-circle test.
            const double pad = (std::fabs(t.cy) + t.r) * 1e-9 + 1e-30;
            double lo = t.cy - t.r - pad;
            double hi = t.cy + t.r + pad;
            if (!(hi >= _ymin) || !(lo <= _ymax)) return;   // holds no point of the sweep
            lo = std::max(lo, static_cast<double>(_ymin));
            hi = std::min(hi, static_cast<double>(_ymax));
            const double extent = hi - lo;
            // The narrowest level at least as wide as the extent (widths double).
            std::size_t k = 0;
            const double ratio = extent * _levels[0].inverse;
            if (ratio > 1.0 && ratio < 1e300)
            {
                std::uint64_t bits;
                std::memcpy(&bits, &ratio, sizeof bits);
                const int exponent = static_cast<int>((bits >> 52) & 0x7ff) - 1023;     // 2^exponent <= ratio
                k = std::min(static_cast<std::size_t>(exponent), _levels.size() - 1);
            }
            while (k + 1 < _levels.size() && extent > _levels[k].width) ++k;
            Level& level = _levels[k];
            const std::size_t first = bucketOf(level, lo);
            const std::size_t end = bucketOf(level, hi);
            const Entry entry{ t.cx, t.cy, t.r, id, tag };
            for (std::size_t b = first; b <= end; ++b) level.buckets[b].entries.push_back(entry);
        }

        /** Calls hit(id) for every filed triangle whose circle holds p and that the sweep
          * line at p has not passed, in no particular order (hit ignores triangles already
          * removed). Entries go at once on a hit and when the sweep line has passed their
          * circle (for good: the sweep only moves on), and otherwise by a sweep of the bucket
          * every few lookups (isCurrent(id, tag): the entry is of the slot's current
          * triangle, which is alive), so that dead entries cannot pile up. The circles are kept in
          * the entries: most lookups miss, and then touch nothing else. */
        template<class Hit, class IsCurrent>
        void forEachHit(const kiv::Vec3& p, Hit hit, IsCurrent isCurrent)
        {
            const double px = p.x();
            const double py = p.y();
            for (Level& level : _levels)
            {
                Bucket& bucket = level.buckets[bucketOf(level, py)];
                std::vector<Entry>& entries = bucket.entries;
                const bool sweepDead = (++bucket.lookups & 7u) == 0;
                // Kept entries slide down over the dropped ones.
                Entry* out = entries.data();
                for (const Entry* e = entries.data(), *end = e + entries.size(); e != end; ++e)
                {
                    const double dx = px - e->cx;
                    const double dy = py - e->cy;
                    if (dx > e->r) continue;                                    // passed: finished
                    if (e->r * e->r >= dx * dx + dy * dy)
                    {
                        hit(e->id, e->tag);
                        continue;
                    }
                    if (sweepDead && !isCurrent(e->id, e->tag)) continue;
                    if (out != e) *out = *e;
                    ++out;
                }
                entries.resize(static_cast<std::size_t>(out - entries.data()));
            }
        }

    private:
        struct Entry
        {
            double cx, cy, r;
            std::uint32_t id;       // slot
            std::uint32_t tag;      // creation number of the triangle
        };

        struct Bucket
        {
            std::vector<Entry> entries;
            unsigned int lookups = 0;
        };

        struct Level
        {
            double width = 1.0;
            double inverse = 1.0;
            std::vector<Bucket> buckets;
        };

        std::size_t bucketOf(const Level& level, double y) const
        {
            const double offset = (y - static_cast<double>(_ymin)) * level.inverse;
            if (!(offset > 0.0)) return 0;
            const std::size_t b = static_cast<std::size_t>(std::min(offset, 1e18));
            return std::min(b, level.buckets.size() - 1);
        }

        float _ymin, _ymax;
        std::vector<Level> _levels;
};

struct BoundaryEdge
{
    std::uint64_t key;      // lower index, then higher
    unsigned int ib, ie;    // as the triangle gave it
    std::uint32_t order;    // position in the cavity's list of edges
};

}

std::vector<SweepTriangle> sweepTriangulate(const std::vector<kiv::Vec3>& points, unsigned int last)
{
    const kiv::Vec3* pts = points.data();

    float ymin = pts[0].y(), ymax = pts[0].y();
    for (unsigned int i = 1; i <= last; ++i)
    {
        ymin = std::min(ymin, pts[i].y());
        ymax = std::max(ymax, pts[i].y());
    }
    BucketIndex buckets(ymin, ymax, last + 1);

    // Triangles live in slots; a removed triangle's slot is used again at once. Entries
    // carry the creation number of their triangle (list order), so that entries left by a
    // slot's earlier triangles are told apart.
    const std::uint32_t kRemoved = 0xffffffffu;
    struct Slot
    {
        SweepTriangle t;
        std::uint32_t sequence;     // creation number; kRemoved once removed
    };
    std::vector<Slot> slots;
    std::vector<std::uint32_t> slotOf;          // slot of the triangle by creation number
    std::vector<std::uint32_t> freeSlots;
    slots.reserve(static_cast<std::size_t>(last) * 5 / 2 + 64);
    slotOf.reserve(static_cast<std::size_t>(last) * 7 + 16);

    auto addTriangle = [&](unsigned int a, unsigned int b, unsigned int c)
    {
        std::uint32_t id;
        if (!freeSlots.empty())
        {
            id = freeSlots.back();
            freeSlots.pop_back();
        }
        else
        {
            id = static_cast<std::uint32_t>(slots.size());
            slots.emplace_back();
        }
        Slot& slot = slots[id];
        slot.t = makeSweepTriangle(pts, a, b, c);
        slot.sequence = static_cast<std::uint32_t>(slotOf.size());
        slotOf.push_back(id);
        buckets.insert(id, slot.sequence, slot.t);
    };

    addTriangle(last + 1, last + 2, last + 3);
    addTriangle(last + 4, last + 1, last + 3);

    std::vector<std::pair<std::uint32_t, std::uint32_t>> conflicts;     // (creation number, slot)
    std::vector<BoundaryEdge> edges;
    for (unsigned int p = 0; p <= last; ++p)
    {
        const kiv::Vec3& point = pts[p];

        // The triangles whose circle holds the point, in list (creation) order.
        conflicts.clear();
        buckets.forEachHit(point, [&](std::uint32_t id, std::uint32_t tag)
        {
            Slot& slot = slots[id];
            if (slot.sequence != tag) return;
            slot.sequence = kRemoved;
            conflicts.emplace_back(tag, id);
        }, [&](std::uint32_t id, std::uint32_t tag) { return slots[id].sequence == tag; });
        std::sort(conflicts.begin(), conflicts.end());

        // The cavity's boundary: the edges that an odd number of the removed triangles
        // have, each as the first of them (in list order) gives it, in key order.
        edges.clear();
        for (const auto& conflict : conflicts)
        {
            const SweepTriangle& t = slots[conflict.second].t;
            const unsigned int corners[3][2] = { { t.a, t.b }, { t.b, t.c }, { t.c, t.a } };
            for (const auto& e : corners)
            {
                const std::uint64_t key = (static_cast<std::uint64_t>(std::min(e[0], e[1])) << 32) | std::max(e[0], e[1]);
                edges.push_back(BoundaryEdge{ key, e[0], e[1], static_cast<std::uint32_t>(edges.size()) });
            }
        }
        if (edges.size() <= 160)
        {
            // Insertion by key alone keeps equal keys in cavity order (the usual case).
            for (std::size_t i = 1; i < edges.size(); ++i)
            {
                const BoundaryEdge e = edges[i];
                std::size_t j = i;
                for (; j > 0 && e.key < edges[j - 1].key; --j) edges[j] = edges[j - 1];
                edges[j] = e;
            }
        }
        else
        {
            std::sort(edges.begin(), edges.end(), [](const BoundaryEdge& l, const BoundaryEdge& r)
            {
                return l.key < r.key || (l.key == r.key && l.order < r.order);
            });
        }
        for (const auto& conflict : conflicts) freeSlots.push_back(conflict.second);
        for (std::size_t i = 0; i < edges.size();)
        {
            std::size_t j = i + 1;
            while (j < edges.size() && edges[j].key == edges[i].key) ++j;
            if ((j - i) & 1u) addTriangle(p, edges[i].ib, edges[i].ie);
            i = j;
        }
    }

    // The order of the list: a triangle that is never removed finishes at the first point
    // after its creation that passes its circle (or never); the finished ones come by the
    // point they finished at, then by creation, and the ones still active follow in
    // creation order. A triangle made by point p is first tested by point p + 1 (the two
    // first ones by point 0); the points are sorted by x, and sweptPast only grows with x.
    const std::size_t never = static_cast<std::size_t>(last) + 1;
    std::vector<std::uint32_t> finishAt;
    std::vector<std::uint32_t> survivors;
    survivors.reserve(slots.size());
    finishAt.reserve(survivors.capacity());
    std::vector<std::uint32_t> count(never + 2, 0);
    for (std::uint32_t seq = 0; seq < slotOf.size(); ++seq)
    {
        const std::uint32_t id = slotOf[seq];
        const Slot& slot = slots[id];
        if (slot.sequence != seq) continue;
        const SweepTriangle& t = slot.t;
        std::size_t q = seq < 2 ? 0 : static_cast<std::size_t>(t.a) + 1;
        if (q <= last && !sweptPast(t, pts[last].x()))
        {
            q = never;
        }
        else if (q <= last && !sweptPast(t, pts[q].x()))
        {
            // Gallop, then bisect: the first q with sweptPast; usually a few points on.
            std::size_t lo = q, step = 1;       // !sweptPast at lo
            std::size_t hi = q + step;
            while (hi < last && !sweptPast(t, pts[hi].x()))
            {
                lo = hi;
                step *= 2;
                hi = std::min<std::size_t>(q + step, last);
            }
            hi = std::min<std::size_t>(hi, last);  // sweptPast at hi
            while (hi - lo > 1)
            {
                const std::size_t mid = lo + (hi - lo) / 2;
                if (sweptPast(t, pts[mid].x())) hi = mid;
                else lo = mid;
            }
            q = hi;
        }
        else if (q > last)
        {
            q = never;
        }
        survivors.push_back(id);
        finishAt.push_back(static_cast<std::uint32_t>(q));
        ++count[q + 1];
    }
    for (std::size_t q = 1; q < count.size(); ++q) count[q] += count[q - 1];
    std::vector<SweepTriangle> result(survivors.size());
    for (std::size_t i = 0; i < survivors.size(); ++i) result[count[finishAt[i]]++] = slots[survivors[i]].t;
    return result;
}

}
}
