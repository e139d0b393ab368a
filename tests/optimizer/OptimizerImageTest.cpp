// Pictures before and after the optimizer, rendered through SceneView on real OpenGL: for
// each default pass on its own and for DEFAULT_OPTIONS as a whole, from two camera
// positions, on a scene of several hundred nodes (static transforms, shared subgraphs,
// duplicate state, LODs, loaded proxies, empty and redundant groups) holding glmark2 models
// read through Assimp (in this test only).
//
// Passes that leave vertices alone must give the very same pixels (the triangle strips,
// shared-subgraph copies and retessellation too, though not default passes). The transform
// flattening (and its duplicating variant) bakes matrices into the vertices in double precision and rounds them to float
// once, where the GL pipeline multiplies in float; those pictures may differ by one level
// per channel.

#include <kivUtil/Optimizer>
#include <kivUtil/SceneView>

#include "GLTestEnvironment.h"
#include "OptimizerScenes.h"

#include <kiv/FrameStamp>
#include <kiv/GL>
#include <kiv/LOD>
#include <kiv/ProxyNode>

#include <assimp/cimport.h>
#include <assimp/mesh.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using kivUtil::Optimizer;
using namespace kivtest;

namespace {

const int kSize = GLTestEnvironment::kWidth;

/** The first mesh of a glmark2 model as a lit geometry scaled into a unit box; null when the
  * file cannot be read. */
kiv::ref_ptr<kiv::Geometry> loadModel(const std::string& file)
{
    const aiScene* scene = aiImportFile(("/usr/share/glmark2/models/" + file).c_str(),
                                        aiProcess_Triangulate | aiProcess_JoinIdenticalVertices |
                                            aiProcess_GenSmoothNormals);
    if (!scene || scene->mNumMeshes == 0) return nullptr;
    const aiMesh* mesh = scene->mMeshes[0];
    kiv::BoundingBox box;
    for (unsigned int i = 0; i < mesh->mNumVertices; ++i)
        box.expandBy(kiv::Vec3(mesh->mVertices[i].x, mesh->mVertices[i].y, mesh->mVertices[i].z));
    const float scale = 1.0f / std::max(box.radius(), 1e-6f);

    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    kiv::ref_ptr<kiv::Vec3Array> normals = new kiv::Vec3Array;
    for (unsigned int i = 0; i < mesh->mNumVertices; ++i)
    {
        vertices->push_back((kiv::Vec3(mesh->mVertices[i].x, mesh->mVertices[i].y, mesh->mVertices[i].z) - box.center()) * scale);
        normals->push_back(mesh->mNormals ? kiv::Vec3(mesh->mNormals[i].x, mesh->mNormals[i].y, mesh->mNormals[i].z)
                                          : kiv::Vec3(0.0f, 0.0f, 1.0f));
    }
    geometry->setVertexArray(vertices.get());
    geometry->setNormalArray(normals.get(), kiv::Geometry::BIND_PER_VERTEX);
    kiv::ref_ptr<kiv::DrawElementsUInt> triangles = new kiv::DrawElementsUInt(GL_TRIANGLES);
    for (unsigned int f = 0; f < mesh->mNumFaces; ++f)
        if (mesh->mFaces[f].mNumIndices == 3)
            for (unsigned int k = 0; k < 3; ++k) triangles->push_back(mesh->mFaces[f].mIndices[k]);
    geometry->addPrimitiveSet(triangles.get());
    aiReleaseImport(scene);
    return geometry;
}

kiv::Matrixd placement(int i)
{
    kiv::Matrixd rotation;
    rotation.makeRotate(0.37 * i, 0.3, 1.0, 0.2);
    const double x = (i % 10) - 4.5, y = ((i / 10) % 10) - 4.5, z = -(i / 100) * 1.3;
    return rotation * kiv::Matrixd::translate(x * 1.1 + 0.013 * i, y * 1.1 + 0.007 * i, z);
}

/** The same scene every call (nothing is shared between two calls). */
kiv::ref_ptr<kiv::Group> buildScene(const std::vector<kiv::ref_ptr<kiv::Geometry>>& models)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    root->getOrCreateStateSet()->setMode(GL_NORMALIZE, kiv::StateAttribute::ON);

    // A subgraph shared by several transforms: each instance keeps its own matrix.
    // In front of the unit triangles (no coplanar surfaces to fight over depth).
    kiv::ref_ptr<kiv::Geode> shared = makeGeode(makeTriangle(kiv::Vec3(-0.3f, -0.3f, 0.15f), 0.6f));
    shared->setStateSet(makeMaterialState(0.9f));

    for (int i = 0; i < 200; ++i)
    {
        kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
        if (!models.empty() && i % 40 == 0)
        {
            // Each model geometry is deep-copied so that scenes built twice are independent.
            const kiv::Geometry* model = models[static_cast<std::size_t>(i / 40) % models.size()].get();
            geode->addDrawable(static_cast<kiv::Geometry*>(model->clone(kiv::CopyOp::DEEP_COPY_ALL)));
        }
        else
        {
            geode->addDrawable(makeTriangle(kiv::Vec3(-0.4f, -0.35f, 0.0f), 0.8f));
        }
        // Duplicate state: five distinct materials, each made afresh for every geode.
        geode->setStateSet(makeMaterialState(0.2f * static_cast<float>(i % 5)));

        kiv::ref_ptr<kiv::Group> redundant = new kiv::Group;  // a single-child group
        redundant->addChild(geode.get());
        kiv::ref_ptr<kiv::MatrixTransform> transform = makeTransform(placement(i), redundant.get());
        if (i % 4 == 0) transform->addChild(new kiv::Group);  // an empty group
        if (i % 9 == 0) transform->addChild(shared.get());

        if (i % 25 == 3)
        {
            // A loaded proxy around the transform.
            kiv::ref_ptr<kiv::ProxyNode> proxy = new kiv::ProxyNode;
            proxy->addChild(transform.get(), "instance.kiv");
            root->addChild(proxy.get());
        }
        else if (i % 20 == 5)
        {
            // Two sibling LODs at the same centre, near and far detail.
            kiv::ref_ptr<kiv::Group> lodGroup = new kiv::Group;
            kiv::ref_ptr<kiv::LOD> nearLOD = new kiv::LOD;
            nearLOD->addChild(transform.get(), 0.0f, 12.0f);
            kiv::ref_ptr<kiv::LOD> farLOD = new kiv::LOD;
            kiv::ref_ptr<kiv::MatrixTransform> far = makeTransform(placement(i), makeGeode(makeTriangle(kiv::Vec3(-0.2f, -0.2f, 0.0f), 0.4f)));
            farLOD->addChild(far.get(), 12.0f, 1000.0f);
            const kiv::Vec3 centre = kiv::Vec3(0.0f, 0.0f, 0.0f) * placement(i);
            nearLOD->setCenter(centre);
            farLOD->setCenter(centre);
            nearLOD->setRadius(1.0f);
            farLOD->setRadius(1.0f);
            lodGroup->addChild(nearLOD.get());
            lodGroup->addChild(farLOD.get());
            root->addChild(lodGroup.get());
        }
        else
        {
            root->addChild(transform.get());
        }
    }
    return root;
}

typedef std::vector<unsigned char> Picture;

class OptimizerImageTest : public ::testing::Test
{
    protected:
        static void SetUpTestSuite()
        {
            for (const char* file : {"bunny.obj", "horse.3ds", "cat.3ds"})
            {
                kiv::ref_ptr<kiv::Geometry> model = loadModel(file);
                if (model.valid()) _models.push_back(model);
            }
        }
        static void TearDownTestSuite()
        {
            _models.clear();
            _before.clear();
        }

        void SetUp() override
        {
            _gc = GLTestEnvironment::context();
            ASSERT_NE(_gc, nullptr) << GLTestEnvironment::failureReason();
            ASSERT_FALSE(_models.empty()) << "the glmark2 models (glmark2-data) are needed";
        }

        void TearDown() override
        {
            if (!_gc) return;
            _gc->getState()->reset();
            GLTestEnvironment::resetGL();
        }

        Picture render(kiv::Node* scene, int camera)
        {
            GLTestEnvironment::resetGL();
            _gc->getState()->reset();
            kiv::ref_ptr<kiv::FrameStamp> frameStamp = new kiv::FrameStamp;
            kiv::ref_ptr<kivUtil::SceneView> sceneView = new kivUtil::SceneView;
            sceneView->setDefaults();
            sceneView->setState(_gc->getState());
            sceneView->setViewport(0, 0, kSize, kSize);
            sceneView->setFrameStamp(frameStamp.get());
            sceneView->setClearColor(kiv::Vec4(0.1f, 0.1f, 0.2f, 1.0f));
            sceneView->setProjectionMatrixAsPerspective(50.0, 1.0, 0.5, 100.0);
            if (camera == 0)
                sceneView->setViewMatrixAsLookAt(kiv::Vec3f(0, 0, 11), kiv::Vec3f(0, 0, 0), kiv::Vec3f(0, 1, 0));
            else
                sceneView->setViewMatrixAsLookAt(kiv::Vec3f(9, -6, 14), kiv::Vec3f(0, 0, -1), kiv::Vec3f(0, 0, 1));
            sceneView->setSceneData(scene);
            sceneView->update();
            sceneView->cull();
            sceneView->draw();
            glFinish();
            Picture pixels(static_cast<std::size_t>(kSize * kSize * 4));
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            sceneView->releaseAllGLObjects();
            sceneView->flushAllDeletedGLObjects();
            return pixels;
        }

        void expectSamePictures(unsigned int options, int tolerance)
        {
            // The unoptimized pictures are the same for every pass: rendered once.
            if (_before.empty())
            {
                kiv::ref_ptr<kiv::Group> original = buildScene(_models);
                for (int camera = 0; camera < 2; ++camera) _before.push_back(render(original.get(), camera));
            }
            kiv::ref_ptr<kiv::Group> optimized = buildScene(_models);
            Optimizer optimizer;
            optimizer.optimize(optimized.get(), options);

            for (int camera = 0; camera < 2; ++camera)
            {
                const Picture& before = _before[static_cast<std::size_t>(camera)];
                const Picture after = render(optimized.get(), camera);
                int worst = 0, lit = 0, differing = 0;
                for (std::size_t i = 0; i < before.size(); ++i)
                {
                    const int difference = std::abs(int(before[i]) - int(after[i]));
                    worst = std::max(worst, difference);
                    if (difference > 1) ++differing;
                    if ((i % 4) == 1 && before[i] != before[1]) ++lit;
                }
                EXPECT_LE(worst, tolerance) << "options 0x" << std::hex << options << std::dec << " camera " << camera
                                           << ": " << differing << " channels differ by more than one level";
                // The scene covers a good part of the picture: the comparison means something.
                EXPECT_GT(lit, kSize * kSize / 8) << "camera " << camera;
            }
        }

        kiv::GraphicsContext* _gc = nullptr;
        static std::vector<kiv::ref_ptr<kiv::Geometry>> _models;
        static std::vector<Picture> _before;
};

std::vector<kiv::ref_ptr<kiv::Geometry>> OptimizerImageTest::_models;
std::vector<Picture> OptimizerImageTest::_before;

}

TEST_F(OptimizerImageTest, PassesThatKeepVerticesGiveTheSamePixels)
{
    for (unsigned int pass : {Optimizer::STATIC_OBJECT_DETECTION, Optimizer::REMOVE_LOADED_PROXY_NODES,
                              Optimizer::COMBINE_ADJACENT_LODS, Optimizer::OPTIMIZE_TEXTURE_SETTINGS,
                              Optimizer::SHARE_DUPLICATE_STATE, Optimizer::CHECK_GEOMETRY,
                              Optimizer::REMOVE_REDUNDANT_NODES, Optimizer::TRISTRIP_GEOMETRY,
                              Optimizer::COPY_SHARED_NODES, Optimizer::TESSELLATE_GEOMETRY})
    {
        expectSamePictures(pass, 0);
    }
}

TEST_F(OptimizerImageTest, FlatteningAndTheDefaultSetAreWithinOneLevel)
{
    expectSamePictures(Optimizer::FLATTEN_STATIC_TRANSFORMS, 1);
    expectSamePictures(Optimizer::FLATTEN_STATIC_TRANSFORMS_DUPLICATING_SHARED_SUBGRAPHS, 1);
    // The shared subgraph's copies keep sharing their arrays (and its geode has a state set):
    // each copy must still be flattened with its own matrix only.
    expectSamePictures(Optimizer::COPY_SHARED_NODES | Optimizer::FLATTEN_STATIC_TRANSFORMS, 1);
    expectSamePictures(Optimizer::DEFAULT_OPTIONS, 1);
}

TEST_F(OptimizerImageTest, TheSceneReallyChanges)
{
    kiv::ref_ptr<kiv::Group> optimized = buildScene(_models);
    const unsigned int before = optimized->getNumChildren();
    Optimizer optimizer;
    optimizer.optimize(optimized.get(), Optimizer::DEFAULT_OPTIONS);
    // Transforms flattened into groups, redundant groups gone, LOD pairs combined.
    unsigned int transforms = 0;
    for (unsigned int i = 0; i < optimized->getNumChildren(); ++i)
        if (optimized->getChild(i)->asTransform()) ++transforms;
    EXPECT_LT(optimized->getNumChildren(), before + 1);
    EXPECT_LT(transforms, 40u);
}

TEST_F(OptimizerImageTest, MergingSpatialGroupingAndAtlasesGiveTheSamePixels)
{
    for (unsigned int pass : {Optimizer::MERGE_GEODES, Optimizer::MERGE_GEOMETRY, Optimizer::SPATIALIZE_GROUPS,
                              Optimizer::TEXTURE_ATLAS_BUILDER})
    {
        expectSamePictures(pass, 0);
    }
    // Every pass together, the flattening among them: within one level.
    expectSamePictures(Optimizer::ALL_OPTIMIZATIONS, 1);
}
