#ifndef KIVUTIL_GEOMETRY_GEOMETRYCHECKS_H
#define KIVUTIL_GEOMETRY_GEOMETRYCHECKS_H

#include <kiv/Geometry>
#include <kiv/PrimitiveSet>
#include <kiv/Vec3>

#include <cmath>

namespace kivUtil {
namespace detail {

/** Checks of caller input shared by the geometry passes (always on: a pass that finds a
  * problem reports it and leaves the data alone). */

/** First vertex index of pset at or beyond numVertices, as badIndex; false when all lie
  * below. Negative starts and lengths of the array kinds count as out of range. */
bool findIndexBeyond(const kiv::PrimitiveSet& pset, unsigned int numVertices, unsigned int& badIndex);

/** True when any attribute of geometry (vertices, normals, colours, secondary colours, fog
  * coordinates, any texture unit or vertex attribute) has an index array. */
bool hasAnyIndexArray(const kiv::Geometry& geometry);

inline bool isFinite(const kiv::Vec3& v)
{
    return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z());
}

}
}

#endif
