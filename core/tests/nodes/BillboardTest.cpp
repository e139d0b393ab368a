// Billboard::computeMatrix: the drawable's normal turns to the eye, the axis behaves as
// each mode promises, and the result is R · T(pos) pre-multiplied onto the given matrix.
#include <kiv/Billboard>

#include "NodesTestUtil.h"
#include "NotifyCapture.h"

#include <cmath>

using kiv::Matrixd;
using kiv::Vec3;
using kiv::Vec3d;
using kiv::ref_ptr;

namespace {

struct EyeCase { Vec3 eye; Vec3 pos; };

const EyeCase kEyeCases[] = {
    { Vec3(0, -10, 0), Vec3(0, 0, 0) },        // straight in front of the default normal
    { Vec3(10, 0, 0), Vec3(0, 0, 0) },
    { Vec3(0, 10, 0), Vec3(0, 0, 0) },         // right behind: a half turn
    { Vec3(3, 4, 5), Vec3(1, 1, 1) },
    { Vec3(-7, 2, -3), Vec3(2, -1, 0.5f) },
    { Vec3(0.5f, -0.5f, 20), Vec3(0, 0, 0) },  // almost along the axis
};

Vec3d unit(const Vec3d& v) { Vec3d u = v; u.normalize(); return u; }

// The matrix from computeMatrix() with an identity start.
Matrixd billboardMatrix(const kiv::Billboard& bb, const Vec3& eye, const Vec3& pos, const Matrixd& start = Matrixd())
{
    Matrixd m = start;
    EXPECT_TRUE(bb.computeMatrix(m, eye, pos));
    return m;
}

void expectRotationPart(const Matrixd& m)
{
    // Rows of the upper 3x3 are orthonormal: the drawable is turned, not distorted.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
        {
            double dot = m(i, 0) * m(j, 0) + m(i, 1) * m(j, 1) + m(i, 2) * m(j, 2);
            EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-6);
        }
}

}

TEST(Billboard, Defaults)
{
    ref_ptr<kiv::Billboard> bb = new kiv::Billboard;
    EXPECT_EQ(bb->getMode(), kiv::Billboard::AXIAL_ROT);
    EXPECT_EQ(bb->getAxis(), Vec3(0, 0, 1));
    EXPECT_EQ(bb->getNormal(), Vec3(0, -1, 0));

    kivtest::NotifyCapture capture;
    bb->setAxis(Vec3(0, 0, 0));
    EXPECT_EQ(bb->getAxis(), Vec3(0, 0, 1));
    EXPECT_EQ(capture.count(kiv::WARN, "setAxis"), 1);
    bb->setNormal(Vec3(0, 0, 3));
    EXPECT_EQ(bb->getNormal(), Vec3(0, 0, 1));
}

TEST(Billboard, PointModesTurnTheNormalTowardsTheEye)
{
    for (kiv::Billboard::Mode mode : { kiv::Billboard::POINT_ROT_WORLD, kiv::Billboard::POINT_ROT_EYE })
    {
        ref_ptr<kiv::Billboard> bb = new kiv::Billboard;
        bb->setMode(mode);
        for (const EyeCase& c : kEyeCases)
        {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " eye " << c.eye << " pos " << c.pos);
            Matrixd m = billboardMatrix(*bb, c.eye, c.pos);
            expectRotationPart(m);

            Vec3d turned = Matrixd::transform3x3(Vec3d(bb->getNormal()), m);
            kivtest::expectVecNear(turned, unit(Vec3d(c.eye) - Vec3d(c.pos)), 1e-6);
            kivtest::expectVecNear(Vec3d(0, 0, 0) * m, Vec3d(c.pos), 1e-6);
        }
    }
}

TEST(Billboard, PointRotWorldKeepsTheAxisAsUprightAsPossible)
{
    ref_ptr<kiv::Billboard> bb = new kiv::Billboard;
    bb->setMode(kiv::Billboard::POINT_ROT_WORLD);
    for (const EyeCase& c : kEyeCases)
    {
        SCOPED_TRACE(testing::Message() << "eye " << c.eye);
        Matrixd m = billboardMatrix(*bb, c.eye, c.pos);
        Vec3d axis(bb->getAxis());
        Vec3d toEye = unit(Vec3d(c.eye) - Vec3d(c.pos));
        Vec3d turnedAxis = Matrixd::transform3x3(axis, m);
        // The turned axis stays in the plane of the world axis and the eye direction, on
        // the side of the world axis.
        Vec3d side = axis ^ toEye;
        if (side.length() > 1e-3)
        {
            EXPECT_NEAR(turnedAxis * unit(side), 0.0, 1e-6);
            EXPECT_GT(turnedAxis * axis, 0.0);
        }
    }
}

TEST(Billboard, PointRotEyeAlignsTheAxisWithTheEyesUp)
{
    ref_ptr<kiv::Billboard> bb = new kiv::Billboard;
    bb->setMode(kiv::Billboard::POINT_ROT_EYE);
    // A view rolled about the viewing direction: its up, in local coordinates, is tilted.
    Matrixd modelview = Matrixd::lookAt(Vec3d(0, -10, 0), Vec3d(0, 0, 0), Vec3d(1, 0, 1));
    Matrixd m = modelview;
    ASSERT_TRUE(bb->computeMatrix(m, Vec3(0, -10, 0), Vec3(0, 0, 0)));
    Matrixd r = m * Matrixd::inverse(modelview);
    Vec3d turnedAxis = Matrixd::transform3x3(Vec3d(bb->getAxis()), r);
    kivtest::expectVecNear(turnedAxis, unit(Vec3d(1, 0, 1)), 1e-6);
    // After the model-view the axis points up on screen.
    Vec3d onScreen = unit(Matrixd::transform3x3(Vec3d(bb->getAxis()), m));
    kivtest::expectVecNear(onScreen, Vec3d(0, 1, 0), 1e-6);
}

TEST(Billboard, AxialRotationOnlyTurnsAboutTheAxis)
{
    ref_ptr<kiv::Billboard> bb = new kiv::Billboard;
    for (const EyeCase& c : kEyeCases)
    {
        SCOPED_TRACE(testing::Message() << "eye " << c.eye);
        Matrixd m = billboardMatrix(*bb, c.eye, c.pos);
        expectRotationPart(m);
        Vec3d axis(bb->getAxis());
        kivtest::expectVecNear(Matrixd::transform3x3(axis, m), axis, 1e-6);

        Vec3d toEye = Vec3d(c.eye) - Vec3d(c.pos);
        Vec3d flat = toEye - axis * (toEye * axis);
        Vec3d turned = Matrixd::transform3x3(Vec3d(bb->getNormal()), m);
        if (flat.length() > 1e-3) kivtest::expectVecNear(turned, unit(flat), 1e-6);
    }

    // With the eye exactly on the axis the drawable keeps its orientation.
    Matrixd m = billboardMatrix(*bb, Vec3(0, 0, 5), Vec3(0, 0, 0));
    kivtest::expectMatrixNear(m, Matrixd(), 1e-12);
}

TEST(Billboard, ResultIsPreMultipliedOntoTheGivenMatrix)
{
    ref_ptr<kiv::Billboard> bb = new kiv::Billboard;
    bb->setMode(kiv::Billboard::POINT_ROT_WORLD);
    Matrixd start = Matrixd::rotate(0.4, Vec3d(1, 1, 0)) * Matrixd::translate(3.0, 2.0, 1.0);
    Vec3 eye(4, -6, 2), pos(1, 0, 0);
    kivtest::expectMatrixNear(billboardMatrix(*bb, eye, pos, start), billboardMatrix(*bb, eye, pos) * start, 1e-9);
}

TEST(Billboard, PositionsFollowTheDrawablesAndBoundHoldsThem)
{
    ref_ptr<kiv::Billboard> bb = new kiv::Billboard;
    ref_ptr<kivtest::BoxDrawable> a = new kivtest::BoxDrawable(kivtest::makeBox(-1, -1, -1, 1, 1, 1));
    ref_ptr<kivtest::BoxDrawable> b = new kivtest::BoxDrawable(kivtest::makeBox(0, 0, 0, 1, 0, 2));
    bb->addDrawable(a.get(), Vec3(10, 0, 0));
    bb->addDrawable(b.get());
    EXPECT_EQ(bb->getPosition(1), Vec3(0, 0, 0));
    EXPECT_EQ(bb->getPositionList().size(), 2u);

    // Any rotation of b about its origin stays inside the bound.
    const kiv::BoundingSphere& bs = bb->getBound();
    Vec3d corner(1, 0, 2);
    for (const Vec3d& dir : { Vec3d(1, 0, 0), Vec3d(0, -1, 0), Vec3d(0, 0, 1), Vec3d(-0.6, 0.8, 0) })
        EXPECT_LE((dir * corner.length() - Vec3d(bs.center())).length(), bs.radius() + 1e-5);
    EXPECT_LE((Vec3d(11, 1, 1) - Vec3d(bs.center())).length(), bs.radius() + 1e-5);

    bb->removeDrawable(a.get());
    ASSERT_EQ(bb->getPositionList().size(), 1u);
    EXPECT_EQ(bb->getPosition(0), Vec3(0, 0, 0));
}
