#ifndef KIVUTIL_TOOL_SCENEBUILDERS_H
#define KIVUTIL_TOOL_SCENEBUILDERS_H

#include <kiv/Node>
#include <kiv/ref_ptr>

#include <string>

namespace kivutil {

/** The built-in scene of `kivutil render`: a box, a sphere and a cone with StateSets of their
  * own, a half-transparent sphere in the "DepthSortedBin", a positioned light, a billboard,
  * and a wall showing the texture that a render-to-texture camera draws each frame (an
  * orange square with a pale triangle). Z is up; the scene faces the -y direction. */
kiv::ref_ptr<kiv::Node> createDefaultScene();

/** Loads a model file through Assimp into geodes, geometries, materials, PNG textures named
  * by the file, and transforms for the file's node hierarchy. Returns null with a one-line
  * reason when the file is missing, unreadable or holds no meshes. zUp tells whether the
  * model stands along Z: the file's "UpAxis" when it names one, else Y (Assimp's convention). */
kiv::ref_ptr<kiv::Node> loadModel(const std::string& fileName, bool& zUp, std::string& error);

}

#endif
