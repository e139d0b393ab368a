// Drawable bookkeeping: parents, state-set parents, bound invalidation towards the geodes,
// update-traversal requirements and callbacks.
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/StateSet>

#include <gtest/gtest.h>

namespace {

// Builds the one-triangle geometry that the tests here attach to geodes and state sets. Links run
// both ways: adding a drawable to a geode or giving it a state set also records it as a child or
// parent on the other side, and removing or deleting it must undo that. Changes to bounds and
// update requirements travel upwards along these links, from state set to drawable to geode. The
// triangle has corners at the origin and at distance size along x and y, so its largest x equals
// size.
kiv::ref_ptr<kiv::Geometry> makeTriangle(float size)
{
    kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    v->push_back(kiv::Vec3(0, 0, 0));
    v->push_back(kiv::Vec3(size, 0, 0));
    v->push_back(kiv::Vec3(0, size, 0));
    g->setVertexArray(v.get());
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));
    return g;
}

TEST(Drawable, GeodesAreKeptAsParents)
{
    kiv::ref_ptr<kiv::Geometry> g = makeTriangle(1);
    kiv::ref_ptr<kiv::Geode> a = new kiv::Geode;
    kiv::ref_ptr<kiv::Geode> b = new kiv::Geode;
    a->addDrawable(g.get());
    b->addDrawable(g.get());
    b->addDrawable(g.get());
    // The second geode holds the drawable twice and is listed once per entry: a, b, b.
    ASSERT_EQ(g->getNumParents(), 3u);
    EXPECT_EQ(g->getParent(0), a.get());
    // The position equals the number of parents, and one past the end gives null.
    EXPECT_EQ(g->getParent(3), nullptr);
    b->removeDrawable(g.get());
    // One removal takes out one of b's two entries, so a and b remain as parents.
    EXPECT_EQ(g->getNumParents(), 2u);
    a->removeDrawable(g.get());
    ASSERT_EQ(g->getNumParents(), 1u);
    EXPECT_EQ(g->getParent(0), b.get());
}

TEST(Drawable, StateSetKnowsItsDrawables)
{
    kiv::ref_ptr<kiv::Geometry> g = makeTriangle(1);
    // Held here so that the state set outlives its replacement and its parent count can still be
    // read.
    kiv::ref_ptr<kiv::StateSet> first = g->getOrCreateStateSet();
    ASSERT_TRUE(first.valid());
    EXPECT_EQ(g->getOrCreateStateSet(), first.get());
    ASSERT_EQ(first->getNumParents(), 1u);
    EXPECT_EQ(first->getParent(0), g.get());

    kiv::ref_ptr<kiv::StateSet> second = new kiv::StateSet;
    g->setStateSet(second.get());
    EXPECT_EQ(first->getNumParents(), 0u);
    EXPECT_EQ(second->getNumParents(), 1u);

    {
        // The default copy shares the state set instead of cloning it, and registers itself as a
        // further parent.
        kiv::ref_ptr<kiv::Geometry> copy = new kiv::Geometry(*g);
        EXPECT_EQ(copy->getStateSet(), second.get());
        EXPECT_EQ(second->getNumParents(), 2u);
    }
    EXPECT_EQ(second->getNumParents(), 1u) << "a deleted drawable leaves its state set";
}

TEST(Drawable, DirtyBoundReachesTheParentGeode)
{
    kiv::ref_ptr<kiv::Geometry> g = makeTriangle(1);
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    geode->addDrawable(g.get());
    // Reading the box first makes the geode compute it from the old vertices. Without this the
    // later check would pass even if the invalidation never reached the geode.
    EXPECT_FLOAT_EQ(geode->getBoundingBox().xMax(), 1.0f);

    kiv::Vec3Array* v = static_cast<kiv::Vec3Array*>(g->getVertexArray());
    (*v)[1] = kiv::Vec3(4, 0, 0);
    // Writing an element through the array tells the geometry nothing, so the caller has to report
    // the change.
    g->dirtyBound();
    EXPECT_FLOAT_EQ(g->getBound().xMax(), 4.0f);
    EXPECT_FLOAT_EQ(geode->getBoundingBox().xMax(), 4.0f);
}

TEST(Drawable, UpdateRequirementReachesTheGeode)
{
    kiv::ref_ptr<kiv::Geometry> g = makeTriangle(1);
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    geode->addDrawable(g.get());
    EXPECT_FALSE(g->requiresUpdateTraversal());
    EXPECT_EQ(geode->getNumChildrenRequiringUpdateTraversal(), 0u);

    g->setUpdateCallback(new kiv::Drawable::UpdateCallback);
    EXPECT_TRUE(g->requiresUpdateTraversal());
    // The geode keeps a count of children, not a flag, so setting and clearing the callback must
    // change it by one each way.
    EXPECT_EQ(geode->getNumChildrenRequiringUpdateTraversal(), 1u);
    g->setUpdateCallback(nullptr);
    EXPECT_EQ(geode->getNumChildrenRequiringUpdateTraversal(), 0u);

    // A state set needing an update traversal makes the drawable need one.
    kiv::ref_ptr<kiv::StateSet> ss = new kiv::StateSet;
    ss->setUpdateCallback(new kiv::StateSet::Callback);
    g->setStateSet(ss.get());
    EXPECT_TRUE(g->requiresUpdateTraversal());
    EXPECT_EQ(geode->getNumChildrenRequiringUpdateTraversal(), 1u);
    // Only the state set is touched here, so the change has to travel through its parent drawable
    // to the geode.
    ss->setUpdateCallback(nullptr);
    EXPECT_FALSE(g->requiresUpdateTraversal());
    EXPECT_EQ(geode->getNumChildrenRequiringUpdateTraversal(), 0u);
}

TEST(Drawable, DisplayListFlags)
{
    kiv::ref_ptr<kiv::Geometry> g = makeTriangle(1);
    EXPECT_TRUE(g->getSupportsDisplayList());
    EXPECT_TRUE(g->getUseDisplayList());
    EXPECT_FALSE(g->getUseVertexBufferObjects());
    // Withdrawing support also turns use off at once, and it cannot be turned on again while
    // support is missing.
    g->setSupportsDisplayList(false);
    EXPECT_FALSE(g->getUseDisplayList());
    g->setUseDisplayList(true);
    EXPECT_FALSE(g->getUseDisplayList()) << "cannot use what is not supported";
}

}
