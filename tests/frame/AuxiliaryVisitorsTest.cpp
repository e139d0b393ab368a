// UpdateVisitor and DisplayRequirementsVisitor on small hand-built graphs (no GL): which
// callbacks run, where the update traversal stops, and which frame-buffer minimums a scene
// raises.

#include <kivUtil/DisplayRequirementsVisitor>
#include <kivUtil/UpdateVisitor>

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>
#include <kiv/MatrixTransform>
#include <kiv/NodeCallback>
#include <kiv/StateSet>
#include <kiv/Stencil>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kiv::ref_ptr;

namespace {

// The callbacks below append their names to one shared Log, and the tests compare it whole, so a
// missing, extra or reordered call fails just as a wrong name does.
typedef std::vector<std::string> Log;

// The name is logged before the descent, so a parent's entry comes ahead of its children's. With
// traverseOn false the callback never calls traverse().
struct LoggingNodeCallback : public kiv::NodeCallback
{
    LoggingNodeCallback(Log& log, const std::string& name, bool traverseOn) : _log(log), _name(name), _traverse(traverseOn) {}
    void operator()(kiv::Node* node, kiv::NodeVisitor* nv) override
    {
        _log.push_back(_name);
        if (_traverse) traverse(node, nv);
    }
    // Held by reference, so the log must outlive the graph that owns the callback. The tests
    // declare their Log before the graph, which makes it the last to be destroyed.
    Log& _log;
    std::string _name;
    bool _traverse;
};

struct LoggingStateSetCallback : public kiv::StateSet::Callback
{
    LoggingStateSetCallback(Log& log, const std::string& name) : _log(log), _name(name) {}
    void operator()(kiv::StateSet*, kiv::NodeVisitor*) override { _log.push_back(_name); }
    Log& _log;
    std::string _name;
};

struct LoggingDrawableCallback : public kiv::Drawable::UpdateCallback
{
    LoggingDrawableCallback(Log& log, const std::string& name) : _log(log), _name(name) {}
    void update(kiv::NodeVisitor*, kiv::Drawable*) override { _log.push_back(_name); }
    Log& _log;
    std::string _name;
};

// Records every geode the traversal reaches, to show where it descends.
struct RecordingUpdateVisitor : public kivUtil::UpdateVisitor
{
    using kivUtil::UpdateVisitor::apply;
    // The name is recorded before the base call, so a geode is listed whatever its callback does.
    // The base call is still needed for the geode's own update work.
    void apply(kiv::Geode& geode) override
    {
        reached.push_back(geode.getName());
        kivUtil::UpdateVisitor::apply(geode);
    }
    Log reached;
};

// The returned geode has no owner yet, so the caller has to add it to a group.
kiv::Geode* namedGeode(const std::string& name)
{
    kiv::Geode* geode = new kiv::Geode;
    geode->setName(name);
    return geode;
}

}

TEST(UpdateVisitor, NamesAndKind)
{
    ref_ptr<kivUtil::UpdateVisitor> uv = new kivUtil::UpdateVisitor;
    // The quote characters are part of the expected name itself.
    EXPECT_STREQ(uv->libraryName(), "\"kivUtil\"");
    EXPECT_STREQ(uv->className(), "\"UpdateVisitor\"");
    EXPECT_EQ(uv->getVisitorType(), kiv::NodeVisitor::UPDATE_VISITOR);
    EXPECT_EQ(uv->getTraversalMode(), kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
}

// A group whose children need no update and that has no callback is not descended; its
// StateSet's callback still runs.
TEST(UpdateVisitor, SkipsSubgraphsThatNeedNoUpdate)
{
    Log log;
    ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::Group* quiet = new kiv::Group;
    quiet->addChild(namedGeode("quiet-geode"));
    quiet->getOrCreateStateSet()->setUpdateCallback(new LoggingStateSetCallback(log, "quiet-stateset"));
    root->addChild(quiet);

    kiv::Group* busy = new kiv::Group;
    kiv::Geode* busyGeode = namedGeode("busy-geode");
    busyGeode->setUpdateCallback(new LoggingNodeCallback(log, "busy-geode-callback", true));
    busy->addChild(busyGeode);
    root->addChild(busy);

    // The count covers children only: the callback on the group's own StateSet leaves it at 0, and
    // this 0 is what the skipped descent rests on.
    EXPECT_EQ(quiet->getNumChildrenRequiringUpdateTraversal(), 0u);
    RecordingUpdateVisitor uv;
    root->accept(uv);

    // The root is descended because of the busy branch, so the absence of quiet-geode shows that
    // the visitor stopped at the quiet group and not higher up.
    EXPECT_EQ(uv.reached, Log({"busy-geode"}));
    EXPECT_EQ(log, Log({"quiet-stateset", "busy-geode-callback"}));
}

// A callback that does not traverse stops the update traversal below its node.
TEST(UpdateVisitor, CallbackDecidesAboutTheChildren)
{
    for (bool traverseOn : {false, true})
    {
        Log log;
        ref_ptr<kiv::MatrixTransform> transform = new kiv::MatrixTransform;
        transform->setUpdateCallback(new LoggingNodeCallback(log, "transform", traverseOn));
        kiv::Group* child = new kiv::Group;
        // The child has a callback of its own, so it does need an update. When its name is
        // missing, the cause is the transform's callback and not the skipping of quiet subgraphs.
        child->setUpdateCallback(new LoggingNodeCallback(log, "child", true));
        transform->addChild(child);

        kivUtil::UpdateVisitor uv;
        transform->accept(uv);
        EXPECT_EQ(log, traverseOn ? Log({"transform", "child"}) : Log({"transform"})) << traverseOn;
    }
}

// In a geode: its StateSet, its callback, then per drawable its callback and its StateSet's.
TEST(UpdateVisitor, GeodeCallbacksInOrder)
{
    Log log;
    ref_ptr<kiv::Geode> geode = new kiv::Geode;
    geode->getOrCreateStateSet()->setUpdateCallback(new LoggingStateSetCallback(log, "geode-stateset"));
    // It does not traverse, yet d0 and d1 are expected in the log: drawable callbacks do not
    // depend on the node callback descending.
    geode->setUpdateCallback(new LoggingNodeCallback(log, "geode", false));
    for (const char* name : {"d0", "d1"})
    {
        kiv::Geometry* geometry = new kiv::Geometry;
        geometry->setUpdateCallback(new LoggingDrawableCallback(log, name));
        geometry->getOrCreateStateSet()->setUpdateCallback(new LoggingStateSetCallback(log, std::string(name) + "-stateset"));
        geode->addDrawable(geometry);
    }
    geode->addDrawable(new kiv::Geometry);  // no callbacks at all

    kivUtil::UpdateVisitor uv;
    geode->accept(uv);
    // Six entries: two for the geode and two for each named drawable. The third geometry adds
    // none.
    EXPECT_EQ(log, Log({"geode-stateset", "geode", "d0", "d0-stateset", "d1", "d1-stateset"}));
}

namespace {

// Stands for the core's impostor node, recognised by its class name alone.
class Impostor : public kiv::Group
{
    public:
        // Plain text here, without the embedded quotes that the visitors' class names carry.
        const char* className() const override { return "Impostor"; }
};

}

TEST(DisplayRequirementsVisitor, RaisesMinimums)
{
    struct Case
    {
        const char* name;
        unsigned int presetStencil;  // 0: no settings given to the visitor
        int sceneKind;               // 0 plain, 1 stencil attribute, 2 stencil mode on, 3 mode off, 4 impostor
        // Expected minimums after the traversal, compared exactly, so each row also shows what
        // must stay at 0. The impostor, for example, raises alpha to 1 and leaves stencil at 0.
        unsigned int stencil;
        unsigned int alpha;
    };
    // The last row repeats the scene of the second, which needs 1 stencil bit by itself. With 8
    // preset the result stays 8, so a minimum is raised but not lowered.
    const Case cases[] = {
        {"plain", 0, 0, 0, 0},
        {"stencil attribute on a drawable", 0, 1, 1, 0},
        {"stencil test mode on", 0, 2, 1, 0},
        {"stencil test mode off", 0, 3, 0, 0},
        {"impostor", 0, 4, 0, 1},
        {"settings asking for 8 keep 8", 8, 1, 8, 0},
    };
    for (const Case& c : cases)
    {
        ref_ptr<kiv::Group> root = new kiv::Group;
        // Puts an empty StateSet into each scene; the plain row shows that its mere presence
        // raises nothing.
        root->getOrCreateStateSet();
        kiv::Geode* geode = new kiv::Geode;
        kiv::Geometry* geometry = new kiv::Geometry;
        geode->addDrawable(geometry);
        kiv::Group* parent = c.sceneKind == 4 ? new Impostor : new kiv::Group;
        parent->addChild(geode);
        root->addChild(parent);
        // The attribute sits on the drawable's StateSet, while the modes below sit on the geode's,
        // so both places are covered.
        if (c.sceneKind == 1) geometry->getOrCreateStateSet()->setAttribute(new kiv::Stencil);
        if (c.sceneKind == 2) geode->getOrCreateStateSet()->setMode(0x0B90, kiv::StateAttribute::ON);
        // The mode is present but OFF, so the visitor has to look at its value and not just find
        // it in the StateSet.
        if (c.sceneKind == 3) geode->getOrCreateStateSet()->setMode(0x0B90, kiv::StateAttribute::OFF);

        ref_ptr<kivUtil::DisplayRequirementsVisitor> drv = new kivUtil::DisplayRequirementsVisitor;
        EXPECT_STREQ(drv->className(), "\"DisplayRequirementsVisitor\"");
        if (c.presetStencil)
        {
            // This reference ends with the block, before the traversal, so the visitor must keep
            // the settings alive itself.
            ref_ptr<kiv::DisplaySettings> ds = new kiv::DisplaySettings;
            ds->setMinimumNumStencilBits(c.presetStencil);
            drv->setDisplaySettings(ds.get());
        }
        root->accept(*drv);
        // With no preset the visitor has to provide settings itself. The check is fatal because
        // the next lines dereference the pointer.
        ASSERT_NE(drv->getDisplaySettings(), nullptr) << c.name;
        EXPECT_EQ(drv->getDisplaySettings()->getMinimumNumStencilBits(), c.stencil) << c.name;
        EXPECT_EQ(drv->getDisplaySettings()->getMinimumNumAlphaBits(), c.alpha) << c.name;
    }
}
