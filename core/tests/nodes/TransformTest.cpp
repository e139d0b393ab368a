// Transform matrices in both reference frames, their inverses, transformed bounds and the
// matrices accumulated along node paths.
#include <kiv/Camera>
#include <kiv/CameraView>
#include <kiv/MatrixTransform>
#include <kiv/PositionAttitudeTransform>
#include <kiv/Projection>

#include "NodesTestUtil.h"
#include "NotifyCapture.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using kiv::Matrixd;
using kiv::Vec3d;
using kiv::ref_ptr;

namespace {

const double kPi = 3.14159265358979323846;

// A matrix that is neither symmetric nor orthogonal, used as "what came before".
Matrixd someParentMatrix()
{
    // Vectors are rows here, so the left factor acts first: rotate, then scale, then translate.
    // The unequal scale keeps the inverse from being a mere transpose.
    return Matrixd::rotate(0.3, Vec3d(1, 2, 3)) * Matrixd::scale(2.0, 1.0, 0.5) * Matrixd::translate(1.0, -2.0, 3.0);
}

// Pairs a way to build a transform with the matrix it is expected to stand for. It holds a factory
// instead of a node because the tests change the node's reference frame, and each loop pass needs
// a fresh one.
struct TransformCase
{
    std::string name;
    std::function<kiv::Transform*()> make;
    Matrixd local;      // the matrix the transform stands for (children's frame to parent's)
};

std::vector<TransformCase> transformCases()
{
    std::vector<TransformCase> cases;

    Matrixd m = Matrixd::rotate(kPi / 3.0, Vec3d(0, 0, 1)) * Matrixd::translate(5.0, 0.0, 1.0);
    cases.push_back({ "MatrixTransform", [m] { return new kiv::MatrixTransform(m); }, m });

    kiv::Quat q(kPi / 4.0, Vec3d(0, 1, 0));
    // Read left to right: the pivot goes to the origin, then scale and rotation act about it, then
    // the result moves to the position. The pivot (1, 2, 3) becomes (0, 0, 0), stays there through
    // scale and rotation, and ends at (10, 20, 30). Any other order would send it elsewhere.
    Matrixd pat = Matrixd::translate(-1.0, -2.0, -3.0) * Matrixd::scale(2.0, 3.0, 4.0) * Matrixd::rotate(q) *
                  Matrixd::translate(10.0, 20.0, 30.0);
    cases.push_back({ "PositionAttitudeTransform", [q] {
        kiv::PositionAttitudeTransform* t = new kiv::PositionAttitudeTransform;
        t->setPosition(Vec3d(10, 20, 30));
        t->setAttitude(q);
        t->setScale(Vec3d(2, 3, 4));
        t->setPivotPoint(Vec3d(1, 2, 3));
        return t;
    }, pat });

    // The same attitude and position steps as above, but with neither scale nor pivot.
    Matrixd cv = Matrixd::rotate(q) * Matrixd::translate(7.0, 8.0, 9.0);
    cases.push_back({ "CameraView", [q] {
        kiv::CameraView* t = new kiv::CameraView;
        t->setPosition(Vec3d(7, 8, 9));
        t->setAttitude(q);
        return t;
    }, cv });

    Matrixd view = Matrixd::lookAt(Vec3d(0, -10, 2), Vec3d(0, 0, 0), Vec3d(0, 0, 1));
    // A camera's local matrix is its view matrix itself, not the inverse of it.
    cases.push_back({ "Camera", [view] {
        kiv::Camera* c = new kiv::Camera;
        c->setViewMatrix(view);
        return c;
    }, view });

    // A plain transform stands for the identity: relative, it leaves the incoming matrix alone,
    // and absolute, it replaces that matrix with the identity.
    cases.push_back({ "Transform", [] { return new kiv::Transform; }, Matrixd() });
    return cases;
}

}

TEST(TransformMatrices, RelativeComposesAbsoluteReplaces)
{
    for (const TransformCase& c : transformCases())
    {
        SCOPED_TRACE(c.name);
        ref_ptr<kiv::Transform> t = c.make();
        EXPECT_EQ(t->getReferenceFrame(), kiv::Transform::RELATIVE_RF);

        Matrixd m = someParentMatrix();
        EXPECT_TRUE(t->computeLocalToWorldMatrix(m, nullptr));
        // The local matrix belongs on the left, because a child's point must pass through it
        // before the parent's matrix.
        kivtest::expectMatrixNear(m, c.local * someParentMatrix(), 1e-9);

        t->setReferenceFrame(kiv::Transform::ABSOLUTE_RF);
        // The first call overwrote m, so it is filled again. Otherwise the absolute case would
        // start from an already composed matrix.
        m = someParentMatrix();
        EXPECT_TRUE(t->computeLocalToWorldMatrix(m, nullptr));
        kivtest::expectMatrixNear(m, c.local, 1e-9);
    }
}

TEST(TransformMatrices, WorldToLocalIsTheInverse)
{
    for (const TransformCase& c : transformCases())
    {
        SCOPED_TRACE(c.name);
        ref_ptr<kiv::Transform> t = c.make();
        for (kiv::Transform::ReferenceFrame rf : { kiv::Transform::RELATIVE_RF, kiv::Transform::ABSOLUTE_RF })
        {
            t->setReferenceFrame(rf);
            Matrixd toWorld = someParentMatrix();
            // The two accumulators start as inverses of each other, P and P^-1. In the relative
            // frame they become L * P and P^-1 * L^-1, whose product is the identity. In the
            // absolute frame both starting values are dropped, leaving L * L^-1.
            Matrixd toLocal = Matrixd::inverse(someParentMatrix());
            ASSERT_TRUE(t->computeLocalToWorldMatrix(toWorld, nullptr));
            ASSERT_TRUE(t->computeWorldToLocalMatrix(toLocal, nullptr));
            kivtest::expectMatrixNear(toWorld * toLocal, Matrixd(), 1e-9);
        }
    }
}

TEST(TransformMatrices, CameraPostMultiplyPutsTheViewAfterTheInheritedMatrix)
{
    Matrixd view = Matrixd::translate(0.0, 0.0, -5.0) * Matrixd::rotate(0.5, Vec3d(1, 0, 0));
    ref_ptr<kiv::Camera> camera = new kiv::Camera;
    camera->setViewMatrix(view);
    // By default the view goes on the left, as the relative case above expects. With POST_MULTIPLY
    // it goes on the right, so it acts after the inherited matrix.
    camera->setTransformOrder(kiv::Camera::POST_MULTIPLY);

    Matrixd m = someParentMatrix();
    camera->computeLocalToWorldMatrix(m, nullptr);
    kivtest::expectMatrixNear(m, someParentMatrix() * view);

    Matrixd toLocal = Matrixd::inverse(someParentMatrix());
    ASSERT_TRUE(camera->computeWorldToLocalMatrix(toLocal, nullptr));
    // Here m is P * V, so the inverse must be built in the opposite order, V^-1 * P^-1, for the
    // product to collapse to the identity.
    kivtest::expectMatrixNear(m * toLocal, Matrixd(), 1e-9);
}

TEST(TransformMatrices, MatrixTransformEditsAndSingularMatrices)
{
    ref_ptr<kiv::MatrixTransform> mt = new kiv::MatrixTransform;
    EXPECT_TRUE(mt->getMatrix().isIdentity());
    Matrixd r = Matrixd::rotate(1.0, Vec3d(0, 0, 1));
    Matrixd s = Matrixd::translate(1.0, 2.0, 3.0);
    mt->setMatrix(s);
    mt->preMult(r);
    kivtest::expectMatrixNear(mt->getMatrix(), r * s);
    mt->postMult(r);
    kivtest::expectMatrixNear(mt->getMatrix(), r * s * r);
    // Checked after setMatrix(), preMult() and postMult(), so an inverse left over from an earlier
    // matrix would show up here.
    kivtest::expectMatrixNear(mt->getInverseMatrix() * mt->getMatrix(), Matrixd(), 1e-12);

    // A singular matrix has no inverse: the world-to-local matrix is refused and left as is.
    kivtest::NotifyCapture capture;
    // A zero scale on y flattens space onto a plane, so points with different y can no longer be
    // told apart and no inverse exists.
    mt->setMatrix(Matrixd::scale(1.0, 0.0, 1.0));
    Matrixd m = someParentMatrix();
    EXPECT_FALSE(mt->computeWorldToLocalMatrix(m, nullptr));
    // Tolerance 0.0 because a refused call must not touch the matrix at all.
    kivtest::expectMatrixNear(m, someParentMatrix(), 0.0);

    ref_ptr<kiv::PositionAttitudeTransform> pat = new kiv::PositionAttitudeTransform;
    pat->setScale(Vec3d(1, 0, 1));
    // m still holds the parent matrix, as the refused call above left it unchanged, so it can
    // serve again without being refilled.
    EXPECT_FALSE(pat->computeWorldToLocalMatrix(m, nullptr));
    EXPECT_GE(capture.count(kiv::WARN, "PositionAttitudeTransform"), 1);
    kivtest::expectMatrixNear(m, someParentMatrix(), 0.0);
}

TEST(TransformBounds, ChildrenBoundCarriedIntoTheParentFrame)
{
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::MatrixTransform> mt = new kiv::MatrixTransform(Matrixd::scale(2.0, 1.0, 1.0) * Matrixd::translate(10.0, 0.0, 0.0));
    ref_ptr<kivtest::CountingNode> child = new kivtest::CountingNode;
    child->setSphere(kiv::BoundingSphere(kiv::Vec3(1, 0, 0), 1.0f));
    root->addChild(mt.get());
    mt->addChild(child.get());

    kiv::BoundingSphere bs = mt->getBound();
    // The child's centre x of 1 is doubled and then moved by 10, giving 12. Its radius of 1 grows
    // by the x scale to 2.
    EXPECT_NEAR(bs.center().x(), 12.0f, 1e-5f);
    EXPECT_NEAR(bs.radius(), 2.0f, 1e-5f);       // the largest stretch of the matrix

    // A shear stretches some direction more than any axis: the sphere must still hold
    // every point of the transformed child sphere.
    Matrixd shear;
    // With row vectors, element (1, 0) feeds y into x. The y axis is stretched to sqrt(10), about
    // 3.16, but a slanted direction reaches about 3.30, so a radius taken from the longest axis
    // would be too small.
    shear(1, 0) = 3.0;                            // x' = x + 3y
    mt->setMatrix(shear);
    // Asking the root instead of mt also checks that setMatrix() marks the bounds above it as out
    // of date.
    bs = root->getBound();
    for (int i = 0; i < 64; ++i)
    {
        // 64 steps of pi/32 go once round the child sphere's circle in the z = 0 plane. The shear
        // leaves z alone, so the greatest stretch lies in that plane.
        double a = i * kPi / 32.0;
        Vec3d p = Vec3d(1.0 + std::cos(a), std::sin(a), 0.0) * shear;
        EXPECT_LE((p - Vec3d(bs.center())).length(), bs.radius() + 1e-4);
    }

    // An absolute transform does not sit in its parent's frame: no bound, none passed up.
    mt->setReferenceFrame(kiv::Transform::ABSOLUTE_RF);
    EXPECT_FALSE(mt->getBound().valid());
    EXPECT_FALSE(root->getBound().valid());

    // Asking it for its bound still brings the children's bounds up to date.
    int before = child->_computeCount;
    child->setSphere(kiv::BoundingSphere(kiv::Vec3(5, 0, 0), 1.0f));
    EXPECT_FALSE(mt->getBound().valid());
    // Exactly one more computation: the absolute transform has no bound of its own to give, yet it
    // must still visit its children. Returning early would leave the count unchanged.
    EXPECT_EQ(child->_computeCount, before + 1);
}

TEST(TransformPaths, LocalToWorldAlongANodePath)
{
    // The order of these matrices matters. Under c * b * a the local origin ends at (1, 0, 0),
    // while a * b * c would send it to (0, 3, 0).
    Matrixd a = Matrixd::translate(1.0, 0.0, 0.0);
    Matrixd b = Matrixd::rotate(kPi / 2.0, Vec3d(0, 0, 1));
    Matrixd c = Matrixd::scale(3.0, 3.0, 3.0);
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::MatrixTransform> ta = new kiv::MatrixTransform(a);
    ref_ptr<kiv::MatrixTransform> tb = new kiv::MatrixTransform(b);
    ref_ptr<kiv::MatrixTransform> tc = new kiv::MatrixTransform(c);
    ref_ptr<kiv::Node> leaf = new kiv::Node;
    root->addChild(ta.get());
    ta->addChild(tb.get());
    tb->addChild(tc.get());
    tc->addChild(leaf.get());

    // The path runs from the root down to the leaf, while the product is written from the leaf up.
    // The group and the plain node add no matrix of their own.
    kiv::NodeVisitor::NodePath path = { root.get(), ta.get(), tb.get(), tc.get(), leaf.get() };
    kivtest::expectMatrixNear(kiv::computeLocalToWorld(path), c * b * a);
    kivtest::expectMatrixNear(kiv::computeWorldToLocal(path) * (c * b * a), Matrixd(), 1e-12);

    Matrixd view = Matrixd::translate(0.0, 0.0, -10.0);
    // The view goes on the far right, because it acts on points that are already in world space.
    kivtest::expectMatrixNear(kiv::computeLocalToEye(view, path), c * b * a * view);
    kivtest::expectMatrixNear(kiv::computeEyeToLocal(view, path) * (c * b * a * view), Matrixd(), 1e-12);

    // An absolute transform on the path restarts the product.
    tb->setReferenceFrame(kiv::Transform::ABSOLUTE_RF);
    // Only what lies above tb is dropped, here a. The transform below it still applies, which
    // leaves c * b.
    kivtest::expectMatrixNear(kiv::computeLocalToWorld(path), c * b);
    kivtest::expectMatrixNear(kiv::computeWorldToLocal(path) * (c * b), Matrixd(), 1e-12);

    // Cameras are skipped unless asked for: the path starts below the topmost root camera.
    tb->setReferenceFrame(kiv::Transform::RELATIVE_RF);
    ref_ptr<kiv::Camera> camera = new kiv::Camera;
    camera->setViewMatrix(view);
    camera->addChild(root.get());
    kiv::NodeVisitor::NodePath withCamera = { camera.get(), root.get(), ta.get(), tb.get(), tc.get(), leaf.get() };
    kivtest::expectMatrixNear(kiv::computeLocalToWorld(withCamera), c * b * a);
    // Passing false turns the skipping off, so the camera's view matrix joins the product as the
    // outermost factor.
    kivtest::expectMatrixNear(kiv::computeLocalToWorld(withCamera, false), c * b * a * view);
}

TEST(TransformPaths, ProjectionHoldsItsMatrix)
{
    Matrixd p = Matrixd::perspective(45.0, 1.5, 1.0, 100.0);
    ref_ptr<kiv::Projection> proj = new kiv::Projection(p);
    // Tolerance 0.0: the matrix must come back exactly as it was given.
    kivtest::expectMatrixNear(proj->getMatrix(), p, 0.0);
    Matrixd t = Matrixd::translate(1.0, 0.0, 0.0);
    // As with MatrixTransform, preMult() puts the new factor on the left.
    proj->preMult(t);
    kivtest::expectMatrixNear(proj->getMatrix(), t * p);
}
