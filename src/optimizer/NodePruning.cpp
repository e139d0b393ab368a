// The passes that change the shape of the graph without touching geometry data (empty and
// redundant nodes, loaded proxies, adjacent LODs, shared subgraphs, instanced billboards),
// plus the small per-geode passes (data variance, geometry checks, retessellation).
//
// Each collecting pass gathers raw pointers in one traversal (O(n log n)) and changes the
// graph in its finishing call, holding a reference on each node while it is moved.

#include <kivUtil/Optimizer>
#include <kivUtil/Tessellator>

#include <kiv/Billboard>
#include <kiv/BoundingBox>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/ImageStream>
#include <kiv/LOD>
#include <kiv/MatrixTransform>
#include <kiv/Notify>
#include <kiv/PagedLOD>
#include <kiv/ProxyNode>
#include <kiv/Sequence>
#include <kiv/Switch>
#include <kiv/Transform>

#include <cstring>
#include <limits>
#include <typeinfo>

namespace kivUtil {

namespace {

// Tests the exact class. typeid on a reference yields the dynamic type, so a ProxyNode or other
// class derived from Group fails here, although a dynamic_cast to Group would accept it.
bool isPlainGroup(const kiv::Node& node)
{
    return typeid(node) == typeid(kiv::Group);
}

}

// ---- RemoveEmptyNodesVisitor ----------------------------------------------------------------

Optimizer::RemoveEmptyNodesVisitor::RemoveEmptyNodesVisitor(Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, REMOVE_REDUNDANT_NODES)
{
}

// Drops empty geometries first and tests the geode afterwards, so a geode emptied by this very
// call is collected too. A geode without parents is left alone, since there is nothing to detach
// it from.
void Optimizer::RemoveEmptyNodesVisitor::apply(kiv::Geode& geode)
{
    // Runs backwards because a removal shifts the later drawables down: with drawables 1 and 2 of
    // three empty, index 2 goes, then 1, and 0 keeps its place. The signed index lets the loop end
    // at -1, which is also its start for a geode with no drawables.
    for (int i = static_cast<int>(geode.getNumDrawables()) - 1; i >= 0; --i)
    {
        kiv::Drawable* drawable = geode.getDrawable(static_cast<unsigned int>(i));
        kiv::Geometry* geometry = drawable ? drawable->asGeometry() : nullptr;
        if (geometry && geometry->empty() && isOperationPermissibleForObject(geometry))
            geode.removeDrawables(static_cast<unsigned int>(i), 1);
    }
    if (geode.getNumParents() > 0 && geode.getNumDrawables() == 0 && isOperationPermissibleForObject(&geode))
        _emptyNodeSet.insert(&geode);
}

void Optimizer::RemoveEmptyNodesVisitor::apply(kiv::Group& group)
{
    // Collects childless groups that are plain or are transforms. Other derived groups are not
    // collected here even when childless, because their class may carry meaning of its own, as
    // with a proxy whose files are not loaded yet.
    if (group.getNumParents() > 0 && group.getNumChildren() == 0 && isOperationPermissibleForObject(&group) &&
        (isPlainGroup(group) || group.asTransform()))
    {
        _emptyNodeSet.insert(&group);
    }
    traverse(group);
}

// Works upwards in rounds. With root > A > empty geode, round one removes the geode and queues A,
// round two removes A and queues the root, and round three finds no parents on the root, queues
// nothing and ends the loop. Call it after the traversal that fills the set.
void Optimizer::RemoveEmptyNodesVisitor::removeEmptyNodes()
{
    NodeSet newEmptyGroups;
    while (!_emptyNodeSet.empty())
    {
        for (kiv::Node* node : _emptyNodeSet)
        {
            kiv::ref_ptr<kiv::Node> keep = node;
            // Copied by value because removeChild changes the node's own parent list, which must
            // not happen to the list being walked.
            kiv::Node::ParentList parents = node->getParents();
            for (kiv::Group* parent : parents)
            {
                if (!parent) continue;
                // These parents select or time their children by position, so taking one out would
                // shift the meaning of those after it. The empty node stays under them but is
                // still removed from its other parents. MultiSwitch is matched by class name,
                // without a cast to its type.
                if (dynamic_cast<kiv::Sequence*>(parent) || dynamic_cast<kiv::Switch*>(parent) ||
                    std::strcmp(parent->className(), "MultiSwitch") == 0)
                {
                    continue;
                }
                parent->removeChild(node);
                if (parent->getNumChildren() == 0) newEmptyGroups.insert(parent);
            }
        }
        // Clearing before the swap also leaves newEmptyGroups empty, so the next round starts
        // without the nodes just handled.
        _emptyNodeSet.clear();
        _emptyNodeSet.swap(newEmptyGroups);
    }
}

// ---- RemoveRedundantNodesVisitor ------------------------------------------------------------

Optimizer::RemoveRedundantNodesVisitor::RemoveRedundantNodesVisitor(Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, REMOVE_REDUNDANT_NODES)
{
}

// A node may be dropped only if nothing is lost with it: state, user data, callbacks and
// descriptions would all vanish when its child takes its place. It also needs a parent in which
// that replacement can happen.
bool Optimizer::RemoveRedundantNodesVisitor::isOperationPermissible(kiv::Node& node)
{
    return node.getNumParents() > 0 && !node.getStateSet() && !node.getUserData() && !node.getUpdateCallback() &&
           !node.getEventCallback() && !node.getCullCallback() && node.getNumDescriptions() == 0 &&
           isOperationPermissibleForObject(&node);
}

void Optimizer::RemoveRedundantNodesVisitor::apply(kiv::Group& group)
{
    if (group.getNumChildren() == 1 && isPlainGroup(group) && isOperationPermissible(group))
        _redundantNodeSet.insert(&group);
    traverse(group);
}

// Collects static transforms that compute to the identity. A dynamic one is passed over because
// its matrix may change later. The number of children is not tested here; removeRedundantNodes()
// does that.
void Optimizer::RemoveRedundantNodesVisitor::apply(kiv::Transform& transform)
{
    if (transform.getDataVariance() == kiv::Object::STATIC && isOperationPermissible(transform))
    {
        kiv::Matrixd matrix;
        transform.computeWorldToLocalMatrix(matrix, nullptr);
        // A matrix that cannot be inverted (NaN, singular) says nothing about the transform
        // being the identity: only a finite local matrix is trusted.
        kiv::Matrixd local;
        transform.computeLocalToWorldMatrix(local, nullptr);
        if (matrix.isIdentity() && local.isIdentity()) _redundantNodeSet.insert(&transform);
    }
    traverse(transform);
}

// Puts the single child of each collected node in the node's place under all its parents. Links
// are read afresh for each node, so chains collapse in either order: root > A > B > leaf becomes
// root > B > leaf after A, then root > leaf after B.
void Optimizer::RemoveRedundantNodesVisitor::removeRedundantNodes()
{
    for (kiv::Node* node : _redundantNodeSet)
    {
        kiv::ref_ptr<kiv::Group> group = dynamic_cast<kiv::Group*>(node);
        if (!group.valid())
        {
            kiv::notify(kiv::WARN) << "Optimizer::RemoveRedundantNodesVisitor::removeRedundantNodes() - failed dynamic_cast"
                                   << std::endl;
            continue;
        }
        // Identity transforms are collected whatever their child count, so those with none or
        // several are left in place here. A one-for-one replacement also keeps the child positions
        // in the parent unchanged.
        if (group->getNumChildren() != 1) continue;
        kiv::ref_ptr<kiv::Node> child = group->getChild(0);
        kiv::Node::ParentList parents = group->getParents();
        for (kiv::Group* parent : parents)
            if (parent) parent->replaceChild(group.get(), child.get());
    }
    _redundantNodeSet.clear();
}

// ---- RemoveLoadedProxyNodesVisitor ----------------------------------------------------------

Optimizer::RemoveLoadedProxyNodesVisitor::RemoveLoadedProxyNodesVisitor(Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, REMOVE_LOADED_PROXY_NODES)
{
}

// Takes a proxy as loaded when it has as many children as file names: two names with one child is
// still pending. A proxy with no names and no children also matches, as 0 equals 0.
void Optimizer::RemoveLoadedProxyNodesVisitor::apply(kiv::ProxyNode& proxy)
{
    if (proxy.getNumParents() > 0 && proxy.getNumFileNames() == proxy.getNumChildren() &&
        isOperationPermissibleForObject(&proxy))
    {
        _loadedProxySet.insert(&proxy);
    }
    traverse(proxy);
}

// Replaces each collected proxy in one of two ways: by a plain group that stands in for it, or by
// its children placed directly in the parent.
void Optimizer::RemoveLoadedProxyNodesVisitor::removeRedundantNodes()
{
    for (kiv::Node* node : _loadedProxySet)
    {
        kiv::ref_ptr<kiv::Group> proxy = dynamic_cast<kiv::Group*>(node);
        if (!proxy.valid())
        {
            kiv::notify(kiv::WARN) << "Optimizer::RemoveLoadedProxyNodesVisitor::removeRedundantNodes() - failed dynamic_cast"
                                   << std::endl;
            continue;
        }

        const bool keepData = !proxy->getName().empty() || proxy->getNumDescriptions() > 0 ||
                              proxy->getNodeMask() != 0 || proxy->getUpdateCallback() ||
                              proxy->getEventCallback() || proxy->getCullCallback();
        kiv::Node::ParentList parents = proxy->getParents();
        if (keepData)
        {
            // One group is built per proxy and shared by all its parents, so a proxy that was
            // instanced stays instanced. Being a single node, it leaves the positions of its
            // siblings unchanged.
            kiv::ref_ptr<kiv::Group> group = new kiv::Group(*proxy, kiv::CopyOp(kiv::CopyOp::SHALLOW_COPY));
            for (kiv::Group* parent : parents)
                if (parent) parent->replaceChild(proxy.get(), group.get());
        }
        else
        {
            // The first child takes the proxy's place; the others follow it in order.
            std::vector<kiv::ref_ptr<kiv::Node>> children;
            // The references keep the children alive when the last parent lets go of the proxy,
            // and the same list then serves each parent in turn.
            for (unsigned int i = 0; i < proxy->getNumChildren(); ++i) children.push_back(proxy->getChild(i));
            for (kiv::Group* parent : parents)
            {
                if (!parent) continue;
                if (children.empty())
                {
                    parent->removeChild(proxy.get());
                    continue;
                }
                // If the replacement fails there is no known place for the remaining children, so
                // this parent is skipped.
                if (!parent->replaceChild(proxy.get(), children[0].get())) continue;
                // For a parent [a, P, b] and a proxy P with children x, y, z, the replacement
                // gives [a, x, b] and position 1. y then goes in at 2 and z at 3, which yields [a,
                // x, y, z, b].
                unsigned int position = parent->getChildIndex(children[0].get());
                for (std::size_t c = 1; c < children.size(); ++c)
                    parent->insertChild(++position, children[c].get());
            }
        }
    }
    _loadedProxySet.clear();
}

// ---- CombineLODsVisitor ---------------------------------------------------------------------

Optimizer::CombineLODsVisitor::CombineLODsVisitor(Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, COMBINE_ADJACENT_LODS)
{
}

// Records the parent rather than the LOD, since combining is decided per group of siblings.
// Parents of a derived class are left out, and so are PagedLODs, whose children can come and go as
// they are paged.
void Optimizer::CombineLODsVisitor::apply(kiv::LOD& lod)
{
    if (!dynamic_cast<kiv::PagedLOD*>(&lod))
    {
        for (unsigned int i = 0; i < lod.getNumParents(); ++i)
        {
            kiv::Group* parent = lod.getParent(i);
            if (parent && isPlainGroup(*parent) && isOperationPermissibleForObject(&lod)) _groupSet.insert(parent);
        }
    }
    traverse(lod);
}

// Merges the LODs under each recorded group into one when their centres lie close together. Other
// parents of those LODs are not touched and go on using the old ones.
void Optimizer::CombineLODsVisitor::combineLODs()
{
    for (kiv::Group* group : _groupSet)
    {
        std::set<kiv::LOD*> lods;
        for (unsigned int i = 0; i < group->getNumChildren(); ++i)
        {
            kiv::Node* child = group->getChild(i);
            // A sibling LOD that refuses the operation is left out of the combination.
            kiv::LOD* lod = dynamic_cast<kiv::LOD*>(child);
            if (lod && !dynamic_cast<kiv::PagedLOD*>(lod) && isOperationPermissibleForObject(lod)) lods.insert(lod);
        }
        if (lods.size() <= 1) continue;

        float smallestRadius = std::numeric_limits<float>::max();
        kiv::BoundingBox box;
        for (kiv::LOD* lod : lods)
        {
            const float radius = lod->getBound().radius();
            // A negative radius marks a bound with no extent and must not pull the minimum down.
            if (radius >= 0.0f && radius < smallestRadius) smallestRadius = radius;
            box.expandBy(lod->getCenter());
        }
        // The merged LOD measures distance from one shared centre, so the old centres may spread
        // by less than a tenth of the smallest radius. With a smallest radius of 10, a box radius
        // of 0.5 passes and 2 does not. The negated comparison also rejects NaN, and a smallest
        // radius of 0 never passes.
        if (!(box.radius() < smallestRadius * 0.1f)) continue;

        typedef std::pair<float, float> MinMax;
        // A multimap is needed because sibling LODs often use equal ranges, and a map would keep
        // one child for each. Two LODs that both have (0, 50) and (50, 100) give indices 0 and 1
        // for the near range and 2 and 3 for the far one.
        typedef std::multimap<MinMax, kiv::ref_ptr<kiv::Node>> RangeChildren;
        RangeChildren rangeChildren;
        for (kiv::LOD* lod : lods)
        {
            for (unsigned int i = 0; i < lod->getNumRanges() && i < lod->getNumChildren(); ++i)
            {
                rangeChildren.insert(RangeChildren::value_type(MinMax(lod->getMinRange(i), lod->getMaxRange(i)),
                                                               lod->getChild(i)));
            }
        }

        kiv::ref_ptr<kiv::LOD> newLOD = new kiv::LOD;
        newLOD->setName("newLOD");
        newLOD->setCenter(box.center());
        unsigned int index = 0;
        for (RangeChildren::iterator r = rangeChildren.begin(); r != rangeChildren.end(); ++r, ++index)
        {
            // Range and child must get the same index, so both are added in the same step to a LOD
            // that starts out empty.
            newLOD->setRange(index, r->first.first, r->first.second);
            newLOD->addChild(r->second.get());
        }

        group->addChild(newLOD.get());
        for (kiv::LOD* lod : lods) group->removeChild(lod);
    }
    _groupSet.clear();
}

// ---- CopySharedSubgraphsVisitor -------------------------------------------------------------

Optimizer::CopySharedSubgraphsVisitor::CopySharedSubgraphsVisitor(Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, COPY_SHARED_NODES)
{
}

void Optimizer::CopySharedSubgraphsVisitor::apply(kiv::Node& node)
{
    if (node.getNumParents() > 1 && isOperationPermissibleForObject(&node)) _sharedNodeSet.insert(&node);
    traverse(node);
}

// Gives each parent after the first its own clone, while the first keeps the original. A node with
// three parents is cloned twice, for parents 2 and 1.
void Optimizer::CopySharedSubgraphsVisitor::copySharedNodes()
{
    kiv::notify(kiv::INFO) << "Shared node " << _sharedNodeSet.size() << std::endl;
    const kiv::CopyOp copyop(kiv::CopyOp::DEEP_COPY_NODES | kiv::CopyOp::DEEP_COPY_DRAWABLES);
    for (kiv::Node* node : _sharedNodeSet)
    {
        kiv::notify(kiv::INFO) << "   No parents " << node->getNumParents() << std::endl;
        // Counts down because replaceChild takes the replaced parent out of the node's list. Going
        // from the end, the lower indices still to be visited stay valid.
        for (int i = static_cast<int>(node->getNumParents()) - 1; i >= 1; --i)
        {
            kiv::ref_ptr<kiv::Object> object = node->clone(copyop);
            kiv::Node* clone = dynamic_cast<kiv::Node*>(object.get());
            kiv::Group* parent = node->getParent(static_cast<unsigned int>(i));
            if (clone && parent) parent->replaceChild(node, clone);
        }
    }
}

// ---- FlattenBillboardVisitor ----------------------------------------------------------------

Optimizer::FlattenBillboardVisitor::FlattenBillboardVisitor(Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, FLATTEN_BILLBOARDS)
{
}

// Call this before using the visitor on another graph: process() leaves the map filled, and its
// keys and paths are raw pointers into the graph last traversed.
void Optimizer::FlattenBillboardVisitor::reset()
{
    _billboardPaths.clear();
}

// Reached once for each path to the billboard, so one instanced under four transforms ends up with
// four entries. process() reads the number of instances from this.
void Optimizer::FlattenBillboardVisitor::apply(kiv::Billboard& billboard)
{
    _billboardPaths[&billboard].push_back(getNodePath());
}

namespace {

// The three offsets m(3, 0), m(3, 1) and m(3, 2) are left free and the other elements must match
// the identity exactly. A scale of 0.999999 is enough to fail.
bool isTranslation(const kiv::Matrixd& m)
{
    return m(0, 0) == 1.0 && m(1, 1) == 1.0 && m(2, 2) == 1.0 && m(3, 3) == 1.0 && m(0, 1) == 0.0 &&
           m(0, 2) == 0.0 && m(0, 3) == 0.0 && m(1, 0) == 0.0 && m(1, 2) == 0.0 && m(1, 3) == 0.0 &&
           m(2, 0) == 0.0 && m(2, 1) == 0.0 && m(2, 3) == 0.0;
}

}

// Turns one billboard instanced under several translations into a single billboard holding its
// drawables once per transform. One unsuitable path rejects the whole billboard, and nothing in
// the graph is changed until all its paths have passed.
void Optimizer::FlattenBillboardVisitor::process()
{
    for (BillboardNodePathMap::iterator entry = _billboardPaths.begin(); entry != _billboardPaths.end(); ++entry)
    {
        kiv::ref_ptr<kiv::Billboard> billboard = entry->first;
        const NodePathList& paths = entry->second;
        if (paths.size() < 2) continue;

        kiv::Group* group = nullptr;
        bool acceptable = true;
        std::set<kiv::MatrixTransform*> transforms;
        for (const NodePath& path : paths)
        {
            if (path.size() < 3 || path.back() != billboard.get())
            {
                acceptable = false;
                break;
            }
            // The tail of each path must read group, matrix transform, billboard. All paths must
            // share the same group, since the merged billboard is added to that one place.
            kiv::Group* pathGroup = dynamic_cast<kiv::Group*>(path[path.size() - 3]);
            if (!pathGroup || (group && pathGroup != group))
            {
                acceptable = false;
                break;
            }
            group = pathGroup;
            kiv::Node* above = path[path.size() - 2];
            kiv::Transform* transform = above ? above->asTransform() : nullptr;
            kiv::MatrixTransform* mt = transform ? transform->asMatrixTransform() : nullptr;
            // The matrix is baked into the positions, so it has to be static. A second child would
            // be lost when the transform is removed, and a rotation or scale could not be
            // expressed by moving a position.
            if (!mt || mt->getDataVariance() != kiv::Object::STATIC || mt->getNumChildren() != 1 ||
                !isTranslation(mt->getMatrix()))
            {
                acceptable = false;
                break;
            }
            transforms.insert(mt);
        }
        if (!acceptable || !group) continue;

        kiv::ref_ptr<kiv::Billboard> merged = new kiv::Billboard;
        merged->setMode(billboard->getMode());
        merged->setAxis(billboard->getAxis());
        merged->setStateSet(billboard->getStateSet());
        merged->setName(billboard->getName());
        group->addChild(merged.get());

        for (kiv::MatrixTransform* transform : transforms)
        {
            kiv::ref_ptr<kiv::MatrixTransform> keep = transform;
            // Each position is moved by its transform: (1, 0, 0) under a translation of (5, 0, 0)
            // becomes (6, 0, 0). Two drawables under three transforms give six entries in the
            // merged billboard.
            for (unsigned int i = 0; i < billboard->getNumDrawables(); ++i)
                merged->addDrawable(billboard->getDrawable(i), billboard->getPosition(i) * transform->getMatrix());
            group->removeChild(transform);
        }
    }
}

// ---- StaticObjectDetectionVisitor -----------------------------------------------------------

Optimizer::StaticObjectDetectionVisitor::StaticObjectDetectionVisitor(Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, STATIC_OBJECT_DETECTION)
{
}

void Optimizer::StaticObjectDetectionVisitor::apply(kiv::Node& node)
{
    if (node.getStateSet()) applyStateSet(*node.getStateSet());
    traverse(node);
}

// Handles the drawables directly instead of calling traverse(). A state set or drawable shared by
// several owners is simply computed again each time it is reached.
void Optimizer::StaticObjectDetectionVisitor::apply(kiv::Geode& geode)
{
    if (geode.getStateSet()) applyStateSet(*geode.getStateSet());
    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
        if (kiv::Drawable* drawable = geode.getDrawable(i)) applyDrawable(*drawable);
}

void Optimizer::StaticObjectDetectionVisitor::applyStateSet(kiv::StateSet& stateset)
{
    stateset.computeDataVariance();
}

void Optimizer::StaticObjectDetectionVisitor::applyDrawable(kiv::Drawable& drawable)
{
    if (drawable.getStateSet()) applyStateSet(*drawable.getStateSet());
    drawable.computeDataVariance();
}

// ---- CheckGeometryVisitor -------------------------------------------------------------------

Optimizer::CheckGeometryVisitor::CheckGeometryVisitor(Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, CHECK_GEOMETRY)
{
}

// A refusal by the geode spares all its drawables, while a refusal by one geometry spares just
// that one. Drawables that are not geometries are passed over.
void Optimizer::CheckGeometryVisitor::checkGeode(kiv::Geode& geode)
{
    if (!isOperationPermissibleForObject(&geode)) return;
    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
    {
        kiv::Drawable* drawable = geode.getDrawable(i);
        kiv::Geometry* geometry = drawable ? drawable->asGeometry() : nullptr;
        if (geometry && isOperationPermissibleForObject(geometry)) geometry->computeCorrectBindingsAndArraySizes();
    }
}

// ---- TessellateVisitor ----------------------------------------------------------------------

Optimizer::TessellateVisitor::TessellateVisitor(Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, TESSELLATE_GEOMETRY)
{
}

void Optimizer::TessellateVisitor::apply(kiv::Geode& geode)
{
    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
    {
        kiv::Drawable* drawable = geode.getDrawable(i);
        kiv::Geometry* geometry = drawable ? drawable->asGeometry() : nullptr;
        if (!geometry) continue;
        // A new tessellator for each geometry keeps any state left from one from reaching the
        // next.
        kiv::ref_ptr<Tessellator> tessellator = new Tessellator;
        tessellator->retessellatePolygons(*geometry);
    }
    traverse(geode);
}

}
