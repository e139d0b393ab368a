#ifndef KIVUTIL_TOOL_FRAMING_H
#define KIVUTIL_TOOL_FRAMING_H

#include <kivUtil/SceneView>

#include <kiv/BoundingSphere>

namespace kivutil {

/** Points the view's camera at the bounds the way `kivutil render` and `kivutil pick` frame a
  * scene: from the front and a little from above (from -y with Z up, or from +z with Y up),
  * at the distance that fits the bounding sphere into a 30 degree field of view, with near
  * and far planes around the sphere. Returns that distance. */
double frameOnBounds(kivUtil::SceneView& view, const kiv::BoundingSphere& bound, double aspect, bool zUp);

}

#endif
