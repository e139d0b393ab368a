// Model files for `kivutil render`, read through Assimp (the library itself reads no files).
// Assimp's node hierarchy becomes MatrixTransforms (its matrices are column-vector, ours
// row-vector: each is transposed), each mesh a Geometry in a Geode, each material a StateSet
// with a kiv::Material, the diffuse texture when the file names a PNG one, and blending in the
// "DepthSortedBin" for materials that are not opaque. Triangles, lines and points are kept;
// polygons are triangulated by Assimp. Cost: linear in the model's size.

#include "PngWriter.h"
#include "SceneBuilders.h"

#include <kiv/BlendFunc>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Image>
#include <kiv/Material>
#include <kiv/MatrixTransform>
#include <kiv/Notify>
#include <kiv/PrimitiveSet>
#include <kiv/StateSet>
#include <kiv/Texture2D>

#include <assimp/cimport.h>
#include <assimp/material.h>
#include <assimp/metadata.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace kivutil {

namespace {

kiv::Vec4 toVec4(const aiColor4D& c) { return kiv::Vec4(c.r, c.g, c.b, c.a); }

// The trailing slash is kept so that a texture name can be appended directly: "models/car/car.obj"
// gives "models/car/", while "car.obj" gives an empty string and leaves names relative to the
// working directory.
std::string directoryOf(const std::string& fileName)
{
    const size_t slash = fileName.find_last_of('/');
    return slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
}

// Walks the Assimp tree and builds the kiv graph from it: convertNode recurses over the nodes,
// convertMesh turns a mesh index into a Geometry, and materialStateSet and loadTexture fill two
// caches on demand. Meshes with the same material index therefore share one StateSet, and
// materials naming the same file share one Texture2D. The class does not own the aiScene, which
// must stay loaded until the outermost convertNode has returned.
class SceneConverter
{
    public:
        SceneConverter(const aiScene* scene, const std::string& directory) : _scene(scene), _directory(directory) {}

        // The new transform is not yet referenced by anything, so the caller has to put it into a
        // ref_ptr or add it to a parent, as the recursion below does.
        kiv::Node* convertNode(const aiNode* node)
        {
            kiv::MatrixTransform* transform = new kiv::MatrixTransform;
            transform->setName(node->mName.C_Str());
            // A file's node matrices are fixed data: static, so that the Optimizer may fold them.
            transform->setDataVariance(kiv::Object::STATIC);
            const aiMatrix4x4& m = node->mTransformation;
            // Assimp keeps a translation in a4, b4 and c4, the last column; this order of
            // arguments moves it to the last row. A node moved by (5, 0, 0) has a4 = 5, which
            // becomes the first element of the fourth row.
            transform->setMatrix(kiv::Matrixd(m.a1, m.b1, m.c1, m.d1,
                                              m.a2, m.b2, m.c2, m.d2,
                                              m.a3, m.b3, m.c3, m.d3,
                                              m.a4, m.b4, m.c4, m.d4));
            if (node->mNumMeshes > 0)
            {
                kiv::Geode* geode = new kiv::Geode;
                // Two nodes may name the same mesh; it is then converted twice, into separate
                // Geometries that share their StateSet. Meshes that yield nullptr are skipped,
                // which can leave the Geode empty.
                for (unsigned int i = 0; i < node->mNumMeshes; ++i)
                    if (kiv::ref_ptr<kiv::Geometry> geometry = convertMesh(node->mMeshes[i])) geode->addDrawable(geometry.get());
                transform->addChild(geode);
            }
            for (unsigned int i = 0; i < node->mNumChildren; ++i) transform->addChild(convertNode(node->mChildren[i]));
            return transform;
        }

    private:
        // Gives nullptr for an index out of range, a mesh without vertices, or one with no face
        // left to draw. The ref_ptr frees the half-built Geometry on that last, late return.
        kiv::ref_ptr<kiv::Geometry> convertMesh(unsigned int index)
        {
            if (index >= _scene->mNumMeshes) return nullptr;
            const aiMesh* mesh = _scene->mMeshes[index];
            if (!mesh->HasPositions() || mesh->mNumVertices == 0) return nullptr;

            kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
            kiv::Vec3Array* vertices = new kiv::Vec3Array;
            vertices->reserve(mesh->mNumVertices);
            for (unsigned int v = 0; v < mesh->mNumVertices; ++v)
                vertices->push_back(kiv::Vec3(mesh->mVertices[v].x, mesh->mVertices[v].y, mesh->mVertices[v].z));
            geometry->setVertexArray(vertices);

            // Assimp's per-vertex arrays hold mNumVertices entries when present, which
            // BIND_PER_VERTEX and the shared element indices below rely on. Arrays the mesh lacks
            // stay unset.
            if (mesh->HasNormals())
            {
                kiv::Vec3Array* normals = new kiv::Vec3Array;
                normals->reserve(mesh->mNumVertices);
                for (unsigned int v = 0; v < mesh->mNumVertices; ++v)
                    normals->push_back(kiv::Vec3(mesh->mNormals[v].x, mesh->mNormals[v].y, mesh->mNormals[v].z));
                geometry->setNormalArray(normals, kiv::Geometry::BIND_PER_VERTEX);
            }
            if (mesh->HasTextureCoords(0))
            {
                kiv::Vec2Array* texcoords = new kiv::Vec2Array;
                texcoords->reserve(mesh->mNumVertices);
                for (unsigned int v = 0; v < mesh->mNumVertices; ++v)
                    texcoords->push_back(kiv::Vec2(mesh->mTextureCoords[0][v].x, mesh->mTextureCoords[0][v].y));
                geometry->setTexCoordArray(0, texcoords);
            }
            if (mesh->HasVertexColors(0))
            {
                kiv::Vec4Array* colours = new kiv::Vec4Array;
                colours->reserve(mesh->mNumVertices);
                for (unsigned int v = 0; v < mesh->mNumVertices; ++v) colours->push_back(toVec4(mesh->mColors[0][v]));
                geometry->setColorArray(colours, kiv::Geometry::BIND_PER_VERTEX);
            }

            // One element list per primitive kind; faces with indices past the vertices are dropped.
            std::map<unsigned int, kiv::ref_ptr<kiv::DrawElementsUInt>> lists;
            for (unsigned int f = 0; f < mesh->mNumFaces; ++f)
            {
                const aiFace& face = mesh->mFaces[f];
                GLenum mode = face.mNumIndices == 1 ? GL_POINTS : face.mNumIndices == 2 ? GL_LINES
                              : face.mNumIndices == 3 ? GL_TRIANGLES : 0;
                if (mode == 0) continue;
                bool valid = true;
                // A face is taken whole or not at all: with 8 vertices, the face (5, 6, 8) is
                // dropped, because index 8 is one past the end and drawing it would read outside
                // the vertex array.
                for (unsigned int k = 0; k < face.mNumIndices; ++k) valid = valid && face.mIndices[k] < mesh->mNumVertices;
                if (!valid) continue;
                // Held by reference, so that the assignment below stores a new list in the map
                // itself and later faces of the same kind append to it.
                kiv::ref_ptr<kiv::DrawElementsUInt>& list = lists[mode];
                if (!list) list = new kiv::DrawElementsUInt(mode);
                for (unsigned int k = 0; k < face.mNumIndices; ++k) list->push_back(face.mIndices[k]);
            }
            if (lists.empty()) return nullptr;
            for (auto& entry : lists) geometry->addPrimitiveSet(entry.second.get());

            if (kiv::StateSet* stateset = materialStateSet(mesh->mMaterialIndex)) geometry->setStateSet(stateset);
            return geometry;
        }

        // Translates a material on first use and returns the cached StateSet afterwards.
        // _materials keeps it alive while the converter exists, and the geometries using it do so
        // after that. An index out of range gives nullptr, and the geometry then has no StateSet
        // of its own.
        kiv::StateSet* materialStateSet(unsigned int index)
        {
            if (index >= _scene->mNumMaterials) return nullptr;
            auto found = _materials.find(index);
            if (found != _materials.end()) return found->second.get();

            const aiMaterial* source = _scene->mMaterials[index];
            kiv::StateSet* stateset = new kiv::StateSet;
            kiv::Material* material = new kiv::Material;
            aiColor4D colour;
            // Opacity is read first because it scales the diffuse alpha and decides about blending
            // further down. It stays 1 when the material has no such property.
            float opacity = 1.0f;
            aiGetMaterialFloat(source, AI_MATKEY_OPACITY, &opacity);
            if (aiGetMaterialColor(source, AI_MATKEY_COLOR_DIFFUSE, &colour) == AI_SUCCESS)
            {
                colour.a *= opacity;
                material->setDiffuse(kiv::Material::FRONT_AND_BACK, toVec4(colour));
            }
            if (aiGetMaterialColor(source, AI_MATKEY_COLOR_AMBIENT, &colour) == AI_SUCCESS)
                material->setAmbient(kiv::Material::FRONT_AND_BACK, toVec4(colour));
            if (aiGetMaterialColor(source, AI_MATKEY_COLOR_SPECULAR, &colour) == AI_SUCCESS)
                material->setSpecular(kiv::Material::FRONT_AND_BACK, toVec4(colour));
            if (aiGetMaterialColor(source, AI_MATKEY_COLOR_EMISSIVE, &colour) == AI_SUCCESS)
                material->setEmission(kiv::Material::FRONT_AND_BACK, toVec4(colour));
            // A shininess of 0 (or none) means no highlight: with GL's exponent 0 the specular
            // colour would instead light every surface facing the light in full.
            float shininess = 0.0f;
            aiGetMaterialFloat(source, AI_MATKEY_SHININESS, &shininess);
            // This has to follow the specular colour set above, since the branch without highlight
            // overwrites it with black. Exponents are capped at 128, the largest GL accepts: 250
            // in the file becomes 128.
            if (shininess > 0.0f) material->setShininess(kiv::Material::FRONT_AND_BACK, shininess > 128.0f ? 128.0f : shininess);
            else material->setSpecular(kiv::Material::FRONT_AND_BACK, kiv::Vec4(0.0f, 0.0f, 0.0f, 1.0f));
            stateset->setAttributeAndModes(material, kiv::StateAttribute::ON);

            if (opacity < 1.0f)
            {
                stateset->setAttributeAndModes(new kiv::BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA), kiv::StateAttribute::ON);
                // Bins with a positive number are drawn after the leaves of the bin that holds
                // them, so the opaque surfaces are already in the colour and depth buffers when
                // this one is blended over them.
                stateset->setRenderBinDetails(10, "DepthSortedBin");
            }

            aiString path;
            // The first diffuse texture goes on unit 0, the unit for which convertMesh sets the
            // texture coordinates. If it cannot be loaded, the StateSet stays untextured and the
            // model still loads.
            if (aiGetMaterialTexture(source, aiTextureType_DIFFUSE, 0, &path, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == AI_SUCCESS)
                if (kiv::Texture2D* texture = loadTexture(path.C_Str()))
                    stateset->setTextureAttributeAndModes(0, texture, kiv::StateAttribute::ON);

            _materials[index] = stateset;
            return stateset;
        }

        // Failures are cached as null entries, so an unreadable file named by ten materials is
        // tried and reported once. Embedded textures are turned away before the cache and warn for
        // each material that names one.
        kiv::Texture2D* loadTexture(const std::string& name)
        {
            if (name.empty() || name[0] == '*')
            {
                kiv::notify(kiv::WARN) << "kivutil: embedded texture '" << name << "' not loaded" << std::endl;
                return nullptr;
            }
            auto found = _textures.find(name);
            if (found != _textures.end()) return found->second.get();

            // Relative names start from the model's directory. Backslashes are then replaced, so
            // that "maps\wood.png" from a Windows exporter opens as "maps/wood.png".
            std::string fileName = name[0] == '/' ? name : _directory + name;
            for (char& c : fileName)
                if (c == '\\') c = '/';
            int width = 0, height = 0;
            std::vector<unsigned char> pixels;
            std::string error;
            kiv::Texture2D* texture = nullptr;
            if (readPng(fileName, width, height, pixels, error))
            {
                kiv::Image* image = new kiv::Image;
                image->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE);
                std::memcpy(image->data(), pixels.data(), pixels.size());
                texture = new kiv::Texture2D(image);
                texture->setWrap(kiv::Texture::WRAP_S, kiv::Texture::REPEAT);
                texture->setWrap(kiv::Texture::WRAP_T, kiv::Texture::REPEAT);
            }
            else
            {
                kiv::notify(kiv::WARN) << "kivutil: texture not loaded (" << error << ")" << std::endl;
            }
            _textures[name] = texture;
            return texture;
        }

        const aiScene* _scene;
        std::string _directory;
        std::map<unsigned int, kiv::ref_ptr<kiv::StateSet>> _materials;
        std::map<std::string, kiv::ref_ptr<kiv::Texture2D>> _textures;
};

}

// Returns nullptr with the reason in error when the file cannot be opened or imported or holds no
// meshes. zUp is written only after those checks have passed.
kiv::ref_ptr<kiv::Node> loadModel(const std::string& fileName, bool& zUp, std::string& error)
{
    std::FILE* probe = std::fopen(fileName.c_str(), "rb");
    if (!probe)
    {
        error = "cannot read model '" + fileName + "': " + std::strerror(errno);
        return nullptr;
    }
    std::fclose(probe);

    // GenSmoothNormals computes normals for surfaces that come without them, JoinIdenticalVertices
    // lets faces share vertices through their indices, and SortByPType splits meshes that mix
    // kinds of primitives.
    const unsigned int flags = aiProcess_Triangulate | aiProcess_GenSmoothNormals | aiProcess_JoinIdenticalVertices |
                               aiProcess_SortByPType | aiProcess_ValidateDataStructure;
    const aiScene* scene = aiImportFile(fileName.c_str(), flags);
    if (!scene || !scene->mRootNode)
    {
        error = "cannot load model '" + fileName + "': " + aiGetErrorString();
        if (scene) aiReleaseImport(scene);
        return nullptr;
    }
    if (scene->mNumMeshes == 0)
    {
        aiReleaseImport(scene);
        error = "model '" + fileName + "' holds no meshes";
        return nullptr;
    }

    zUp = false;
    int upAxis = -1;
    // The metadata counts the axes X, Y, Z from 0, so 2 means Z up. Without the entry zUp keeps
    // the false set above.
    if (scene->mMetaData && scene->mMetaData->Get("UpAxis", upAxis)) zUp = upAxis == 2;

    SceneConverter converter(scene, directoryOf(fileName));
    kiv::ref_ptr<kiv::Node> root = converter.convertNode(scene->mRootNode);
    // The graph holds its own copies of the vertex and material data, so the import can go. The
    // converter still points at the released scene and must not be called after this.
    aiReleaseImport(scene);
    return root;
}

}
