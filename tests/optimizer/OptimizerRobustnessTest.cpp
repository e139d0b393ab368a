// Permissions as the passes see them (a refused object is left alone by that pass only; the
// application callback decides instead of the rules) and bad input: null nodes, refused
// cycles, NaN matrices, mismatched arrays and out-of-range indices.

#include <kivUtil/Optimizer>

#include "OptimizerScenes.h"
#include "../support/NotifyCapture.h"

#include <kiv/LOD>

#include <gtest/gtest.h>

#include <limits>
#include <cmath>
#include <functional>

using kivUtil::Optimizer;
using namespace kivtest;

namespace {


// root -> keep (plain group, one child) -> transform (static translate) -> geode, and a
// second geode with a STATIC state set equal to a third's.
struct Scene
{
    // The members hold references so that a test can still look at keep, transform and moved after
    // a pass has taken them out of the graph, and so that the pointer comparisons below never
    // involve a deleted object.
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Group> keep = new kiv::Group;
    kiv::ref_ptr<kiv::Geometry> moved = makeTriangle();
    kiv::ref_ptr<kiv::MatrixTransform> transform;
    kiv::ref_ptr<kiv::Geode> a = makeGeode(makeTriangle());
    kiv::ref_ptr<kiv::Geode> b = makeGeode(makeTriangle());

    // The order of the additions matters: keep has to be root's first child, because keepRemoved()
    // looks at slot 0 only.
    Scene()
    {
        transform = makeTransform(kiv::Matrixd::translate(1.0, 0.0, 0.0), makeGeode(moved.get()));
        keep->addChild(transform.get());
        root->addChild(keep.get());
        // Two calls make two state sets of equal content. Giving both geodes the same one would
        // make stateShared() true before a pass has run.
        a->setStateSet(makeMaterialState(0.5f));
        b->setStateSet(makeMaterialState(0.5f));
        root->addChild(a.get());
        root->addChild(b.get());
    }

    // Flattening writes the translation by 1 into the vertices, so a first vertex that starts at x
    // 0 then reads exactly 1.
    bool flattened() const { return (*vertexArrayOf(moved.get()))[0].x() == 1.0f; }
    bool keepRemoved() const { return root->getChild(0) != keep.get(); }
    // Compares pointers, since equal content holds from the start.
    bool stateShared() const { return a->getStateSet() == b->getStateSet(); }
};

// Answers for the four object kinds without calling the inherited implementation, so masks and
// built-in rules have no say while it is installed.
struct AllowEverything : public Optimizer::IsOperationPermissibleForObjectCallback
{
    bool isOperationPermissibleForObjectImplementation(const Optimizer*, const kiv::StateSet*, unsigned int) const override { return true; }
    bool isOperationPermissibleForObjectImplementation(const Optimizer*, const kiv::StateAttribute*, unsigned int) const override { return true; }
    bool isOperationPermissibleForObjectImplementation(const Optimizer*, const kiv::Drawable*, unsigned int) const override { return true; }
    bool isOperationPermissibleForObjectImplementation(const Optimizer*, const kiv::Node*, unsigned int) const override { return true; }
};

}

// Each block builds a new scene, since optimize() changes the graph in place. The first block is
// the baseline: it shows that all three effects occur when nothing refuses, which gives the
// EXPECT_FALSE checks in the later blocks their meaning.
TEST(OptimizerPassPermissions, RefusedObjectIsLeftByThatPassOnly)
{
    {
        Scene scene;
        Optimizer optimizer;
        optimizer.optimize(scene.root.get(), Optimizer::DEFAULT_OPTIONS);
        EXPECT_TRUE(scene.flattened());
        EXPECT_TRUE(scene.keepRemoved());
        EXPECT_TRUE(scene.stateShared());
    }
    {
        // The group refuses removal: it stays, the transform below is still flattened.
        Scene scene;
        Optimizer optimizer;
        // The complement sets all bits but one, so a single pass is refused and the others stay
        // permitted. The cast makes ~ work on an unsigned value rather than on whatever type the
        // enum promotes to.
        optimizer.setPermissibleOptimizationsForObject(scene.keep.get(), ~static_cast<unsigned int>(Optimizer::REMOVE_REDUNDANT_NODES));
        optimizer.optimize(scene.root.get(), Optimizer::DEFAULT_OPTIONS);
        EXPECT_TRUE(scene.flattened());
        EXPECT_FALSE(scene.keepRemoved());
        EXPECT_TRUE(scene.stateShared());
    }
    {
        // The geometry refuses flattening: its transform stays, the rest goes on.
        Scene scene;
        Optimizer optimizer;
        // The entry is on the geometry, not on the transform. A transform can go only once what
        // lies below it has taken over the matrix, so one refusing drawable is enough to hold it
        // in place.
        optimizer.setPermissibleOptimizationsForObject(scene.moved.get(), ~static_cast<unsigned int>(Optimizer::FLATTEN_STATIC_TRANSFORMS));
        optimizer.optimize(scene.root.get(), Optimizer::DEFAULT_OPTIONS);
        EXPECT_FALSE(scene.flattened());
        // Read through keep, which the scene references, so the check holds whether or not root
        // still has that group.
        EXPECT_EQ(scene.keep->getChild(0), scene.transform.get());
        EXPECT_TRUE(scene.stateShared());
    }
    {
        // A geode refusing state sharing keeps its state set.
        Scene scene;
        // Serves only for comparing addresses; nothing is read through it after the run.
        kiv::StateSet* own = scene.b->getStateSet();
        Optimizer optimizer;
        optimizer.setPermissibleOptimizationsForObject(scene.b.get(), 0);
        optimizer.optimize(scene.root.get(), Optimizer::SHARE_DUPLICATE_STATE);
        EXPECT_EQ(scene.b->getStateSet(), own);
        // Would also fail if a had taken over b's state set, so the refusal is checked in both
        // directions.
        EXPECT_FALSE(scene.stateShared());
    }
}

// The callback replaces the optimizer's answer, not the checks a pass makes by itself: the
// geometry with mask 0 is flattened, yet the group with user data stays.
TEST(OptimizerPassPermissions, CallbackOverridesMasksAndRules)
{
    Scene scene;
    scene.keep->setUserData(new kiv::Group);  // the built-in rule would keep the group
    Optimizer optimizer;
    optimizer.setPermissibleOptimizationsForObject(scene.moved.get(), 0);
    optimizer.setIsOperationPermissibleForObjectCallback(new AllowEverything);
    optimizer.optimize(scene.root.get(), Optimizer::DEFAULT_OPTIONS);
    EXPECT_TRUE(scene.flattened());
    // RemoveRedundantNodesVisitor still asks the node itself about user data.
    EXPECT_FALSE(scene.keepRemoved());
}

// Sets up one candidate for each of the two passes: l1 and l2 have ranges that meet at 10 and
// could be combined, and single has one child and could be removed. The decoration is what must
// prevent both.
TEST(OptimizerPassPermissions, BuiltInRulesKeepNodesWithBehaviour)
{
    struct Case
    {
        const char* name;
        std::function<void(kiv::Group*)> decorate;
    };
    const Case cases[] = {
        {"user data", [](kiv::Group* g) { g->setUserData(new kiv::Group); }},
        {"description", [](kiv::Group* g) { g->addDescription("keep me"); }},
        {"state set", [](kiv::Group* g) { g->setStateSet(new kiv::StateSet); }},
        {"node mask", [](kiv::Group* g) { g->setNodeMask(0x2); }},
    };
    for (const Case& c : cases)
    {
        kiv::ref_ptr<kiv::Group> root = new kiv::Group;
        kiv::ref_ptr<kiv::LOD> l1 = new kiv::LOD;
        kiv::ref_ptr<kiv::LOD> l2 = new kiv::LOD;
        l1->addChild(makeGeode(makeTriangle()), 0.0f, 10.0f);
        l2->addChild(makeGeode(makeTriangle()), 10.0f, 20.0f);
        kiv::ref_ptr<kiv::Group> single = new kiv::Group;
        single->addChild(makeGeode(makeTriangle()));
        // l2 stays plain, so one refusing partner has to be enough to prevent the combination.
        c.decorate(l1.get());
        c.decorate(single.get());
        root->addChild(l1.get());
        root->addChild(l2.get());
        root->addChild(single.get());
        Optimizer optimizer;
        optimizer.optimize(root.get(), Optimizer::COMBINE_ADJACENT_LODS | Optimizer::REMOVE_REDUNDANT_NODES);
        EXPECT_EQ(root->getChild(0), l1.get()) << c.name;
        // Slot 2 belongs to single only while l1 and l2 both stand before it, so this also catches
        // LODs that were combined.
        EXPECT_EQ(root->getChild(2), single.get()) << c.name;
    }
}

TEST(OptimizerBadInput, NullRootWarns)
{
    // Has to exist before the calls whose warnings it collects. The count of 2 means one warning
    // from each overload.
    NotifyCapture capture(kiv::WARN);
    Optimizer optimizer;
    optimizer.optimize(nullptr);
    optimizer.optimize(nullptr, Optimizer::ALL_OPTIMIZATIONS);
    EXPECT_EQ(capture.count(kiv::WARN, "Optimizer::optimize()"), 2);
}

TEST(OptimizerBadInput, RefusedCycleLeavesAGraphThatOptimizes)
{
    Scene scene;
    {
        NotifyCapture capture(kiv::WARN);
        // Adding an ancestor below its descendant is refused by the graph itself.
        EXPECT_FALSE(scene.transform->addChild(scene.root.get()));
        // A node below itself is the shortest possible cycle.
        EXPECT_FALSE(scene.keep->addChild(scene.keep.get()));
    }
    Optimizer optimizer;
    // A cycle would keep a recursive traversal from ending, so getting past this call already
    // shows that the refused additions left no link behind.
    optimizer.optimize(scene.root.get(), Optimizer::ALL_OPTIMIZATIONS);
    EXPECT_TRUE(scene.flattened());
}

TEST(OptimizerBadInput, NaNMatrixStaysWithAWarningAndTheRestIsFlattened)
{
    Scene scene;
    kiv::Matrixd bad = kiv::Matrixd::translate(1.0, 0.0, 0.0);
    // One bad element in an otherwise ordinary translation. NaN compares unequal even to itself,
    // so it has to be looked for explicitly.
    bad(3, 1) = std::numeric_limits<double>::quiet_NaN();
    kiv::ref_ptr<kiv::Geometry> poisoned = makeTriangle();
    kiv::ref_ptr<kiv::MatrixTransform> nan = makeTransform(bad, makeGeode(poisoned.get()));
    scene.root->addChild(nan.get());

    NotifyCapture capture(kiv::WARN);
    Optimizer optimizer;
    optimizer.optimize(scene.root.get(), Optimizer::DEFAULT_OPTIONS);
    // A lower bound, so the test does not depend on how often the transform is met during the run.
    EXPECT_GE(capture.count(kiv::WARN, "not finite"), 1);
    EXPECT_TRUE(scene.flattened());
    const kiv::Vec3Array* v = vertexArrayOf(poisoned.get());
    for (const kiv::Vec3& p : *v) EXPECT_FALSE(std::isnan(p.x()) || std::isnan(p.y()) || std::isnan(p.z()));
    // The local reference keeps the object alive either way, but a transform taken out of the
    // graph would have 0 parents.
    EXPECT_EQ(nan->getNumParents(), 1u);

    // The duplicating variant keeps it too.
    capture.clear();
    // Works on the graph the first run left behind. The capture was emptied before, or the earlier
    // warning would satisfy the count below.
    Optimizer::FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor duplicating;
    scene.root->accept(duplicating);
    EXPECT_GE(capture.count(kiv::WARN, "not finite"), 1);
    for (const kiv::Vec3& p : *vertexArrayOf(poisoned.get())) EXPECT_FALSE(std::isnan(p.y()));
}

TEST(OptimizerBadInput, MismatchedArraysAndBadIndicesDoNotStopTheRest)
{
    Scene scene;
    // Two normals for three vertices; a triangle list addressing vertex 100.
    kiv::ref_ptr<kiv::Geometry> broken = makeTriangle();
    // Relies on makeTriangle() storing its normals as a Vec3Array, because static_cast does not
    // check the type.
    static_cast<kiv::Vec3Array*>(broken->getNormalArray())->pop_back();
    kiv::ref_ptr<kiv::DrawElementsUInt> bad = new kiv::DrawElementsUInt(GL_TRIANGLES);
    bad->push_back(0);
    bad->push_back(1);
    // Far past the three vertices: a pass that looked this index up without a range check would
    // read outside the array.
    bad->push_back(100);
    broken->addPrimitiveSet(bad.get());
    scene.root->addChild(makeTransform(kiv::Matrixd::translate(0.0, 2.0, 0.0), makeGeode(broken.get())));

    NotifyCapture capture(kiv::WARN);
    Optimizer optimizer;
    optimizer.optimize(scene.root.get(), Optimizer::DEFAULT_OPTIONS | Optimizer::TRISTRIP_GEOMETRY |
                                             Optimizer::TESSELLATE_GEOMETRY | Optimizer::COPY_SHARED_NODES |
                                             Optimizer::FLATTEN_BILLBOARDS);
    EXPECT_TRUE(scene.flattened());
    EXPECT_TRUE(scene.stateShared());
    // The broken geometry's vertices were moved, none lost.
    const kiv::Vec3Array* v = vertexArrayOf(broken.get());
    ASSERT_GE(v->size(), 3u);
}

// A new object starts with a count of 0. A ref_ptr taken during the run raises it to 1, and an
// ordinary release would bring it back to 0 and delete the root, so the count has to be lowered
// without deleting.
TEST(OptimizerBadInput, RootWithoutReferenceOutlivesTheRun)
{
    // The caller owns the root by a plain pointer; optimize must not delete it.
    kiv::Group* root = new kiv::Group;
    // Gives the flattening pass real work directly below the root.
    root->addChild(makeTransform(kiv::Matrixd::translate(1.0, 0.0, 0.0), makeGeode(makeTriangle())));
    Optimizer optimizer;
    optimizer.optimize(root, Optimizer::DEFAULT_OPTIONS);
    EXPECT_EQ(root->referenceCount(), 0);
    EXPECT_EQ(root->getNumChildren(), 1u);
    // Takes the first lasting reference, so the root is deleted when the test ends.
    kiv::ref_ptr<kiv::Group> owner = root;
}

TEST(OptimizerPassPermissions, EmptyDrawablesWithBehaviourAreKept)
{
    // Overrides nothing: the presence of a callback is what counts, not what it does.
    struct Tick : public kiv::Drawable::UpdateCallback
    {
    };
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    kiv::ref_ptr<kiv::Geometry> withData = new kiv::Geometry;
    withData->setUserData(new kiv::Group);
    kiv::ref_ptr<kiv::Geometry> withCallback = new kiv::Geometry;
    withCallback->setUpdateCallback(new Tick);
    // Placed between the two kept drawables, so its removal moves withCallback from slot 2 to slot
    // 1 and the checks below cover the order as well.
    kiv::ref_ptr<kiv::Geometry> plain = new kiv::Geometry;
    geode->addDrawable(withData.get());
    geode->addDrawable(plain.get());
    geode->addDrawable(withCallback.get());
    root->addChild(geode.get());

    Optimizer optimizer;
    optimizer.optimize(root.get(), Optimizer::REMOVE_REDUNDANT_NODES);
    // An ASSERT, because the next lines index the drawables.
    ASSERT_EQ(geode->getNumDrawables(), 2u);
    EXPECT_EQ(geode->getDrawable(0), withData.get());
    EXPECT_EQ(geode->getDrawable(1), withCallback.get());
    // The remaining drawables have no vertices, yet the geode must not be treated as empty and
    // removed.
    EXPECT_EQ(root->getChild(0), geode.get());
}
