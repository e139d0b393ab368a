// The sweep of the Delaunay triangulator: Bowyer-Watson insertion of the points in x order
// into a triangulation of an enclosing rectangle, circles and tests in double precision.
//
// The result must be the triangle list of the plain method, which tests each point against
// every triangle still in the list (in list order), retires those whose circumcircle the
// sweep line has passed and replaces those whose circumcircle holds the point. Two indexes
// make that fast without changing a single test:
//  - a queue of buckets over x on the smallest x at which a triangle counts as passed
//    (found exactly, by stepping over neighbouring floats, since "x - cx > r" is monotone
//    in x): the triangles it yields at a point are the ones the plain method would retire
//    there;
//  - y-buckets of several widths (each width twice the last): a triangle is filed under
//    the one or two buckets of the narrowest width that spans its circle's y-extent
//    (padded beyond any rounding of the in-circle test), so the triangles whose circle can
//    hold a point are found in one bucket per width. Entries of retired or removed
//    triangles are dropped when a lookup meets them.
// Creation order stands for list order: the list only ever appends and removes.
//
// Cost: O(n log n) expected for n points spread over an area (a point meets O(1) triangles
// per bucket width); memory O(t) for the t triangles ever made (about 6 per point).

#include "DelaunaySweep.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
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

enum TriangleState : unsigned char { ACTIVE = 0, FINISHED = 1, REMOVED = 2 };

/** Floats mapped to unsigned keys in the same order (-inf lowest, +inf highest). */
std::uint32_t orderedKey(float f)
{
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

float fromOrderedKey(std::uint32_t key)
{
    const std::uint32_t bits = (key & 0x80000000u) ? (key & 0x7fffffffu) : ~key;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

/** The smallest float x with sweptPast(t, x); +inf when no finite x passes it. */
float passThreshold(const SweepTriangle& t)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Near cx + r in the usual case: step over neighbouring floats to the boundary.
    float x = static_cast<float>(t.cx + t.r);
    if (std::isfinite(x))
    {
        for (int step = 0; step < 16; ++step)
        {
            if (sweptPast(t, x))
            {
                const float below = std::nextafter(x, -inf);
                if (!sweptPast(t, below)) return x;
                x = below;
            }
            else
            {
                x = std::nextafter(x, inf);
            }
        }
    }
    // Otherwise search the whole ordered range; the predicate only grows with x.
    if (!sweptPast(t, std::numeric_limits<float>::max())) return inf;
    std::uint32_t lo = orderedKey(-inf);
    std::uint32_t hi = orderedKey(std::numeric_limits<float>::max());
    if (sweptPast(t, -inf)) return -inf;
    while (hi - lo > 1)
    {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        const float m = fromOrderedKey(mid);
        if (std::isnan(m) || !sweptPast(t, m)) lo = mid;
        else hi = mid;
    }
    return fromOrderedKey(hi);
}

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

        void insert(std::uint32_t id, const SweepTriangle& t)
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
            std::size_t k = 0;
            while (k + 1 < _levels.size() && extent > _levels[k].width) ++k;
            Level& level = _levels[k];
            const std::size_t first = bucketOf(level, lo);
            const std::size_t end = bucketOf(level, hi);
            const Entry entry{ t.cx, t.cy, t.r, id };
            for (std::size_t b = first; b <= end; ++b) level.buckets[b].entries.push_back(entry);
        }

        /** Calls hit(id) for every filed triangle whose circle holds p, in no particular
          * order; hit returns whether the triangle was still active. Entries of triangles
          * that are no longer active go: at once on a hit, and otherwise by a sweep of the
          * bucket (isActive(id)) every few lookups, so that dead entries cannot pile up. The
          * circles are kept in the entries: most lookups miss, and then touch nothing else. */
        template<class Hit, class IsActive>
        void forEachHit(const kiv::Vec3& p, Hit hit, IsActive isActive)
        {
            for (Level& level : _levels)
            {
                Bucket& bucket = level.buckets[bucketOf(level, p.y())];
                std::vector<Entry>& entries = bucket.entries;
                const bool sweepDead = (++bucket.lookups & 7u) == 0;
                for (std::size_t i = 0; i < entries.size();)
                {
                    const Entry& e = entries[i];
                    const double dx = p.x() - e.cx;
                    const double dy = p.y() - e.cy;
                    const bool keep = (e.r * e.r >= dx * dx + dy * dy) ? false : (!sweepDead || isActive(e.id));
                    if (!keep && e.r * e.r >= dx * dx + dy * dy) hit(e.id);
                    if (keep)
                    {
                        ++i;
                    }
                    else
                    {
                        entries[i] = entries.back();
                        entries.pop_back();
                    }
                }
            }
        }

    private:
        struct Entry
        {
            double cx, cy, r;
            std::uint32_t id;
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
    unsigned int ib, ie;    // as the first triangle holding it gave it
    bool duplicate;
};

}

std::vector<SweepTriangle> sweepTriangulate(const std::vector<kiv::Vec3>& points, unsigned int last)
{
    std::vector<SweepTriangle> triangles;
    std::vector<unsigned char> state;
    std::vector<std::uint32_t> finishedOrder;
    const kiv::Vec3* pts = points.data();

    float ymin = pts[0].y(), ymax = pts[0].y();
    for (unsigned int i = 1; i <= last; ++i)
    {
        ymin = std::min(ymin, pts[i].y());
        ymax = std::max(ymax, pts[i].y());
    }
    BucketIndex buckets(ymin, ymax, last + 1);
    const float sweepEnd = pts[last].x();

    // Retirement queue: buckets over the sweep's x range, by pass threshold, as lists
    // threaded through `queued`. A bucket wholly behind the sweep line is retired without
    // comparisons (the bucket index only grows with x); the sweep line's own bucket is
    // compared entry by entry.
    const float sweepStart = pts[0].x();
    const std::size_t numXBuckets = static_cast<std::size_t>(last) + 1;
    const double xScale = sweepEnd > sweepStart ? static_cast<double>(numXBuckets) / (double(sweepEnd) - double(sweepStart)) : 0.0;
    auto xBucketOf = [&](float x) -> std::size_t
    {
        const double offset = (double(x) - double(sweepStart)) * xScale;
        if (!(offset > 0.0)) return 0;
        return std::min(static_cast<std::size_t>(std::min(offset, 1e18)), numXBuckets - 1);
    };
    const std::uint32_t kNone = 0xffffffffu;
    std::vector<std::uint32_t> bucketHead(numXBuckets, kNone);
    std::vector<std::uint32_t> queued;      // next triangle in the same bucket
    std::vector<float> thresholds;
    std::size_t currentBucket = 0;

    triangles.reserve(static_cast<std::size_t>(last) * 7 + 16);
    state.reserve(triangles.capacity());
    queued.reserve(triangles.capacity());
    thresholds.reserve(triangles.capacity());

    auto addTriangle = [&](unsigned int a, unsigned int b, unsigned int c)
    {
        const std::uint32_t id = static_cast<std::uint32_t>(triangles.size());
        triangles.push_back(makeSweepTriangle(pts, a, b, c));
        state.push_back(ACTIVE);
        // A triangle the last point does not pass stays active to the end: not queued.
        const float threshold = passThreshold(triangles.back());
        thresholds.push_back(threshold);
        queued.push_back(kNone);
        if (threshold <= sweepEnd)
        {
            const std::size_t bucket = std::max(xBucketOf(threshold), currentBucket);
            queued[id] = bucketHead[bucket];
            bucketHead[bucket] = id;
        }
        buckets.insert(id, triangles.back());
    };

    addTriangle(last + 1, last + 2, last + 3);
    addTriangle(last + 4, last + 1, last + 3);

    std::vector<std::uint32_t> batch;
    std::vector<std::uint32_t> conflicts;
    std::vector<BoundaryEdge> edges;
    for (unsigned int p = 0; p <= last; ++p)
    {
        const kiv::Vec3& point = pts[p];

        // Retire what the sweep line has passed, in list order.
        batch.clear();
        auto retire = [&](std::uint32_t id)
        {
            if (state[id] == ACTIVE)
            {
                state[id] = FINISHED;
                batch.push_back(id);
            }
        };
        const std::size_t sweepBucket = xBucketOf(point.x());
        for (; currentBucket < sweepBucket; ++currentBucket)
        {
            for (std::uint32_t id = bucketHead[currentBucket]; id != kNone; id = queued[id]) retire(id);
            bucketHead[currentBucket] = kNone;
        }
        {
            std::uint32_t kept = kNone;
            for (std::uint32_t id = bucketHead[sweepBucket]; id != kNone;)
            {
                const std::uint32_t next = queued[id];
                if (thresholds[id] <= point.x())
                {
                    retire(id);
                }
                else if (state[id] != REMOVED)
                {
                    queued[id] = kept;
                    kept = id;
                }
                id = next;
            }
            bucketHead[sweepBucket] = kept;
        }
        std::sort(batch.begin(), batch.end());
        finishedOrder.insert(finishedOrder.end(), batch.begin(), batch.end());

        conflicts.clear();
        buckets.forEachHit(point, [&](std::uint32_t id)
        {
            if (state[id] != ACTIVE) return;
            state[id] = REMOVED;
            conflicts.push_back(id);
        }, [&](std::uint32_t id) { return state[id] == ACTIVE; });
        std::sort(conflicts.begin(), conflicts.end());

        edges.clear();
        for (std::uint32_t id : conflicts)
        {
            const SweepTriangle& t = triangles[id];
            const unsigned int corners[3][2] = { { t.a, t.b }, { t.b, t.c }, { t.c, t.a } };
            for (const auto& e : corners)
            {
                const std::uint64_t key = (static_cast<std::uint64_t>(std::min(e[0], e[1])) << 32) | std::max(e[0], e[1]);
                bool found = false;
                for (BoundaryEdge& edge : edges)
                {
                    if (edge.key == key)
                    {
                        edge.duplicate = !edge.duplicate;
                        found = true;
                        break;
                    }
                }
                if (!found) edges.push_back(BoundaryEdge{ key, e[0], e[1], false });
            }
        }
        std::sort(edges.begin(), edges.end(), [](const BoundaryEdge& l, const BoundaryEdge& r) { return l.key < r.key; });
        for (const BoundaryEdge& edge : edges)
        {
            if (!edge.duplicate) addTriangle(p, edge.ib, edge.ie);
        }
    }

    std::vector<SweepTriangle> result;
    result.reserve(triangles.size());
    for (std::uint32_t id : finishedOrder) result.push_back(triangles[id]);
    for (std::uint32_t id = 0; id < triangles.size(); ++id)
    {
        if (state[id] == ACTIVE) result.push_back(triangles[id]);
    }
    return result;
}

}
}
