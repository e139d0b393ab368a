// Matrixd: the 4x4 matrix in double precision. Its operations are MatrixTemplate's,
// compiled here for Matrixd from MatrixImplementation.inl, as they are for Matrixf.

#include <kiv/Matrixd>
#include <kiv/Matrixf>

#define MATRIX Matrixd
#define OTHER_MATRIX Matrixf
#include "MatrixImplementation.inl"
#undef MATRIX
#undef OTHER_MATRIX

namespace kiv {
template class MatrixTemplate<Matrixd, double, Matrixf, float>;
}
