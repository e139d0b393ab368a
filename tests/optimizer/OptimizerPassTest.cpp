// Each optimizer pass on a small scene built for it: the structure after the pass.

#include <kivUtil/Optimizer>
#include <kivUtil/TransformAttributeFunctor>

#include "OptimizerScenes.h"
#include "../support/NotifyCapture.h"

#include <kiv/Billboard>
#include <kiv/ImageStream>
#include <kiv/LOD>
#include <kiv/ProxyNode>
#include <kiv/ShapeDrawable>
#include <kiv/Switch>
#include <kiv/Texture2D>
#include <kiv/Uniform>

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>
#include <typeinfo>

using kivUtil::Optimizer;
using namespace kivtest;

namespace {

// Compares component by component, so a failure reports which of x, y or z is off. The default
// tolerance of 1e-5 absorbs the rounding of double matrices applied to float arrays.
void expectNear(const kiv::Vec3& a, const kiv::Vec3& b, float eps = 1e-5f)
{
    EXPECT_NEAR(a.x(), b.x(), eps);
    EXPECT_NEAR(a.y(), b.y(), eps);
    EXPECT_NEAR(a.z(), b.z(), eps);
}

// Runs the flattening driver as optimize() does; returns the number of iterations.
int flattenAll(kiv::Node* root, Optimizer* optimizer = nullptr)
{
    // The count includes the last pass, the one that removes nothing: a graph with one removable
    // transform gives 2, and a graph with none gives 1.
    int iterations = 0;
    bool removed = false;
    do
    {
        // The visitor is built anew for each pass, so that nothing it gathered about nodes
        // replaced in the pass before is carried over.
        Optimizer::FlattenStaticTransformsVisitor visitor(optimizer);
        root->accept(visitor);
        // Removing transforms can make the ones above them removable, so the result decides
        // whether another pass is run.
        removed = visitor.removeTransforms(root);
        // The limit of 100 ends the loop even if a pass were to report a removal every time.
        ++iterations;
    } while (removed && iterations < 100);
    return iterations;
}

// The typeid comparison accepts exactly kiv::Group and refuses classes derived from it, such as
// MatrixTransform, Switch or LOD, which a dynamic_cast would let through. The null test must come
// first, because typeid on a dereferenced null pointer throws.
bool isPlainGroup(const kiv::Node* node) { return node && typeid(*node) == typeid(kiv::Group); }

// Vectors are multiplied from the left, so the leftmost factor acts first: scale x by 2, turn by
// 0.5 radians about z, then translate. For example (1, 0, 0) becomes (2, 0, 0), then about (1.755,
// 0.959, 0), and ends at about (2.755, 2.959, 3).
kiv::Matrixd rotationScaleTranslation()
{
    kiv::Matrixd m;
    m.makeRotate(0.5, 0.0, 0.0, 1.0);
    kiv::Matrixd s;
    s.makeScale(2.0, 1.0, 1.0);
    return s * m * kiv::Matrixd::translate(1.0, 2.0, 3.0);
}

}

// ---- static transforms ------------------------------------------------------------------

TEST(FlattenStaticTransforms, TransformBecomesGroupAndGeometryTakesItsMatrix)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Geometry> geometry = makeTriangle();
    const kiv::Matrixd m = rotationScaleTranslation();
    kiv::ref_ptr<kiv::MatrixTransform> transform = makeTransform(m, makeGeode(geometry.get()));
    transform->setName("moved");
    transform->setNodeMask(0x4);
    // The state set, name and mask are put on the transform to follow them through the
    // replacement; a group that lost any of them would draw or be selected differently.
    kiv::ref_ptr<kiv::StateSet> ss = new kiv::StateSet;
    transform->setStateSet(ss.get());
    root->addChild(transform.get());

    // The first pass swaps the transform for a group, the second finds nothing to remove and ends
    // the loop.
    EXPECT_EQ(flattenAll(root.get()), 2);

    ASSERT_EQ(root->getNumChildren(), 1u);
    // The replacement is fetched from the root again, since the pointer in transform still refers
    // to the old node.
    kiv::Node* replaced = root->getChild(0);
    ASSERT_TRUE(isPlainGroup(replaced));
    EXPECT_EQ(replaced->getName(), "moved");
    EXPECT_EQ(replaced->getNodeMask(), 0x4u);
    // Pointer equality: the group takes over the same state set object and not an equal copy.
    EXPECT_EQ(replaced->getStateSet(), ss.get());
    EXPECT_EQ(replaced->getDataVariance(), kiv::Object::STATIC);

    const kiv::Vec3Array* v = vertexArrayOf(geometry.get());
    expectNear((*v)[1], kiv::Vec3(1.0f, 0.0f, 0.0f) * m);
    // Normals go through the inverse transpose. Passing the inverse as the left argument of
    // transform3x3 gives that product without building a transpose. With this matrix the normal
    // comes out as (0, 0, 1) again, as the turn is about z and the scale acts on x alone.
    kiv::Matrixd inverse;
    inverse.invert(m);
    kiv::Vec3 n = kiv::Matrixd::transform3x3(inverse, kiv::Vec3(0.0f, 0.0f, 1.0f));
    n.normalize();
    expectNear((*normalArrayOf(geometry.get()))[0], n);
}

// The geode is reached once through the transform and once straight from the root, so its vertices
// would have to hold two positions at the same time. Only when both paths give the same matrix can
// the transform be dropped.
TEST(FlattenStaticTransforms, ObjectNeedingTwoMatricesKeepsItsTransform)
{
    for (bool identity : {false, true})
    {
        kiv::ref_ptr<kiv::Group> root = new kiv::Group;
        kiv::ref_ptr<kiv::Geometry> geometry = makeTriangle();
        kiv::ref_ptr<kiv::Geode> geode = makeGeode(geometry.get());
        const kiv::Matrixd m = identity ? kiv::Matrixd() : kiv::Matrixd::translate(5.0, 0.0, 0.0);
        root->addChild(makeTransform(m, geode.get()));
        root->addChild(geode.get());

        flattenAll(root.get());
        // With the identity both paths agree, so the transform goes; otherwise it stays.
        EXPECT_EQ(root->getChild(0)->asTransform() == nullptr, identity);
        EXPECT_EQ(root->getChild(1), geode.get());
        // Vertex 1 must stay put in both cases. Had the translation been applied, it would be at
        // (6, 0, 0) and the path straight from the root would draw the triangle in the wrong
        // place.
        expectNear((*vertexArrayOf(geometry.get()))[1], kiv::Vec3(1.0f, 0.0f, 0.0f));
    }
}

// Each pass replaces the transform nearest the geometry and leaves the one above it for the next
// pass. The three passes are written out here, without flattenAll, so that the graph can be
// checked between them.
TEST(FlattenStaticTransforms, NestedTransformsGoFromTheBottomUp)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Geometry> geometry = makeTriangle();
    // No reference is kept on t2: a replaced transform still holding its children would be
    // a second parent of them.
    kiv::MatrixTransform* t2 = makeTransform(kiv::Matrixd::translate(0.0, 1.0, 0.0), makeGeode(geometry.get()));
    // From here t1 is what keeps t2 alive, through its child list.
    kiv::ref_ptr<kiv::MatrixTransform> t1 = makeTransform(kiv::Matrixd::translate(1.0, 0.0, 0.0), t2);
    root->addChild(t1.get());

    Optimizer::FlattenStaticTransformsVisitor first;
    root->accept(first);
    EXPECT_TRUE(first.removeTransforms(root.get()));
    EXPECT_EQ(root->getChild(0), t1.get());
    // The replacement is read through t1, not t2: nothing in the test holds t2, so its pointer
    // must not be used once it has been swapped out.
    EXPECT_TRUE(isPlainGroup(t1->getChild(0)));

    Optimizer::FlattenStaticTransformsVisitor second;
    root->accept(second);
    EXPECT_TRUE(second.removeTransforms(root.get()));
    EXPECT_TRUE(isPlainGroup(root->getChild(0)));

    Optimizer::FlattenStaticTransformsVisitor third;
    root->accept(third);
    EXPECT_FALSE(third.removeTransforms(root.get()));
    // The translations add up over the passes: (0, 0, 0) becomes (0, 1, 0) in the first and (1, 1,
    // 0) in the second.
    expectNear((*vertexArrayOf(geometry.get()))[0], kiv::Vec3(1.0f, 1.0f, 0.0f));
}

// A root has no parent in which a group could take its place, so the node stays and its matrix is
// reset instead. Leaving the matrix as it was would apply the translation twice, drawing vertex 0
// at z = 4 and not 2.
TEST(FlattenStaticTransforms, RootTransformGetsTheIdentity)
{
    kiv::ref_ptr<kiv::Geometry> geometry = makeTriangle();
    kiv::ref_ptr<kiv::MatrixTransform> root = makeTransform(kiv::Matrixd::translate(0.0, 0.0, 2.0), makeGeode(geometry.get()));
    flattenAll(root.get());
    EXPECT_TRUE(root->getMatrix().isIdentity());
    expectNear((*vertexArrayOf(geometry.get()))[0], kiv::Vec3(0.0f, 0.0f, 2.0f));
}

TEST(FlattenStaticTransforms, SharedVertexArrayIsCopiedBeforeTransforming)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Geometry> a = makeTriangle();
    kiv::ref_ptr<kiv::Geometry> b = makeTriangle();
    // Both geometries now point to one vertex array while sitting below different translations.
    b->setVertexArray(a->getVertexArray());
    root->addChild(makeTransform(kiv::Matrixd::translate(1.0, 0.0, 0.0), makeGeode(a.get())));
    root->addChild(makeTransform(kiv::Matrixd::translate(0.0, 1.0, 0.0), makeGeode(b.get())));
    flattenAll(root.get());
    // Without the copy both matrices would act on the one array, and vertex 0 would end at (1, 1,
    // 0) for both geometries.
    ASSERT_NE(a->getVertexArray(), b->getVertexArray());
    expectNear((*vertexArrayOf(a.get()))[0], kiv::Vec3(1.0f, 0.0f, 0.0f));
    expectNear((*vertexArrayOf(b.get()))[0], kiv::Vec3(0.0f, 1.0f, 0.0f));
}

// A geode with a state set refuses the flattening for itself, yet its geometry still takes the
// matrix: arrays it shares must be copied all the same, or they move once per geometry.
TEST(FlattenStaticTransforms, ArraysSharedBelowGeodesWithStateAreTransformedOnce)
{
    kiv::Matrixd turn;
    turn.makeRotate(0.5 * M_PI, 1.0, 0.0, 0.0);
    // One matrix turns a quarter about x and the other only translates, so the two geometries need
    // different normals as well as different positions, and a shared normal array cannot serve
    // both.
    const kiv::Matrixd first = turn * kiv::Matrixd::translate(1.0, 0.0, 0.0);
    const kiv::Matrixd second = kiv::Matrixd::translate(0.0, 1.0, 0.0);
    const kiv::Vec3 normal(0.0f, 0.0f, 1.0f);
    // The matrix is applied to the normal directly here. That is enough because its 3x3 part is a
    // pure rotation, whose inverse transpose is the rotation itself. The quarter turn takes (0, 0,
    // 1) to (0, -1, 0).
    kiv::Vec3 turnedNormal = kiv::Matrixd::transform3x3(normal, first);
    turnedNormal.normalize();

    // Sharing is set up on two levels. Without the copy option there are two geodes and two
    // geometries over the same arrays; with it, a single geode hangs below both transforms and has
    // to be split first.
    for (bool copyShared : {false, true})
    {
        SCOPED_TRACE(copyShared ? "one geode shared by both transforms, copied" : "two geodes sharing arrays");
        kiv::ref_ptr<kiv::Group> root = new kiv::Group;
        kiv::ref_ptr<kiv::MatrixTransform> transforms[2] = {makeTransform(first), makeTransform(second)};
        kiv::ref_ptr<kiv::Geode> geode = makeGeode(makeTriangle());
        geode->setStateSet(makeMaterialState(0.5f));
        for (int i = 0; i < 2; ++i)
        {
            root->addChild(transforms[i].get());
            if (copyShared || i == 0)
            {
                transforms[i]->addChild(geode.get());
            }
            else
            {
                kiv::ref_ptr<kiv::Geometry> twin = makeTriangle();
                kiv::Geometry* original = geode->getDrawable(0)->asGeometry();
                // Only the arrays are shared. The twin is a geometry of its own, so nothing above
                // the arrays shows that the two are connected.
                twin->setVertexArray(original->getVertexArray());
                twin->setNormalArray(original->getNormalArray(), kiv::Geometry::BIND_PER_VERTEX);
                kiv::ref_ptr<kiv::Geode> other = makeGeode(twin.get());
                // The second geode gets its own state set, so that both geodes are in the
                // state-carrying case.
                other->setStateSet(makeMaterialState(0.5f));
                transforms[i]->addChild(other.get());
            }
        }

        Optimizer optimizer;
        // This goes through optimize() with just the named passes, so the order in which it runs
        // copying and flattening is exercised too.
        optimizer.optimize(root.get(), Optimizer::FLATTEN_STATIC_TRANSFORMS |
                                           (copyShared ? static_cast<unsigned int>(Optimizer::COPY_SHARED_NODES) : 0u));

        ASSERT_EQ(root->getNumChildren(), 2u);
        // Vertex 0 starts at the origin, so the expected positions are the bare translations.
        // Applying both matrices to one array would give (1, 1, 0) or (1, 0, 1), depending on the
        // order, and neither is expected.
        const kiv::Vec3 expectedOrigin[2] = {kiv::Vec3(1.0f, 0.0f, 0.0f), kiv::Vec3(0.0f, 1.0f, 0.0f)};
        const kiv::Vec3 expectedNormal[2] = {turnedNormal, normal};
        for (unsigned int i = 0; i < 2; ++i)
        {
            const kiv::Group* group = root->getChild(i)->asGroup();
            ASSERT_TRUE(isPlainGroup(group)) << "transform " << i << " is flattened";
            ASSERT_EQ(group->getNumChildren(), 1u);
            // Geode and geometry are looked up from the root again, because copying may have put
            // clones in the graph in place of the objects built above.
            const kiv::Geode* flattened = group->getChild(0)->asGeode();
            ASSERT_NE(flattened, nullptr);
            const kiv::Geometry* geometry = flattened->getDrawable(0)->asGeometry();
            const kiv::Vec3Array* normals = dynamic_cast<const kiv::Vec3Array*>(geometry->getNormalArray());
            ASSERT_NE(normals, nullptr);
            expectNear((*vertexArrayOf(geometry))[0], expectedOrigin[i]);
            expectNear((*normals)[0], expectedNormal[i]);
        }
    }
}

// An LOD holds a centre and distances of its own, which have to follow the matrix along with the
// geometry or the switching would happen at the wrong distance. The centre goes (1, 0, 0) to (2,
// 0, 0) by the scale and to (2, 3, 0) by the translation; the far range goes from 10 to 20.
TEST(FlattenStaticTransforms, LODCentreMovesAndRangesScale)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::LOD> lod = new kiv::LOD;
    lod->addChild(makeGeode(makeTriangle()), 0.0f, 10.0f);
    lod->setCenter(kiv::Vec3(1.0f, 0.0f, 0.0f));
    kiv::Matrixd m;
    // The scale is the same on all axes, so one factor fits the ranges in every direction.
    m.makeScale(2.0, 2.0, 2.0);
    m = m * kiv::Matrixd::translate(0.0, 3.0, 0.0);
    root->addChild(makeTransform(m, lod.get()));
    flattenAll(root.get());
    EXPECT_TRUE(isPlainGroup(root->getChild(0)));
    expectNear(lod->getCenter(), kiv::Vec3(2.0f, 3.0f, 0.0f));
    EXPECT_NEAR(lod->getMaxRange(0), 20.0f, 1e-4f);
}

// Each case has one reason for the transform to stay. Keeping it is half of the rule; the other
// half is that the geometry below stays unmoved, since a kept transform over moved vertices would
// apply the matrix twice.
TEST(FlattenStaticTransforms, TransformsAboveBehaviourStay)
{
    struct Case
    {
        const char* name;
        // Returns a newly created node that nobody references yet, so the caller must hand it to a
        // parent at once, as the loop does with makeTransform.
        std::function<kiv::Node*(kiv::Geometry*)> below;
        kiv::Object::DataVariance variance;
    };
    // Apart from its type and the name it reports, this is an ordinary group with ordinary
    // geometry below. The kept transform is therefore due to the kind of node and not to its
    // content.
    struct LightPointNode : public kiv::Group
    {
        const char* className() const override { return "LightPointNode"; }
    };
    // In the "functor refused" case the geode holds the triangle and a box shape. One drawable
    // that cannot take the matrix is enough to keep the transform, and the triangle next to it
    // must not be moved either.
    const Case cases[] = {
        {"light point", [](kiv::Geometry* g) { kiv::Group* n = new LightPointNode; n->addChild(makeGeode(g)); return static_cast<kiv::Node*>(n); }, kiv::Object::STATIC},
        {"functor refused", [](kiv::Geometry* g) { kiv::Geode* geode = makeGeode(g); geode->addDrawable(new kiv::ShapeDrawable(new kiv::Box)); return static_cast<kiv::Node*>(geode); }, kiv::Object::STATIC},
        {"proxy", [](kiv::Geometry* g) { kiv::ProxyNode* p = new kiv::ProxyNode; p->addChild(makeGeode(g), "a"); return static_cast<kiv::Node*>(p); }, kiv::Object::STATIC},
        {"dynamic", [](kiv::Geometry* g) { return static_cast<kiv::Node*>(makeGeode(g)); }, kiv::Object::DYNAMIC},
    };
    for (const Case& c : cases)
    {
        kiv::ref_ptr<kiv::Group> root = new kiv::Group;
        kiv::ref_ptr<kiv::Geometry> geometry = makeTriangle();
        root->addChild(makeTransform(kiv::Matrixd::translate(1.0, 0.0, 0.0), c.below(geometry.get()), c.variance));
        flattenAll(root.get());
        EXPECT_NE(root->getChild(0)->asTransform(), nullptr) << c.name;
        // Vertex 0 would be at (1, 0, 0) if the matrix had been applied.
        expectNear((*vertexArrayOf(geometry.get()))[0], kiv::Vec3(0.0f, 0.0f, 0.0f));
    }
}

TEST(FlattenStaticTransforms, BillboardTakesTheMatrixInItsPositionsAndAxis)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Billboard> billboard = new kiv::Billboard;
    kiv::ref_ptr<kiv::Geometry> geometry = makeTriangle();
    billboard->addDrawable(geometry.get(), kiv::Vec3(1.0f, 0.0f, 0.0f));
    billboard->setAxis(kiv::Vec3(0.0f, 0.0f, 1.0f));
    // A quarter turn about x sends y to z and z to minus y; the translation by 5 along z follows
    // it.
    kiv::Matrixd rotation;
    rotation.makeRotate(kiv::PI_2, 1.0, 0.0, 0.0);
    root->addChild(makeTransform(rotation * kiv::Matrixd::translate(0.0, 0.0, 5.0), billboard.get()));
    flattenAll(root.get());
    EXPECT_TRUE(isPlainGroup(root->getChild(0)));
    // The position lies on the axis of the turn, so only the translation shows: (1, 0, 0) becomes
    // (1, 0, 5).
    expectNear(billboard->getPosition(0), kiv::Vec3(1.0f, 0.0f, 5.0f));
    const kiv::Vec3 axis = billboard->getAxis();
    // The axis (0, 0, 1) turns onto the y axis. Taking the absolute value accepts either sign, as
    // both describe the same line.
    EXPECT_NEAR(std::fabs(axis.y()), 1.0f, 1e-5f);
    // The drawable turns with the matrix but does not move: the position carries that.
    expectNear((*vertexArrayOf(geometry.get()))[2], kiv::Vec3(0.0f, 0.0f, 1.0f) * 1.0f);
}

// Two transforms in a row collapse into the lower one, without touching any geometry. That also
// works for a matrix that is not flattened into vertices.
TEST(CombineStaticTransforms, ParentFoldsIntoItsOnlyChild)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    const kiv::Matrixd a = kiv::Matrixd::translate(1.0, 0.0, 0.0);
    kiv::Matrixd b;
    b.makeRotate(0.3, 0.0, 1.0, 0.0);
    kiv::ref_ptr<kiv::MatrixTransform> mt2 = makeTransform(b, makeGeode(makeTriangle()));
    kiv::ref_ptr<kiv::MatrixTransform> mt1 = makeTransform(a, mt2.get());
    kiv::ref_ptr<kiv::StateSet> ss = new kiv::StateSet;
    // The state set is on the node that disappears, so it must move down to the child, which has
    // none of its own, or the state would be lost.
    mt1->setStateSet(ss.get());
    root->addChild(mt1.get());

    Optimizer::CombineStaticTransformsVisitor visitor;
    root->accept(visitor);
    EXPECT_TRUE(visitor.removeTransforms(root.get()));
    ASSERT_EQ(root->getChild(0), mt2.get());
    // A point below passes through b first and then a, hence b * a in this order. Exact comparison
    // is possible because the expected value is the same product of the same matrices.
    EXPECT_TRUE(mt2->getMatrix() == b * a);
    EXPECT_EQ(mt2->getStateSet(), ss.get());
}

// The shared transform is reached along two paths with different totals: (10, 1, 0) on the left,
// where another translation lies above, and (0, 1, 0) on the right. One set of vertices cannot
// hold both, so this pass clones where the other flattening pass would keep the transform.
TEST(FlattenStaticTransformsDuplicating, EachParentGetsItsOwnTransformedCopy)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Group> left = new kiv::Group;
    kiv::ref_ptr<kiv::Group> right = new kiv::Group;
    root->addChild(makeTransform(kiv::Matrixd::translate(10.0, 0.0, 0.0), left.get()));
    root->addChild(right.get());
    kiv::ref_ptr<kiv::Geometry> geometry = makeTriangle();
    kiv::ref_ptr<kiv::MatrixTransform> shared = makeTransform(kiv::Matrixd::translate(0.0, 1.0, 0.0), makeGeode(geometry.get()));
    left->addChild(shared.get());
    right->addChild(shared.get());

    // This visitor does all its work during accept(); there is no separate removal step to call
    // afterwards.
    Optimizer::FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor visitor;
    root->accept(visitor);

    // Both transforms are now groups; each path holds its own geometry.
    ASSERT_TRUE(isPlainGroup(root->getChild(0)));
    // The outer transform's group holds a copy of everything below it.
    kiv::Group* leftCopy = root->getChild(0)->asGroup()->getChild(0)->asGroup();
    ASSERT_TRUE(isPlainGroup(leftCopy));
    // The left group is a copy, so left itself no longer shows what is in the graph. The right
    // group has no transform above it and is still the original, which is why it can be read
    // through right below.
    ASSERT_NE(leftCopy, left.get());
    kiv::Group* leftNow = leftCopy->getChild(0)->asGroup();
    kiv::Group* rightNow = right->getChild(0)->asGroup();
    ASSERT_TRUE(isPlainGroup(leftNow));
    ASSERT_TRUE(isPlainGroup(rightNow));
    ASSERT_NE(leftNow, rightNow);
    kiv::Geode* leftGeode = dynamic_cast<kiv::Geode*>(leftNow->getChild(0));
    kiv::Geode* rightGeode = dynamic_cast<kiv::Geode*>(rightNow->getChild(0));
    ASSERT_TRUE(leftGeode && rightGeode);
    const kiv::Geometry* lg = leftGeode->getDrawable(0)->asGeometry();
    const kiv::Geometry* rg = rightGeode->getDrawable(0)->asGeometry();
    ASSERT_NE(lg, rg);
    // 10 in x comes from the outer transform and 1 in y from the shared one, each applied once to
    // the origin.
    expectNear((*vertexArrayOf(lg))[0], kiv::Vec3(10.0f, 1.0f, 0.0f));
    expectNear((*vertexArrayOf(rg))[0], kiv::Vec3(0.0f, 1.0f, 0.0f));
    // The original is left as it was.
    expectNear((*vertexArrayOf(geometry.get()))[0], kiv::Vec3(0.0f, 0.0f, 0.0f));
}

// ---- node pruning -----------------------------------------------------------------------

TEST(RemoveEmptyNodes, EmptyGeometriesGeodesAndGroupsGoButSwitchChildrenStay)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Group> group = new kiv::Group;
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    // Two empty geometries, so that removing the first while walking through the drawables must
    // not cause the second to be skipped.
    geode->addDrawable(new kiv::Geometry);
    geode->addDrawable(new kiv::Geometry);
    group->addChild(geode.get());
    root->addChild(group.get());
    // The switch holds an empty geode like the one above, yet the geode keeps its place below it,
    // and the switch, which then still has a child, stays as well.
    kiv::ref_ptr<kiv::Switch> sw = new kiv::Switch;
    kiv::ref_ptr<kiv::Geode> switched = new kiv::Geode;
    sw->addChild(switched.get());
    root->addChild(sw.get());

    Optimizer::RemoveEmptyNodesVisitor visitor;
    root->accept(visitor);
    // accept() only collects; this call removes. One call is enough for the whole chain: without
    // its drawables the geode is empty, and without the geode the group is.
    visitor.removeEmptyNodes();

    EXPECT_EQ(geode->getNumDrawables(), 0u);
    ASSERT_EQ(root->getNumChildren(), 1u);
    EXPECT_EQ(root->getChild(0), sw.get());
    EXPECT_EQ(sw->getChild(0), switched.get());
    // The references held by the test keep the removed nodes alive, so that their detachment can
    // be checked.
    EXPECT_EQ(group->getNumParents(), 0u);
}

TEST(RemoveRedundantNodes, SingleChildGroupsAndIdentityTransforms)
{
    struct Case
    {
        const char* name;
        std::function<void(kiv::Group*)> decorate;
        bool removed;
    };
    // A name alone does not protect a group, whereas a state set, a description or a changed node
    // mask does.
    const Case cases[] = {
        {"named", [](kiv::Group* g) { g->setName("n"); }, true},
        {"state set", [](kiv::Group* g) { g->setStateSet(new kiv::StateSet); }, false},
        {"description", [](kiv::Group* g) { g->addDescription("d"); }, false},
        {"node mask", [](kiv::Group* g) { g->setNodeMask(0x1); }, false},
    };
    for (const Case& c : cases)
    {
        kiv::ref_ptr<kiv::Group> root = new kiv::Group;
        kiv::ref_ptr<kiv::Group> group = new kiv::Group;
        kiv::ref_ptr<kiv::Geode> geode = makeGeode(makeTriangle());
        group->addChild(geode.get());
        c.decorate(group.get());
        root->addChild(group.get());
        Optimizer optimizer;
        Optimizer::RemoveRedundantNodesVisitor visitor(&optimizer);
        root->accept(visitor);
        visitor.removeRedundantNodes();
        // When the group goes, its geode moves up into the same slot of the root; when it stays,
        // child 0 is the group.
        EXPECT_EQ(root->getChild(0) == geode.get(), c.removed) << c.name;
    }

    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Geode> g1 = makeGeode(makeTriangle());
    // Identity transforms count as redundant as well, under the same limit: with one child the
    // child takes over the slot, with two children the transform stays.
    kiv::ref_ptr<kiv::MatrixTransform> single = makeTransform(kiv::Matrixd(), g1.get());
    kiv::ref_ptr<kiv::MatrixTransform> two = makeTransform(kiv::Matrixd(), makeGeode(makeTriangle()));
    two->addChild(makeGeode(makeTriangle()));
    root->addChild(single.get());
    root->addChild(two.get());
    Optimizer::RemoveRedundantNodesVisitor visitor;
    root->accept(visitor);
    visitor.removeRedundantNodes();
    EXPECT_EQ(root->getChild(0), g1.get());
    EXPECT_EQ(root->getChild(1), two.get());
}

TEST(RemoveLoadedProxyNodes, LoadedProxiesBecomeGroupsOrTheirChildren)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::ProxyNode> partial = new kiv::ProxyNode;
    partial->addChild(makeGeode(makeTriangle()), "a");
    // A file name at index 1 without a child there means that one of the two entries is not loaded
    // yet, so this proxy must remain to load it.
    partial->setFileName(1, "b");
    kiv::ref_ptr<kiv::ProxyNode> loaded = new kiv::ProxyNode;
    loaded->addChild(makeGeode(makeTriangle()), "c");
    // The name is what tells this proxy from the bare one: it needs a node to live on, so the
    // proxy turns into a group instead of vanishing.
    loaded->setName("kept");
    kiv::ref_ptr<kiv::ProxyNode> bare = new kiv::ProxyNode;
    kiv::ref_ptr<kiv::Geode> c1 = makeGeode(makeTriangle());
    kiv::ref_ptr<kiv::Geode> c2 = makeGeode(makeTriangle());
    bare->addChild(c1.get(), "d");
    bare->addChild(c2.get(), "e");
    // A mask of 0 neither keeps the pass from reaching this proxy nor counts as something to
    // preserve: its children end up directly below the root.
    bare->setNodeMask(0);
    root->addChild(partial.get());
    root->addChild(loaded.get());
    root->addChild(bare.get());

    Optimizer::RemoveLoadedProxyNodesVisitor visitor;
    root->accept(visitor);
    visitor.removeRedundantNodes();

    // One proxy kept, one group and the two children of the bare proxy make 4.
    ASSERT_EQ(root->getNumChildren(), 4u);
    EXPECT_EQ(root->getChild(0), partial.get());
    EXPECT_TRUE(isPlainGroup(root->getChild(1)));
    EXPECT_EQ(root->getChild(1)->getName(), "kept");
    EXPECT_EQ(root->getChild(1)->asGroup()->getChild(0), loaded->getChild(0));
    EXPECT_EQ(root->getChild(2), c1.get());
    EXPECT_EQ(root->getChild(3), c2.get());
}

// The two LODs cover adjoining ranges, 10 to 100 and 0 to 10, around almost the same centre in the
// first round and around centres 1.0 apart in the second.
TEST(CombineLODs, NearbyCentresAreCombined)
{
    for (float offset : {0.05f, 1.0f})
    {
        kiv::ref_ptr<kiv::Group> root = new kiv::Group;
        kiv::ref_ptr<kiv::LOD> a = new kiv::LOD;
        a->addChild(makeGeode(makeTriangle(kiv::Vec3(-0.5f, -0.5f, 0.0f))), 10.0f, 100.0f);
        a->setCenter(kiv::Vec3(0.0f, 0.0f, 0.0f));
        a->setRadius(1.0f);
        kiv::ref_ptr<kiv::LOD> b = new kiv::LOD;
        b->addChild(makeGeode(makeTriangle(kiv::Vec3(-1.0f, -1.0f, 0.0f), 2.0f)), 0.0f, 10.0f);
        b->setCenter(kiv::Vec3(offset, 0.0f, 0.0f));
        b->setRadius(2.0f);
        root->addChild(a.get());
        root->addChild(b.get());

        Optimizer::CombineLODsVisitor visitor;
        root->accept(visitor);
        visitor.combineLODs();

        // This 0.1 only tells the two rounds of the test apart; it is not the distance at which
        // the pass decides.
        if (offset < 0.1f)
        {
            ASSERT_EQ(root->getNumChildren(), 1u);
            kiv::LOD* combined = dynamic_cast<kiv::LOD*>(root->getChild(0));
            ASSERT_NE(combined, nullptr);
            EXPECT_EQ(combined->getName(), "newLOD");
            // Midway between the two centres: (0 + 0.05) / 2 = 0.025.
            expectNear(combined->getCenter(), kiv::Vec3(0.025f, 0.0f, 0.0f));
            ASSERT_EQ(combined->getNumChildren(), 2u);
            // The children are ordered by range and not by their order in the graph: the near
            // child of b comes first although a was added first. Its upper limit of 10 meets the
            // lower limit of the next child, so there is no gap.
            EXPECT_EQ(combined->getChild(0), b->getChild(0));
            EXPECT_EQ(combined->getMaxRange(0), 10.0f);
            EXPECT_EQ(combined->getMinRange(1), 10.0f);
        }
        else
        {
            EXPECT_EQ(root->getNumChildren(), 2u);
        }
    }
}

// The first parent keeps the original, so three parents need two clones. The clones must also
// differ from each other, or the node would still be shared.
TEST(CopySharedSubgraphs, EveryParentButTheFirstGetsAClone)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Geode> shared = makeGeode(makeTriangle());
    kiv::ref_ptr<kiv::Group> parents[3] = {new kiv::Group, new kiv::Group, new kiv::Group};
    for (auto& p : parents)
    {
        p->addChild(shared.get());
        root->addChild(p.get());
    }
    Optimizer::CopySharedSubgraphsVisitor visitor;
    root->accept(visitor);
    visitor.copySharedNodes();
    EXPECT_EQ(parents[0]->getChild(0), shared.get());
    EXPECT_NE(parents[1]->getChild(0), shared.get());
    EXPECT_NE(parents[2]->getChild(0), shared.get());
    EXPECT_NE(parents[1]->getChild(0), parents[2]->getChild(0));
    EXPECT_EQ(shared->getNumParents(), 1u);
}

TEST(FlattenBillboards, InstancesUnderTranslationsFoldIntoOneBillboard)
{
    for (bool rotated : {false, true})
    {
        kiv::ref_ptr<kiv::Group> root = new kiv::Group;
        kiv::ref_ptr<kiv::Group> group = new kiv::Group;
        root->addChild(group.get());
        kiv::ref_ptr<kiv::Billboard> billboard = new kiv::Billboard;
        kiv::ref_ptr<kiv::Geometry> quad = makeTriangle();
        billboard->addDrawable(quad.get(), kiv::Vec3(0.0f, 0.0f, 1.0f));
        kiv::Matrixd second = kiv::Matrixd::translate(0.0, 5.0, 0.0);
        // This makes the second matrix something other than a pure translation. A billboard
        // position can take up a translation only, so the whole merge has to be given up,
        // including the first transform.
        if (rotated) second.makeRotate(0.2, 0.0, 0.0, 1.0);
        group->addChild(makeTransform(kiv::Matrixd::translate(3.0, 0.0, 0.0), billboard.get()));
        group->addChild(makeTransform(second, billboard.get()));

        Optimizer::FlattenBillboardVisitor visitor;
        root->accept(visitor);
        visitor.process();

        if (!rotated)
        {
            ASSERT_EQ(group->getNumChildren(), 1u);
            kiv::Billboard* merged = dynamic_cast<kiv::Billboard*>(group->getChild(0));
            ASSERT_NE(merged, nullptr);
            ASSERT_EQ(merged->getNumDrawables(), 2u);
            // The drawable is not copied: the merged billboard lists the same one twice and
            // differs only in the position stored for each entry.
            EXPECT_EQ(merged->getDrawable(0), quad.get());
            EXPECT_EQ(merged->getDrawable(1), quad.get());
            const kiv::Vec3 p0 = merged->getPosition(0), p1 = merged->getPosition(1);
            // The transforms are taken in address order: the positions are the two translations.
            EXPECT_TRUE((p0 == kiv::Vec3(3.0f, 0.0f, 1.0f) && p1 == kiv::Vec3(0.0f, 5.0f, 1.0f)) ||
                        (p1 == kiv::Vec3(3.0f, 0.0f, 1.0f) && p0 == kiv::Vec3(0.0f, 5.0f, 1.0f)));
        }
        else
        {
            // No partial merge: both transforms are still there.
            EXPECT_EQ(group->getNumChildren(), 2u);
        }
    }
}

TEST(StaticObjectDetection, StateSetsAndDrawablesComputeTheirVariance)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Geometry> geometry = makeTriangle();
    kiv::ref_ptr<kiv::Geode> geode = makeGeode(geometry.get());
    kiv::ref_ptr<kiv::StateSet> ss = new kiv::StateSet;
    // Both objects are set to UNSPECIFIED beforehand, which leaves their variance open for the
    // pass to compute.
    ss->setDataVariance(kiv::Object::UNSPECIFIED);
    root->setStateSet(ss.get());
    geometry->setDataVariance(kiv::Object::UNSPECIFIED);
    root->addChild(geode.get());
    Optimizer::StaticObjectDetectionVisitor visitor;
    root->accept(visitor);
    EXPECT_EQ(ss->getDataVariance(), kiv::Object::STATIC);
    EXPECT_EQ(geometry->getDataVariance(), kiv::Object::STATIC);
}

// There is one colour for several vertices, so reading it per vertex would run past the end of the
// array. Applied to the whole geometry, the single value is sufficient.
TEST(CheckGeometry, ShortPerVertexArrayGetsAConsistentBinding)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Geometry> geometry = makeTriangle();
    kiv::ref_ptr<kiv::Vec4Array> colours = new kiv::Vec4Array;
    colours->push_back(kiv::Vec4(1.0f, 0.0f, 0.0f, 1.0f));
    geometry->setColorArray(colours.get(), kiv::Geometry::BIND_PER_VERTEX);
    root->addChild(makeGeode(geometry.get()));
    Optimizer::CheckGeometryVisitor visitor;
    root->accept(visitor);
    EXPECT_EQ(geometry->getColorBinding(), kiv::Geometry::BIND_OVERALL);
}

// ---- state --------------------------------------------------------------------------------

TEST(ShareDuplicateState, EqualStaticStateSetsBecomeOne)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Geode> a = makeGeode(makeTriangle());
    kiv::ref_ptr<kiv::Geode> b = makeGeode(makeTriangle());
    kiv::ref_ptr<kiv::Geode> c = makeGeode(makeTriangle());
    a->setStateSet(makeMaterialState(0.25f));
    b->setStateSet(makeMaterialState(0.25f));
    // Equal in value to the other two, but marked dynamic and thus free to change at run time;
    // sharing it would let such a change reach geodes it was not meant for.
    kiv::ref_ptr<kiv::StateSet> dynamicState = makeMaterialState(0.25f);
    dynamicState->setDataVariance(kiv::Object::DYNAMIC);
    c->setStateSet(dynamicState.get());
    for (kiv::Geode* g : {a.get(), b.get(), c.get()}) root->addChild(g);

    Optimizer::StateVisitor visitor(false, true, true);
    root->accept(visitor);
    // accept() gathers the state sets and their users; the replacing happens here.
    visitor.optimize();
    EXPECT_EQ(a->getStateSet(), b->getStateSet());
    EXPECT_EQ(c->getStateSet(), dynamicState.get());
    // Calling it again works on what is left.
    visitor.optimize();
    EXPECT_EQ(a->getStateSet(), b->getStateSet());
}

// Here the sets themselves cannot be merged, so it shows whether the materials inside them are
// compared and shared on their own, and that dynamic ones are left alone.
TEST(ShareDuplicateState, AttributesAreSharedByTheirVarianceWithOverrideReset)
{
    for (kiv::Object::DataVariance dv : {kiv::Object::DYNAMIC, kiv::Object::STATIC})
    {
        kiv::ref_ptr<kiv::Group> root = new kiv::Group;
        kiv::ref_ptr<kiv::Geode> a = makeGeode(makeTriangle());
        kiv::ref_ptr<kiv::Geode> b = makeGeode(makeTriangle());
        kiv::ref_ptr<kiv::StateSet> sa = makeMaterialState(0.25f, dv);
        kiv::ref_ptr<kiv::StateSet> sb = makeMaterialState(0.25f, dv);
        sb->setMode(GL_BLEND, kiv::StateAttribute::ON);  // the sets differ, the materials do not
        // After optimize() this pointer serves only for comparing addresses, as the material may
        // have been replaced and released by then.
        kiv::StateAttribute* materialB = sb->getAttribute(kiv::StateAttribute::MATERIAL);
        sb->setAttribute(materialB, kiv::StateAttribute::OVERRIDE);
        a->setStateSet(sa.get());
        b->setStateSet(sb.get());
        root->addChild(a.get());
        root->addChild(b.get());

        Optimizer::StateVisitor visitor(false, true, true);
        root->accept(visitor);
        visitor.optimize();
        EXPECT_NE(a->getStateSet(), b->getStateSet());
        const kiv::StateAttribute* ma = sa->getAttribute(kiv::StateAttribute::MATERIAL);
        const kiv::StateAttribute* mb = sb->getAttribute(kiv::StateAttribute::MATERIAL);
        EXPECT_EQ(ma == mb, dv == kiv::Object::STATIC);
        if (dv == kiv::Object::STATIC)
        {
            // Whichever was replaced is stored with override value 0.
            const kiv::StateSet* replaced = (ma == materialB) ? sa.get() : sb.get();
            // If the surviving material is materialB, the one in sa was swapped, otherwise the one
            // in sb. In the latter case the OVERRIDE set above is gone, because the replacement is
            // stored without it.
            EXPECT_EQ(replaced->getAttributePair(kiv::StateAttribute::MATERIAL)->second, 0u);
        }
    }
}

TEST(ShareDuplicateState, EqualUniformsAreShared)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Geode> a = makeGeode(makeTriangle());
    kiv::ref_ptr<kiv::Geode> b = makeGeode(makeTriangle());
    // Different material values keep the two sets from being merged, so equal uniform pointers can
    // only come from sharing the uniforms themselves.
    kiv::ref_ptr<kiv::StateSet> sa = makeMaterialState(0.1f);
    kiv::ref_ptr<kiv::StateSet> sb = makeMaterialState(0.9f);
    sa->addUniform(new kiv::Uniform("scale", 2.0f));
    sb->addUniform(new kiv::Uniform("scale", 2.0f));
    a->setStateSet(sa.get());
    b->setStateSet(sb.get());
    root->addChild(a.get());
    root->addChild(b.get());
    Optimizer::StateVisitor visitor(false, true, true);
    root->accept(visitor);
    visitor.optimize();
    EXPECT_EQ(sa->getUniform("scale"), sb->getUniform("scale"));
}

// Enough equal state sets that each shared material and uniform ends with a long parent list:
// the replaced sets that die must leave those lists, the ones the application still holds
// must stay in them, and the survivors keep exactly their own users.
TEST(ShareDuplicateState, ManyEqualStateSetsLeaveOnlyLiveSetsOnTheSharedState)
{
    const int kGeodes = 60;
    const int kValues = 3;
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    std::vector<kiv::ref_ptr<kiv::Geode>> geodes;
    std::vector<kiv::ref_ptr<kiv::StateSet>> held;  // every 7th set stays referenced here
    std::vector<int> heldValue;
    for (int i = 0; i < kGeodes; ++i)
    {
        kiv::ref_ptr<kiv::Geode> geode = makeGeode(makeTriangle());
        // The values cycle through 0.2, 0.5 and 0.8, giving 20 equal sets for each. The raw
        // pointer is safe to keep using once the geode owns the set.
        kiv::StateSet* ss = makeMaterialState(0.2f + 0.3f * float(i % kValues));
        ss->addUniform(new kiv::Uniform("scale", 2.0f));
        geode->setStateSet(ss);
        // Picks i = 0, 7, ..., 56, which is 9 sets, three for each of the values.
        if (i % 7 == 0)
        {
            held.push_back(ss);
            heldValue.push_back(i % kValues);
        }
        root->addChild(geode.get());
        geodes.push_back(geode);
    }

    Optimizer::StateVisitor visitor(false, true, true);
    root->accept(visitor);
    visitor.optimize();

    std::vector<const kiv::StateSet*> survivor(kValues, nullptr);
    for (int i = 0; i < kGeodes; ++i)
    {
        const kiv::StateSet* ss = geodes[i]->getStateSet();
        // The first geode of each value determines the survivor, and all later ones must point to
        // the same set. Which set survives is left open.
        if (!survivor[i % kValues]) survivor[i % kValues] = ss;
        EXPECT_EQ(ss, survivor[i % kValues]) << "geode " << i;
    }
    const kiv::Uniform* uniform = survivor[0]->getUniform("scale");
    // A multiset keeps repeated entries, so a user listed twice in a parent list makes the
    // comparison fail; a plain set would hide it.
    std::multiset<const kiv::StateSet*> uniformUsers;
    for (int v = 0; v < kValues; ++v)
    {
        ASSERT_NE(survivor[v], nullptr);
        for (int w = 0; w < v; ++w) EXPECT_NE(survivor[v], survivor[w]);
        // 60 geodes over 3 values: each survivor is used by exactly 20.
        EXPECT_EQ(survivor[v]->getParents().size(), std::size_t(kGeodes / kValues));
        EXPECT_EQ(survivor[v]->getUniform("scale"), uniform);

        // The shared material's users: its survivor and the held sets of that value, once each.
        const kiv::StateAttribute* material = survivor[v]->getAttribute(kiv::StateAttribute::MATERIAL);
        std::multiset<const kiv::StateSet*> expected = {survivor[v]};
        for (std::size_t h = 0; h < held.size(); ++h)
        {
            // A held set may itself be the survivor. It is in expected already and would be
            // counted twice if added again.
            if (heldValue[h] != v || held[h].get() == survivor[v]) continue;
            // Sets that dropped out of the graph but are still held also point to the shared
            // material, so they belong in its parent list.
            EXPECT_EQ(held[h]->getAttribute(kiv::StateAttribute::MATERIAL), material);
            expected.insert(held[h].get());
        }
        const kiv::StateAttribute::ParentList& parents = material->getParents();
        EXPECT_EQ(std::multiset<const kiv::StateSet*>(parents.begin(), parents.end()), expected) << "value " << v;
        // The uniform is equal in all sets, so its users are those of the three values together: 9
        // if every survivor is a held set, up to 12 if none is.
        uniformUsers.insert(expected.begin(), expected.end());
    }
    const kiv::Uniform::ParentList& parents = uniform->getParents();
    EXPECT_EQ(std::multiset<const kiv::StateSet*>(parents.begin(), parents.end()), uniformUsers);
}

TEST(OptimizeTextureSettings, TexturesReleaseTheirImagesExceptStreams)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Geode> geode = makeGeode(makeTriangle());
    kiv::ref_ptr<kiv::StateSet> ss = new kiv::StateSet;
    kiv::ref_ptr<kiv::Texture2D> plain = new kiv::Texture2D;
    plain->setImage(new kiv::Image);
    plain->setMaxAnisotropy(4.0f);
    kiv::ref_ptr<kiv::Texture2D> streamed = new kiv::Texture2D;
    streamed->setImage(new kiv::ImageStream);
    // Units 3 and 1 rather than 0, so the pass has to look through the texture units in use.
    ss->setTextureAttribute(3, plain.get());
    ss->setTextureAttribute(1, streamed.get());
    geode->setStateSet(ss.get());
    root->addChild(geode.get());
    // Both flags start as false, so a true afterwards can only come from the pass.
    plain->setUnRefImageDataAfterApply(false);
    streamed->setUnRefImageDataAfterApply(false);

    Optimizer optimizer;
    Optimizer::TextureVisitor visitor(true, true, false, false, false, 1.0f, &optimizer);
    root->accept(visitor);
    EXPECT_TRUE(plain->getUnRefImageDataAfterApply());
    // A stream goes on delivering new images after the first one has been applied, so its image
    // must not be released.
    EXPECT_FALSE(streamed->getUnRefImageDataAfterApply());
    // The 1.0 given to the visitor is not applied with these flags, and the texture keeps its own
    // 4.0.
    EXPECT_EQ(plain->getMaxAnisotropy(), 4.0f);
}
