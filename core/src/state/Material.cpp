// Material colours per face. With a colour mode, GL_COLOR_MATERIAL makes one colour follow
// the vertex colour; the other colours are still sent with glMaterial.

#include <kiv/Material>

#include <kiv/Notify>
#include <kiv/State>

using namespace kiv;

// Stores front and back material values and passes them to fixed-function lighting. The setters
// write one face or both, depending on the face argument, and leave GL alone until apply() runs.
// apply() settles colour tracking first and then sends the values that tracking does not control.
// Tracked colours are skipped but not overwritten in the object, so applying it again with the
// mode OFF brings the stored ones back.
Material::Material()
    : _colorMode(OFF),
      _ambientFront(0.2f, 0.2f, 0.2f, 1.0f), _ambientBack(0.2f, 0.2f, 0.2f, 1.0f),
      _diffuseFront(0.8f, 0.8f, 0.8f, 1.0f), _diffuseBack(0.8f, 0.8f, 0.8f, 1.0f),
      _specularFront(0.0f, 0.0f, 0.0f, 1.0f), _specularBack(0.0f, 0.0f, 0.0f, 1.0f),
      _emissionFront(0.0f, 0.0f, 0.0f, 1.0f), _emissionBack(0.0f, 0.0f, 0.0f, 1.0f),
      _shininessFront(0.0f), _shininessBack(0.0f) {}

Material::Material(const Material& mat, const CopyOp& copyop)
    : StateAttribute(mat, copyop), _colorMode(mat._colorMode),
      _ambientFront(mat._ambientFront), _ambientBack(mat._ambientBack),
      _diffuseFront(mat._diffuseFront), _diffuseBack(mat._diffuseBack),
      _specularFront(mat._specularFront), _specularBack(mat._specularBack),
      _emissionFront(mat._emissionFront), _emissionBack(mat._emissionBack),
      _shininessFront(mat._shininessFront), _shininessBack(mat._shininessBack) {}

Material::~Material() {}

int Material::compare(const StateAttribute& sa) const
{
    // Colours that the mode makes apply() skip are compared too, so two materials differing just
    // in a tracked colour still count as different.
    COMPARE_StateAttribute_Types(Material, sa)
    COMPARE_StateAttribute_Parameter(_colorMode)
    COMPARE_StateAttribute_Parameter(_ambientFront)
    COMPARE_StateAttribute_Parameter(_ambientBack)
    COMPARE_StateAttribute_Parameter(_diffuseFront)
    COMPARE_StateAttribute_Parameter(_diffuseBack)
    COMPARE_StateAttribute_Parameter(_specularFront)
    COMPARE_StateAttribute_Parameter(_specularBack)
    COMPARE_StateAttribute_Parameter(_emissionFront)
    COMPARE_StateAttribute_Parameter(_emissionBack)
    COMPARE_StateAttribute_Parameter(_shininessFront)
    COMPARE_StateAttribute_Parameter(_shininessBack)
    return 0;
}

namespace {

void setPerFace(Material::Face face, Vec4& front, Vec4& back, const Vec4& value)
{
    // Each test excludes the opposite face, so FRONT passes the first, BACK passes the second, and
    // FRONT_AND_BACK passes both.
    if (face != Material::BACK) front = value;
    if (face != Material::FRONT) back = value;
}

}

void Material::setAmbient(Face face, const Vec4& ambient) { setPerFace(face, _ambientFront, _ambientBack, ambient); }
// One value cannot describe two faces, so FRONT_AND_BACK reads the front one even where the back
// differs; the other getters follow the same rule. The reference is to the stored field, so a
// later set shows through it.
const Vec4& Material::getAmbient(Face face) const { return face == BACK ? _ambientBack : _ambientFront; }

void Material::setDiffuse(Face face, const Vec4& diffuse) { setPerFace(face, _diffuseFront, _diffuseBack, diffuse); }
const Vec4& Material::getDiffuse(Face face) const { return face == BACK ? _diffuseBack : _diffuseFront; }

void Material::setSpecular(Face face, const Vec4& specular) { setPerFace(face, _specularFront, _specularBack, specular); }
const Vec4& Material::getSpecular(Face face) const { return face == BACK ? _specularBack : _specularFront; }

void Material::setEmission(Face face, const Vec4& emission) { setPerFace(face, _emissionFront, _emissionBack, emission); }
const Vec4& Material::getEmission(Face face) const { return face == BACK ? _emissionBack : _emissionFront; }

void Material::setShininess(Face face, float shininess)
{
    if (shininess < 0.0f || shininess > 128.0f)
    {
        // Clamped before the faces are chosen, so both receive the same legal value: 200 is stored
        // as 128.
        float clamped = shininess < 0.0f ? 0.0f : 128.0f;
        notify(WARN) << "Warning: Material::setShininess(" << shininess << "): outside 0..128, " << clamped
                     << " is used." << std::endl;
        shininess = clamped;
    }
    if (face != BACK) _shininessFront = shininess;
    if (face != FRONT) _shininessBack = shininess;
}

float Material::getShininess(Face face) const
{
    return face == BACK ? _shininessBack : _shininessFront;
}

void Material::setAlpha(Face face, float alpha)
{
    // Replaces the alpha alone and keeps red, green and blue. Call it after the colour setters,
    // since they overwrite all four components. Lighting takes the final alpha from the diffuse
    // colour.
    if (face != BACK)
    {
        _ambientFront[3] = alpha; _diffuseFront[3] = alpha; _specularFront[3] = alpha; _emissionFront[3] = alpha;
    }
    if (face != FRONT)
    {
        _ambientBack[3] = alpha; _diffuseBack[3] = alpha; _specularBack[3] = alpha; _emissionBack[3] = alpha;
    }
}

void Material::apply(State&) const
{
    if (_colorMode == OFF)
    {
        // An earlier material may have left tracking on. It has to go off before the colours are
        // sent below, because GL lets the vertex colour override a tracked parameter.
        glDisable(GL_COLOR_MATERIAL);
    }
    else
    {
        // Tracking means the tracked colours equal the current colour from now on. Write
        // them explicitly before switching tracking on: Mesa otherwise keeps colours set
        // while tracking was off until the current colour changes value.
        GLfloat current[4] = { 1.0f, 1.0f, 1.0f, 1.0f };
        glGetFloatv(GL_CURRENT_COLOR, current);
        // The mode is cast straight to a GL enum here, so each enumerator other than OFF must
        // carry the value of the GL parameter it tracks.
        glMaterialfv(GL_FRONT_AND_BACK, static_cast<GLenum>(_colorMode), current);
        // The mode is chosen before the enable. In the other order, GL would for a moment copy the
        // current colour into whatever parameter was selected earlier.
        glColorMaterial(GL_FRONT_AND_BACK, static_cast<GLenum>(_colorMode));
        glEnable(GL_COLOR_MATERIAL);
    }

    // AMBIENT_AND_DIFFUSE counts for both flags, while the other modes track a single colour.
    const bool ambientTracked = _colorMode == AMBIENT || _colorMode == AMBIENT_AND_DIFFUSE;
    const bool diffuseTracked = _colorMode == DIFFUSE || _colorMode == AMBIENT_AND_DIFFUSE;

    // Send one value for both faces when they agree, so GL sees the fewest calls.
    auto send = [](GLenum pname, const Vec4& front, const Vec4& back)
    {
        if (front == back)
        {
            glMaterialfv(GL_FRONT_AND_BACK, pname, front.ptr());
        }
        else
        {
            glMaterialfv(GL_FRONT, pname, front.ptr());
            glMaterialfv(GL_BACK, pname, back.ptr());
        }
    };

    // With mode DIFFUSE, for example, ambient, specular and emission are sent and diffuse is left
    // to the vertex colour.
    if (!ambientTracked) send(GL_AMBIENT, _ambientFront, _ambientBack);
    if (!diffuseTracked) send(GL_DIFFUSE, _diffuseFront, _diffuseBack);
    if (_colorMode != SPECULAR) send(GL_SPECULAR, _specularFront, _specularBack);
    if (_colorMode != EMISSION) send(GL_EMISSION, _emissionFront, _emissionBack);

    // Shininess cannot follow the vertex colour, so it is sent in every mode. It is a single
    // float, hence its own branch instead of send().
    if (_shininessFront == _shininessBack)
    {
        glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, _shininessFront);
    }
    else
    {
        glMaterialf(GL_FRONT, GL_SHININESS, _shininessFront);
        glMaterialf(GL_BACK, GL_SHININESS, _shininessBack);
    }
}
