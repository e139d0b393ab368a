// Projection: a group carrying a projection matrix.
#include <kiv/Projection>

namespace kiv {

Projection::Projection()
{
}

Projection::Projection(const Matrixd& matrix)
    : _matrix(matrix)
{
}

Projection::Projection(const Projection& projection, const CopyOp& copyop)
    : Group(projection, copyop),
      _matrix(projection._matrix)
{
}

}
