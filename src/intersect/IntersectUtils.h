// Helpers shared by the intersectors (not installed).
#ifndef KIVUTIL_SRC_INTERSECT_INTERSECTUTILS_H
#define KIVUTIL_SRC_INTERSECT_INTERSECTUTILS_H

#include <kivUtil/IntersectionVisitor>

namespace kivUtil {
namespace intersect_detail {

/** The matrix taking points of the visitor's current local frame into the frame cf, built
  * from the identity by pre-multiplying the tops of the stacks the frame reaches (window,
  * projection, view, model for WINDOW; fewer for the others); empty stacks are skipped.
  * For MODEL it is the top model matrix itself (identity when there is none). */
inline kiv::Matrixd localToFrame(const IntersectionVisitor& iv, Intersector::CoordinateFrame cf)
{
    kiv::Matrixd matrix;
    switch (cf)
    {
        case Intersector::WINDOW:
            if (iv.getWindowMatrix()) matrix.preMult(*iv.getWindowMatrix());
            if (iv.getProjectionMatrix()) matrix.preMult(*iv.getProjectionMatrix());
            if (iv.getViewMatrix()) matrix.preMult(*iv.getViewMatrix());
            if (iv.getModelMatrix()) matrix.preMult(*iv.getModelMatrix());
            break;
        case Intersector::PROJECTION:
            if (iv.getProjectionMatrix()) matrix.preMult(*iv.getProjectionMatrix());
            if (iv.getViewMatrix()) matrix.preMult(*iv.getViewMatrix());
            if (iv.getModelMatrix()) matrix.preMult(*iv.getModelMatrix());
            break;
        case Intersector::VIEW:
            if (iv.getViewMatrix()) matrix.preMult(*iv.getViewMatrix());
            if (iv.getModelMatrix()) matrix.preMult(*iv.getModelMatrix());
            break;
        case Intersector::MODEL:
            if (iv.getModelMatrix()) matrix = *iv.getModelMatrix();
            break;
    }
    return matrix;
}

}
}

#endif
