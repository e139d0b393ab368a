// Convex polytope tests with plane masks. Each test walks only the planes whose bits are set
// in the current mask, so a subtree that is already known to lie inside some planes skips
// them: O(active planes) per test, no allocation. Volumes that are invalid (empty boxes,
// negative radii) are unknown, so they are never rejected.

#include <kiv/Polytope>
#include <kiv/Notify>

#include <algorithm>

namespace kiv {

namespace {

// Masks carry one bit per plane in an unsigned int, bit i standing for _planeList[i]. Planes from
// index 32 on can be stored but have no bit, so every masked loop stops at this limit.
const unsigned int kMaxPlanes = 32;

// Sets the low numPlanes bits: 6 planes give 63, 0 planes give 0. The early return is needed
// because shifting a 32-bit value by 32 is undefined in C++.
Polytope::ClippingMask maskForPlanes(std::size_t numPlanes)
{
    if (numPlanes >= kMaxPlanes) return ~0u;
    return (1u << numPlanes) - 1u;
}

}

Polytope::Polytope() : _resultMask(0)
{
    setupMask();
}

Polytope::Polytope(const Polytope& cv)
    : _planeList(cv._planeList), _referenceVertexList(cv._referenceVertexList),
      _maskStack(cv._maskStack), _resultMask(cv._resultMask)
{
    // The mask stack must hold at least one entry, the base mask. An empty one from the source is
    // rebuilt from the planes just copied.
    if (_maskStack.empty()) setupMask();
}

Polytope::Polytope(const PlaneList& pl) : _planeList(pl), _resultMask(0)
{
    setupMask();
}

Polytope::~Polytope()
{
}

Polytope& Polytope::operator = (const Polytope& cv)
{
    if (&cv == this) return *this;
    _planeList = cv._planeList;
    _referenceVertexList = cv._referenceVertexList;
    _maskStack = cv._maskStack;
    _resultMask = cv._resultMask;
    if (_maskStack.empty()) setupMask();
    return *this;
}

void Polytope::clear()
{
    _planeList.clear();
    _referenceVertexList.clear();
    setupMask();
}

void Polytope::setToUnitFrustum(bool withNear, bool withFar)
{
    // Inside is the side where the distance is not negative. The left plane gives x + 1, which is
    // 0 at x = -1 and 2 at x = 1, so the planes bound -1 to 1 on each axis. Leaving out near or
    // far leaves that end of z open.
    _planeList.clear();
    _planeList.push_back(Plane(1.0, 0.0, 0.0, 1.0));  // left
    _planeList.push_back(Plane(-1.0, 0.0, 0.0, 1.0)); // right
    _planeList.push_back(Plane(0.0, 1.0, 0.0, 1.0));  // bottom
    _planeList.push_back(Plane(0.0, -1.0, 0.0, 1.0)); // top
    if (withNear) _planeList.push_back(Plane(0.0, 0.0, 1.0, 1.0));
    if (withFar) _planeList.push_back(Plane(0.0, 0.0, -1.0, 1.0));
    _referenceVertexList.clear();
    setupMask();
}

void Polytope::setToBoundingBox(const BoundingBox& bb)
{
    _planeList.clear();
    _referenceVertexList.clear();
    if (!bb.valid())
    {
        notify(WARN) << "Polytope::setToBoundingBox(): invalid box; polytope left empty." << std::endl;
        // With no planes the base mask is 0, so contains() accepts everything and containsAllOf()
        // returns false.
        setupMask();
        return;
    }
    // Each pair of planes faces inwards: for x from 2 to 5 the distances are x - 2 and 5 - x, so x
    // = 3 gives 1 and 2, while x = 6 gives -1 on the second.
    _planeList.push_back(Plane(1.0, 0.0, 0.0, -bb.xMin()));
    _planeList.push_back(Plane(-1.0, 0.0, 0.0, bb.xMax()));
    _planeList.push_back(Plane(0.0, 1.0, 0.0, -bb.yMin()));
    _planeList.push_back(Plane(0.0, -1.0, 0.0, bb.yMax()));
    _planeList.push_back(Plane(0.0, 0.0, 1.0, -bb.zMin()));
    _planeList.push_back(Plane(0.0, 0.0, -1.0, bb.zMax()));
    setupMask();
}

// Copies only the planes active in pt's current mask and moves them; matrix is the inverse of the
// transform the points undergo. Survivors are renumbered: with three planes and mask binary 101,
// planes 0 and 2 land in slots 0 and 1 and the new base mask is binary 11.
void Polytope::setAndTransformProvidingInverse(const Polytope& pt, const Matrixd& matrix)
{
    // Called for every local frame of a cull traversal: the target's storage is reused, so a
    // polytope refilled from frame to frame allocates nothing. Compacting in place is safe
    // when pt is this polytope, because plane j is only ever written from plane i >= j.
    ClippingMask mask = pt.getCurrentMask();
    std::size_t numSource = std::min<std::size_t>(pt._planeList.size(), kMaxPlanes);
    std::size_t numActive = 0;
    ClippingMask selector = 1;
    for (std::size_t i = 0; i < numSource; ++i, selector <<= 1)
        if (mask & selector) ++numActive;

    // A separate target is sized first so that slot j exists. When pt is this object, shrinking
    // must wait until after the loop, since later source planes are still to be read.
    if (&pt != this)
    {
        _planeList.resize(numActive);
        _referenceVertexList = pt._referenceVertexList;
    }
    std::size_t j = 0;
    selector = 1;
    for (std::size_t i = 0; i < numSource; ++i, selector <<= 1)
    {
        if (!(mask & selector)) continue;
        _planeList[j] = pt._planeList[i];
        _planeList[j].transformProvidingInverse(matrix);
        ++j;
    }
    _planeList.resize(numActive);
    setupMask();
}

void Polytope::set(const PlaneList& pl)
{
    _planeList = pl;
    setupMask();
}

void Polytope::add(const Plane& pl)
{
    _planeList.push_back(pl);
    if (_planeList.size() > kMaxPlanes)
    {
        notify(WARN) << "Polytope::add(): more than " << kMaxPlanes
                     << " planes; the extra planes take no part in the tests." << std::endl;
        return;
    }
    // The new plane's bit goes into every stacked mask, so it stays active after later pops. The
    // seventh plane, for example, gets bit 6, value 64.
    ClippingMask bit = 1u << (_planeList.size() - 1);
    for (ClippingMask& m : _maskStack) m |= bit;
    _resultMask |= bit;
}

void Polytope::flip()
{
    for (Plane& p : _planeList) p.flip();
}

// Makes all planes active again and drops any pushed masks, whose bits referred to positions in
// the former plane list.
void Polytope::setupMask()
{
    if (_planeList.size() > kMaxPlanes)
        notify(WARN) << "Polytope: " << _planeList.size() << " planes; only the first " << kMaxPlanes
                     << " take part in the tests." << std::endl;
    _resultMask = maskForPlanes(_planeList.size());
    _maskStack.clear();
    _maskStack.push_back(_resultMask);
}

void Polytope::popCurrentMask()
{
    // The last entry is the base mask and must stay, so unbalanced pops only warn.
    if (_maskStack.size() <= 1)
    {
        notify(WARN) << "Polytope::popCurrentMask(): no pushed mask to pop; the base mask is kept." << std::endl;
        return;
    }
    _maskStack.pop_back();
}

bool Polytope::contains(const Vec3f& v) const
{
    ClippingMask mask = getCurrentMask();
    if (!mask) return true;
    ClippingMask selector = 1;
    for (std::size_t i = 0; i < _planeList.size() && i < kMaxPlanes; ++i, selector <<= 1)
    {
        // A point exactly on a plane has distance 0 and counts as inside.
        if ((mask & selector) && _planeList[i].distance(v) < 0.0) return false;
    }
    return true;
}

// Rejects only when a single active plane has all vertices strictly below it. This is
// conservative: a set outside near a corner, yet split by each plane, still returns true. An empty
// list is rejected as soon as one plane is active, because Plane::intersect() returns -1 for it.
bool Polytope::contains(const std::vector<Vec3f>& vertices)
{
    _resultMask = getCurrentMask();
    if (!_resultMask) return true;
    ClippingMask selector = 1;
    for (std::size_t i = 0; i < _planeList.size() && i < kMaxPlanes; ++i, selector <<= 1)
    {
        if (!(_resultMask & selector)) continue;
        int res = _planeList[i].intersect(vertices);
        if (res < 0) return false;
        // All vertices are strictly above this plane, so anything they enclose needs no further
        // test against it. The bit is known to be set, so the exclusive or clears it: binary 111
        // becomes 101 for plane 1.
        if (res > 0) _resultMask ^= selector;
    }
    return true;
}

// True only if all vertices lie strictly above every active plane; touching one is enough to fail.
// Without active planes the answer is false, unlike contains(). After a false result _resultMask
// may already have lost the bits of planes passed earlier.
bool Polytope::containsAllOf(const std::vector<Vec3f>& vertices)
{
    _resultMask = getCurrentMask();
    if (!_resultMask) return false;
    ClippingMask selector = 1;
    for (std::size_t i = 0; i < _planeList.size() && i < kMaxPlanes; ++i, selector <<= 1)
    {
        if (!(_resultMask & selector)) continue;
        if (_planeList[i].intersect(vertices) < 1) return false;
        _resultMask ^= selector;
    }
    return true;
}

bool Polytope::containsAllOf(const BoundingSphere& bs)
{
    _resultMask = getCurrentMask();
    // An invalid sphere cannot be shown to lie inside, so the answer is false and _resultMask
    // keeps the full current mask.
    if (!_resultMask || !bs.valid()) return false;
    ClippingMask selector = 1;
    for (std::size_t i = 0; i < _planeList.size() && i < kMaxPlanes; ++i, selector <<= 1)
    {
        if (!(_resultMask & selector)) continue;
        if (_planeList[i].intersect(bs) < 1) return false;
        _resultMask ^= selector;
    }
    return true;
}

bool Polytope::containsAllOf(const BoundingBox& bb)
{
    _resultMask = getCurrentMask();
    if (!_resultMask || !bb.valid()) return false;
    ClippingMask selector = 1;
    for (std::size_t i = 0; i < _planeList.size() && i < kMaxPlanes; ++i, selector <<= 1)
    {
        if (!(_resultMask & selector)) continue;
        if (_planeList[i].intersect(bb) < 1) return false;
        _resultMask ^= selector;
    }
    return true;
}

void Polytope::transform(const Matrixd& matrix)
{
    // Inverting once here serves all planes, and a singular matrix is caught before any plane has
    // changed.
    Matrixd inverse;
    if (!inverse.invert(matrix))
    {
        notify(WARN) << "Polytope::transform(): singular matrix; polytope left unchanged." << std::endl;
        return;
    }
    transformProvidingInverse(inverse);
}

void Polytope::transformProvidingInverse(const Matrixd& matrix)
{
    // Every plane moves, active or not, so the polytope stays one consistent volume; the
    // masks are untouched.
    for (Plane& p : _planeList) p.transformProvidingInverse(matrix);
}

}
