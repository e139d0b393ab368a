// CullVisitor near and far planes: the eye-depth range of what a projection scope keeps,
// and the clamp of the scope's projection matrix to it.
//
// Bounding-volume mode costs two corner depths per kept drawable. Primitive mode also
// queues drawables whose box reaches nearer than the current near value and straddles a
// frustum plane; when the scope ends their triangles are clipped against those planes
// (Sutherland-Hodgman, one plane at a time) and the nearest clipped corner is taken: O(t p)
// for t triangles and p straddled planes. The clamp maps the fitted range onto the full
// depth range by a post-multiplied depth scale and offset.
#include <kivUtil/CullVisitor>

#include <kiv/Notify>
#include <kiv/TriangleFunctor>

#include <cfloat>
#include <cmath>
#include <utility>

namespace kivUtil {

namespace {

// Positive in front of the eye, negative behind it. Matrices here act on row vectors, so the
// translation sits in row 3 and eye z comes from column 2. Since eye space looks down negative z,
// the sum is negated.
inline double eyeDepth(const kiv::Vec3& coord, const kiv::Matrixd& matrix)
{
    return -(static_cast<double>(coord.x()) * matrix(0, 2) + static_cast<double>(coord.y()) * matrix(1, 2) +
             static_cast<double>(coord.z()) * matrix(2, 2) + matrix(3, 2));
}

// Equal, or differing by no more than 0.001 times the larger magnitude.
inline bool nearlyEqual(float a, float b)
{
    if (a == b) return true;
    float larger = std::max(std::fabs(a), std::fabs(b));
    return std::fabs(a - b) <= 0.001f * larger;
}

// Builds a box corner index with bit 0 for x, bit 1 for y and bit 2 for z, each set where the
// direction is not negative. Flipping all three bits gives the opposite corner, so the caller gets
// the near one as 7 minus this.
unsigned int farCornerOfLook(double x, double y, double z)
{
    return (x >= 0.0 ? 1u : 0u) + (y >= 0.0 ? 2u : 0u) + (z >= 0.0 ? 4u : 0u);
}

// Per-triangle state of the exact near computation.
struct ComputeNearestPointFunctor
{
    // set() has to run before the first triangle, because operator() dereferences _planes without
    // a test.
    ComputeNearestPointFunctor() : _znear(FLT_MAX), _planes(nullptr) {}

    void set(double znear, const kiv::Matrixd& matrix, const std::vector<kiv::Plane>* planes)
    {
        _znear = znear;
        _matrix = matrix;
        _planes = planes;
    }

    typedef std::pair<float, kiv::Vec3> DistancePoint;
    typedef std::vector<DistancePoint> Polygon;

    // Holds the nearest depth found so far. It starts as the caller's current near value and can
    // only fall, so each triangle that lowers it lets more of the later ones be dropped early.
    double _znear;
    kiv::Matrixd _matrix;
    const std::vector<kiv::Plane>* _planes;
    // The two polygons are members so that their storage is reused from triangle to triangle.
    Polygon _polygon;
    Polygon _clippedPolygon;

    void operator()(const kiv::Vec3& v1, const kiv::Vec3& v2, const kiv::Vec3& v3, bool)
    {
        double n1 = eyeDepth(v1, _matrix);
        double n2 = eyeDepth(v2, _matrix);
        double n3 = eyeDepth(v3, _matrix);

        // Clipping only yields points within the triangle, and their depths lie between those of
        // its vertices. If no vertex beats the current value, no clipped corner can.
        if (n1 >= _znear && n2 >= _znear && n3 >= _znear) return;  // cannot improve
        if (n1 < 0.0 && n2 < 0.0 && n3 < 0.0) return;              // behind the eye

        // One bit per plane in list order, set when at least one vertex is outside that plane. The
        // clipping loop below must walk the list in the same order for the bits to match.
        unsigned int activePlanes = 0;
        unsigned int selector = 1;
        for (const kiv::Plane& plane : *_planes)
        {
            float d1 = static_cast<float>(plane.distance(v1));
            float d2 = static_cast<float>(plane.distance(v2));
            float d3 = static_cast<float>(plane.distance(v3));
            if (d1 < 0.0f && d2 < 0.0f && d3 < 0.0f) return;  // outside the frustum
            unsigned int numInside = (d1 >= 0.0f ? 1u : 0u) + (d2 >= 0.0f ? 1u : 0u) + (d3 >= 0.0f ? 1u : 0u);
            if (numInside < 3) activePlanes |= selector;
            selector <<= 1;
        }

        if (activePlanes == 0)
        {
            // Wholly inside.
            _znear = std::min(_znear, std::min(n1, std::min(n2, n3)));
            return;
        }

        _polygon.clear();
        // The first member of each pair is the distance to the plane being clipped against; zero
        // is a placeholder until the loop fills it in.
        _polygon.push_back(DistancePoint(0.0f, v1));
        _polygon.push_back(DistancePoint(0.0f, v2));
        _polygon.push_back(DistancePoint(0.0f, v3));

        selector = 1;
        for (const kiv::Plane& plane : *_planes)
        {
            if (_polygon.empty()) break;
            if (activePlanes & selector)
            {
                // Distances are recomputed for each plane, since what the points carry belongs to
                // the previous plane or is the placeholder of a newly made corner.
                for (DistancePoint& p : _polygon) p.first = static_cast<float>(plane.distance(p.second));

                _clippedPolygon.clear();
                // Walks the edges from c to n, wrapping at the end to close the polygon. An inside
                // start point is kept, and an edge that changes side adds its crossing point, so
                // corners come out in order.
                for (std::size_t c = 0; c < _polygon.size(); ++c)
                {
                    std::size_t n = (c + 1) % _polygon.size();
                    const DistancePoint& pc = _polygon[c];
                    const DistancePoint& pn = _polygon[n];
                    if (pc.first >= 0.0f)
                    {
                        _clippedPolygon.push_back(pc);
                        if (pn.first < 0.0f)
                        {
                            // Fraction of the way from pc to pn at which the distance is zero.
                            // With distances 3 and -1, r is 3 / 4 = 0.75, and 3 * 0.25 - 1 * 0.75
                            // = 0. The signs differ here, so the divisor is not zero.
                            float r = pc.first / (pc.first - pn.first);
                            _clippedPolygon.push_back(DistancePoint(0.0f, pc.second * (1.0f - r) + pn.second * r));
                        }
                    }
                    else if (pn.first > 0.0f)
                    {
                        float r = pc.first / (pc.first - pn.first);
                        _clippedPolygon.push_back(DistancePoint(0.0f, pc.second * (1.0f - r) + pn.second * r));
                    }
                }
                // The clipped result becomes the input for the next plane, and the old polygon
                // becomes the scratch buffer.
                _polygon.swap(_clippedPolygon);
            }
            // Shifts for skipped planes too, otherwise the bit and the plane would drift apart.
            selector <<= 1;
        }

        // If clipping left nothing, the loop does not run and _znear stays as it was.
        for (const DistancePoint& p : _polygon)
        {
            double d = eyeDepth(p.second, _matrix);
            if (d < _znear) _znear = d;
        }
    }
};

// Shared by the double and float matrices. A false return leaves the matrix and both depths
// untouched; on success znear and zfar come back as the padded values that were actually used.
template<class MatrixType>
bool clampProjection(MatrixType& projection, double& znear, double& zfar, double nearFarRatio)
{
    const double epsilon = 1e-6;
    if (zfar < znear - epsilon)
    {
        kiv::notify(kiv::INFO) << "_clampProjectionMatrix not applied, invalid depth range, znear = " << znear
                               << "  zfar = " << zfar << std::endl;
        return false;
    }

    // Opens an almost empty range to a width of 2e-6, so that the divisions by the depth range
    // below do not hit zero. A flat scene at depth 5 becomes 4.999999 to 5.000001.
    if (zfar < znear + epsilon)
    {
        double average = (znear + zfar) * 0.5;
        znear = average - epsilon;
        zfar = average + epsilon;
    }

    // With these three entries at zero, w does not depend on the position, so depth is linear and
    // its two terms can be written directly.
    if (std::fabs(static_cast<double>(projection(0, 3))) < epsilon &&
        std::fabs(static_cast<double>(projection(1, 3))) < epsilon &&
        std::fabs(static_cast<double>(projection(2, 3))) < epsilon)
    {
        // Orthographic.
        double delta = (zfar - znear) * 0.02;
        if (delta < 1.0) delta = 1.0;
        znear -= delta;
        zfar += delta;
        projection(2, 2) = static_cast<typename MatrixType::value_type>(-2.0 / (zfar - znear));
        projection(3, 2) = static_cast<typename MatrixType::value_type>(-(zfar + znear) / (zfar - znear));
    }
    else
    {
        double desiredZnear = znear * 0.98;
        double desiredZfar = zfar * 1.02;
        // Floor for the near plane as a share of the unpadded far value. With far 1000 and a ratio
        // of 0.0005, a near of 0.01 is raised to 0.5. Given a positive ratio and far, it also
        // replaces a zero or negative near, as from a box around the eye, which a perspective
        // divide cannot take.
        double minNearPlane = zfar * nearFarRatio;
        if (desiredZnear < minNearPlane) desiredZnear = minNearPlane;
        znear = desiredZnear;
        zfar = desiredZfar;

        double m22 = projection(2, 2), m32 = projection(3, 2), m23 = projection(2, 3), m33 = projection(3, 3);
        // Depth after the perspective divide that the present matrix gives to a point on the
        // wanted near plane; the next line does the same for far.
        double transNearPlane = (-znear * m22 + m32) / (-znear * m23 + m33);
        double transFarPlane = (-zfar * m22 + m32) / (-zfar * m23 + m33);
        // Scale and shift that stretch these two depths over -1 to 1. For 0 and 0.5 the ratio is 4
        // and the center -0.25, so 0 goes to -1 and 0.5 goes to 1. The absolute value keeps the
        // direction of the depth axis if the matrix has it reversed.
        double ratio = std::fabs(2.0 / (transNearPlane - transFarPlane));
        double center = -(transNearPlane + transFarPlane) / 2.0;

        // The offset is in row 3 and is therefore multiplied by w, which makes it a constant shift
        // after the divide. x, y and w pass through unchanged, so the field of view and any
        // off-center shape survive.
        kiv::Matrixd depthFit(1.0, 0.0, 0.0, 0.0,
                              0.0, 1.0, 0.0, 0.0,
                              0.0, 0.0, ratio, 0.0,
                              0.0, 0.0, center * ratio, 1.0);
        kiv::Matrixd result = kiv::Matrixd(projection) * depthFit;
        projection = MatrixType(result);
    }
    return true;
}

}

// Copies just the planes whose bit is set in the frustum's result mask. That mask belongs to the
// latest test made with the frustum, so a candidate must be built before another box is tested.
CullVisitor::NearPlaneCandidate::NearPlaneCandidate(const kiv::Matrixd& matrix, const kiv::Drawable* drawable,
                                                    const kiv::Polytope& frustum)
    : _matrix(matrix), _drawable(drawable)
{
    kiv::Polytope::ClippingMask resultMask = frustum.getResultMask();
    unsigned int selector = 1;
    for (const kiv::Plane& plane : frustum.getPlaneList())
    {
        if (resultMask & selector) _planes.push_back(plane);
        selector <<= 1;
    }
}

// Widens the range by a box. Returns false, with the range unchanged, when the whole box is behind
// the eye; a box that reaches behind it is accepted and may make the near value negative.
bool CullVisitor::updateCalculatedNearFar(const kiv::Matrixd& matrix, const kiv::BoundingBox& bb)
{
    double dNear = eyeDepth(bb.corner(getBBCornerNear()), matrix);
    double dFar = eyeDepth(bb.corner(getBBCornerFar()), matrix);

    if (dNear > dFar)
    {
        // The order can flip by rounding when a box is nearly flat along the view. Such a swap is
        // silent within the 0.001 tolerance: 10.000 against 10.005 passes, 10 against 11 warns.
        std::swap(dNear, dFar);
        if (!nearlyEqual(static_cast<float>(dNear), static_cast<float>(dFar)))
        {
            kiv::notify(kiv::WARN) << "Warning: CullVisitor::updateCalculatedNearFar(.) near>far in range calculation," << std::endl
                                   << "         correcting by swapping values d_near=" << dNear << " dfar=" << dFar << std::endl;
        }
    }

    if (dFar < 0.0) return false;

    if (dNear < _calculatedNearPlane) _calculatedNearPlane = dNear;
    if (dFar > _calculatedFarPlane) _calculatedFarPlane = dFar;
    return true;
}

bool CullVisitor::updateCalculatedNearFar(const kiv::Matrixd& matrix, const kiv::Drawable& drawable, bool isBillboard)
{
    const kiv::BoundingBox& bb = drawable.getBound();

    double dNear, dFar;
    if (isBillboard)
    {
        // A billboard has its own rotated matrix, so the visitor's stored corner choice does not
        // apply. The negated column 2 is the direction in which depth grows: for entries 0.6,
        // -0.1, 0.8 it is (-0.6, 0.1, -0.8), giving far corner 2 and near corner 5.
        unsigned int farCorner = farCornerOfLook(-matrix(0, 2), -matrix(1, 2), -matrix(2, 2));
        unsigned int nearCorner = (7u - farCorner) & 7u;
        dNear = eyeDepth(bb.corner(nearCorner), matrix);
        dFar = eyeDepth(bb.corner(farCorner), matrix);
    }
    else
    {
        dNear = eyeDepth(bb.corner(getBBCornerNear()), matrix);
        dFar = eyeDepth(bb.corner(getBBCornerFar()), matrix);
    }

    if (dNear > dFar)
    {
        std::swap(dNear, dFar);
        if (!nearlyEqual(static_cast<float>(dNear), static_cast<float>(dFar)))
        {
            kiv::notify(kiv::WARN) << "Warning: CullVisitor::updateCalculatedNearFar(.) near>far in range calculation," << std::endl
                                   << "         correcting by swapping values d_near=" << dNear << " dfar=" << dFar << std::endl;
        }
    }

    if (dFar < 0.0) return false;

    // The box's near depth is a lower bound for its triangles, so a box that does not beat the
    // current value needs no near work at all.
    if (dNear < _calculatedNearPlane)
    {
        if (getComputeNearFarMode() != COMPUTE_NEAR_FAR_USING_PRIMITIVES)
        {
            _calculatedNearPlane = dNear;
        }
        else
        {
            kiv::Polytope& frustum = getCurrentCullingSet().getFrustum();
            // Both masks must be nonzero for there to be a plane to clip against. Otherwise the
            // box depth is used directly and no triangles are visited.
            if (frustum.getCurrentMask() && frustum.getResultMask())
            {
                if (!isBillboard)
                {
                    // Keyed by the box's near depth, which is what lets computeNearPlane() stop
                    // early.
                    _nearPlaneCandidates.insert(DistanceMatrixDrawableMap::value_type(
                        dNear, NearPlaneCandidate(matrix, &drawable, frustum)));
                }
                else
                {
                    // The billboard's own rotated frame: the projection scope's frustum
                    // carried into it.
                    kiv::Polytope transformed;
                    if (!getProjectionCullingStack().empty())
                        transformed.setAndTransformProvidingInverse(getProjectionCullingStack().back().getFrustum(), matrix);
                    _nearPlaneCandidates.insert(DistanceMatrixDrawableMap::value_type(
                        dNear, NearPlaneCandidate(matrix, &drawable, transformed.getPlaneList())));
                }
                // Until the triangles are examined, the far depth stands in as a cautious near
                // value. With near at 50 and a box from 10 to 20, near drops to 20 now and the
                // queued candidate may lower it further. It also lets more of the later boxes be
                // skipped.
                if (dFar < _calculatedNearPlane) _calculatedNearPlane = dFar;
            }
            else
            {
                // A negative depth is only reported here; the near value keeps what it had.
                if (dNear < 0.0)
                    kiv::notify(kiv::WARN) << "        2) sett near with d_near=" << dNear << std::endl;
                else
                    _calculatedNearPlane = dNear;
            }
        }
    }

    // The far value comes from the box in both modes; only near is refined by triangles.
    if (dFar > _calculatedFarPlane) _calculatedFarPlane = dFar;
    return true;
}

// Widens the range by a single point. With no model-view matrix on the stack the point is taken as
// already in eye space. A point behind the eye is reported but still recorded.
void CullVisitor::updateCalculatedNearFar(const kiv::Vec3& pos)
{
    double d = getModelViewStack().empty() ? -pos.z() : eyeDepth(pos, *getModelViewStack().back());
    if (d < _calculatedNearPlane)
    {
        _calculatedNearPlane = d;
        if (d < 0.0) kiv::notify(kiv::WARN) << "Alerting billboard =" << static_cast<float>(d) << std::endl;
    }
    if (d > _calculatedFarPlane) _calculatedFarPlane = d;
}

void CullVisitor::computeNearPlane()
{
    if (_nearPlaneCandidates.empty()) return;
    for (DistanceMatrixDrawableMap::iterator it = _nearPlaneCandidates.begin(); it != _nearPlaneCandidates.end(); ++it)
    {
        // Candidates come in ascending order of box near depth, while the near value falls as they
        // are processed. Once one key fails the test, all the following ones would too.
        if (!(it->first < _calculatedNearPlane)) break;  // no later candidate can be nearer
        const NearPlaneCandidate& candidate = it->second;
        if (!candidate._drawable) continue;
        double d = computeNearestPointInFrustum(candidate._matrix, candidate._planes, *candidate._drawable);
        if (d < _calculatedNearPlane) _calculatedNearPlane = d;
    }
    // Emptied after an early stop as well, so that no candidate carries over into the next
    // computation.
    _nearPlaneCandidates.clear();
}

double CullVisitor::computeNearestPointInFrustum(const kiv::Matrixd& matrix, const std::vector<kiv::Plane>& planes,
                                                 const kiv::Drawable& drawable)
{
    kiv::TriangleFunctor<ComputeNearestPointFunctor> functor;
    // Seeding with the current near value means the result is never larger than it, and equals it
    // when no triangle comes nearer. The functor borrows the plane list for the duration of the
    // call.
    functor.set(_calculatedNearPlane, matrix, &planes);
    drawable.accept(functor);
    return functor._znear;
}

// The order matters: queued candidates must be resolved before the range is read, and the matrix
// must be clamped in place while it is still on top of the stack, before the base class pops it.
void CullVisitor::popProjectionMatrix()
{
    computeNearPlane();

    if (getComputeNearFarMode() != DO_NOT_COMPUTE_NEAR_FAR && _calculatedFarPlane >= _calculatedNearPlane)
    {
        kiv::RefMatrixd* projection = getProjectionMatrix();
        if (projection)
        {
            // Local copies take the padding, so the calculated range itself is not widened by the
            // clamp.
            double znear = _calculatedNearPlane;
            double zfar = _calculatedFarPlane;
            clampProjectionMatrix(*projection, znear, zfar);
        }
    }

    kiv::CullStack::popProjectionMatrix();

    // The outermost projection ends the cull: what the pooled leaves kept from the last frame
    // and this one did not reuse is released now, not a frame later.
    if (getProjectionStack().empty()) releaseUnusedRenderLeaves();
}

// An installed callback replaces the default clamp. Either one works on copies of the depths, so
// the caller's values change only when the clamp reports success.
bool CullVisitor::clampProjectionMatrix(kiv::Matrixd& projection, double& znear, double& zfar) const
{
    double tempNear = znear, tempFar = zfar;
    const ClampProjectionMatrixCallback* callback = getClampProjectionMatrixCallback();
    bool applied = callback ? callback->clampProjectionMatrixImplementation(projection, tempNear, tempFar)
                            : clampProjectionMatrixImplementation(projection, tempNear, tempFar);
    if (!applied) return false;
    znear = tempNear;
    zfar = tempFar;
    return true;
}

bool CullVisitor::clampProjectionMatrix(kiv::Matrixf& projection, double& znear, double& zfar) const
{
    double tempNear = znear, tempFar = zfar;
    const ClampProjectionMatrixCallback* callback = getClampProjectionMatrixCallback();
    bool applied = callback ? callback->clampProjectionMatrixImplementation(projection, tempNear, tempFar)
                            : clampProjectionMatrixImplementation(projection, tempNear, tempFar);
    if (!applied) return false;
    znear = tempNear;
    zfar = tempFar;
    return true;
}

bool CullVisitor::clampProjectionMatrixImplementation(kiv::Matrixd& projection, double& znear, double& zfar) const
{
    return clampProjection(projection, znear, zfar, getNearFarRatio());
}

// The perspective fit is worked out in double precision even for this matrix type, and rounded to
// float only when the result is stored.
bool CullVisitor::clampProjectionMatrixImplementation(kiv::Matrixf& projection, double& znear, double& zfar) const
{
    return clampProjection(projection, znear, zfar, getNearFarRatio());
}

}
