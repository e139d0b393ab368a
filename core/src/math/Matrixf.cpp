// Matrixf: the 4x4 matrix operations in single precision. The code is shared with
// Matrixd through MatrixImplementation.inl, so both precisions behave identically.

#include <kiv/Matrixf>
#include <kiv/Matrixd>

#define MATRIX Matrixf
#define OTHER_MATRIX Matrixd
#include "MatrixImplementation.inl"
#undef MATRIX
#undef OTHER_MATRIX
