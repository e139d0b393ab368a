// CameraView: R(attitude) · T(position) and its inverse.
#include <kiv/CameraView>

namespace kiv {

// Turns a position and an attitude into a local-to-world matrix and its inverse. A relative node
// composes them with the incoming matrix, otherwise they replace it. Neither matrix reads the
// field of view or focal length.
CameraView::CameraView()
    : _fieldOfView(60.0),
      _fieldOfViewMode(VERTICAL),
      _focalLength(0.0)
{
}

CameraView::CameraView(const CameraView& cv, const CopyOp& copyop)
    : Transform(cv, copyop),
      _position(cv._position),
      _attitude(cv._attitude),
      _fieldOfView(cv._fieldOfView),
      _fieldOfViewMode(cv._fieldOfViewMode),
      _focalLength(cv._focalLength)
{
}

bool CameraView::computeLocalToWorldMatrix(Matrixd& matrix, NodeVisitor*) const
{
    Matrixd local = Matrixd::rotate(_attitude) * Matrixd::translate(_position);
    if (_referenceFrame == RELATIVE_RF) matrix.preMult(local);
    else matrix = local;
    return true;
}

bool CameraView::computeWorldToLocalMatrix(Matrixd& matrix, NodeVisitor*) const
{
    // The inverse of a product takes the inverses in reverse order, so the translation is undone
    // first.
    Matrixd inverse = Matrixd::translate(-_position) * Matrixd::rotate(_attitude.inverse());
    if (_referenceFrame == RELATIVE_RF) matrix.postMult(inverse);
    else matrix = inverse;
    return true;
}

}
