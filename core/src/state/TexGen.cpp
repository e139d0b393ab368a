// Texture-coordinate generation. Eye-linear planes are sent under the current model-view
// matrix, which GL applies (by its inverse) at the moment of the call.

#include <kiv/TexGen>

#include <kiv/Notify>
#include <kiv/State>

using namespace kiv;

// The default planes are the rows of an identity mapping, so in OBJECT_LINEAR mode the vertex (2,
// 3, 4, 1) gets the texture coordinates (2, 3, 4, 1).
TexGen::TexGen()
    : _mode(OBJECT_LINEAR), _planeS(1.0, 0.0, 0.0, 0.0), _planeT(0.0, 1.0, 0.0, 0.0),
      _planeR(0.0, 0.0, 1.0, 0.0), _planeQ(0.0, 0.0, 0.0, 1.0) {}

TexGen::TexGen(const TexGen& texgen, const CopyOp& copyop)
    : StateAttribute(texgen, copyop), _mode(texgen._mode), _planeS(texgen._planeS), _planeT(texgen._planeT),
      _planeR(texgen._planeR), _planeQ(texgen._planeQ) {}

TexGen::~TexGen() {}

int TexGen::compare(const StateAttribute& sa) const
{
    // This macro has to stay first, since it supplies the rhs used below.
    COMPARE_StateAttribute_Types(TexGen, sa)
    COMPARE_StateAttribute_Parameter(_mode)
    // Planes have no ordering of their own; compare their coefficients.
    const Plane* lhsPlanes[4] = { &_planeS, &_planeT, &_planeR, &_planeQ };
    const Plane* rhsPlanes[4] = { &rhs._planeS, &rhs._planeT, &rhs._planeR, &rhs._planeQ };
    // The first differing plane decides, in the order S, T, R, Q. Planes count in every mode, even
    // those where apply() sends none.
    for (int i = 0; i < 4; ++i)
    {
        const Vec4d l = lhsPlanes[i]->asVec4();
        const Vec4d r = rhsPlanes[i]->asVec4();
        if (l < r) return -1;
        if (r < l) return 1;
    }
    return 0;
}

bool TexGen::getModeUsage(ModeUsage& usage) const
{
    usage.usesTextureMode(GL_TEXTURE_GEN_S);
    usage.usesTextureMode(GL_TEXTURE_GEN_T);
    // The coordinates reported here must match numCoords in apply(), which sets the generation
    // mode but enables nothing itself.
    if (_mode == NORMAL_MAP || _mode == REFLECTION_MAP || _mode == OBJECT_LINEAR || _mode == EYE_LINEAR)
        usage.usesTextureMode(GL_TEXTURE_GEN_R);
    if (_mode == OBJECT_LINEAR || _mode == EYE_LINEAR)
        usage.usesTextureMode(GL_TEXTURE_GEN_Q);
    return true;
}

void TexGen::setPlane(Coord which, const Plane& plane)
{
    // An unknown coordinate ends up overwriting the S plane, because getPlane() falls back to it.
    getPlane(which) = plane;
}

Plane& TexGen::getPlane(Coord which)
{
    switch (which)
    {
        case S: return _planeS;
        case T: return _planeT;
        case R: return _planeR;
        case Q: return _planeQ;
    }
    notify(WARN) << "Warning: TexGen::getPlane(): unknown coordinate " << static_cast<int>(which)
                 << ", the S plane is used." << std::endl;
    return _planeS;
}

const Plane& TexGen::getPlane(Coord which) const
{
    // Casting away const is harmless here, as the other overload only selects a member and
    // modifies none.
    return const_cast<TexGen*>(this)->getPlane(which);
}

void TexGen::setPlanesFromMatrix(const Matrixd& matrix)
{
    // Each plane takes a column of the matrix, so its dot product with a vertex equals one
    // component of the row vector times the matrix. With 0.5 at (3, 0) in an otherwise identity
    // matrix, s becomes x + 0.5w.
    _planeS.set(matrix(0, 0), matrix(1, 0), matrix(2, 0), matrix(3, 0));
    _planeT.set(matrix(0, 1), matrix(1, 1), matrix(2, 1), matrix(3, 1));
    _planeR.set(matrix(0, 2), matrix(1, 2), matrix(2, 2), matrix(3, 2));
    _planeQ.set(matrix(0, 3), matrix(1, 3), matrix(2, 3), matrix(3, 3));
}

void TexGen::apply(State&) const
{
    const GLenum coords[4] = { GL_S, GL_T, GL_R, GL_Q };
    const Plane* planes[4] = { &_planeS, &_planeT, &_planeR, &_planeQ };

    // Two coordinates remain for any mode not named below.
    int numCoords = 2;
    if (_mode == NORMAL_MAP || _mode == REFLECTION_MAP) numCoords = 3;
    else if (_mode == OBJECT_LINEAR || _mode == EYE_LINEAR) numCoords = 4;

    for (int i = 0; i < numCoords; ++i)
    {
        if (_mode == OBJECT_LINEAR) glTexGendv(coords[i], GL_OBJECT_PLANE, planes[i]->ptr());
        else if (_mode == EYE_LINEAR) glTexGendv(coords[i], GL_EYE_PLANE, planes[i]->ptr());
        // The mode is passed unconverted, so the enum values must equal the GL constants.
        glTexGeni(coords[i], GL_TEXTURE_GEN_MODE, static_cast<GLint>(_mode));
    }
}
