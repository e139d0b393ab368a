// A user clip plane, sent with glClipPlane under the current model-view matrix.

#include <kiv/ClipPlane>

#include <kiv/State>

using namespace kiv;

ClipPlane::ClipPlane() : _clipPlane(0.0, 0.0, 0.0, 0.0), _clipPlaneNum(0) {}

ClipPlane::ClipPlane(unsigned int no) : _clipPlane(0.0, 0.0, 0.0, 0.0), _clipPlaneNum(no) {}

ClipPlane::ClipPlane(unsigned int no, const Vec4d& plane) : _clipPlane(plane), _clipPlaneNum(no) {}

ClipPlane::ClipPlane(unsigned int no, const Plane& plane) : _clipPlane(plane.asVec4()), _clipPlaneNum(no) {}

ClipPlane::ClipPlane(unsigned int no, double a, double b, double c, double d)
    : _clipPlane(a, b, c, d), _clipPlaneNum(no) {}

ClipPlane::ClipPlane(const ClipPlane& cp, const CopyOp& copyop)
    : StateAttribute(cp, copyop), _clipPlane(cp._clipPlane), _clipPlaneNum(cp._clipPlaneNum) {}

ClipPlane::~ClipPlane() {}

// The number is compared before the coefficients, so attributes sort by plane number first, and
// two of them are equal only when the number and the whole equation agree.
int ClipPlane::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(ClipPlane, sa)
    COMPARE_StateAttribute_Parameter(_clipPlaneNum)
    COMPARE_StateAttribute_Parameter(_clipPlane)
    return 0;
}

void ClipPlane::apply(State&) const
{
    // GL numbers the plane enums consecutively, so number 2 selects GL_CLIP_PLANE2. This sets the
    // equation only; clipping also needs the same enum switched on with glEnable.
    glClipPlane(static_cast<GLenum>(GL_CLIP_PLANE0 + _clipPlaneNum), _clipPlane.ptr());
}
