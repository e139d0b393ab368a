// The merging, spatial grouping and texture atlas passes leave the picture unchanged: each
// scene is rendered through SceneView on real GL from several eye points before and after the
// pass, and the frames are compared pixel by pixel.

#include <kivUtil/Optimizer>
#include <kivUtil/SceneView>

#include <kiv/FrameStamp>
#include <kiv/GL>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>
#include <kiv/Image>
#include <kiv/MatrixTransform>
#include <kiv/StateSet>
#include <kiv/Texture2D>

#include <gtest/gtest.h>

#include "GLTestEnvironment.h"
#include "OptimizerScenes.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

using kiv::ref_ptr;
using kivUtil::Optimizer;

namespace {

const int kSize = kivtest::GLTestEnvironment::kWidth;

typedef std::vector<unsigned char> Frame;

const kiv::Vec3f kEyes[] = {kiv::Vec3f(0, 0, 12), kiv::Vec3f(3, -2, 10), kiv::Vec3f(-4, 3, 9)};

class OptimizerPictureTest : public ::testing::Test
{
    protected:
        void SetUp() override
        {
            _gc = kivtest::GLTestEnvironment::context();
            ASSERT_NE(_gc, nullptr) << kivtest::GLTestEnvironment::failureReason();
            kivtest::GLTestEnvironment::resetGL();
            _gc->getState()->reset();
            _frameStamp = new kiv::FrameStamp;
        }

        void TearDown() override
        {
            if (!_gc) return;
            _gc->getState()->reset();
            kivtest::GLTestEnvironment::resetGL();
        }

        /** One frame of root per eye point, read back as RGBA. */
        std::vector<Frame> render(kiv::Node* root)
        {
            std::vector<Frame> frames;
            for (const kiv::Vec3f& eye : kEyes)
            {
                ref_ptr<kivUtil::SceneView> sceneView = new kivUtil::SceneView;
                sceneView->setDefaults();
                sceneView->setState(_gc->getState());
                sceneView->setViewport(0, 0, kSize, kSize);
                sceneView->setFrameStamp(_frameStamp.get());
                sceneView->setClearColor(kiv::Vec4(0.1f, 0.2f, 0.3f, 1.0f));
                sceneView->setComputeNearFarMode(kiv::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
                sceneView->setProjectionMatrixAsPerspective(45.0, 1.0, 1.0, 100.0);
                sceneView->setViewMatrixAsLookAt(eye, kiv::Vec3f(0, 0, 0), kiv::Vec3f(0, 1, 0));
                sceneView->setSceneData(root);
                _frameStamp->setFrameNumber(_frameStamp->getFrameNumber() + 1);
                sceneView->update();
                sceneView->cull();
                sceneView->draw();
                Frame frame(kSize * kSize * 4);
                glPixelStorei(GL_PACK_ALIGNMENT, 1);
                glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, frame.data());
                frames.push_back(frame);
                EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
            }
            return frames;
        }

        /** Renders, optimizes with options, renders again; the frames must agree within one
          * level per channel, and must show something besides the clear colour. */
        void expectSamePicture(kiv::Node* root, unsigned int options, const char* what,
                               const std::function<void(kiv::Node*)>& optimize = nullptr)
        {
            const std::vector<Frame> before = render(root);
            if (optimize) optimize(root);
            else Optimizer().optimize(root, options);
            const std::vector<Frame> after = render(root);
            ASSERT_EQ(before.size(), after.size());
            for (size_t f = 0; f < before.size(); ++f)
            {
                int largest = 0;
                int differing = 0;
                int drawn = 0;
                for (size_t i = 0; i < before[f].size(); ++i)
                {
                    const int d = std::abs(int(before[f][i]) - int(after[f][i]));
                    largest = std::max(largest, d);
                    if (d > 1) ++differing;
                }
                for (size_t p = 0; p < before[f].size(); p += 4)
                {
                    if (before[f][p] != 26 || before[f][p + 1] != 51 || before[f][p + 2] != 77) ++drawn;
                }
                EXPECT_LE(largest, 1) << what << ", eye " << f << ": " << differing << " channels differ";
                EXPECT_GT(drawn, kSize * kSize / 8) << what << ", eye " << f << ": scene hardly visible";
            }
        }

        kiv::GraphicsContext* _gc = nullptr;
        ref_ptr<kiv::FrameStamp> _frameStamp;
};

/** An 8 x 8 RGB texture of its own pattern (nearest filtering, clamped). */
kiv::Texture2D* makePatternTexture(int seed, kiv::Texture::WrapMode wrap = kiv::Texture::CLAMP)
{
    kiv::Image* image = new kiv::Image;
    image->allocateImage(8, 8, 1, GL_RGB, GL_UNSIGNED_BYTE);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
        {
            unsigned char* p = image->data(c, r);
            p[0] = static_cast<unsigned char>(((c + seed) % 4) * 80);
            p[1] = static_cast<unsigned char>(((r * 3 + seed) % 5) * 60);
            p[2] = static_cast<unsigned char>(((c ^ r) + seed * 7) % 8 * 32);
        }
    kiv::Texture2D* texture = new kiv::Texture2D(image);
    texture->setFilter(kiv::Texture::MIN_FILTER, kiv::Texture::NEAREST);
    texture->setFilter(kiv::Texture::MAG_FILTER, kiv::Texture::NEAREST);
    texture->setWrap(kiv::Texture::WRAP_S, wrap);
    texture->setWrap(kiv::Texture::WRAP_T, wrap);
    return texture;
}

/** A grid of textured quads, each in its own geode and STATIC state set. */
kiv::Group* makeTexturedGrid()
{
    kiv::Group* root = new kiv::Group;
    root->getOrCreateStateSet()->setMode(GL_LIGHTING, kiv::StateAttribute::OFF);
    int seed = 0;
    for (int gy = 0; gy < 2; ++gy)
        for (int gx = 0; gx < 3; ++gx, ++seed)
        {
            kiv::Geometry* g = new kiv::Geometry;
            kiv::Vec3Array* v = new kiv::Vec3Array;
            kiv::Vec2Array* tc = new kiv::Vec2Array;
            const float x0 = -4.5f + 3.0f * gx, y0 = -3.0f + 3.0f * gy;
            const float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
            for (const auto& c : corners)
            {
                v->push_back(kiv::Vec3(x0 + 2.9f * c[0], y0 + 2.9f * c[1], 0.0f));
                tc->push_back(kiv::Vec2(c[0], c[1]));
            }
            g->setVertexArray(v);
            g->setTexCoordArray(0, tc);
            kiv::Vec4Array* white = new kiv::Vec4Array;
            white->push_back(kiv::Vec4(1, 1, 1, 1));
            g->setColorArray(white, kiv::Geometry::BIND_OVERALL);
            g->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 4));
            kiv::StateSet* ss = new kiv::StateSet;
            ss->setDataVariance(kiv::Object::STATIC);
            // Repeat on one of them: its coordinates stay in the unit square, so it is clamped.
            ss->setTextureAttributeAndModes(0, makePatternTexture(seed, seed == 4 ? kiv::Texture::REPEAT : kiv::Texture::CLAMP));
            kiv::Geode* geode = kivtest::makeGeode(g);
            geode->setStateSet(ss);
            root->addChild(geode);
        }
    return root;
}

/** Many small coloured triangles: geodes of a few shared state sets under one group, and one
  * geode of many geometries. */
kiv::Group* makeTriangleField()
{
    kiv::Group* root = new kiv::Group;
    root->getOrCreateStateSet()->setMode(GL_LIGHTING, kiv::StateAttribute::OFF);
    ref_ptr<kiv::StateSet> shared = new kiv::StateSet;
    kiv::Geode* many = new kiv::Geode;
    unsigned int seed = 0;
    for (int i = 0; i < 120; ++i)
    {
        // Cells of a 12 x 10 grid visited in a scrambled order: no two triangles overlap, so
        // the drawing order does not matter to the picture.
        seed = (seed + 37u) % 120u;
        const float x = -5.4f + 0.9f * float(seed % 12u);
        const float y = -4.5f + 0.9f * float(seed / 12u);
        kiv::Geometry* g = kivtest::makeTriangle(kiv::Vec3(x, y, 0.0f), 0.8f);
        kiv::Vec4Array* colours = new kiv::Vec4Array;
        for (int k = 0; k < 3; ++k) colours->push_back(kiv::Vec4(float((i + k) % 5) / 4.0f, float(i % 7) / 6.0f, 0.5f, 1.0f));
        g->setColorArray(colours, kiv::Geometry::BIND_PER_VERTEX);
        if (i % 2 == 0)
        {
            kiv::Geode* geode = kivtest::makeGeode(g);
            if (i % 4 == 0) geode->setStateSet(shared.get());
            root->addChild(geode);
        }
        else
        {
            many->addDrawable(g);
        }
    }
    root->addChild(many);
    return root;
}

/** Drawables below node, counted once per path. */
unsigned int countDrawables(kiv::Node* node)
{
    if (kiv::Geode* geode = node->asGeode()) return geode->getNumDrawables();
    unsigned int n = 0;
    if (kiv::Group* group = node->asGroup())
        for (unsigned int i = 0; i < group->getNumChildren(); ++i) n += countDrawables(group->getChild(i));
    return n;
}

}

TEST_F(OptimizerPictureTest, TextureAtlas)
{
    ref_ptr<kiv::Group> root = makeTexturedGrid();
    expectSamePicture(root.get(), 0, "atlas", [](kiv::Node* node) {
        Optimizer::TextureAtlasVisitor visitor;
        node->accept(visitor);
        visitor.optimize();
    });
    // Every quad now samples one shared atlas.
    kiv::StateAttribute* first = root->getChild(0)->getStateSet()->getTextureAttribute(0, kiv::StateAttribute::TEXTURE);
    for (unsigned int i = 1; i < root->getNumChildren(); ++i)
        EXPECT_EQ(root->getChild(i)->getStateSet()->getTextureAttribute(0, kiv::StateAttribute::TEXTURE), first);
}

TEST_F(OptimizerPictureTest, EachPassAlone)
{
    struct Case { const char* what; unsigned int options; };
    const Case cases[] = {
        {"MERGE_GEODES", Optimizer::MERGE_GEODES},
        {"MERGE_GEOMETRY", Optimizer::MERGE_GEOMETRY},
        {"SPATIALIZE_GROUPS", Optimizer::SPATIALIZE_GROUPS},
        {"TEXTURE_ATLAS_BUILDER", Optimizer::TEXTURE_ATLAS_BUILDER},
    };
    for (const Case& c : cases)
    {
        ref_ptr<kiv::Group> field = makeTriangleField();
        expectSamePicture(field.get(), c.options, c.what);
        ref_ptr<kiv::Group> grid = makeTexturedGrid();
        expectSamePicture(grid.get(), c.options, c.what);
    }
}

TEST_F(OptimizerPictureTest, AllPassesTogether)
{
    ref_ptr<kiv::Group> root = new kiv::Group;
    root->addChild(makeTriangleField());
    root->addChild(kivtest::makeTransform(kiv::Matrixd::translate(0.0, 0.0, 0.5), makeTexturedGrid()));
    const unsigned int options = Optimizer::DEFAULT_OPTIONS | Optimizer::MERGE_GEODES | Optimizer::SPATIALIZE_GROUPS |
                                 Optimizer::TEXTURE_ATLAS_BUILDER;
    const unsigned int drawablesBefore = countDrawables(root.get());
    expectSamePicture(root.get(), options, "all");
    // The 60 triangles of one geode became one geometry, the 60 single-triangle geodes of two
    // state sets were merged into two geodes and then into two geometries.
    EXPECT_EQ(drawablesBefore, 126u);
    EXPECT_LT(countDrawables(root.get()), 12u);
}
