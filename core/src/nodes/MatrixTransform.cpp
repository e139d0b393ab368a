// MatrixTransform: an explicit matrix with a lazily computed inverse.
#include <kiv/MatrixTransform>

namespace kiv {

// Stores a matrix and inverts it only when the inverse is asked for. setMatrix(), preMult() and
// postMult() all end in matrixChanged(), which marks the inverse stale and the bound dirty, so
// several edits in a row cost one inversion at the next query.
MatrixTransform::MatrixTransform()
    : _inverseDirty(false),
      _inverseValid(true)
{
}

MatrixTransform::MatrixTransform(const Matrixd& matrix)
    : _matrix(matrix),
      _inverseDirty(true),
      _inverseValid(false)
{
}

MatrixTransform::MatrixTransform(const MatrixTransform& transform, const CopyOp& copyop)
    : Transform(transform, copyop),
      _matrix(transform._matrix),
      _inverse(transform._inverse),
      _inverseDirty(transform._inverseDirty),
      _inverseValid(transform._inverseValid)
{
}

void MatrixTransform::matrixChanged()
{
    _inverseDirty = true;
    dirtyBound();
}

void MatrixTransform::setMatrix(const Matrixd& matrix)
{
    _matrix = matrix;
    matrixChanged();
}

void MatrixTransform::preMult(const Matrixd& m)
{
    _matrix.preMult(m);
    matrixChanged();
}

void MatrixTransform::postMult(const Matrixd& m)
{
    _matrix.postMult(m);
    matrixChanged();
}

const Matrixd& MatrixTransform::getInverseMatrix() const
{
    if (_inverseDirty)
    {
        // A singular matrix is reported once by invert(), not on every use.
        _inverseValid = _inverse.invert(_matrix);
        // Cleared even when the inversion fails, so a singular matrix is not tried again until the
        // matrix changes.
        _inverseDirty = false;
    }
    return _inverse;
}

bool MatrixTransform::computeLocalToWorldMatrix(Matrixd& matrix, NodeVisitor*) const
{
    if (_referenceFrame == RELATIVE_RF) matrix.preMult(_matrix);
    else matrix = _matrix;
    return true;
}

bool MatrixTransform::computeWorldToLocalMatrix(Matrixd& matrix, NodeVisitor*) const
{
    // Must come before the validity test, since this call refreshes _inverseValid. For a singular
    // matrix the method returns false and leaves the caller's matrix untouched.
    const Matrixd& inverse = getInverseMatrix();
    if (!_inverseValid) return false;
    if (_referenceFrame == RELATIVE_RF) matrix.postMult(inverse);
    else matrix = inverse;
    return true;
}

}
