// The texture matrix of a unit. The library's row-vector matrices are stored row by row,
// which is exactly the column-major layout glLoadMatrixd expects.

#include <kiv/TexMat>

#include <kiv/State>
#include <kiv/TextureRectangle>

using namespace kiv;

TexMat::TexMat() : _scaleByTextureRectangleSize(false) {}

TexMat::TexMat(const Matrixd& matrix) : _matrix(matrix), _scaleByTextureRectangleSize(false) {}

TexMat::TexMat(const TexMat& texmat, const CopyOp& copyop)
    : StateAttribute(texmat, copyop), _matrix(texmat._matrix),
      _scaleByTextureRectangleSize(texmat._scaleByTextureRectangleSize) {}

TexMat::~TexMat() {}

int TexMat::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(TexMat, sa)
    for (int i = 0; i < 16; ++i)
    {
        if (_matrix.ptr()[i] < rhs._matrix.ptr()[i]) return -1;
        if (rhs._matrix.ptr()[i] < _matrix.ptr()[i]) return 1;
    }
    COMPARE_StateAttribute_Parameter(_scaleByTextureRectangleSize)
    return 0;
}

void TexMat::apply(State& state) const
{
    glMatrixMode(GL_TEXTURE);

    const TextureRectangle* rect = nullptr;
    if (_scaleByTextureRectangleSize)
    {
        const StateAttribute* attribute =
            state.getLastAppliedTextureAttribute(state.getActiveTextureUnit(), StateAttribute::TEXTURE);
        rect = dynamic_cast<const TextureRectangle*>(attribute);
        if (rect && (rect->getTextureWidth() <= 0 || rect->getTextureHeight() <= 0)) rect = nullptr;
    }

    if (rect)
    {
        // Row-vector order tc · M · S: GL's S · M, so the scale goes first.
        glLoadIdentity();
        glScaled(rect->getTextureWidth(), rect->getTextureHeight(), 1.0);
        glMultMatrixd(_matrix.ptr());
    }
    else
    {
        glLoadMatrixd(_matrix.ptr());
    }

    glMatrixMode(GL_MODELVIEW);
}
