// The camera framing shared by the commands that show a scene or pick in it, so that a pick
// at a pixel finds what the rendered picture shows there.

#include "Framing.h"

#include <kiv/Camera>

#include <algorithm>
#include <cmath>

namespace kivutil {

double frameOnBounds(kivUtil::SceneView& view, const kiv::BoundingSphere& bound, double aspect, bool zUp)
{
    const double fovy = 30.0;
    kiv::Vec3d centre(0.0, 0.0, 0.0);
    double radius = 1.0;
    if (bound.valid() && bound.radius() > 0.0f)
    {
        centre = kiv::Vec3d(bound.center());
        radius = bound.radius();
    }
    const double halfAngle = 0.5 * fovy * 3.14159265358979323846 / 180.0;
    const double fit = std::min(std::tan(halfAngle), std::tan(halfAngle) * aspect);
    const double distance = radius / std::sin(std::atan(fit)) * 1.05;
    kiv::Vec3d direction = zUp ? kiv::Vec3d(0.0, -1.0, 0.35) : kiv::Vec3d(0.0, 0.35, 1.0);
    direction.normalize();
    const kiv::Vec3d eye = centre + direction * distance;
    view.setProjectionMatrixAsPerspective(fovy, aspect, std::max(distance - radius, 1e-3 * radius), distance + radius);
    view.getCamera()->setViewMatrixAsLookAt(eye, centre, zUp ? kiv::Vec3d(0.0, 0.0, 1.0) : kiv::Vec3d(0.0, 1.0, 0.0));
    return distance;
}

}
