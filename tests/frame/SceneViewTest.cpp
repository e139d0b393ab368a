// SceneView on real GL (the shared 64 x 64 pbuffer with stencil): a mono frame, head versus
// sky light, the frame uniforms, every stereo mode read back pixel by pixel, the coordinate
// conversions and a camera switched off by its node mask.
//
// The stereo scenes give each eye its own picture through a ComputeStereoMatricesCallback:
// the left eye looks at a reddish wall, the right eye at a greenish one, so every pixel tells
// which eye drew it.

#include <kivUtil/SceneView>

#include "GLTestEnvironment.h"
#include "NotifyCapture.h"

#include <kiv/ConvexPlanarOccluder>
#include <kiv/FrameStamp>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>
#include <kiv/Material>
#include <kiv/OccluderNode>
#include <kiv/PrimitiveSet>
#include <kiv/State>
#include <kiv/StateSet>
#include <kiv/Uniform>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

using kiv::ref_ptr;
using kivUtil::SceneView;

namespace {

typedef std::array<unsigned char, 4> Pixel;
const int kSize = kivtest::GLTestEnvironment::kWidth;

// A square wall in the z = 0 plane, facing +z, with one colour and a normal.
kiv::Geode* makeWall(const kiv::Vec3& centre, float half, const kiv::Vec4& colour)
{
    kiv::Geometry* geometry = new kiv::Geometry;
    kiv::Vec3Array* vertices = new kiv::Vec3Array;
    vertices->push_back(centre + kiv::Vec3(-half, -half, 0.0f));
    vertices->push_back(centre + kiv::Vec3(half, -half, 0.0f));
    vertices->push_back(centre + kiv::Vec3(half, half, 0.0f));
    vertices->push_back(centre + kiv::Vec3(-half, half, 0.0f));
    kiv::Vec4Array* colours = new kiv::Vec4Array;
    colours->push_back(colour);
    kiv::Vec3Array* normals = new kiv::Vec3Array;
    normals->push_back(kiv::Vec3(0.0f, 0.0f, 1.0f));
    geometry->setVertexArray(vertices);
    geometry->setColorArray(colours, kiv::Geometry::BIND_OVERALL);
    geometry->setNormalArray(normals, kiv::Geometry::BIND_OVERALL);
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 4));
    kiv::Geode* geode = new kiv::Geode;
    geode->addDrawable(geometry);
    return geode;
}

bool near(const Pixel& p, int r, int g, int b, int tolerance = 2)
{
    return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
}

std::string str(const Pixel& p)
{
    return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + ")";
}

Pixel pixel(int x, int y) { return kivtest::GLTestEnvironment::readPixel(x, y); }

// The two walls' colours as drawn (unlit), and the clear colour (0.2, 0.2, 0.4).
const int kLeftR = 255, kLeftG = 128, kLeftB = 0;
const int kRightR = 0, kRightG = 255, kRightB = 64;
const int kClearR = 51, kClearG = 51, kClearB = 102;

bool isLeft(const Pixel& p) { return near(p, kLeftR, kLeftG, kLeftB); }
bool isRight(const Pixel& p) { return near(p, kRightR, kRightG, kRightB); }

// Each eye looks straight at its own wall; projections stay as they are.
class WallPerEye : public SceneView::ComputeStereoMatricesCallback
{
    public:
        kiv::Matrixd computeLeftEyeProjection(const kiv::Matrixd& projection) const override { return projection; }
        kiv::Matrixd computeLeftEyeView(const kiv::Matrixd&) const override { return lookAt(-20.0f); }
        kiv::Matrixd computeRightEyeProjection(const kiv::Matrixd& projection) const override { return projection; }
        kiv::Matrixd computeRightEyeView(const kiv::Matrixd&) const override { return lookAt(20.0f); }

        static kiv::Matrixd lookAt(float x)
        {
            kiv::Matrixd view;
            view.makeLookAt(kiv::Vec3d(x, 0.0, 5.0), kiv::Vec3d(x, 0.0, 0.0), kiv::Vec3d(0.0, 1.0, 0.0));
            return view;
        }
};

class SceneViewTest : public ::testing::Test
{
    protected:
        void SetUp() override
        {
            _gc = kivtest::GLTestEnvironment::context();
            ASSERT_NE(_gc, nullptr) << kivtest::GLTestEnvironment::failureReason();
            kivtest::GLTestEnvironment::resetGL();
            _gc->getState()->reset();

            _frameStamp = new kiv::FrameStamp;
            _sceneView = new SceneView;
            _sceneView->setDefaults();
            _sceneView->setState(_gc->getState());
            _sceneView->setViewport(0, 0, kSize, kSize);
            _sceneView->setFrameStamp(_frameStamp.get());
            _sceneView->setViewMatrixAsLookAt(kiv::Vec3f(0, 0, 5), kiv::Vec3f(0, 0, 0), kiv::Vec3f(0, 1, 0));
        }

        void TearDown() override
        {
            if (!_gc) return;
            _sceneView = nullptr;
            _gc->getState()->reset();
            kivtest::GLTestEnvironment::resetGL();
        }

        // Two unlit walls far apart: the reddish one at x = -20, the greenish one at x = 20.
        void useStereoScene(kiv::DisplaySettings::StereoMode mode)
        {
            ref_ptr<kiv::Group> root = new kiv::Group;
            root->addChild(makeWall(kiv::Vec3(-20, 0, 0), 10.0f, kiv::Vec4(1.0f, 0.5f, 0.0f, 1.0f)));
            root->addChild(makeWall(kiv::Vec3(20, 0, 0), 10.0f, kiv::Vec4(0.0f, 1.0f, 0.25f, 1.0f)));
            root->getOrCreateStateSet()->setMode(GL_LIGHTING, kiv::StateAttribute::OFF);
            _sceneView->setSceneData(root.get());

            _ds = new kiv::DisplaySettings;
            _ds->setStereo(true);
            _ds->setStereoMode(mode);
            _ds->setSplitStereoHorizontalSeparation(8);
            _ds->setSplitStereoVerticalSeparation(8);
            _sceneView->setDisplaySettings(_ds.get());
            _sceneView->setComputeStereoMatricesCallback(new WallPerEye);
        }

        void frame()
        {
            _frameStamp->setFrameNumber(_frameStamp->getFrameNumber() + 1);
            _sceneView->update();
            _sceneView->cull();
            _sceneView->draw();
        }

        kiv::GraphicsContext* _gc = nullptr;
        ref_ptr<kiv::FrameStamp> _frameStamp;
        ref_ptr<SceneView> _sceneView;
        ref_ptr<kiv::DisplaySettings> _ds;
};

}

TEST_F(SceneViewTest, Defaults)
{
    ref_ptr<SceneView> fresh = new SceneView;
    EXPECT_STREQ(fresh->className(), "SceneView");
    EXPECT_STREQ(fresh->libraryName(), "kivUtil");
    EXPECT_EQ(fresh->getLightingMode(), SceneView::LIGHT_NONE);
    EXPECT_EQ(fresh->getActiveUniforms(), 127);
    EXPECT_EQ(fresh->getDrawBufferValue(), 0x405u);
    EXPECT_EQ(fresh->getClearColor(), kiv::Vec4(0.2f, 0.2f, 0.4f, 1.0f));
    ASSERT_NE(fresh->getViewport(), nullptr);
    EXPECT_EQ(fresh->getCullVisitor(), nullptr);
    EXPECT_EQ(fresh->getGlobalStateSet(), nullptr);

    struct Case { unsigned int options; SceneView::Options mode; bool light; bool initVisitor; };
    const Case cases[] = {
        {SceneView::DEFAULT_SETTINGS, SceneView::LIGHT_HEAD, true, true},
        {0, SceneView::LIGHT_NONE, false, false},
        {SceneView::LIGHT_SKY, SceneView::LIGHT_SKY, true, false},
        {SceneView::LIGHT_HEAD | SceneView::LIGHT_SKY, SceneView::LIGHT_HEAD, true, false},
    };
    for (const Case& c : cases)
    {
        ref_ptr<SceneView> sv = new SceneView;
        sv->setDefaults(c.options);
        EXPECT_EQ(sv->getLightingMode(), c.mode) << c.options;
        EXPECT_EQ(sv->getLight() != nullptr, c.light) << c.options;
        EXPECT_EQ(sv->getInitVisitor() != nullptr, c.initVisitor) << c.options;
        ASSERT_NE(sv->getGlobalStateSet(), nullptr);
        EXPECT_NE(sv->getGlobalStateSet()->getTextureAttribute(0, kiv::StateAttribute::TEXENV), nullptr);
        EXPECT_NE(sv->getCullVisitor(), nullptr);
        EXPECT_NE(sv->getUpdateVisitor(), nullptr);
        EXPECT_NE(sv->getState(), nullptr);
        double fovy = 0, aspect = 0, zNear = 0, zFar = 0;
        EXPECT_TRUE(sv->getProjectionMatrixAsPerspective(fovy, aspect, zNear, zFar));
        EXPECT_NEAR(fovy, 50.0, 1e-9);
        EXPECT_DOUBLE_EQ(aspect, static_cast<double>(1.4f));
    }

    fresh->setSceneData(nullptr);
    EXPECT_EQ(fresh->getNumSceneData(), 0u);
    EXPECT_EQ(fresh->getSceneData(0), nullptr);

    // A camera the view does not own lives only as long as its owner keeps it; the phases
    // then skip their work.
    {
        ref_ptr<SceneView> observer = new SceneView;
        observer->setDefaults();
        observer->setState(_gc->getState());
        {
            ref_ptr<kiv::Camera> borrowed = new kiv::Camera;
            observer->setCamera(borrowed.get(), false);
            EXPECT_EQ(observer->getCamera(), borrowed.get());
        }
        EXPECT_EQ(observer->getCamera(), nullptr);
        observer->update();
        observer->cull();
        observer->draw();
        observer->releaseAllGLObjects();
        EXPECT_EQ(observer->getNumSceneData(), 0u);
        observer->setViewMatrixAsLookAt(kiv::Vec3f(0, 0, 5), kiv::Vec3f(0, 0, 0), kiv::Vec3f(0, 1, 0));
        observer->setProjectionMatrixAsPerspective(30.0, 1.0, 1.0, 100.0);
        kiv::Vec3f window;
        EXPECT_TRUE(observer->projectObjectIntoWindow(kiv::Vec3f(1, 2, 3), window));
    }

    // A copy takes the settings, not the objects.
    fresh->setLightingMode(SceneView::LIGHT_SKY);
    fresh->setActiveUniforms(3);
    ref_ptr<SceneView> copy = static_cast<SceneView*>(fresh->clone(kiv::CopyOp()));
    EXPECT_EQ(copy->getCamera(), fresh->getCamera());
    EXPECT_EQ(copy->getLightingMode(), SceneView::LIGHT_SKY);
    EXPECT_EQ(copy->getActiveUniforms(), 3);
    EXPECT_EQ(copy->getLocalStateSet(), nullptr);

    kivtest::NotifyCapture capture;
    kiv::Camera* camera = fresh->getCamera();
    fresh->setCamera(nullptr, true);
    EXPECT_EQ(fresh->getCamera(), camera);
    EXPECT_EQ(capture.count(kiv::NOTICE, "Warning: attempt to assign a NULL camera to SceneView not permitted."), 1);
}

// The scene at the expected pixels: the wall in the middle, the clear colour around it.
TEST_F(SceneViewTest, MonoFrame)
{
    ref_ptr<kiv::Geode> wall = makeWall(kiv::Vec3(0, 0, 0), 1.0f, kiv::Vec4(1.0f, 0.5f, 0.0f, 1.0f));
    wall->getOrCreateStateSet()->setMode(GL_LIGHTING, kiv::StateAttribute::OFF);
    _sceneView->setSceneData(wall.get());
    frame();

    EXPECT_TRUE(isLeft(pixel(kSize / 2, kSize / 2))) << str(pixel(kSize / 2, kSize / 2));
    EXPECT_TRUE(near(pixel(1, 1), kClearR, kClearG, kClearB)) << str(pixel(1, 1));
    EXPECT_TRUE(near(pixel(kSize - 2, kSize - 2), kClearR, kClearG, kClearB));
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);

    // The camera's projection was clamped to the wall's depth (at 5 from the eye).
    double fovy = 0, aspect = 0, zNear = 0, zFar = 0;
    ASSERT_TRUE(_sceneView->getProjectionMatrixAsPerspective(fovy, aspect, zNear, zFar));
    EXPECT_GT(zNear, 1.0);
    EXPECT_LT(zFar, 10.0);

    kivUtil::Statistics stats;
    EXPECT_TRUE(_sceneView->getStats(stats));
}

// A lit white wall facing +z, seen head-on and then from 45 degrees: the head light turns
// with the eye, the sky light stays put in the world.
TEST_F(SceneViewTest, HeadLightFollowsTheEyeSkyLightStays)
{
    ref_ptr<kiv::Geode> wall = makeWall(kiv::Vec3(0, 0, 0), 3.0f, kiv::Vec4(1, 1, 1, 1));
    kiv::Material* material = new kiv::Material;
    material->setAmbient(kiv::Material::FRONT_AND_BACK, kiv::Vec4(0, 0, 0, 1));
    material->setDiffuse(kiv::Material::FRONT_AND_BACK, kiv::Vec4(1, 1, 1, 1));
    wall->getOrCreateStateSet()->setAttribute(material);

    int brightness[2][2];  // [sky][turned]
    for (int sky = 0; sky < 2; ++sky)
    {
        SetUp();
        _sceneView->setDefaults(sky ? SceneView::LIGHT_SKY : SceneView::LIGHT_HEAD);
        _sceneView->setState(_gc->getState());
        _sceneView->setViewport(0, 0, kSize, kSize);
        _sceneView->setSceneData(wall.get());
        for (int turned = 0; turned < 2; ++turned)
        {
            const float d = 5.0f / std::sqrt(2.0f);
            _sceneView->setViewMatrixAsLookAt(turned ? kiv::Vec3f(d, 0, d) : kiv::Vec3f(0, 0, 5), kiv::Vec3f(0, 0, 0),
                                              kiv::Vec3f(0, 1, 0));
            frame();
            brightness[sky][turned] = pixel(kSize / 2, kSize / 2)[0];
        }
    }
    // Diffuse 0.8 of the light, head-on: 204. Turned by 45 degrees, the head light comes from
    // the eye, at 45 degrees to the wall's normal (cos 45 of 204); the sky light still shines
    // along the world's +z, straight onto the wall.
    EXPECT_NEAR(brightness[0][0], 204, 3);
    EXPECT_NEAR(brightness[1][0], 204, 3);
    EXPECT_NEAR(brightness[0][1], 144, 3) << "head light, turned";
    EXPECT_NEAR(brightness[1][1], 204, 3) << "sky light, turned";
}

TEST_F(SceneViewTest, FrameUniforms)
{
    _sceneView->setSceneData(makeWall(kiv::Vec3(0, 0, 0), 1.0f, kiv::Vec4(1, 1, 1, 1)));
    _frameStamp->setFrameNumber(7);
    _frameStamp->setReferenceTime(1.5);
    _frameStamp->setSimulationTime(2.0);
    _sceneView->cull();

    kiv::StateSet* local = _sceneView->getLocalStateSet();
    ASSERT_NE(local, nullptr);
    auto value = [&](const char* name) {
        float f = -1.0f;
        const kiv::Uniform* uniform = local->getUniform(name);
        EXPECT_NE(uniform, nullptr) << name;
        if (uniform) { EXPECT_TRUE(uniform->get(f)) << name; }
        return f;
    };
    int frameNumber = -1;
    ASSERT_NE(local->getUniform("kiv_FrameNumber"), nullptr);
    EXPECT_EQ(local->getUniform("kiv_FrameNumber")->getType(), kiv::Uniform::INT);
    local->getUniform("kiv_FrameNumber")->get(frameNumber);
    EXPECT_EQ(frameNumber, 7);
    EXPECT_FLOAT_EQ(value("kiv_FrameTime"), 1.5f);
    EXPECT_FLOAT_EQ(value("kiv_DeltaFrameTime"), 0.0f);
    EXPECT_FLOAT_EQ(value("kiv_SimulationTime"), 2.0f);
    EXPECT_FLOAT_EQ(value("kiv_DeltaSimulationTime"), 0.0f);

    kiv::Matrixd view, inverse;
    local->getUniform("kiv_ViewMatrix")->get(view);
    local->getUniform("kiv_ViewMatrixInverse")->get(inverse);
    EXPECT_EQ(local->getUniform("kiv_ViewMatrix")->getType(), kiv::Uniform::FLOAT_MAT4);
    EXPECT_NEAR(view(3, 2), -5.0, 1e-6);
    EXPECT_NEAR(inverse(3, 2), 5.0, 1e-6);

    _frameStamp->setFrameNumber(8);
    _frameStamp->setReferenceTime(1.75);
    _frameStamp->setSimulationTime(2.5);
    _sceneView->cull();
    EXPECT_FLOAT_EQ(value("kiv_DeltaFrameTime"), 0.25f);
    EXPECT_FLOAT_EQ(value("kiv_DeltaSimulationTime"), 0.5f);

    // Without a frame stamp only the two view-matrix uniforms are made.
    ref_ptr<SceneView> bare = new SceneView;
    bare->setDefaults();
    bare->updateUniforms();
    EXPECT_EQ(bare->getLocalStateSet()->getUniformList().size(), 2u);
}

TEST_F(SceneViewTest, ProjectRoundTrip)
{
    const kiv::Vec3f points[] = {kiv::Vec3f(0, 0, 0), kiv::Vec3f(0.5f, -0.25f, 1.0f), kiv::Vec3f(-1, 1, -2)};
    for (const kiv::Vec3f& p : points)
    {
        kiv::Vec3f window, back;
        EXPECT_TRUE(_sceneView->projectObjectIntoWindow(p, window));
        EXPECT_TRUE(_sceneView->projectWindowIntoObject(window, back));
        EXPECT_NEAR((back - p).length(), 0.0f, 1e-4f);
    }
    kiv::Vec3f window;
    _sceneView->projectObjectIntoWindow(kiv::Vec3f(0, 0, 0), window);
    EXPECT_NEAR(window.x(), kSize / 2.0f, 1e-3f);
    EXPECT_NEAR(window.y(), kSize / 2.0f, 1e-3f);

    kiv::Vec3f nearPoint, farPoint;
    EXPECT_TRUE(_sceneView->projectWindowXYIntoObject(kSize / 2, kSize / 2, nearPoint, farPoint));
    EXPECT_NEAR(nearPoint.z(), 4.0f, 1e-3f);  // near plane 1 in front of the eye at z = 5
    EXPECT_NEAR(nearPoint.x(), 0.0f, 1e-4f);
    EXPECT_LT(farPoint.z(), nearPoint.z());
}

namespace {

struct CountingVisitor : public kiv::NodeVisitor
{
    CountingVisitor() : kiv::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}
    void apply(kiv::Node& node) override { ++count; traverse(node); }
    using kiv::NodeVisitor::apply;
    int count = 0;
};

}

// A camera node mask of 0: cull and draw do nothing, init does not run.
TEST_F(SceneViewTest, NodeMaskZeroDoesNothing)
{
    _sceneView->setSceneData(makeWall(kiv::Vec3(0, 0, 0), 1.0f, kiv::Vec4(1, 1, 1, 1)));
    ref_ptr<CountingVisitor> init = new CountingVisitor;
    _sceneView->setInitVisitor(init.get());
    _sceneView->getCamera()->setNodeMask(0);

    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    frame();
    EXPECT_EQ(init->count, 0);
    EXPECT_EQ(_sceneView->getLocalStateSet(), nullptr);
    EXPECT_TRUE(near(pixel(kSize / 2, kSize / 2), 0, 0, 0)) << str(pixel(kSize / 2, kSize / 2));
    EXPECT_TRUE(near(pixel(1, 1), 0, 0, 0));

    _sceneView->getCamera()->setNodeMask(0xffffffff);
    frame();
    EXPECT_GT(init->count, 0);
    EXPECT_TRUE(near(pixel(1, 1), kClearR, kClearG, kClearB));
}

// A scene with an occluder: the occluders collected before the cull are handed to the cull
// visitor, and the wall hidden behind the occluder is not drawn.
TEST_F(SceneViewTest, OccludersHandedToTheCull)
{
    ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::OccluderNode* occluderNode = new kiv::OccluderNode;
    kiv::ConvexPlanarOccluder* occluder = new kiv::ConvexPlanarOccluder;
    for (const kiv::Vec3& v : {kiv::Vec3(-3, -3, 2), kiv::Vec3(3, -3, 2), kiv::Vec3(3, 3, 2), kiv::Vec3(-3, 3, 2)})
        occluder->getOccluder().add(v);
    occluderNode->setOccluder(occluder);
    root->addChild(occluderNode);
    kiv::Geode* hidden = makeWall(kiv::Vec3(0, 0, 0), 0.5f, kiv::Vec4(1.0f, 0.5f, 0.0f, 1.0f));
    hidden->getOrCreateStateSet()->setMode(GL_LIGHTING, kiv::StateAttribute::OFF);
    root->addChild(hidden);
    _sceneView->setSceneData(root.get());
    _sceneView->setCullingMode(kiv::CullSettings::ENABLE_ALL_CULLING);

    frame();
    ASSERT_NE(_sceneView->getCollectOccludersVisitor(), nullptr);
    EXPECT_EQ(_sceneView->getCollectOccludersVisitor()->getCollectedOccluderSet().size(), 1u);
    EXPECT_EQ(_sceneView->getCullVisitor()->getOccluderList().size(), 1u);
    EXPECT_TRUE(near(pixel(kSize / 2, kSize / 2), kClearR, kClearG, kClearB)) << str(pixel(kSize / 2, kSize / 2));
}

// ---- stereo ------------------------------------------------------------------------------------

// Red from the left eye, green and blue from the right: the right eye clears and draws only
// green and blue.
TEST_F(SceneViewTest, Anaglyph)
{
    useStereoScene(kiv::DisplaySettings::ANAGLYPHIC);
    frame();
    const Pixel p = pixel(kSize / 2, kSize / 2);
    EXPECT_TRUE(near(p, kLeftR, kRightG, kRightB)) << str(p);
    EXPECT_TRUE(near(pixel(3, 60), kLeftR, kRightG, kRightB));
    kivUtil::Statistics stats;
    EXPECT_TRUE(_sceneView->getStats(stats));
}

TEST_F(SceneViewTest, SplitViewportsOfAThousandPixels)
{
    struct Case { kiv::DisplaySettings::StereoMode mode; int mapping; double left[4]; double right[4]; };
    const Case cases[] = {
        {kiv::DisplaySettings::HORIZONTAL_SPLIT, 0, {0, 0, 450, 800}, {550, 0, 450, 800}},
        {kiv::DisplaySettings::HORIZONTAL_SPLIT, 1, {550, 0, 450, 800}, {0, 0, 450, 800}},
        {kiv::DisplaySettings::VERTICAL_SPLIT, 0, {0, 450, 1000, 350}, {0, 0, 1000, 350}},
        {kiv::DisplaySettings::VERTICAL_SPLIT, 1, {0, 0, 1000, 350}, {0, 450, 1000, 350}},
    };
    for (const Case& c : cases)
    {
        useStereoScene(c.mode);
        _ds->setSplitStereoHorizontalSeparation(100);
        _ds->setSplitStereoVerticalSeparation(100);
        _ds->setSplitStereoHorizontalEyeMapping(static_cast<kiv::DisplaySettings::SplitStereoHorizontalEyeMapping>(c.mapping));
        _ds->setSplitStereoVerticalEyeMapping(static_cast<kiv::DisplaySettings::SplitStereoVerticalEyeMapping>(c.mapping));
        _sceneView->setViewport(0, 0, 1000, 800);
        _sceneView->cull();
        const kiv::Viewport* left = _sceneView->getRenderStageLeft()->getViewport();
        const kiv::Viewport* right = _sceneView->getRenderStageRight()->getViewport();
        ASSERT_TRUE(left && right);
        EXPECT_EQ(kiv::Vec4d(left->x(), left->y(), left->width(), left->height()),
                  kiv::Vec4d(c.left[0], c.left[1], c.left[2], c.left[3])) << c.mode << " " << c.mapping;
        EXPECT_EQ(kiv::Vec4d(right->x(), right->y(), right->width(), right->height()),
                  kiv::Vec4d(c.right[0], c.right[1], c.right[2], c.right[3])) << c.mode << " " << c.mapping;
    }
}

// 64 pixels with a separation of 8: eyes of 28 pixels, and the gap of 8 between them cleared.
TEST_F(SceneViewTest, SplitScreens)
{
    for (kiv::DisplaySettings::StereoMode mode : {kiv::DisplaySettings::HORIZONTAL_SPLIT, kiv::DisplaySettings::VERTICAL_SPLIT})
    {
        SetUp();
        useStereoScene(mode);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        frame();
        for (int t = 0; t < kSize; t += 3)
        {
            const bool horizontal = mode == kiv::DisplaySettings::HORIZONTAL_SPLIT;
            // Along the split axis: left (or top) eye, gap, other eye.
            auto at = [&](int along) { return horizontal ? pixel(along, t) : pixel(t, kSize - 1 - along); };
            EXPECT_TRUE(isLeft(at(2))) << mode << " " << t << " " << str(at(2));
            EXPECT_TRUE(isLeft(at(27))) << mode << " " << t;
            EXPECT_TRUE(near(at(28), kClearR, kClearG, kClearB)) << mode << " " << t << " " << str(at(28));
            EXPECT_TRUE(near(at(35), kClearR, kClearG, kClearB)) << mode << " " << t;
            EXPECT_TRUE(isRight(at(36))) << mode << " " << t << " " << str(at(36));
            EXPECT_TRUE(isRight(at(62))) << mode << " " << t;
        }
    }
}

// Rows, columns and checkerboard: which eye drew each pixel, exactly; the stencil mask is drawn
// on the first frame, kept on the second (cleared stencil stays cleared), and drawn again after
// a resize or when asked.
TEST_F(SceneViewTest, Interlace)
{
    struct Case
    {
        kiv::DisplaySettings::StereoMode mode;
        bool (*rightEye)(int x, int y);  // pixels of the pattern: the right eye's
    };
    const Case cases[] = {
        {kiv::DisplaySettings::HORIZONTAL_INTERLACE, [](int, int y) { return y % 2 == 0; }},
        {kiv::DisplaySettings::VERTICAL_INTERLACE, [](int x, int) { return x % 2 == 1; }},
        {kiv::DisplaySettings::CHECKERBOARD, [](int x, int y) { return (x + y) % 2 == 1; }},
    };
    for (const Case& c : cases)
    {
        SetUp();
        useStereoScene(c.mode);
        auto checkPattern = [&](int width, const char* when) {
            int wrong = 0;
            for (int y = 0; y < width; ++y)
                for (int x = 0; x < width; ++x)
                {
                    const Pixel p = pixel(x, y);
                    if (c.rightEye(x, y) ? !isRight(p) : !isLeft(p)) ++wrong;
                }
            EXPECT_EQ(wrong, 0) << c.mode << " " << when << " " << str(pixel(0, 0)) << str(pixel(1, 0)) << str(pixel(0, 1)) << str(pixel(1, 1));
        };
        frame();
        checkPattern(kSize, "first frame");
        // Statistics come from the two eye stages: each eye sees its own wall.
        kivUtil::Statistics stats;
        EXPECT_TRUE(_sceneView->getStats(stats)) << c.mode;
        EXPECT_EQ(stats._drawableCount, 2) << c.mode;

        // The mask is not drawn again: with the stencil cleared behind its back, every pixel
        // passes the left eye's test.
        glClearStencil(0);
        glClear(GL_STENCIL_BUFFER_BIT);
        frame();
        EXPECT_TRUE(isLeft(pixel(0, 0)) && isLeft(pixel(1, 0)) && isLeft(pixel(0, 1)) && isLeft(pixel(1, 1))) << c.mode;

        _sceneView->setRedrawInterlacedStereoStencilMask(true);
        frame();
        checkPattern(kSize, "asked to redraw");

        glClear(GL_STENCIL_BUFFER_BIT);
        _sceneView->setViewport(0, 0, 48, 48);
        frame();
        checkPattern(48, "after a resize");
        EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u) << c.mode;
    }
}

// Left-eye and right-eye modes draw the mono set with that eye's matrices.
TEST_F(SceneViewTest, SingleEyeModes)
{
    for (kiv::DisplaySettings::StereoMode mode : {kiv::DisplaySettings::LEFT_EYE, kiv::DisplaySettings::RIGHT_EYE})
    {
        SetUp();
        useStereoScene(mode);
        frame();
        const Pixel p = pixel(kSize / 2, kSize / 2);
        EXPECT_TRUE(mode == kiv::DisplaySettings::LEFT_EYE ? isLeft(p) : isRight(p)) << mode << " " << str(p);
        EXPECT_EQ(_sceneView->getRenderStageLeft(), nullptr);
        EXPECT_EQ(_sceneView->getCullVisitorRight(), nullptr);

        // The eye's own cull mask applies: both walls masked out for that eye only.
        for (unsigned int i = 0; i < 2; ++i) _sceneView->getSceneData(0)->asGroup()->getChild(i)->setNodeMask(0x1);
        if (mode == kiv::DisplaySettings::LEFT_EYE) _sceneView->setCullMaskLeft(0x2);
        else _sceneView->setCullMaskRight(0x2);
        frame();
        EXPECT_TRUE(near(pixel(kSize / 2, kSize / 2), kClearR, kClearG, kClearB)) << mode << " " << str(pixel(kSize / 2, kSize / 2));
    }
}

// No stereo buffers on the pbuffer: drawing into the back-right buffer fails in GL, not here.
TEST_F(SceneViewTest, QuadBufferWithoutStereoBuffers)
{
    useStereoScene(kiv::DisplaySettings::QUAD_BUFFER);
    kivtest::NotifyCapture capture(kiv::WARN);
    frame();
    frame();
    EXPECT_NE(_sceneView->getRenderStageRight(), nullptr);
    kivtest::GLTestEnvironment::takeGLError();
}

TEST_F(SceneViewTest, UnknownStereoMode)
{
    // 9: the first value past the named modes (still within the enumeration's range).
    useStereoScene(static_cast<kiv::DisplaySettings::StereoMode>(9));
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    kivtest::NotifyCapture capture;
    frame();
    EXPECT_EQ(capture.count(kiv::NOTICE, "Warning: stereo mode not implemented yet."), 1);
    EXPECT_TRUE(near(pixel(kSize / 2, kSize / 2), 0, 0, 0));
    EXPECT_NE(_sceneView->getRenderStageLeft(), nullptr);  // culled like the two-eye modes
}

// The eye matrices: a shear of ±iod/(2 sd) in row 3, column 1; split modes double the scale;
// the views move by ±es along x.
TEST_F(SceneViewTest, EyeMatrices)
{
    ref_ptr<kiv::DisplaySettings> ds = new kiv::DisplaySettings;
    ds->setEyeSeparation(0.06f);
    ds->setScreenDistance(0.5f);
    _sceneView->setDisplaySettings(ds.get());
    const kiv::Matrixd identity;

    kiv::Matrixd left = _sceneView->computeLeftEyeProjection(identity);
    kiv::Matrixd right = _sceneView->computeRightEyeProjection(identity);
    EXPECT_NEAR(left(2, 0), 0.06 / 1.0, 1e-6);
    EXPECT_NEAR(right(2, 0), -0.06, 1e-6);
    EXPECT_DOUBLE_EQ(left(0, 0), 1.0);

    ds->setStereoMode(kiv::DisplaySettings::HORIZONTAL_SPLIT);
    EXPECT_DOUBLE_EQ(_sceneView->computeLeftEyeProjection(identity)(0, 0), 2.0);
    ds->setStereoMode(kiv::DisplaySettings::VERTICAL_SPLIT);
    EXPECT_DOUBLE_EQ(_sceneView->computeLeftEyeProjection(identity)(1, 1), 2.0);
    ds->setDisplayType(kiv::DisplaySettings::HEAD_MOUNTED_DISPLAY);
    EXPECT_EQ(_sceneView->computeLeftEyeProjection(identity), _sceneView->computeRightEyeProjection(identity));

    _sceneView->setFusionDistance(SceneView::FUSION_FIXED, 0.5f);
    EXPECT_NEAR(_sceneView->computeLeftEyeView(identity)(3, 0), 0.03, 1e-6);
    EXPECT_NEAR(_sceneView->computeRightEyeView(identity)(3, 0), -0.03, 1e-6);
    _sceneView->setFusionDistance(SceneView::FUSION_SCREEN_RELATIVE, 2.0f);
    EXPECT_NEAR(_sceneView->computeLeftEyeView(identity)(3, 0), 0.06, 1e-6);
}
