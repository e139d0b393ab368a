// The way back to a file: every geometry of the graph becomes one Assimp mesh under the root
// node, its vertices and normals taken to world coordinates (the scene's transforms are baked
// in), its primitives as triangles, its material colours as the mesh's material. Written by
// Assimp's exporter in the format its extension names; a failed write leaves no file behind.

#include "SceneBuilders.h"

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Material>
#include <kiv/NodeVisitor>
#include <kiv/StateSet>
#include <kiv/Transform>
#include <kiv/TriangleIndexFunctor>

#include <assimp/Exporter.hpp>
#include <assimp/material.h>
#include <assimp/scene.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kivutil {

namespace {

// TriangleIndexFunctor breaks a geometry's primitives into triangles and calls this with the three
// vertex indices of each. They are appended flat, so triangle f sits at 3f, 3f + 1 and 3f + 2.
// _triangles must be set before the functor is used.
struct CollectTriangles
{
    std::vector<unsigned int>* _triangles = nullptr;
    void operator()(unsigned int a, unsigned int b, unsigned int c)
    {
        _triangles->push_back(a);
        _triangles->push_back(b);
        _triangles->push_back(c);
    }
};

aiColor4D toColour(const kiv::Vec4& c)
{
    return aiColor4D(c.x(), c.y(), c.z(), c.w());
}

// The path runs from the root to the geode, hence the reverse loop: a material on a near node wins
// over one higher up. The result is borrowed from the graph, and nullptr means that no StateSet on
// the way has a material.
const kiv::Material* materialOf(const kiv::Geometry& geometry, const kiv::NodeVisitor::NodePath& path)
{
    // The nearest StateSet that has one, from the geometry up.
    if (const kiv::StateSet* own = geometry.getStateSet())
        if (const kiv::StateAttribute* a = own->getAttribute(kiv::StateAttribute::MATERIAL))
            return static_cast<const kiv::Material*>(a);
    for (auto node = path.rbegin(); node != path.rend(); ++node)
        if (const kiv::StateSet* stateSet = (*node)->getStateSet())
            if (const kiv::StateAttribute* a = stateSet->getAttribute(kiv::StateAttribute::MATERIAL))
                return static_cast<const kiv::Material*>(a);
    return nullptr;
}

// Gathers an aiMesh and an aiMaterial for each geometry it accepts. The two vectors grow together,
// so entry i of one belongs to entry i of the other. They hold owning raw pointers that this class
// does not free; writeModel hands them to an aiScene. A geode reached through two parents is
// visited once per path and gives separate meshes, each with the world matrix of its path.
class MeshCollector : public kiv::NodeVisitor
{
    public:
        MeshCollector() : kiv::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}

        using kiv::NodeVisitor::apply;

        std::vector<aiMesh*> meshes;
        std::vector<aiMaterial*> materials;

        void apply(kiv::Geode& geode) override
        {
            const kiv::Matrixd matrix = kiv::computeLocalToWorld(getNodePath());
            for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
                if (const kiv::Geometry* geometry = dynamic_cast<const kiv::Geometry*>(geode.getDrawable(i)))
                    addGeometry(*geometry, matrix);
        }

    private:
        // The checks come before the first allocation, so a geometry is added whole or not at all
        // and an early return leaves nothing behind. Vertices in anything but a Vec3Array are
        // skipped.
        void addGeometry(const kiv::Geometry& geometry, const kiv::Matrixd& matrix)
        {
            const kiv::Vec3Array* vertices = dynamic_cast<const kiv::Vec3Array*>(geometry.getVertexArray());
            if (!vertices || vertices->empty()) return;
            std::vector<unsigned int> indices;
            kiv::TriangleIndexFunctor<CollectTriangles> collect;
            collect._triangles = &indices;
            geometry.accept(collect);
            const unsigned int count = static_cast<unsigned int>(vertices->size());
            for (unsigned int index : indices)
                if (index >= count) return;  // a broken geometry is left out rather than written wrong
            if (indices.empty()) return;

            // The unique_ptr owns the mesh until release() at the end. The arrays assigned below
            // belong to the aiMesh, whose destructor frees them with delete[], so they have to
            // come from new[].
            std::unique_ptr<aiMesh> mesh(new aiMesh);
            mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
            mesh->mNumVertices = count;
            mesh->mVertices = new aiVector3D[count];
            for (unsigned int v = 0; v < count; ++v)
            {
                // The vertex is a row vector and so stands left of the matrix. The product is
                // computed in doubles and rounded to float at the end, which limits the error for
                // objects far from the origin.
                const kiv::Vec3d p = kiv::Vec3d((*vertices)[v]) * matrix;
                mesh->mVertices[v] = aiVector3D(float(p.x()), float(p.y()), float(p.z()));
            }
            const kiv::Vec3Array* normals = dynamic_cast<const kiv::Vec3Array*>(geometry.getNormalArray());
            // An aiMesh knows only per-vertex normals, so a geometry with one normal for the whole
            // surface (BIND_OVERALL) is written without any.
            if (normals && normals->size() == count && geometry.getNormalBinding() == kiv::Geometry::BIND_PER_VERTEX)
            {
                mesh->mNormals = new aiVector3D[count];
                for (unsigned int v = 0; v < count; ++v)
                {
                    kiv::Vec3d n = kiv::Matrixd::transform3x3(matrix, kiv::Vec3d((*normals)[v]));
                    n.normalize();
                    mesh->mNormals[v] = aiVector3D(float(n.x()), float(n.y()), float(n.z()));
                }
            }
            const kiv::Vec2Array* texcoords = dynamic_cast<const kiv::Vec2Array*>(geometry.getTexCoordArray(0));
            // Assimp takes mNumVertices as the length of this array too, so coordinates of a
            // different count are left out.
            if (texcoords && texcoords->size() == count)
            {
                mesh->mTextureCoords[0] = new aiVector3D[count];
                mesh->mNumUVComponents[0] = 2;
                for (unsigned int v = 0; v < count; ++v)
                    mesh->mTextureCoords[0][v] = aiVector3D((*texcoords)[v].x(), (*texcoords)[v].y(), 0.0f);
            }
            const kiv::Vec4Array* colours = dynamic_cast<const kiv::Vec4Array*>(geometry.getColorArray());
            if (colours && colours->size() == count && geometry.getColorBinding() == kiv::Geometry::BIND_PER_VERTEX)
            {
                mesh->mColors[0] = new aiColor4D[count];
                for (unsigned int v = 0; v < count; ++v) mesh->mColors[0][v] = toColour((*colours)[v]);
            }
            // CollectTriangles adds indices in threes, so nothing is lost in the division: the 36
            // indices of a box give 12 faces.
            mesh->mNumFaces = static_cast<unsigned int>(indices.size() / 3);
            mesh->mFaces = new aiFace[mesh->mNumFaces];
            for (unsigned int f = 0; f < mesh->mNumFaces; ++f)
            {
                mesh->mFaces[f].mNumIndices = 3;
                mesh->mFaces[f].mIndices = new unsigned int[3]{indices[3 * f], indices[3 * f + 1], indices[3 * f + 2]};
            }

            // A mesh refers to its material by index, so a geometry without a kiv::Material still
            // gets an aiMaterial, just one without properties.
            aiMaterial* material = new aiMaterial;
            if (const kiv::Material* m = materialOf(geometry, getNodePath()))
            {
                const aiColor4D diffuse = toColour(m->getDiffuse(kiv::Material::FRONT));
                const aiColor4D ambient = toColour(m->getAmbient(kiv::Material::FRONT));
                const aiColor4D specular = toColour(m->getSpecular(kiv::Material::FRONT));
                const aiColor4D emission = toColour(m->getEmission(kiv::Material::FRONT));
                const float shininess = m->getShininess(kiv::Material::FRONT);
                const float opacity = diffuse.a;
                material->AddProperty(&diffuse, 1, AI_MATKEY_COLOR_DIFFUSE);
                material->AddProperty(&ambient, 1, AI_MATKEY_COLOR_AMBIENT);
                material->AddProperty(&specular, 1, AI_MATKEY_COLOR_SPECULAR);
                material->AddProperty(&emission, 1, AI_MATKEY_COLOR_EMISSIVE);
                material->AddProperty(&shininess, 1, AI_MATKEY_SHININESS);
                material->AddProperty(&opacity, 1, AI_MATKEY_OPACITY);
            }
            // Taken before the push, so the index names the slot this material is about to fill.
            mesh->mMaterialIndex = static_cast<unsigned int>(materials.size());
            materials.push_back(material);
            meshes.push_back(mesh.release());
        }
};

// A dot before the last slash belongs to a directory: "out.v2/scene" gives an empty string,
// "out.v2/scene.GLB" gives "glb".
std::string lowerExtension(const std::string& fileName)
{
    const size_t dot = fileName.find_last_of('.');
    const size_t slash = fileName.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
    std::string extension = fileName.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

}

// Returns Assimp's id for the export format, or an empty string when none fits, which callers
// treat as the error case. The option parser calls it as well, to refuse a bad extension before a
// model is loaded.
std::string exportFormatFor(const std::string& fileName)
{
    const std::string extension = lowerExtension(fileName);
    if (extension.empty()) return std::string();
    // Assimp also has glTF 1 exporters with these two extensions. Naming the ids here selects glTF
    // 2 whatever the order of the list below, where the first match wins.
    if (extension == "glb") return "glb2";
    if (extension == "gltf") return "gltf2";
    Assimp::Exporter exporter;
    for (size_t i = 0; i < exporter.GetExportFormatCount(); ++i)
    {
        const aiExportFormatDesc* format = exporter.GetExportFormatDescription(i);
        if (format && extension == format->fileExtension) return format->id;
    }
    return std::string();
}

// The format and the meshes are checked before the file is touched, so an unknown extension or a
// scene without triangles leaves an existing file as it was.
bool writeModel(kiv::Node& scene, const std::string& fileName, std::string& error)
{
    const std::string format = exportFormatFor(fileName);
    if (format.empty())
    {
        error = "no model format for the extension of '" + fileName + "' (e.g. .glb, .obj, .ply)";
        return false;
    }
    MeshCollector collector;
    scene.accept(collector);
    if (collector.meshes.empty())
    {
        error = "the scene holds no triangles to write";
        return false;
    }

    // aiScene's destructor frees the meshes, materials and nodes it is given.
    aiScene out;
    out.mRootNode = new aiNode("root");
    out.mNumMeshes = static_cast<unsigned int>(collector.meshes.size());
    out.mMeshes = new aiMesh*[out.mNumMeshes];
    out.mNumMaterials = static_cast<unsigned int>(collector.materials.size());
    out.mMaterials = new aiMaterial*[out.mNumMaterials];
    // One root node lists the meshes by index, since exporters find them through the node tree. It
    // keeps the identity matrix because the vertices are already in world coordinates.
    out.mRootNode->mNumMeshes = out.mNumMeshes;
    out.mRootNode->mMeshes = new unsigned int[out.mNumMeshes];
    for (unsigned int i = 0; i < out.mNumMeshes; ++i)
    {
        // Ownership moves to the aiScene here; the collector's vectors keep pointers that must not
        // be deleted through them.
        out.mMeshes[i] = collector.meshes[i];
        out.mRootNode->mMeshes[i] = i;
    }
    for (unsigned int i = 0; i < out.mNumMaterials; ++i) out.mMaterials[i] = collector.materials[i];

    Assimp::Exporter exporter;
    if (exporter.Export(&out, format.c_str(), fileName) != AI_SUCCESS)
    {
        error = "cannot write '" + fileName + "': " + exporter.GetErrorString();
        std::remove(fileName.c_str());
        return false;
    }
    return true;
}

}
