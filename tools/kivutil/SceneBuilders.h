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

/** The Assimp export format of a file name's extension (".glb", ".gltf", ".obj", ".ply" and
  * the others Assimp writes, in any letter case), or empty when there is none. */
std::string exportFormatFor(const std::string& fileName);

/** Writes every geometry of the scene as one triangle mesh in world coordinates, with its
  * per-vertex normals, colours and first texture coordinates and its material colours
  * (textures are not written), in the format of the file's extension. Returns false with a
  * one-line reason, and no file left behind, when there is no such format, nothing to write or
  * the write fails. */
bool writeModel(kiv::Node& scene, const std::string& fileName, std::string& error);

}

#endif
