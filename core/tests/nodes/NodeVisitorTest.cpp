// Visitor dispatch along the class chain, traversal modes, masks, node paths and the
// active-children traversal of switches, levels of detail and sequences.
#include <kiv/Billboard>
#include <kiv/Camera>
#include <kiv/CameraView>
#include <kiv/ClearNode>
#include <kiv/ClipNode>
#include <kiv/CoordinateSystemNode>
#include <kiv/FrameStamp>
#include <kiv/Geode>
#include <kiv/LOD>
#include <kiv/LightSource>
#include <kiv/MatrixTransform>
#include <kiv/NodeCallback>
#include <kiv/NodeVisitor>
#include <kiv/OccluderNode>
#include <kiv/OcclusionQueryNode>
#include <kiv/PagedLOD>
#include <kiv/PositionAttitudeTransform>
#include <kiv/Projection>
#include <kiv/ProxyNode>
#include <kiv/Sequence>
#include <kiv/Switch>
#include <kiv/TexGenNode>

#include "NodesTestUtil.h"
#include "NotifyCapture.h"

#include <functional>
#include <string>
#include <vector>

using kiv::ref_ptr;

namespace {

// Checks how visitors meet scene graph nodes: which apply() overload a node class reaches, which
// children or parents a traversal enters, and what node callbacks add. Small recording visitors
// write class names, node names or paths into string lists, and the tests build tiny graphs, run
// accept() and compare the lists with the expected order. The dispatch tests use ChainVisitor and
// PartialVisitor, while the traversal tests mostly use PathVisitor or DistanceVisitor, which adds
// a fixed eye distance. The recorders append and do not reset themselves, so a new expectation
// normally starts with a fresh visitor.
typedef std::vector<std::string> Names;

// Records every apply() it passes through, then continues along the default chain.
class ChainVisitor : public kiv::NodeVisitor
{
    public:
        using kiv::NodeVisitor::apply;

// #T turns the class name into the recorded string, so it can be compared with className(). The
// call is qualified because a plain apply(node) would pick this same override again and recurse
// without end. The base overload passes the node on to the parent class's overload, which is
// virtual and records in turn, so a Billboard yields Billboard, Geode, Node.
#define RECORD(T) void apply(kiv::T& node) override { names.push_back(#T); kiv::NodeVisitor::apply(node); }
        RECORD(OcclusionQueryNode) RECORD(OccluderNode) RECORD(ClearNode) RECORD(PagedLOD) RECORD(LOD)
        RECORD(Sequence) RECORD(Switch) RECORD(PositionAttitudeTransform) RECORD(MatrixTransform)
        RECORD(CameraView) RECORD(Camera) RECORD(Transform) RECORD(LightSource) RECORD(TexGenNode)
        RECORD(ClipNode) RECORD(CoordinateSystemNode) RECORD(Projection) RECORD(ProxyNode) RECORD(Group)
        RECORD(Billboard) RECORD(Geode) RECORD(Node)
#undef RECORD

        Names names;
};

// Overrides only three overloads and stops there: every other class must end up in the
// nearest of them along its class chain, or in the default apply(Node&).
class PartialVisitor : public kiv::NodeVisitor
{
    public:
        using kiv::NodeVisitor::apply;
        // None of these three overrides calls the base class, so the chain ends here and one
        // accept() records at most one name.
        void apply(kiv::Group&) override { names.push_back("Group"); }
        void apply(kiv::Transform&) override { names.push_back("Transform"); }
        void apply(kiv::Geode&) override { names.push_back("Geode"); }

        Names names;
};

// One row of the dispatch table: how to create the node, and what each of the two visitors must
// record for it.
struct DispatchCase
{
    // A factory rather than a node, so nothing is allocated until the row is run. It returns a raw
    // pointer, which the caller has to put into a ref_ptr.
    std::function<kiv::Node*()> make;
    Names chain;
    // Empty for a plain Node, because PartialVisitor has no apply(Node&) and the default one
    // records nothing.
    Names partial;
};

}

// Runs every row through both visitors. The chain column must list each step from the class itself
// up to Node; the partial column must hold only the nearest class that PartialVisitor overrides.
// PagedLOD, for example, passes LOD and stops at Group, while Camera stops at Transform before it
// can reach Group.
TEST(NodeVisitorDispatch, EveryClassFallsBackAlongItsClassChain)
{
    const std::vector<DispatchCase> cases = {
        { [] { return new kiv::Node; }, { "Node" }, {} },
        { [] { return new kiv::Group; }, { "Group", "Node" }, { "Group" } },
        { [] { return new kiv::Geode; }, { "Geode", "Node" }, { "Geode" } },
        { [] { return new kiv::Billboard; }, { "Billboard", "Geode", "Node" }, { "Geode" } },
        { [] { return new kiv::LOD; }, { "LOD", "Group", "Node" }, { "Group" } },
        { [] { return new kiv::PagedLOD; }, { "PagedLOD", "LOD", "Group", "Node" }, { "Group" } },
        { [] { return new kiv::Switch; }, { "Switch", "Group", "Node" }, { "Group" } },
        { [] { return new kiv::Sequence; }, { "Sequence", "Group", "Node" }, { "Group" } },
        { [] { return new kiv::Transform; }, { "Transform", "Group", "Node" }, { "Transform" } },
        { [] { return new kiv::MatrixTransform; }, { "MatrixTransform", "Transform", "Group", "Node" }, { "Transform" } },
        { [] { return new kiv::PositionAttitudeTransform; }, { "PositionAttitudeTransform", "Transform", "Group", "Node" }, { "Transform" } },
        { [] { return new kiv::CameraView; }, { "CameraView", "Transform", "Group", "Node" }, { "Transform" } },
        { [] { return new kiv::Camera; }, { "Camera", "Transform", "Group", "Node" }, { "Transform" } },
        { [] { return new kiv::Projection; }, { "Projection", "Group", "Node" }, { "Group" } },
        { [] { return new kiv::CoordinateSystemNode; }, { "CoordinateSystemNode", "Group", "Node" }, { "Group" } },
        { [] { return new kiv::ProxyNode; }, { "ProxyNode", "Group", "Node" }, { "Group" } },
        { [] { return new kiv::LightSource; }, { "LightSource", "Group", "Node" }, { "Group" } },
        { [] { return new kiv::ClipNode; }, { "ClipNode", "Group", "Node" }, { "Group" } },
        { [] { return new kiv::TexGenNode; }, { "TexGenNode", "Group", "Node" }, { "Group" } },
        { [] { return new kiv::ClearNode; }, { "ClearNode", "Group", "Node" }, { "Group" } },
        { [] { return new kiv::OccluderNode; }, { "OccluderNode", "Group", "Node" }, { "Group" } },
        { [] { return new kiv::OcclusionQueryNode; }, { "OcclusionQueryNode", "Group", "Node" }, { "Group" } },
    };

    for (const DispatchCase& c : cases)
    {
        ref_ptr<kiv::Node> node = c.make();
        ChainVisitor chain;
        node->accept(chain);
        EXPECT_EQ(chain.names, c.chain) << node->className();
        // The first overload reached must be the node's own. This also ties the expected strings
        // to className(), so a wrong name in the table cannot go unnoticed.
        EXPECT_EQ(chain.names.front(), node->className());

        PartialVisitor partial;
        node->accept(partial);
        EXPECT_EQ(partial.names, c.partial) << node->className();
    }
}

// Pins the state of a default constructed visitor, then checks which settings the copy constructor
// carries over.
TEST(NodeVisitorDispatch, DefaultNamesAndSettings)
{
    kiv::NodeVisitor nv;
    EXPECT_STREQ(nv.libraryName(), "kiv");
    EXPECT_STREQ(nv.className(), "NodeVisitor");
    EXPECT_EQ(nv.getTraversalMode(), kiv::NodeVisitor::TRAVERSE_NONE);
    EXPECT_EQ(nv.getVisitorType(), kiv::NodeVisitor::NODE_VISITOR);
    // All mask bits set and no override, so by default a node is skipped only if its own mask is
    // 0.
    EXPECT_EQ(nv.getTraversalMask(), 0xFFFFFFFFu);
    EXPECT_EQ(nv.getNodeMaskOverride(), 0u);
    EXPECT_EQ(nv.getFrameStamp(), nullptr);
    EXPECT_EQ(nv.getEyePoint(), kiv::Vec3(0, 0, 0));
    // The base class answers 0 even for a point 5 units from its eye point. Tests that depend on
    // distance therefore need a visitor that overrides this method.
    EXPECT_EQ(nv.getDistanceToEyePoint(kiv::Vec3(5, 0, 0), true), 0.0f);

    kiv::NodeVisitor update(kiv::NodeVisitor::UPDATE_VISITOR, kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
    ref_ptr<kiv::FrameStamp> fs = new kiv::FrameStamp;
    update.setFrameStamp(fs.get());
    update.setTraversalNumber(7);
    update.setTraversalMask(0x0F);
    // Every setting checked below was given a non-default value first, so a copy that merely
    // started from the defaults would fail.
    kiv::NodeVisitor copy(update);
    EXPECT_EQ(copy.getVisitorType(), kiv::NodeVisitor::UPDATE_VISITOR);
    EXPECT_EQ(copy.getTraversalMode(), kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
    // Compares addresses: the copy refers to the same FrameStamp and does not clone it.
    EXPECT_EQ(copy.getFrameStamp(), fs.get());
    EXPECT_EQ(copy.getTraversalNumber(), 7u);
    EXPECT_EQ(copy.getTraversalMask(), 0x0Fu);
}

namespace {

// Records the names of the nodes applied and the node path at each of them.
class PathVisitor : public kiv::NodeVisitor
{
    public:
        explicit PathVisitor(TraversalMode tm) : kiv::NodeVisitor(tm) {}
        using kiv::NodeVisitor::apply;
        // Overriding this one overload is enough for all node classes, since the others fall back
        // to it. Name and path are recorded before traverse(), which gives parents before
        // children, and the path already ends with the node being applied.
        void apply(kiv::Node& node) override
        {
            visited.push_back(node.getName());
            std::string path;
            for (kiv::Node* n : getNodePath()) path += n->getName() + "/";
            paths.push_back(path);
            traverse(node);
        }
        Names visited;
        Names paths;
};

// Returns the pointer it was given, so a node can be created, named and added in one expression.
// The result is typed as Node, so callers that need a Group cast it back; that is valid only
// because they created a Group. It takes no reference of its own.
kiv::Node* named(kiv::Node* node, const char* name) { node->setName(name); return node; }

}

// Uses the graph root -> (mid -> leaf, side) to compare no traversal, a walk down and a walk up.
TEST(NodeVisitorTraversal, ModesAndNodePaths)
{
    ref_ptr<kiv::Group> root = static_cast<kiv::Group*>(named(new kiv::Group, "root"));
    ref_ptr<kiv::Group> mid = static_cast<kiv::Group*>(named(new kiv::Group, "mid"));
    ref_ptr<kiv::Node> leaf = named(new kiv::Node, "leaf");
    root->addChild(mid.get());
    root->addChild(named(new kiv::Node, "side"));
    mid->addChild(leaf.get());

    PathVisitor none(kiv::NodeVisitor::TRAVERSE_NONE);
    root->accept(none);
    // accept() still applies the root itself; the mode only makes the traverse() call inside
    // apply() go nowhere.
    EXPECT_EQ(none.visited, (Names{ "root" }));

    PathVisitor all(kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
    root->accept(all);
    // Depth first: leaf comes before side because mid's subtree is finished before root's next
    // child.
    EXPECT_EQ(all.visited, (Names{ "root", "mid", "leaf", "side" }));
    EXPECT_EQ(all.paths, (Names{ "root/", "root/mid/", "root/mid/leaf/", "root/side/" }));
    // Every node pushed on the path has been popped again, so the visitor is left without stale
    // pointers to the graph.
    EXPECT_TRUE(all.getNodePath().empty());

    // Upwards: the parents are visited, and the path still runs from the top down to the
    // node being applied.
    PathVisitor up(kiv::NodeVisitor::TRAVERSE_PARENTS);
    leaf->accept(up);
    EXPECT_EQ(up.visited, (Names{ "leaf", "mid", "root" }));
    EXPECT_EQ(up.paths, (Names{ "leaf/", "mid/leaf/", "root/mid/leaf/" }));
}

// The cases follow the rule traversalMask & (nodeMaskOverride | nodeMask) != 0. With masks 0x1,
// 0x1 and 0x0 that is 0x1 & 0x1, so the node is visited; with 0x1, 0x2 and 0x0 it is 0x1 & 0x2,
// which is 0, so it is not.
TEST(NodeVisitorTraversal, MasksAndTheNodeMaskOverride)
{
    struct Case { unsigned int traversalMask, nodeMaskOverride, nodeMask; bool visited; };
    const Case cases[] = {
        { 0xFFFFFFFFu, 0x0u, 0xFFFFFFFFu, true },
        { 0xFFFFFFFFu, 0x0u, 0x0u, false },
        { 0x1u, 0x0u, 0x2u, false },
        { 0x3u, 0x0u, 0x2u, true },
        { 0x1u, 0x1u, 0x0u, true },             // the override makes a hidden node visible
        { 0x1u, 0x2u, 0x0u, false },            // but only in the bits the traversal asks for
        { 0x0u, 0xFFFFFFFFu, 0xFFFFFFFFu, false },
    };
    for (const Case& c : cases)
    {
        ref_ptr<kiv::Group> root = static_cast<kiv::Group*>(named(new kiv::Group, "root"));
        ref_ptr<kiv::Group> hidden = static_cast<kiv::Group*>(named(new kiv::Group, "child"));
        hidden->addChild(named(new kiv::Node, "grandchild"));
        root->addChild(hidden.get());
        // Only the middle node gets the mask under test. The grandchild keeps its default mask, so
        // if it is missing, that is due to its parent.
        hidden->setNodeMask(c.nodeMask);

        PathVisitor nv(kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
        nv.setTraversalMask(c.traversalMask);
        nv.setNodeMaskOverride(c.nodeMaskOverride);
        // Asks for the decision directly first; the accept() below then shows that the traversal
        // obeys it.
        EXPECT_EQ(nv.validNodeMask(*hidden), c.visited);

        // The root keeps all bits, so it is visited whenever the traversal mask is not 0.
        root->accept(nv);
        Names expected;
        if (c.traversalMask != 0) expected.push_back("root");
        // Child and grandchild appear or vanish together, because a node rejected by its mask is
        // never applied and so never traverses its subtree.
        if (c.visited) { expected.push_back("child"); expected.push_back("grandchild"); }
        EXPECT_EQ(nv.visited, expected) << std::hex << c.traversalMask << " " << c.nodeMaskOverride << " " << c.nodeMask;
    }
}

namespace {

// A visitor at a fixed distance from everything.
class DistanceVisitor : public PathVisitor
{
    public:
        DistanceVisitor(TraversalMode tm, float distance) : PathVisitor(tm), _distance(distance) {}
        // Ignores both arguments, so neither a node's centre nor its bound can influence the
        // result and the range tests depend on the chosen number alone.
        float getDistanceToEyePoint(const kiv::Vec3&, bool) const override { return _distance; }
        float _distance;
};

// Stands in for a database loader: it notes what was asked for and loads nothing, so missing
// children stay missing. The three lists are parallel, one entry in each per request.
class RecordingHandler : public kiv::NodeVisitor::DatabaseRequestHandler
{
    public:
        void requestNodeFile(const std::string& fileName, kiv::Group* group, float priority, const kiv::FrameStamp*) override
        {
            requests.push_back(fileName);
            groups.push_back(group);
            priorities.push_back(priority);
        }
        Names requests;
        // Plain pointers kept for comparing identity; they do not keep the groups alive.
        std::vector<kiv::Group*> groups;
        std::vector<float> priorities;
};

// Returns the names visited below the node, in order. The node has to pass the traversal mask,
// because the first entry is assumed to be the node itself and is dropped. Deeper descendants
// would be listed too; the nodes passed in here have only leaf children.
Names visitedChildren(kiv::Node& node, kiv::NodeVisitor::TraversalMode mode, float distance = 0.0f)
{
    DistanceVisitor nv(mode, distance);
    node.accept(nv);
    Names result(nv.visited.begin() + 1, nv.visited.end());   // without the node itself
    return result;
}

}

TEST(NodeVisitorTraversal, LodChoosesChildrenByTheVisitorsDistance)
{
    ref_ptr<kiv::LOD> lod = new kiv::LOD;
    lod->addChild(named(new kiv::Node, "near"), 0.0f, 10.0f);
    lod->addChild(named(new kiv::Node, "far"), 10.0f, 100.0f);
    // Overlaps both neighbours, which shows that a LOD may have several active children at once:
    // at distance 7 both 0 to 10 and 5 to 20 apply.
    lod->addChild(named(new kiv::Node, "overlap"), 5.0f, 20.0f);

    struct Case { float distance; Names expected; };
    const Case cases[] = {
        { 0.0f, { "near" } },
        { 7.0f, { "near", "overlap" } },
        { 10.0f, { "far", "overlap" } },       // min inclusive, max exclusive
        { 99.9f, { "far" } },
        { 100.0f, {} },
    };
    for (const Case& c : cases)
        EXPECT_EQ(visitedChildren(*lod, kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN, c.distance), c.expected) << c.distance;
    // A distance beyond all ranges does not matter here, since this mode bypasses the range check.
    EXPECT_EQ(visitedChildren(*lod, kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN, 1000.0f), (Names{ "near", "far", "overlap" }));

    // Ranges stay with their children through removals and inserts.
    lod->removeChildren(0, 1);
    EXPECT_EQ(lod->getNumRanges(), 2u);
    // With "near" gone, "far" has moved to index 0 and brought its minimum of 10 along.
    EXPECT_EQ(lod->getMinRange(0), 10.0f);
    lod->insertChild(0, named(new kiv::Node, "inserted"));
    // Index 0 is now the inserted child, and "far" is back at index 1. At distance 0.5 only 0 to 1
    // matches, as the other two ranges start at 10 and 5.
    lod->setRange(0, 0.0f, 1.0f);
    EXPECT_EQ(lod->getMinRange(1), 10.0f);
    EXPECT_EQ(visitedChildren(*lod, kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN, 0.5f), (Names{ "inserted" }));

    // A range set before its child is added is kept for that child.
    ref_ptr<kiv::LOD> early = new kiv::LOD;
    early->setRange(0, 2.0f, 3.0f);
    early->addChild(named(new kiv::Node, "late"));
    // The new child took over the slot that was already there, with its range 2 to 3, instead of
    // adding a second range.
    EXPECT_EQ(early->getNumRanges(), 1u);
    EXPECT_EQ(visitedChildren(*early, kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN, 2.5f), (Names{ "late" }));
}

// Without a user setting the centre comes from the children's bound; setCenter() and setRadius()
// then replace both the centre and the bound.
TEST(NodeVisitorTraversal, LodCentreIsUserDefinedOrTheBoundCentre)
{
    ref_ptr<kiv::LOD> lod = new kiv::LOD;
    ref_ptr<kivtest::CountingNode> child = new kivtest::CountingNode;
    child->setSphere(kiv::BoundingSphere(kiv::Vec3(4, 0, 0), 1.0f));
    lod->addChild(child.get(), 0.0f, 1.0f);
    EXPECT_EQ(lod->getCenter(), kiv::Vec3(4, 0, 0));
    lod->setCenter(kiv::Vec3(1, 2, 3));
    // setCenter() changes the mode by itself; no separate call is needed.
    EXPECT_EQ(lod->getCenterMode(), kiv::LOD::USER_DEFINED_CENTER);
    EXPECT_EQ(lod->getCenter(), kiv::Vec3(1, 2, 3));
    lod->setRadius(2.0f);
    // The child's sphere around (4, 0, 0) lies about 4.7 units from this centre, well outside
    // radius 2. An unchanged radius therefore shows that the child no longer contributes to the
    // bound.
    EXPECT_EQ(lod->getBound().center(), kiv::Vec3(1, 2, 3));
    EXPECT_EQ(lod->getBound().radius(), 2.0f);
}

// Slots 1 and 2 have a range and a file name but no child. At distance 50 only slot 1 is in range,
// so exactly one request is expected.
TEST(NodeVisitorTraversal, PagedLodRequestsMissingChildren)
{
    ref_ptr<kiv::PagedLOD> plod = new kiv::PagedLOD;
    plod->setDatabasePath("tiles/");
    plod->addChild(named(new kiv::Node, "coarse"), 0.0f, 1000.0f, "coarse.kiv");
    plod->setRange(1, 0.0f, 100.0f);
    plod->setFileName(1, "fine.kiv");
    // Distance 50 is outside this range, so the file must not be requested although its child is
    // missing as well.
    plod->setRange(2, 500.0f, 600.0f);
    plod->setFileName(2, "far.kiv");
    EXPECT_EQ(plod->getNumFileNames(), 3u);
    // The stored name comes back without the database path; the path is put in front only when the
    // file is requested, as in "tiles/fine.kiv".
    EXPECT_EQ(plod->getFileName(0), "coarse.kiv");

    ref_ptr<RecordingHandler> handler = new RecordingHandler;
    DistanceVisitor nv(kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN, 50.0f);
    nv.setDatabaseRequestHandler(handler.get());
    plod->accept(nv);
    // The empty string is the PagedLOD itself, which was given no name. The child already present
    // is visited in the same pass that requests the missing one.
    EXPECT_EQ(nv.visited, (Names{ "", "coarse" }));
    EXPECT_EQ(handler->requests, (Names{ "tiles/fine.kiv" }));
    // ASSERT rather than EXPECT, because the next line indexes the list and must not run if it is
    // empty.
    ASSERT_EQ(handler->groups.size(), 1u);
    // The request names the PagedLOD as the group concerned, which tells a handler where the file
    // belongs.
    EXPECT_EQ(handler->groups[0], plod.get());

    // Without a handler nothing is requested and nothing breaks.
    DistanceVisitor plain(kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN, 50.0f);
    plod->accept(plain);
    EXPECT_EQ(plain.visited, (Names{ "", "coarse" }));
}

// A file name with no child at its index leads to a request; "a.kiv" already has its child and
// must not be asked for again.
TEST(NodeVisitorTraversal, ProxyNodeRequestsTheFilesOfMissingChildren)
{
    ref_ptr<kiv::ProxyNode> proxy = new kiv::ProxyNode;
    proxy->addChild(named(new kiv::Node, "loaded"), "a.kiv");
    proxy->setFileName(1, "b.kiv");
    EXPECT_EQ(proxy->getNumFileNames(), 2u);

    ref_ptr<RecordingHandler> handler = new RecordingHandler;
    DistanceVisitor nv(kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN, 0.0f);
    nv.setDatabaseRequestHandler(handler.get());
    proxy->accept(nv);
    EXPECT_EQ(handler->requests, (Names{ "b.kiv" }));
    EXPECT_EQ(nv.visited, (Names{ "", "loaded" }));
}

TEST(NodeVisitorTraversal, SwitchVisitsOnlyChildrenSwitchedOn)
{
    ref_ptr<kiv::Switch> sw = new kiv::Switch;
    sw->addChild(named(new kiv::Node, "a"));
    sw->addChild(named(new kiv::Node, "b"), false);
    sw->addChild(named(new kiv::Node, "c"));
    EXPECT_TRUE(sw->getValue(0));                // new children default to on
    EXPECT_FALSE(sw->getValue(1));
    // An index past the last child reads as off instead of failing.
    EXPECT_FALSE(sw->getValue(9));

    EXPECT_EQ(visitedChildren(*sw, kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN), (Names{ "a", "c" }));
    EXPECT_EQ(visitedChildren(*sw, kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN), (Names{ "a", "b", "c" }));

    // Turns child 1 on and also turns off "a" and "c", which were on before.
    sw->setSingleChildOn(1);
    EXPECT_EQ(visitedChildren(*sw, kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN), (Names{ "b" }));
    sw->setAllChildrenOff();
    sw->addChild(named(new kiv::Node, "d"));     // the default follows setAllChildrenOff
    EXPECT_TRUE(visitedChildren(*sw, kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN).empty());
    sw->setAllChildrenOn();
    sw->removeChildren(0, 2);                    // values move with their children
    // Removing two children from index 0 leaves "c" and "d", so this switches off "c".
    sw->setValue(0, false);
    EXPECT_EQ(visitedChildren(*sw, kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN), (Names{ "d" }));
    // Inserting in front shifts the values too: e is on, c stays off and d stays on.
    sw->insertChild(0, named(new kiv::Node, "e"), true);
    EXPECT_EQ(visitedChildren(*sw, kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN), (Names{ "e", "d" }));
}

TEST(NodeVisitorTraversal, SequenceVisitsItsCurrentFrame)
{
    ref_ptr<kiv::Sequence> seq = new kiv::Sequence;
    seq->addChild(named(new kiv::Node, "f0"));
    seq->addChild(named(new kiv::Node, "f1"));
    seq->addChild(named(new kiv::Node, "f2"));
    // Adding children leaves the sequence on its first frame without any explicit setValue().
    EXPECT_EQ(seq->getValue(), 0);
    EXPECT_EQ(visitedChildren(*seq, kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN), (Names{ "f0" }));
    seq->setValue(2);
    EXPECT_EQ(visitedChildren(*seq, kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN), (Names{ "f2" }));
    // An index past the three children is accepted and simply selects none of them.
    seq->setValue(5);
    EXPECT_TRUE(visitedChildren(*seq, kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN).empty());
    EXPECT_EQ(visitedChildren(*seq, kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN), (Names{ "f0", "f1", "f2" }));
}

// One pass takes 1 + 2 + 1 = 4 seconds. Started at t = 10, frame 1 begins at 11, frame 2 at 13 and
// the second pass at 14; that pass ends at 18.
TEST(NodeVisitorTraversal, RunningSequenceAdvancesWithTheSimulationTime)
{
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::Sequence> seq = new kiv::Sequence;
    root->addChild(seq.get());
    for (int i = 0; i < 3; ++i) seq->addChild(new kiv::Node);
    seq->setTime(1, 2.0);                      // frame 1 lasts two seconds, the others one
    // The interval runs from child 0 to -1, which here means the last child, so all three frames
    // take part.
    seq->setInterval(kiv::Sequence::LOOP, 0, -1);
    // Normal speed, and two passes before the sequence stops.
    seq->setDuration(1.0f, 2);
    EXPECT_EQ(root->getNumChildrenRequiringUpdateTraversal(), 0u);
    seq->setMode(kiv::Sequence::START);
    // A running sequence asks for update traversals.
    EXPECT_EQ(root->getNumChildrenRequiringUpdateTraversal(), 1u);

    ref_ptr<kiv::FrameStamp> fs = new kiv::FrameStamp;
    kiv::NodeVisitor update(kiv::NodeVisitor::UPDATE_VISITOR, kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN);
    // Set once only: the loop below changes the time inside this same FrameStamp.
    update.setFrameStamp(fs.get());

    struct Step { double time; int frame; };
    const Step steps[] = {
        { 10.0, 0 }, { 10.5, 0 }, { 11.0, 1 }, { 12.9, 1 }, { 13.0, 2 }, { 14.0, 0 },
        { 18.0, 2 },    // second and last repeat: stops on its last frame
        { 30.0, 2 },
    };
    for (const Step& s : steps)
    {
        fs->setSimulationTime(s.time);
        // Goes through the root, so the update also has to find its way down to the sequence. The
        // time must be set before this call, since the sequence reads it during the visit.
        root->accept(update);
        EXPECT_EQ(seq->getValue(), s.frame) << "t = " << s.time;
    }
    // Nobody called setMode() again: the sequence stopped itself and withdrew its request for
    // update traversals from the parent.
    EXPECT_EQ(seq->getMode(), kiv::Sequence::STOP);
    EXPECT_EQ(root->getNumChildrenRequiringUpdateTraversal(), 0u);
}

// At double speed each one-second frame lasts 0.5 seconds, which matches the step width, so each
// update moves one frame: 0, 1, 2, 1, 0. The end frames are not shown twice at the turn, and the
// remaining steps check that it then rests on frame 0.
TEST(NodeVisitorTraversal, SwingingSequenceGoesBackAndForth)
{
    ref_ptr<kiv::Sequence> seq = new kiv::Sequence;
    for (int i = 0; i < 3; ++i) seq->addChild(new kiv::Node);
    seq->setInterval(kiv::Sequence::SWING, 0, -1);
    seq->setDuration(2.0f, 1);                 // twice as fast, one there-and-back
    seq->setMode(kiv::Sequence::START);

    ref_ptr<kiv::FrameStamp> fs = new kiv::FrameStamp;
    kiv::NodeVisitor update(kiv::NodeVisitor::UPDATE_VISITOR, kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN);
    update.setFrameStamp(fs.get());
    const int expected[] = { 0, 1, 2, 1, 0, 0, 0 };
    for (int i = 0; i < 7; ++i)
    {
        fs->setSimulationTime(0.5 * i);
        seq->accept(update);
        EXPECT_EQ(seq->getValue(), expected[i]) << "step " << i;
    }
    EXPECT_EQ(seq->getMode(), kiv::Sequence::STOP);

    // Paused time does not count.
    seq->setMode(kiv::Sequence::START);
    fs->setSimulationTime(10.0);
    // The first update after a start fixes the time from which frames are counted, so the jump to
    // t = 10 does not skip any.
    seq->accept(update);
    seq->setMode(kiv::Sequence::PAUSE);
    fs->setSimulationTime(20.0);
    seq->accept(update);
    EXPECT_EQ(seq->getValue(), 0);
    seq->setMode(kiv::Sequence::RESUME);
    // Twenty seconds have passed since the last running update, yet the frame is unchanged.
    fs->setSimulationTime(30.0);
    seq->accept(update);
    EXPECT_EQ(seq->getValue(), 0);
    // Half a second after the resumed update is one frame at double speed, so the sequence moves
    // on to frame 1.
    fs->setSimulationTime(30.5);
    seq->accept(update);
    EXPECT_EQ(seq->getValue(), 1);
}

namespace {

// Logs its name on each call and goes on only if told to. The log is held by reference and shared
// between callbacks, so it shows their relative order and has to outlive them.
class OrderCallback : public kiv::NodeCallback
{
    public:
        OrderCallback(Names& log, const char* name, bool continueTraversal)
            : _log(log), _name(name), _continue(continueTraversal) {}
        void operator()(kiv::Node* node, kiv::NodeVisitor* nv) override
        {
            _log.push_back(_name);
            // This call runs the nested callback or, at the end of the chain, the visitor's
            // traversal of the children. Leaving it out ends both.
            if (_continue) traverse(node, nv);
        }
        Names& _log;
        std::string _name;
        bool _continue;
};

}

// Calls the outer callback directly instead of attaching it to the node, so accept() and the
// visitor's apply() are not run for the group itself.
TEST(NodeCallbacks, NestedCallbacksRunInOrderAndMayStopTheTraversal)
{
    Names log;
    ref_ptr<kiv::Group> g = static_cast<kiv::Group*>(named(new kiv::Group, "g"));
    g->addChild(named(new kiv::Node, "child"));
    ref_ptr<OrderCallback> first = new OrderCallback(log, "first", true);
    ref_ptr<OrderCallback> second = new OrderCallback(log, "second", true);
    first->addNestedCallback(second.get());
    {
        // Lives only in this block, so just the warnings of the two refused calls are counted.
        kivtest::NotifyCapture capture;
        first->addNestedCallback(second.get());    // already in the chain: refused
        second->addNestedCallback(first.get());    // would loop: refused
        EXPECT_EQ(capture.count(kiv::WARN, "addNestedCallback"), 2);
        // The refused call left the end of the chain as it was; a link back to first would make
        // the callbacks call each other forever.
        EXPECT_EQ(second->getNestedCallback(), nullptr);
    }

    PathVisitor nv(kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
    (*first)(g.get(), &nv);
    EXPECT_EQ(log, (Names{ "first", "second" }));
    EXPECT_EQ(nv.visited, (Names{ "child" }));   // the last callback's traverse() visits the children

    log.clear();
    // The first callback still continues, so the second is reached and logged, but the children
    // are not.
    second->_continue = false;
    PathVisitor stopped(kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
    (*first)(g.get(), &stopped);
    EXPECT_EQ(log, (Names{ "first", "second" }));
    EXPECT_TRUE(stopped.visited.empty());

    // Unlinks second from the chain; the ref_ptr in this test still keeps it alive.
    first->removeNestedCallback(second.get());
    EXPECT_EQ(first->getNestedCallback(), nullptr);
    first->traverse(nullptr, &nv);             // null arguments are ignored
}

namespace {

// Detaches every node it meets from its parents before going on below it.
class DetachingVisitor : public kiv::NodeVisitor
{
    public:
        DetachingVisitor() : kiv::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}
        using kiv::NodeVisitor::apply;
        void apply(kiv::Node& node) override
        {
            visited.push_back(node.getName());
            for (kiv::Group* parent : node.getParents()) parent->removeChild(&node);
            // Runs after the node has lost its parents, so it relies on the traversal holding the
            // node alive. Recording "a1" depends on this.
            traverse(node);
        }
        Names visited;
};

}

TEST(NodeVisitorTraversal, ChildrenMayBeRemovedWhileTheyAreVisited)
{
    ref_ptr<kiv::Group> root = static_cast<kiv::Group*>(named(new kiv::Group, "root"));
    // The raw pointer is deliberate: with a ref_ptr here the node would survive its removal in any
    // case and the test would prove nothing. It must not be used after accept().
    kiv::Group* a = static_cast<kiv::Group*>(named(new kiv::Group, "a"));   // owned by root only
    root->addChild(a);
    a->addChild(named(new kiv::Node, "a1"));
    root->addChild(named(new kiv::Node, "b"));

    DetachingVisitor nv;
    root->accept(nv);
    // Each removal shifts the remaining children down, so the walk by index meets every
    // other child; what matters is that nothing freed is touched.
    EXPECT_EQ(nv.visited, (Names{ "root", "a", "a1" }));
    // Removing "a" from index 0 moves "b" there while the walk goes on to index 1, so "b" is never
    // visited and is the one child left.
    EXPECT_EQ(root->getNumChildren(), 1u);
}
