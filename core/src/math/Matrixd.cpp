// Matrixd: the 4x4 matrix operations in double precision. The code is shared with
// Matrixf through MatrixImplementation.inl, so both precisions behave identically.

#include <kiv/Matrixd>
#include <kiv/Matrixf>

#define MATRIX Matrixd
#define OTHER_MATRIX Matrixf
#include "MatrixImplementation.inl"
#undef MATRIX
#undef OTHER_MATRIX
