// A fixed-function light. Its position and spot direction are sent with glLightfv, which
// transforms them by the model-view matrix current at that moment; the state tracker loads the
// light's matrix before applying a positioned light.

#include <kiv/Light>

#include <kiv/Notify>
#include <kiv/State>

using namespace kiv;

Light::Light()
    : _lightnum(0), _ambient(0.0f, 0.0f, 0.0f, 1.0f), _diffuse(1.0f, 1.0f, 1.0f, 1.0f),
      _specular(1.0f, 1.0f, 1.0f, 1.0f), _position(0.0f, 0.0f, 1.0f, 0.0f), _direction(0.0f, 0.0f, -1.0f),
      _constant_attenuation(1.0f), _linear_attenuation(0.0f), _quadratic_attenuation(0.0f),
      _spot_exponent(0.0f), _spot_cutoff(180.0f) {}

Light::Light(unsigned int lightnum) : Light()
{
    _lightnum = static_cast<int>(lightnum);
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
      _direction(light._direction), _constant_attenuation(light._constant_attenuation),
      _linear_attenuation(light._linear_attenuation), _quadratic_attenuation(light._quadratic_attenuation),
      _spot_exponent(light._spot_exponent), _spot_cutoff(light._spot_cutoff) {}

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
    COMPARE_StateAttribute_Parameter(_constant_attenuation)
    COMPARE_StateAttribute_Parameter(_linear_attenuation)
    COMPARE_StateAttribute_Parameter(_quadratic_attenuation)
    COMPARE_StateAttribute_Parameter(_spot_exponent)
    COMPARE_StateAttribute_Parameter(_spot_cutoff)
    return 0;
}

void Light::setLightNum(int num)
{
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
        float clamped = value < 0.0f ? 0.0f : 128.0f;
        notify(WARN) << "Warning: Light::setSpotExponent(" << value << "): outside 0..128, " << clamped
                     << " is used." << std::endl;
        value = clamped;
    }
    _spot_exponent = value;
}

void Light::setSpotCutoff(float value)
{
    if (!((value >= 0.0f && value <= 90.0f) || value == 180.0f))
    {
        notify(WARN) << "Warning: Light::setSpotCutoff(" << value << "): must be in 0..90 or 180; ignored." << std::endl;
        return;
    }
    _spot_cutoff = value;
}

void Light::apply(State&) const
{
    const GLenum light = static_cast<GLenum>(GL_LIGHT0 + _lightnum);
    glLightfv(light, GL_AMBIENT, _ambient.ptr());
    glLightfv(light, GL_DIFFUSE, _diffuse.ptr());
    glLightfv(light, GL_SPECULAR, _specular.ptr());
    glLightfv(light, GL_POSITION, _position.ptr());
    glLightfv(light, GL_SPOT_DIRECTION, _direction.ptr());
    glLightf(light, GL_CONSTANT_ATTENUATION, _constant_attenuation);
    glLightf(light, GL_LINEAR_ATTENUATION, _linear_attenuation);
    glLightf(light, GL_QUADRATIC_ATTENUATION, _quadratic_attenuation);
    glLightf(light, GL_SPOT_EXPONENT, _spot_exponent);
    glLightf(light, GL_SPOT_CUTOFF, _spot_cutoff);
}
