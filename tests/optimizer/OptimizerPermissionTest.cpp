// The optimizer's permission model: per-object masks, the built-in rules for nodes and
// drawables that carry behaviour, the application callback, and the pass visitors' base.

#include <kivUtil/Optimizer>

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>
#include <kiv/Material>
#include <kiv/NodeCallback>
#include <kiv/StateSet>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using kivUtil::Optimizer;

namespace {

// The loops in the tests below walk this table, so a rule is checked for the passes it permits as
// well as for those it refuses. OptionBitsHaveTheirValues ties the 17 entries to 17 distinct bits,
// so a pass left out or listed twice fails there.
const unsigned int kAllPasses[] = {
    Optimizer::FLATTEN_STATIC_TRANSFORMS, Optimizer::REMOVE_REDUNDANT_NODES, Optimizer::REMOVE_LOADED_PROXY_NODES,
    Optimizer::COMBINE_ADJACENT_LODS, Optimizer::SHARE_DUPLICATE_STATE, Optimizer::MERGE_GEOMETRY,
    Optimizer::CHECK_GEOMETRY, Optimizer::SPATIALIZE_GROUPS, Optimizer::COPY_SHARED_NODES,
    Optimizer::TRISTRIP_GEOMETRY, Optimizer::TESSELLATE_GEOMETRY, Optimizer::OPTIMIZE_TEXTURE_SETTINGS,
    Optimizer::MERGE_GEODES, Optimizer::FLATTEN_BILLBOARDS, Optimizer::TEXTURE_ATLAS_BUILDER,
    Optimizer::STATIC_OBJECT_DETECTION, Optimizer::FLATTEN_STATIC_TRANSFORMS_DUPLICATING_SHARED_SUBGRAPHS};

// Turns a rule's bit mask into the expected answer for one pass. With sensitive 0x0B (bits 0, 1
// and 3), pass 8 gives 8 and is refused, while pass 4 gives 0 and is not. Callers negate the
// result, since the optimizer answers whether a pass is permitted.
bool refusedFor(unsigned int pass, unsigned int sensitive) { return (pass & sensitive) != 0; }

// Records every decision asked of it and refuses nodes named "no".
struct RecordingCallback : public Optimizer::IsOperationPermissibleForObjectCallback
{
    // Mutable because the overriding method is const and still has to append. Entries stay in the
    // order of the calls.
    mutable std::vector<unsigned int> options;
    using Optimizer::IsOperationPermissibleForObjectCallback::isOperationPermissibleForObjectImplementation;
    // Overrides the node overload alone. The using declaration above keeps the inherited overloads
    // for other object kinds visible, which this declaration would otherwise hide.
    bool isOperationPermissibleForObjectImplementation(const Optimizer*, const kiv::Node* node,
                                                       unsigned int option) const override
    {
        // Recorded before the answer is formed, so refused requests show up in the list too.
        options.push_back(option);
        return node->getName() != "no";
    }
};

// Collects the nodes a visitor reaches.
struct ReachVisitor : public kivUtil::BaseOptimizerVisitor
{
    // The operation is only a filler here: apply() never asks for permission, so the null
    // optimizer does not matter to the walk.
    ReachVisitor() : kivUtil::BaseOptimizerVisitor(nullptr, Optimizer::TRISTRIP_GEOMETRY) {}
    using kiv::NodeVisitor::apply;
    // Takes a node before its children, so reached lists parents first. Without the traverse()
    // call the walk would end at the root.
    void apply(kiv::Node& node) override
    {
        reached.push_back(&node);
        traverse(node);
    }
    std::vector<const kiv::Node*> reached;
};

}

TEST(OptimizerPermissions, OptionBitsHaveTheirValues)
{
    unsigned int all = 0;
    for (unsigned int bit : kAllPasses)
    {
        // Clearing the lowest set bit leaves 0 for a power of two: 512 & 511 is 0, while 3 & 2 is
        // 2. A value of 0 would slip through here, but then the union checked after the loop would
        // lack a bit.
        EXPECT_EQ(bit & (bit - 1), 0u) << bit;
        // Has to run before the bit joins the union, or each pass would collide with itself.
        EXPECT_EQ(all & bit, 0u) << bit;
        all |= bit;
    }
    // Seventeen single bits fill exactly bits 0 to 16, so this also shows that the numbering has
    // no gap.
    EXPECT_EQ(all, 0x1FFFFu);
    // 0x887F is bits 0 to 6 plus 11 and 15, so nine of the seventeen passes run by default.
    EXPECT_EQ(static_cast<unsigned int>(Optimizer::DEFAULT_OPTIONS), 0x887Fu);
    EXPECT_EQ(static_cast<unsigned int>(Optimizer::TRISTRIP_GEOMETRY), 512u);
}

TEST(OptimizerPermissions, MasksPermitTheirOperationsOnly)
{
    Optimizer optimizer;
    kiv::ref_ptr<kiv::StateSet> stateset = new kiv::StateSet;
    kiv::ref_ptr<kiv::Material> material = new kiv::Material;
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Group> group = new kiv::Group;

    // An object without an entry reads as all ones and is unrestricted. That differs from an entry
    // of 0, which refuses every pass, as the state set shows further down.
    EXPECT_EQ(optimizer.getPermissibleOptimizationsForObject(group.get()), 0xFFFFFFFFu);
    for (unsigned int bit : kAllPasses)
    {
        EXPECT_TRUE(optimizer.isOperationPermissibleForObject(stateset.get(), bit));
        EXPECT_TRUE(optimizer.isOperationPermissibleForObject(material.get(), bit));
        EXPECT_TRUE(optimizer.isOperationPermissibleForObject(geometry.get(), bit));
        EXPECT_TRUE(optimizer.isOperationPermissibleForObject(group.get(), bit));
    }

    const unsigned int mask = Optimizer::TRISTRIP_GEOMETRY | Optimizer::MERGE_GEOMETRY;
    optimizer.setPermissibleOptimizationsForObject(stateset.get(), 0);
    optimizer.setPermissibleOptimizationsForObject(material.get(), mask);
    // Entered first so that the next call has something to replace. If the two masks were combined
    // instead, the geometry would still permit SHARE_DUPLICATE_STATE, which lies outside mask, and
    // the loop would catch it.
    optimizer.setPermissibleOptimizationsForObject(geometry.get(), Optimizer::SHARE_DUPLICATE_STATE);
    optimizer.setPermissibleOptimizationsForObject(geometry.get(), mask);   // replaces the first entry
    optimizer.setPermissibleOptimizationsForObject(group.get(), mask);
    EXPECT_EQ(optimizer.getPermissibleOptimizationsForObject(geometry.get()), mask);
    for (unsigned int bit : kAllPasses)
    {
        SCOPED_TRACE(bit);
        const bool inMask = (bit & mask) != 0;
        EXPECT_FALSE(optimizer.isOperationPermissibleForObject(stateset.get(), bit));
        EXPECT_EQ(optimizer.isOperationPermissibleForObject(material.get(), bit), inMask);
        EXPECT_EQ(optimizer.isOperationPermissibleForObject(geometry.get(), bit), inMask);
        EXPECT_EQ(optimizer.isOperationPermissibleForObject(group.get(), bit), inMask);
    }

    // Copies carry the map; reset() keeps it.
    Optimizer copy(optimizer);
    // One check covers both steps: a copy without the entries, or a reset() that dropped them,
    // would answer 0xFFFFFFFF for the group instead of mask.
    copy.reset();
    EXPECT_EQ(copy.getPermissibleOptimizationsForObject(group.get()), mask);
}

// Gives a bare group one trait at a time and compares the answer for each pass with the refusal
// mask 0x0B. A new optimizer and node per case keep one trait from hiding the effect of another.
TEST(OptimizerPermissions, NodesCarryingBehaviourAreRefusedForStructuralPasses)
{
    struct Case
    {
        const char* name;
        std::function<void(kiv::Node&)> give;
    };
    // The last two cases show that a node mask counts as changed with a single bit cleared as well
    // as with all of them cleared.
    const Case cases[] = {
        {"user data", [](kiv::Node& n) { n.setUserData(new kiv::StateSet); }},
        {"update callback", [](kiv::Node& n) { n.setUpdateCallback(new kiv::NodeCallback); }},
        {"event callback", [](kiv::Node& n) { n.setEventCallback(new kiv::NodeCallback); }},
        {"cull callback", [](kiv::Node& n) { n.setCullCallback(new kiv::NodeCallback); }},
        {"description", [](kiv::Node& n) { n.addDescription("keep me"); }},
        {"state set", [](kiv::Node& n) { n.setStateSet(new kiv::StateSet); }},
        {"node mask 0", [](kiv::Node& n) { n.setNodeMask(0x0); }},
        {"node mask 0xFFFFFFFE", [](kiv::Node& n) { n.setNodeMask(0xFFFFFFFE); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Optimizer optimizer;
        kiv::ref_ptr<kiv::Group> node = new kiv::Group;
        c.give(*node);
        // Permits everything by mask, so a refusal below can come only from the trait: an explicit
        // entry does not lift the built-in rule.
        optimizer.setPermissibleOptimizationsForObject(node.get(), 0xFFFFFFFF);
        for (unsigned int bit : kAllPasses)
            EXPECT_EQ(optimizer.isOperationPermissibleForObject(node.get(), bit), !refusedFor(bit, 0x0B)) << bit;
    }

    // The control case. A rule that refused these passes for any group, with or without a trait,
    // would still satisfy the loop above.
    kiv::ref_ptr<kiv::Group> plain = new kiv::Group;
    Optimizer optimizer;
    for (unsigned int bit : kAllPasses) EXPECT_TRUE(optimizer.isOperationPermissibleForObject(plain.get(), bit));
}

// Same scheme as for nodes, but with the refusal mask 0x22: the passes valued 2 and 32 are refused
// and the other fifteen permitted. No permission entry is set, so the default of all ones applies.
TEST(OptimizerPermissions, DrawablesCarryingBehaviourAreRefusedForRemovalAndMerging)
{
    struct Case
    {
        const char* name;
        std::function<void(kiv::Drawable&)> give;
    };
    const Case cases[] = {
        {"user data", [](kiv::Drawable& d) { d.setUserData(new kiv::StateSet); }},
        {"update callback", [](kiv::Drawable& d) { d.setUpdateCallback(new kiv::Drawable::UpdateCallback); }},
        {"event callback", [](kiv::Drawable& d) { d.setEventCallback(new kiv::Drawable::EventCallback); }},
        {"cull callback", [](kiv::Drawable& d) { d.setCullCallback(new kiv::Drawable::CullCallback); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Optimizer optimizer;
        kiv::ref_ptr<kiv::Geometry> drawable = new kiv::Geometry;
        c.give(*drawable);
        for (unsigned int bit : kAllPasses)
            EXPECT_EQ(optimizer.isOperationPermissibleForObject(drawable.get(), bit), !refusedFor(bit, 0x22)) << bit;
    }

    // A state set on a drawable is no reason to refuse it.
    Optimizer optimizer;
    kiv::ref_ptr<kiv::Geometry> withState = new kiv::Geometry;
    withState->setStateSet(new kiv::StateSet);
    EXPECT_TRUE(optimizer.isOperationPermissibleForObject(withState.get(), Optimizer::MERGE_GEOMETRY));
}

TEST(OptimizerPermissions, CallbackDecidesInsteadOfTheRules)
{
    Optimizer optimizer;
    kiv::ref_ptr<RecordingCallback> callback = new RecordingCallback;
    optimizer.setIsOperationPermissibleForObjectCallback(callback.get());
    EXPECT_EQ(optimizer.getIsOperationPermissibleForObjectCallback(), callback.get());

    // Refused twice over by the built-in rules, through node mask 0 and permission mask 0, so a
    // permit can come only from the callback.
    kiv::ref_ptr<kiv::Group> masked = new kiv::Group;
    masked->setNodeMask(0);
    optimizer.setPermissibleOptimizationsForObject(masked.get(), 0);
    // The opposite case: no trait and no entry, so the rules would permit it and only the callback
    // refuses.
    kiv::ref_ptr<kiv::Group> refused = new kiv::Group;
    refused->setName("no");

    EXPECT_TRUE(optimizer.isOperationPermissibleForObject(masked.get(), Optimizer::FLATTEN_STATIC_TRANSFORMS));
    EXPECT_FALSE(optimizer.isOperationPermissibleForObject(refused.get(), Optimizer::SHARE_DUPLICATE_STATE));
    // Comparing the whole vector shows that the callback is asked once per request, in order, and
    // gets the option unchanged.
    EXPECT_EQ(callback->options, (std::vector<unsigned int>{Optimizer::FLATTEN_STATIC_TRANSFORMS,
                                                            Optimizer::SHARE_DUPLICATE_STATE}));

    // Overloads the callback leaves alone give the built-in rules.
    kiv::ref_ptr<kiv::StateSet> stateset = new kiv::StateSet;
    // RecordingCallback has no override for state sets, so the inherited implementation has to
    // consult this mask: the pass in it is permitted, the one outside refused.
    optimizer.setPermissibleOptimizationsForObject(stateset.get(), Optimizer::SHARE_DUPLICATE_STATE);
    EXPECT_TRUE(optimizer.isOperationPermissibleForObject(stateset.get(), Optimizer::SHARE_DUPLICATE_STATE));
    EXPECT_FALSE(optimizer.isOperationPermissibleForObject(stateset.get(), Optimizer::TRISTRIP_GEOMETRY));

    // Null puts the rules back in charge: the same node and pass that the callback permitted above
    // are now refused.
    optimizer.setIsOperationPermissibleForObjectCallback(nullptr);
    EXPECT_FALSE(optimizer.isOperationPermissibleForObject(masked.get(), Optimizer::FLATTEN_STATIC_TRANSFORMS));
}

TEST(BaseOptimizerVisitor, AsksItsOptimizerForItsOwnOperation)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::StateSet> stateset = new kiv::StateSet;
    kiv::ref_ptr<kiv::Material> material = new kiv::Material;
    kiv::ref_ptr<kiv::Group> node = new kiv::Group;

    // Without an optimizer everything is permitted.
    kivUtil::BaseOptimizerVisitor alone(nullptr, Optimizer::TRISTRIP_GEOMETRY);
    EXPECT_TRUE(alone.isOperationPermissibleForObject(geometry.get()));
    EXPECT_TRUE(alone.isOperationPermissibleForObject(stateset.get()));
    EXPECT_TRUE(alone.isOperationPermissibleForObject(material.get()));
    EXPECT_TRUE(alone.isOperationPermissibleForObject(node.get()));

    Optimizer optimizer;
    // The casts give the braced list a single element type, without which the loop could not
    // deduce one from four different pointer types.
    for (const kiv::Object* object : {static_cast<const kiv::Object*>(geometry.get()),
                                      static_cast<const kiv::Object*>(stateset.get()),
                                      static_cast<const kiv::Object*>(material.get()),
                                      static_cast<const kiv::Object*>(node.get())})
        optimizer.setPermissibleOptimizationsForObject(object, Optimizer::SHARE_DUPLICATE_STATE);
    // Both visitors ask the same optimizer about the same objects and differ only in their
    // operation, so the opposite answers below must come from that.
    kivUtil::BaseOptimizerVisitor strip(&optimizer, Optimizer::TRISTRIP_GEOMETRY);
    kivUtil::BaseOptimizerVisitor share(&optimizer, Optimizer::SHARE_DUPLICATE_STATE);
    EXPECT_FALSE(strip.isOperationPermissibleForObject(geometry.get()));
    EXPECT_FALSE(strip.isOperationPermissibleForObject(stateset.get()));
    EXPECT_FALSE(strip.isOperationPermissibleForObject(material.get()));
    EXPECT_FALSE(strip.isOperationPermissibleForObject(node.get()));
    EXPECT_TRUE(share.isOperationPermissibleForObject(geometry.get()));
    EXPECT_TRUE(share.isOperationPermissibleForObject(stateset.get()));
    EXPECT_TRUE(share.isOperationPermissibleForObject(material.get()));
    EXPECT_TRUE(share.isOperationPermissibleForObject(node.get()));
}

TEST(BaseOptimizerVisitor, ReachesNodesHiddenByTheirMask)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Group> hidden = new kiv::Group;
    hidden->setNodeMask(0);
    kiv::ref_ptr<kiv::Geode> leaf = new kiv::Geode;
    // The leaf sits below the hidden group, so it is reached only if the walk continues through
    // that group instead of stopping at it.
    hidden->addChild(leaf.get());
    root->addChild(hidden.get());

    ReachVisitor visitor;
    EXPECT_EQ(visitor.getTraversalMode(), kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
    EXPECT_EQ(visitor.getNodeMaskOverride(), 0xFFFFFFFFu);
    root->accept(visitor);
    // Equality of the whole list also rules out a node visited twice.
    EXPECT_EQ(visitor.reached, (std::vector<const kiv::Node*>{root.get(), hidden.get(), leaf.get()}));
}
