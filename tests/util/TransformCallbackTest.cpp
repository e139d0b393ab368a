/*
 * Drives the callback by hand instead of through a viewer's update pass: a small rig sets the
 * simulation time and traversal number, calls the callback on a MatrixTransform and reads the
 * result by moving points through its matrix. The turn is the angular velocity times the time
 * since the previous call, so the order and times of the updates within a test matter. Several
 * tests put the matrix back to identity between updates to see a single step alone.
 */
#include <kivUtil/TransformCallback>

#include <kiv/FrameStamp>
#include <kiv/Group>
#include <kiv/MatrixTransform>
#include <kiv/NodeVisitor>

#include <gtest/gtest.h>

#include <cmath>

namespace {

const double kPi = 3.14159265358979323846;

/** An update-like visitor that counts the nodes below the one whose callback runs. */
class CountingVisitor : public kiv::NodeVisitor
{
    public:
        CountingVisitor() : kiv::NodeVisitor(kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN) {}
        using kiv::NodeVisitor::apply;
        // Does not traverse further, so only the direct children of the node given to the callback
        // are counted. The node itself is not, because the callback is called on it directly.
        void apply(kiv::Node&) override { ++visited; }
        int visited = 0;
};

struct Rig
{
    Rig() : transform(new kiv::MatrixTransform), stamp(new kiv::FrameStamp)
    {
        transform->addChild(new kiv::Node);
        // The visitor refers to the stamp object, so a later time set on the stamp is seen without
        // attaching it again.
        visitor.setFrameStamp(stamp.get());
    }

    /** One update at simulation time t with the given traversal number. */
    void update(kivUtil::TransformCallback& callback, double t, unsigned int traversal)
    {
        // Time and number have to be set before the call, since the callback reads both through
        // the visitor.
        stamp->setSimulationTime(t);
        visitor.setTraversalNumber(traversal);
        callback(transform.get(), &visitor);
    }

    // The point is a row vector, multiplied from the left.
    kiv::Vec3f apply(const kiv::Vec3f& p) const { return p * transform->getMatrix(); }

    kiv::ref_ptr<kiv::MatrixTransform> transform;
    kiv::ref_ptr<kiv::FrameStamp> stamp;
    CountingVisitor visitor;
};

void expectNear(const kiv::Vec3f& actual, const kiv::Vec3f& expected)
{
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(actual[k], expected[k], 1e-5f) << "component " << k;
}

TEST(TransformCallback, TurnsAboutThePivotByTheTimeSinceThePreviousFrame)
{
    Rig rig;
    kiv::ref_ptr<kivUtil::TransformCallback> callback =
        new kivUtil::TransformCallback(kiv::Vec3f(1, 0, 0), kiv::Vec3f(0, 0, 1), static_cast<float>(kPi / 2));
    // The first update measures from -1: (1 - -1) * pi/2 = half a turn about (1, 0, 0).
    rig.update(*callback, 1.0, 1);
    // (2, 0, 0) lies one unit from the pivot along x, and half a turn takes it to the other side,
    // at 0.
    expectNear(rig.apply(kiv::Vec3f(2, 0, 0)), kiv::Vec3f(0, 0, 0));
    expectNear(rig.apply(kiv::Vec3f(1, 0, 5)), kiv::Vec3f(1, 0, 5));
    EXPECT_EQ(rig.visitor.visited, 1);

    // One second later: a quarter turn more, counter-clockwise about +z.
    rig.transform->setMatrix(kiv::Matrixd());
    rig.update(*callback, 2.0, 2);
    expectNear(rig.apply(kiv::Vec3f(2, 0, 0)), kiv::Vec3f(1, 1, 0));
    expectNear(rig.apply(kiv::Vec3f(1, 0, 0)), kiv::Vec3f(1, 0, 0));

    // The same traversal again: no second turn, but the time is recorded.
    rig.transform->setMatrix(kiv::Matrixd());
    rig.update(*callback, 2.5, 2);
    expectNear(rig.apply(kiv::Vec3f(2, 0, 0)), kiv::Vec3f(2, 0, 0));
    rig.update(*callback, 3.5, 3);
    // 3.5 - 2.5 = 1 second gives a quarter turn; measured from 2.0 it would be 1.5 seconds and 135
    // degrees.
    expectNear(rig.apply(kiv::Vec3f(2, 0, 0)), kiv::Vec3f(1, 1, 0));
}

TEST(TransformCallback, PauseFreezesTheTransformAndResumesWithoutAJump)
{
    Rig rig;
    kiv::ref_ptr<kivUtil::TransformCallback> callback =
        new kivUtil::TransformCallback(kiv::Vec3f(0, 0, 0), kiv::Vec3f(0, 0, 1), static_cast<float>(kPi / 2));
    // Uses up the first step, which measures from -1; the matrix is then put back.
    rig.update(*callback, 0.0, 1);
    rig.transform->setMatrix(kiv::Matrixd());
    callback->setPause(true);
    rig.update(*callback, 1.0, 2);
    rig.update(*callback, 2.0, 3);
    expectNear(rig.apply(kiv::Vec3f(1, 0, 0)), kiv::Vec3f(1, 0, 0));
    callback->setPause(false);
    // Only the second since the last paused frame counts.
    rig.update(*callback, 3.0, 4);
    // 3 - 2 = 1 second; counting from before the pause would give 3 seconds and end at (0, -1, 0).
    expectNear(rig.apply(kiv::Vec3f(1, 0, 0)), kiv::Vec3f(0, 1, 0));
    // One child in four updates: the paused ones still traverse.
    EXPECT_EQ(rig.visitor.visited, 4);
}

TEST(TransformCallback, WithoutAFrameStampNothingHappensAndChildrenAreNotVisited)
{
    Rig rig;
    rig.visitor.setFrameStamp(nullptr);
    kiv::ref_ptr<kivUtil::TransformCallback> callback =
        new kivUtil::TransformCallback(kiv::Vec3f(0, 0, 0), kiv::Vec3f(0, 0, 1), 1.0f);
    (*callback)(rig.transform.get(), &rig.visitor);
    EXPECT_TRUE(rig.transform->getMatrix().isIdentity());
    EXPECT_EQ(rig.visitor.visited, 0);
    (*callback)(rig.transform.get(), nullptr);
    EXPECT_TRUE(rig.transform->getMatrix().isIdentity());
}

TEST(TransformCallback, OtherNodesAreOnlyTraversedAndKeepNoTime)
{
    Rig rig;
    kiv::ref_ptr<kiv::Group> group = new kiv::Group;
    group->addChild(new kiv::Node);
    group->addChild(new kiv::Node);
    kiv::ref_ptr<kivUtil::TransformCallback> callback =
        new kivUtil::TransformCallback(kiv::Vec3f(0, 0, 0), kiv::Vec3f(0, 0, 1), static_cast<float>(kPi / 2));
    rig.stamp->setSimulationTime(5.0);
    (*callback)(group.get(), &rig.visitor);
    EXPECT_EQ(rig.visitor.visited, 2);
    // The transform's first update still measures from -1: (0 - -1) * pi/2.
    rig.update(*callback, 0.0, 1);
    // Had the group's time of 5 been kept, the step would be -5 seconds and the point would end at
    // (0, -1, 0).
    expectNear(rig.apply(kiv::Vec3f(1, 0, 0)), kiv::Vec3f(0, 1, 0));
    // It reports as a plain node callback.
    EXPECT_STREQ(callback->className(), "NodeCallback");
}

}
