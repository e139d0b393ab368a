// The glmark2 models (Debian's glmark2-data) read through Assimp, for the tests that run on
// real meshes. Tests only: the library reads no files.
#ifndef KIVTEST_GLMARK2_MODELS_H
#define KIVTEST_GLMARK2_MODELS_H

#include <kiv/Geometry>

#include <assimp/cimport.h>
#include <assimp/mesh.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <string>
#include <vector>

namespace kivtest {

inline const char* const kModelDir = "/usr/share/glmark2/models/";

/** Every mesh of a model file as a geometry of triangles (positions and, when present,
  * the first texture coordinate set). Empty when the file cannot be read. */
inline std::vector<kiv::ref_ptr<kiv::Geometry>> loadModel(const std::string& file)
{
    std::vector<kiv::ref_ptr<kiv::Geometry>> out;
    const aiScene* scene = aiImportFile((std::string(kModelDir) + file).c_str(),
                                        aiProcess_Triangulate | aiProcess_JoinIdenticalVertices);
    if (!scene) return out;
    for (unsigned int m = 0; m < scene->mNumMeshes; ++m)
    {
        const aiMesh* mesh = scene->mMeshes[m];
        if (mesh->mNumFaces == 0) continue;
        kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
        kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
        for (unsigned int i = 0; i < mesh->mNumVertices; ++i)
            vertices->push_back(kiv::Vec3(mesh->mVertices[i].x, mesh->mVertices[i].y, mesh->mVertices[i].z));
        geometry->setVertexArray(vertices.get());
        if (mesh->mTextureCoords[0])
        {
            kiv::ref_ptr<kiv::Vec2Array> uv = new kiv::Vec2Array;
            for (unsigned int i = 0; i < mesh->mNumVertices; ++i)
                uv->push_back(kiv::Vec2(mesh->mTextureCoords[0][i].x, mesh->mTextureCoords[0][i].y));
            geometry->setTexCoordArray(0, uv.get());
        }
        kiv::ref_ptr<kiv::DrawElementsUInt> triangles = new kiv::DrawElementsUInt(GL_TRIANGLES);
        for (unsigned int f = 0; f < mesh->mNumFaces; ++f)
        {
            if (mesh->mFaces[f].mNumIndices != 3) continue;
            for (unsigned int k = 0; k < 3; ++k) triangles->push_back(mesh->mFaces[f].mIndices[k]);
        }
        geometry->addPrimitiveSet(triangles.get());
        out.push_back(geometry);
    }
    aiReleaseImport(scene);
    return out;
}

}

#endif
