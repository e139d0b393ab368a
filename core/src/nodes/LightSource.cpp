// LightSource: the light a group places in the scene.
#include <kiv/LightSource>

#include <kiv/StateSet>

namespace kiv {

LightSource::LightSource()
    : _referenceFrame(RELATIVE_RF)
{
    // A light source normally lights only what lies below it; culling it away would lose
    // the light for the rest of the frame.
    setCullingActive(false);
}

LightSource::LightSource(const LightSource& ls, const CopyOp& copyop)
    : Group(ls, copyop),
      _referenceFrame(ls._referenceFrame)
{
    if (ls._light.valid())
        _light = dynamic_cast<Light*>(copyop(static_cast<const StateAttribute*>(ls._light.get())));
}

LightSource::~LightSource()
{
}

void LightSource::setLight(Light* light)
{
    _light = light;
    dirtyBound();
}

void LightSource::setStateSetModes(StateSet& stateset, unsigned int value) const
{
    if (_light.valid()) stateset.setAssociatedModes(_light.get(), value);
}

void LightSource::setLocalStateSetModes(unsigned int value)
{
    setStateSetModes(*getOrCreateStateSet(), value);
}

BoundingSphere LightSource::computeBound() const
{
    BoundingSphere bsphere = Group::computeBound();
    if (_light.valid() && _referenceFrame == RELATIVE_RF)
    {
        const Vec4& pos = _light->getPosition();
        if (pos[3] != 0.0f)
        {
            float div = 1.0f / pos[3];
            bsphere.expandBy(Vec3(pos[0] * div, pos[1] * div, pos[2] * div));
        }
    }
    return bsphere;
}

}
