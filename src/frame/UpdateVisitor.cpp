// Update traversal: runs the application's update callbacks of nodes, drawables and StateSets
// once per frame. The core keeps, per node, a count of children that require an update
// traversal; a node without an update callback is descended only when that count is not 0,
// so a frame's update costs what the callbacks need, not the size of the scene.
//
// Cost: O(nodes descended + drawables of the geodes reached).

#include <kivUtil/UpdateVisitor>

#include <kiv/Billboard>
#include <kiv/Drawable>
#include <kiv/Geode>
#include <kiv/Group>
#include <kiv/LOD>
#include <kiv/LightSource>
#include <kiv/Node>
#include <kiv/NodeCallback>
#include <kiv/OccluderNode>
#include <kiv/Projection>
#include <kiv/StateSet>
#include <kiv/Switch>
#include <kiv/Transform>

namespace kivUtil {

UpdateVisitor::UpdateVisitor()
    : kiv::NodeVisitor(kiv::NodeVisitor::UPDATE_VISITOR, kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN)
{
}

UpdateVisitor::~UpdateVisitor() {}

const char* UpdateVisitor::libraryName() const { return "\"kivUtil\""; }
const char* UpdateVisitor::className() const { return "\"UpdateVisitor\""; }

void UpdateVisitor::reset() {}

void UpdateVisitor::apply(kiv::OccluderNode& node) { handle_callbacks_and_traverse(node); }
void UpdateVisitor::apply(kiv::LOD& node) { handle_callbacks_and_traverse(node); }
void UpdateVisitor::apply(kiv::Switch& node) { handle_callbacks_and_traverse(node); }
void UpdateVisitor::apply(kiv::Transform& node) { handle_callbacks_and_traverse(node); }
void UpdateVisitor::apply(kiv::LightSource& node) { handle_callbacks_and_traverse(node); }
void UpdateVisitor::apply(kiv::Projection& node) { handle_callbacks_and_traverse(node); }
void UpdateVisitor::apply(kiv::Group& node) { handle_callbacks_and_traverse(node); }
void UpdateVisitor::apply(kiv::Billboard& node) { handle_geode_callbacks(node); }
void UpdateVisitor::apply(kiv::Geode& node) { handle_geode_callbacks(node); }
void UpdateVisitor::apply(kiv::Node& node) { handle_callbacks_and_traverse(node); }

void UpdateVisitor::handle_callbacks(kiv::StateSet* stateset)
{
    if (stateset && stateset->requiresUpdateTraversal()) stateset->runUpdateCallbacks(this);
}

void UpdateVisitor::handle_callbacks_and_traverse(kiv::Node& node)
{
    handle_callbacks(node.getStateSet());

    // The callback decides whether the traversal continues into the children.
    if (kiv::NodeCallback* callback = node.getUpdateCallback())
        (*callback)(&node, this);
    else if (node.getNumChildrenRequiringUpdateTraversal() != 0)
        traverse(node);
}

void UpdateVisitor::handle_geode_callbacks(kiv::Geode& geode)
{
    handle_callbacks(geode.getStateSet());

    if (kiv::NodeCallback* callback = geode.getUpdateCallback()) (*callback)(&geode, this);

    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
    {
        kiv::Drawable* drawable = geode.getDrawable(i);
        if (!drawable) continue;
        if (kiv::Drawable::UpdateCallback* callback = drawable->getUpdateCallback()) callback->update(this, drawable);
        handle_callbacks(drawable->getStateSet());
    }
}

}
