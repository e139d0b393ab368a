// View: lighting mode and light of a view.
#include <kiv/View>

namespace kiv {

View::View()
    : _lightingMode(HEADLIGHT)
{
    // The default head light: white, no ambient part, shining along the view direction.
    _light = new Light(0);
    _light->setThreadSafeRefUnref(true);
    _light->setPosition(Vec4(0.0f, 0.0f, 1.0f, 0.0f));
    _light->setAmbient(Vec4(0.0f, 0.0f, 0.0f, 1.0f));
    _light->setDiffuse(Vec4(0.8f, 0.8f, 0.8f, 1.0f));
    _light->setSpecular(Vec4(1.0f, 1.0f, 1.0f, 1.0f));
}

View::View(const View& view, const CopyOp& copyop)
    : Object(view, copyop),
      _lightingMode(view._lightingMode)
{
    if (view._light.valid())
        _light = dynamic_cast<Light*>(copyop(static_cast<const StateAttribute*>(view._light.get())));
}

View::~View()
{
}

void View::setLight(Light* light)
{
    _light = light;
}

}
