// The glmark2 models (Debian package glmark2-data) read through Assimp into one Geometry, for
// the tests that compare the intersection paths on real meshes.
#ifndef KIV_TESTS_INTERSECT_GLMARK2MESH_H
#define KIV_TESTS_INTERSECT_GLMARK2MESH_H

#include <kiv/Geometry>

#include <assimp/cimport.h>
#include <assimp/mesh.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <fstream>
#include <string>

namespace kivtest {

inline const char* glmark2ModelDir() { return "/usr/share/glmark2/models/"; }

inline bool glmark2ModelInstalled(const std::string& file)
{
    return std::ifstream(std::string(glmark2ModelDir()) + file).good();
}

/** All triangles of the model's meshes in one geometry; nullptr when Assimp cannot read it. */
inline kiv::Geometry* loadGlmark2Mesh(const std::string& file)
{
    const aiScene* scene = aiImportFile((std::string(glmark2ModelDir()) + file).c_str(),
                                        aiProcess_Triangulate | aiProcess_JoinIdenticalVertices);
    if (!scene) return nullptr;
    kiv::Geometry* geometry = new kiv::Geometry;
    kiv::Vec3Array* vertices = new kiv::Vec3Array;
    kiv::DrawElementsUInt* triangles = new kiv::DrawElementsUInt(GL_TRIANGLES);
    for (unsigned int m = 0; m < scene->mNumMeshes; ++m)
    {
        const aiMesh* mesh = scene->mMeshes[m];
        const unsigned int base = static_cast<unsigned int>(vertices->size());
        for (unsigned int i = 0; i < mesh->mNumVertices; ++i)
            vertices->push_back(kiv::Vec3(mesh->mVertices[i].x, mesh->mVertices[i].y, mesh->mVertices[i].z));
        for (unsigned int f = 0; f < mesh->mNumFaces; ++f)
        {
            if (mesh->mFaces[f].mNumIndices != 3) continue;
            for (unsigned int k = 0; k < 3; ++k) triangles->push_back(base + mesh->mFaces[f].mIndices[k]);
        }
    }
    aiReleaseImport(scene);
    geometry->setVertexArray(vertices);
    geometry->addPrimitiveSet(triangles);
    return geometry;
}

}

#endif
