// Billboard: drawables at positions, turned towards the eye by computeMatrix().
//
// The rotation is built from two orthonormal frames: a source frame made of the normal and
// the axis (made perpendicular to the normal), and a target frame made of the direction to
// the eye and the wanted up direction. The rotation maps the one onto the other, so the
// normal ends up pointing at the eye and the axis as close as possible to the wanted up
// direction. When a frame degenerates (up parallel to the normal) the shortest rotation
// from the normal to the eye direction is used instead.
#include <kiv/Billboard>

#include <kiv/Drawable>
#include <kiv/Notify>

#include <cmath>

namespace kiv {

namespace {

const double kParallelEpsilon = 1e-6;

// Rotation (row-vector form) mapping the orthonormal frame (s0, s1, s0 × s1) onto
// (t0, t1, t0 × t1).
Matrixd frameToFrame(const Vec3d& s0, const Vec3d& s1, const Vec3d& t0, const Vec3d& t1)
{
    Vec3d s2 = s0 ^ s1;
    Vec3d t2 = t0 ^ t1;
    const Vec3d* s[3] = { &s0, &s1, &s2 };
    const Vec3d* t[3] = { &t0, &t1, &t2 };
    Matrixd r;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            r(row, col) = (*s[0])[row] * (*t[0])[col] + (*s[1])[row] * (*t[1])[col] + (*s[2])[row] * (*t[2])[col];
    return r;
}

// Unit part of v perpendicular to unit vector n; false when v is (nearly) parallel to n.
bool perpendicularPart(const Vec3d& v, const Vec3d& n, Vec3d& result)
{
    result = v - n * (v * n);
    double length = result.length();
    if (length < kParallelEpsilon * (v.length() > 0.0 ? v.length() : 1.0) || length == 0.0) return false;
    result /= length;
    return true;
}

// Rotation turning unit vector `from` onto unit vector `to` while keeping `up` as close
// to `upTarget` as possible.
Matrixd faceRotation(const Vec3d& from, const Vec3d& up, const Vec3d& to, const Vec3d& upTarget)
{
    Vec3d s1, t1;
    if (perpendicularPart(up, from, s1) && perpendicularPart(upTarget, to, t1))
        return frameToFrame(from, s1, to, t1);
    return Matrixd::rotate(from, to);
}

}

Billboard::Billboard()
    : _mode(AXIAL_ROT),
      _axis(0.0f, 0.0f, 1.0f),
      _normal(0.0f, -1.0f, 0.0f)
{
}

Billboard::Billboard(const Billboard& billboard, const CopyOp& copyop)
    : Geode(billboard, copyop),
      _mode(billboard._mode),
      _axis(billboard._axis),
      _normal(billboard._normal),
      _positionList(billboard._positionList)
{
}

void Billboard::setAxis(const Vec3& axis)
{
    if (axis.length2() == 0.0f || !axis.valid())
    {
        notify(WARN) << "Billboard::setAxis(" << axis << "): a zero or invalid axis is refused" << std::endl;
        return;
    }
    _axis = axis;
    _axis.normalize();
}

void Billboard::setNormal(const Vec3& normal)
{
    if (normal.length2() == 0.0f || !normal.valid())
    {
        notify(WARN) << "Billboard::setNormal(" << normal << "): a zero or invalid normal is refused" << std::endl;
        return;
    }
    _normal = normal;
    _normal.normalize();
}

bool Billboard::addDrawable(Drawable* drawable)
{
    return addDrawable(drawable, Vec3(0.0f, 0.0f, 0.0f));
}

bool Billboard::addDrawable(Drawable* drawable, const Vec3& pos)
{
    if (!Geode::addDrawable(drawable)) return false;
    _positionList.resize(_drawables.size());
    _positionList.back() = pos;
    dirtyBound();
    return true;
}

bool Billboard::removeDrawables(unsigned int pos, unsigned int numDrawablesToRemove)
{
    unsigned int before = getNumDrawables();
    if (!Geode::removeDrawables(pos, numDrawablesToRemove)) return false;
    unsigned int removed = before - getNumDrawables();
    if (pos < _positionList.size())
    {
        unsigned int end = std::min<unsigned int>(pos + removed, static_cast<unsigned int>(_positionList.size()));
        _positionList.erase(_positionList.begin() + pos, _positionList.begin() + end);
    }
    return true;
}

void Billboard::setPosition(unsigned int i, const Vec3& pos)
{
    if (i >= _positionList.size()) _positionList.resize(i + 1);
    _positionList[i] = pos;
    dirtyBound();
}

bool Billboard::computeMatrix(Matrixd& modelview, const Vec3& eyeLocal, const Vec3& posLocal) const
{
    Vec3d toEye = Vec3d(eyeLocal) - Vec3d(posLocal);
    Vec3d normal(_normal);
    Vec3d axis(_axis);
    Matrixd rotation;

    switch (_mode)
    {
        case AXIAL_ROT:
        {
            // Only the parts perpendicular to the axis matter; with the eye on the axis any
            // orientation is as good as another and the drawable is left as it is.
            Vec3d from, to;
            if (perpendicularPart(normal, axis, from) && perpendicularPart(toEye, axis, to))
                rotation = frameToFrame(from, axis, to, axis);
            break;
        }
        case POINT_ROT_WORLD:
        case POINT_ROT_EYE:
        {
            double distance = toEye.length();
            if (distance == 0.0) break;
            Vec3d to = toEye / distance;
            Vec3d upTarget = axis;
            if (_mode == POINT_ROT_EYE)
            {
                // The eye's up direction brought into the billboard's frame.
                upTarget = Matrixd::transform3x3(modelview, Vec3d(0.0, 1.0, 0.0));
                if (upTarget.length2() == 0.0) upTarget = axis;
                else upTarget.normalize();
            }
            rotation = faceRotation(normal, axis, to, upTarget);
            break;
        }
    }

    rotation.setTrans(Vec3d(posLocal));
    modelview.preMult(rotation);
    return true;
}

BoundingSphere Billboard::computeBound() const
{
    // Each drawable turns about its own origin, placed at its position: a sphere centred
    // there reaching the far side of its box holds it in every orientation.
    BoundingSphere bsphere;
    _bbox.init();
    for (unsigned int i = 0; i < _drawables.size(); ++i)
    {
        const BoundingBox& box = _drawables[i]->getBound();
        if (!box.valid()) continue;
        Vec3 pos = getPosition(i);
        float radius = box.center().length() + box.radius();
        BoundingSphere drawableSphere(pos, radius);
        bsphere.expandBy(drawableSphere);
        _bbox.expandBy(drawableSphere);
    }
    return bsphere;
}

}
