// A fixed-function light. Its position and spot direction are sent with glLightfv, which
// transforms them by the model-view matrix current at that moment; the state tracker loads the
// light's matrix before applying a positioned light.

#include <kiv/Light>

#include <kiv/Notify>
#include <kiv/State>

using namespace kiv;

// Describes one OpenGL light and hands its parameters to the fixed-function pipeline when applied.
// Construction starts from OpenGL's own defaults, and the setters here check the ranges, because
// apply() forwards the stored fields without looking at them again. A new parameter has to be
// added to the copy constructor, compare() and apply() together, or copies and comparisons would
// miss it.
Light::Light()
    : _lightnum(0), _ambient(0.0f, 0.0f, 0.0f, 1.0f), _diffuse(1.0f, 1.0f, 1.0f, 1.0f),
      _specular(1.0f, 1.0f, 1.0f, 1.0f), _position(0.0f, 0.0f, 1.0f, 0.0f), _direction(0.0f, 0.0f, -1.0f),
      _constantAttenuation(1.0f), _linearAttenuation(0.0f), _quadraticAttenuation(0.0f),
      _spotExponent(0.0f), _spotCutoff(180.0f) {}

Light::Light(unsigned int lightnum) : Light()
{
    _lightnum = static_cast<int>(lightnum);
    // The delegated constructor has already stored light 0's defaults, so just the differences are
    // patched: Light(2) ends with black diffuse and specular. setLightNum() makes no such change
    // to the colours.
    if (lightnum != 0)
    {
        // GL gives only light 0 a white diffuse and specular colour.
        _diffuse.set(0.0f, 0.0f, 0.0f, 1.0f);
        _specular.set(0.0f, 0.0f, 0.0f, 1.0f);
    }
}

Light::Light(const Light& light, const CopyOp& copyop)
    : StateAttribute(light, copyop), _lightnum(light._lightnum), _ambient(light._ambient),
      _diffuse(light._diffuse), _specular(light._specular), _position(light._position),
      _direction(light._direction), _constantAttenuation(light._constantAttenuation),
      _linearAttenuation(light._linearAttenuation), _quadraticAttenuation(light._quadraticAttenuation),
      _spotExponent(light._spotExponent), _spotCutoff(light._spotCutoff) {}

Light::~Light() {}

int Light::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(Light, sa)
    COMPARE_StateAttribute_Parameter(_lightnum)
    COMPARE_StateAttribute_Parameter(_ambient)
    COMPARE_StateAttribute_Parameter(_diffuse)
    COMPARE_StateAttribute_Parameter(_specular)
    COMPARE_StateAttribute_Parameter(_position)
    COMPARE_StateAttribute_Parameter(_direction)
    COMPARE_StateAttribute_Parameter(_constantAttenuation)
    COMPARE_StateAttribute_Parameter(_linearAttenuation)
    COMPARE_StateAttribute_Parameter(_quadraticAttenuation)
    COMPARE_StateAttribute_Parameter(_spotExponent)
    COMPARE_StateAttribute_Parameter(_spotCutoff)
    return 0;
}

void Light::setLightNum(int num)
{
    // apply() adds the number to GL_LIGHT0, so a negative one would form an enum below the light
    // range. The previous number stays.
    if (num < 0)
    {
        notify(WARN) << "Warning: Light::setLightNum(" << num << "): negative light number ignored." << std::endl;
        return;
    }
    _lightnum = num;
}

void Light::setSpotExponent(float value)
{
    if (value < 0.0f || value > 128.0f)
    {
        // Clamps to the nearest limit: -5 becomes 0 and 200 becomes 128.
        float clamped = value < 0.0f ? 0.0f : 128.0f;
        notify(WARN) << "Warning: Light::setSpotExponent(" << value << "): outside 0..128, " << clamped
                     << " is used." << std::endl;
        value = clamped;
    }
    _spotExponent = value;
}

void Light::setSpotCutoff(float value)
{
    // 180 stands apart from the range because it means no cone at all. A value such as 120 has no
    // meaning to GL, so it is refused and the old cutoff stays. Negating the whole test also
    // rejects NaN.
    if (!((value >= 0.0f && value <= 90.0f) || value == 180.0f))
    {
        notify(WARN) << "Warning: Light::setSpotCutoff(" << value << "): must be in 0..90 or 180; ignored." << std::endl;
        return;
    }
    _spotCutoff = value;
}

void Light::apply(State&) const
{
    // GL defines its light enums consecutively, so number 3 gives GL_LIGHT3.
    const GLenum light = static_cast<GLenum>(GL_LIGHT0 + _lightnum);
    glLightfv(light, GL_AMBIENT, _ambient.ptr());
    glLightfv(light, GL_DIFFUSE, _diffuse.ptr());
    glLightfv(light, GL_SPECULAR, _specular.ptr());
    glLightfv(light, GL_POSITION, _position.ptr());
    glLightfv(light, GL_SPOT_DIRECTION, _direction.ptr());
    // The three factors divide intensity by c + l*d + q*d*d for a positional light: 1, 0 and 0.25
    // at distance 2 give 1/2.
    glLightf(light, GL_CONSTANT_ATTENUATION, _constantAttenuation);
    glLightf(light, GL_LINEAR_ATTENUATION, _linearAttenuation);
    glLightf(light, GL_QUADRATIC_ATTENUATION, _quadraticAttenuation);
    glLightf(light, GL_SPOT_EXPONENT, _spotExponent);
    glLightf(light, GL_SPOT_CUTOFF, _spotCutoff);
}
