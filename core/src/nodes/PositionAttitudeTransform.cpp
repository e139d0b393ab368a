// PositionAttitudeTransform: T(-pivot) · S(scale) · R(attitude) · T(position) and its
// inverse.
#include <kiv/PositionAttitudeTransform>

#include <kiv/Notify>

namespace kiv {

// Builds the node's matrix and its inverse from position, attitude, scale and pivot, and combines
// either with the caller's matrix or replaces it, depending on the reference frame.
PositionAttitudeTransform::PositionAttitudeTransform()
    : _scale(1.0, 1.0, 1.0)
{
}

PositionAttitudeTransform::PositionAttitudeTransform(const PositionAttitudeTransform& pat, const CopyOp& copyop)
    : Transform(pat, copyop),
      _position(pat._position),
      _attitude(pat._attitude),
      _scale(pat._scale),
      _pivotPoint(pat._pivotPoint)
{
}

bool PositionAttitudeTransform::computeLocalToWorldMatrix(Matrixd& matrix, NodeVisitor*) const
{
    // Factors apply left to right. With pivot x = 1, scale 2, no rotation and position x = 10, a
    // point at x = 2 goes to 1, 2 and then 12.
    Matrixd local = Matrixd::translate(-_pivotPoint) * Matrixd::scale(_scale) *
                    Matrixd::rotate(_attitude) * Matrixd::translate(_position);
    if (_referenceFrame == RELATIVE_RF) matrix.preMult(local);
    else matrix = local;
    return true;
}

bool PositionAttitudeTransform::computeWorldToLocalMatrix(Matrixd& matrix, NodeVisitor*) const
{
    // Checked before the divisions below; the caller's matrix stays untouched on failure.
    if (_scale.x() == 0.0 || _scale.y() == 0.0 || _scale.z() == 0.0)
    {
        notify(WARN) << "PositionAttitudeTransform::computeWorldToLocalMatrix(): the scale "
                     << _scale << " has a zero component, there is no inverse" << std::endl;
        return false;
    }
    // The inverse factors in reverse order: x = 12 goes back to 2, 1 and then 2.
    Matrixd inverse = Matrixd::translate(-_position) * Matrixd::rotate(_attitude.inverse()) *
                      Matrixd::scale(1.0 / _scale.x(), 1.0 / _scale.y(), 1.0 / _scale.z()) *
                      Matrixd::translate(_pivotPoint);
    if (_referenceFrame == RELATIVE_RF) matrix.postMult(inverse);
    else matrix = inverse;
    return true;
}

}
