// Matrixf: the 4x4 matrix in single precision. Its operations are MatrixTemplate's,
// compiled here for Matrixf from MatrixImplementation.inl, as they are for Matrixd.

#include <kiv/Matrixf>
#include <kiv/Matrixd>

#define MATRIX Matrixf
#define OTHER_MATRIX Matrixd
#include "MatrixImplementation.inl"
#undef MATRIX
#undef OTHER_MATRIX

namespace kiv {
template class MatrixTemplate<Matrixf, float, Matrixd, double>;
}
