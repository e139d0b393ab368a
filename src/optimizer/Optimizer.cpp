// The optimizer's permission model: per-object masks of allowed operations, an optional
// application callback that takes over the decision, and the built-in rules that keep the
// structural passes away from nodes and drawables carrying behaviour. O(log m) per check
// for m objects with a mask.

#include <kivUtil/Optimizer>
#include <kivUtil/StatsVisitor>
#include <kivUtil/TriStripVisitor>

#include <kiv/ApplicationUsage>
#include <kiv/Notify>
#include <kiv/Timer>

#include <cstdlib>
#include <string>

namespace kivUtil {

namespace {

// Passes that would remove, merge or move a drawable or node: behaviour attached to the
// object (user data, callbacks, ...) would be lost or applied to the wrong place.
const unsigned int kDrawableSensitiveOperations = Optimizer::REMOVE_REDUNDANT_NODES | Optimizer::MERGE_GEOMETRY;
const unsigned int kNodeSensitiveOperations =
    Optimizer::FLATTEN_STATIC_TRANSFORMS | Optimizer::REMOVE_REDUNDANT_NODES | Optimizer::COMBINE_ADJACENT_LODS;

// These assertions tie the two rules to the flag values declared in the header: renumbering a flag
// or adding a pass to a rule stops the build until the number here is reconsidered. The rules
// overlap in one bit, since 0x22 & 0x0B is 0x02, so REMOVE_REDUNDANT_NODES is restricted for
// drawables and nodes alike.
static_assert(kDrawableSensitiveOperations == 0x22, "drawable rule covers REMOVE_REDUNDANT_NODES and MERGE_GEOMETRY");
static_assert(kNodeSensitiveOperations == 0x0B, "node rule covers the flatten, remove and LOD passes");
static_assert(Optimizer::DEFAULT_OPTIONS == 0x887F, "default passes");

struct RegisterOptimizerUsage
{
    RegisterOptimizerUsage()
    {
        // The string is help text alone; parsing works from kKeywords and the passes are chosen in
        // optimize(). A new pass has to be added in all three places to be documented, selectable
        // and run.
        kiv::ApplicationUsage::instance()->addUsageExplanation(
            kiv::ApplicationUsage::ENVIRONMENTAL_VARIABLE, "KIV_OPTIMIZER \"<type> [<type>]\"",
            "OFF | DEFAULT | FLATTEN_STATIC_TRANSFORMS | FLATTEN_STATIC_TRANSFORMS_DUPLICATING_SHARED_SUBGRAPHS | "
            "REMOVE_REDUNDANT_NODES | COMBINE_ADJACENT_LODS | SHARE_DUPLICATE_STATE | MERGE_GEOMETRY | MERGE_GEODES | "
            "SPATIALIZE_GROUPS  | COPY_SHARED_NODES  | TRISTRIP_GEOMETRY | OPTIMIZE_TEXTURE_SETTINGS | "
            "REMOVE_LOADED_PROXY_NODES | TESSELLATE_GEOMETRY | CHECK_GEOMETRY |  FLATTEN_BILLBOARDS | "
            "TEXTURE_ATLAS_BUILDER | STATIC_OBJECT_DETECTION");
    }
};

// Defining this object is what registers the help text: its constructor runs during static
// initialisation, before anything has to call into the optimizer.
const RegisterOptimizerUsage registerOptimizerUsage;

struct Keyword
{
    const char* name;
    // May hold several bits, as the DEFAULT row does with 0x887F; a match then sets or toggles all
    // of them in one step.
    unsigned int bits;
};

// The order in which the keywords are looked for; a keyword's "~" form toggles its bits.
const Keyword kKeywords[] = {
    {"DEFAULT", Optimizer::DEFAULT_OPTIONS},
    {"FLATTEN_STATIC_TRANSFORMS", Optimizer::FLATTEN_STATIC_TRANSFORMS},
    {"FLATTEN_STATIC_TRANSFORMS_DUPLICATING_SHARED_SUBGRAPHS",
     Optimizer::FLATTEN_STATIC_TRANSFORMS_DUPLICATING_SHARED_SUBGRAPHS},
    {"REMOVE_REDUNDANT_NODES", Optimizer::REMOVE_REDUNDANT_NODES},
    {"REMOVE_LOADED_PROXY_NODES", Optimizer::REMOVE_LOADED_PROXY_NODES},
    {"COMBINE_ADJACENT_LODS", Optimizer::COMBINE_ADJACENT_LODS},
    {"SHARE_DUPLICATE_STATE", Optimizer::SHARE_DUPLICATE_STATE},
    {"MERGE_GEODES", Optimizer::MERGE_GEODES},
    {"MERGE_GEOMETRY", Optimizer::MERGE_GEOMETRY},
    {"SPATIALIZE_GROUPS", Optimizer::SPATIALIZE_GROUPS},
    {"COPY_SHARED_NODES", Optimizer::COPY_SHARED_NODES},
    {"TESSELLATE_GEOMETRY", Optimizer::TESSELLATE_GEOMETRY},
    {"TRISTRIP_GEOMETRY", Optimizer::TRISTRIP_GEOMETRY},
    {"OPTIMIZE_TEXTURE_SETTINGS", Optimizer::OPTIMIZE_TEXTURE_SETTINGS},
    {"CHECK_GEOMETRY", Optimizer::CHECK_GEOMETRY},
    {"FLATTEN_BILLBOARDS", Optimizer::FLATTEN_BILLBOARDS},
    {"TEXTURE_ATLAS_BUILDER", Optimizer::TEXTURE_ATLAS_BUILDER},
    {"STATIC_OBJECT_DETECTION", Optimizer::STATIC_OBJECT_DETECTION},
};

void doing(const char* pass)
{
    kiv::notify(kiv::INFO) << "Optimizer::optimize() doing " << pass << std::endl;
}

}

// Turns keyword text into a mask of passes. Names are searched as case-sensitive substrings, so
// separators do not matter, unknown words are ignored, and text that names no keyword gives 0,
// which runs no pass. The order of the table decides, not the order of the text: for
// "~MERGE_GEOMETRY DEFAULT" the DEFAULT row comes first and gives 0x887F, then the MERGE_GEOMETRY
// row toggles 0x20 off, leaving 0x885F.
unsigned int Optimizer::parseOptions(const char* value)
{
    // Null stands for an unset variable and selects the default passes, whereas a variable that is
    // set starts from no passes and adds what it names.
    if (!value) return DEFAULT_OPTIONS;

    const std::string text(value);
    unsigned int options = 0;
    if (text.find("OFF") != std::string::npos) options = 0;
    // A name contained in a longer one matches as well:
    // FLATTEN_STATIC_TRANSFORMS_DUPLICATING_SHARED_SUBGRAPHS also selects
    // FLATTEN_STATIC_TRANSFORMS.
    for (const Keyword& keyword : kKeywords)
    {
        // The "~" form has to be tested first, because "~X" also contains "X": in the other order
        // a negated keyword would set its bits instead of toggling them.
        if (text.find(std::string("~") + keyword.name) != std::string::npos)
            options ^= keyword.bits;
        else if (text.find(keyword.name) != std::string::npos)
            options |= keyword.bits;
    }
    return options;
}

// The variable is read again at each call and nothing is cached, so a change made by the process
// applies from the next optimize(node).
unsigned int Optimizer::getOptionsFromEnvironment()
{
    return parseOptions(std::getenv("KIV_OPTIMIZER"));
}

void Optimizer::optimize(kiv::Node* node)
{
    optimize(node, getOptionsFromEnvironment());
}

// Runs the selected passes in the fixed order below, whatever order they were named in; each works
// on the graph left by those before it. Many passes have two steps: accept() collects candidates
// and a second call makes the changes, as StateVisitor and SpatializeGroupsVisitor do, so that
// child lists are not altered under a running traversal. Visitors constructed with this optimizer
// can ask it for permission per object.
void Optimizer::optimize(kiv::Node* node, unsigned int options)
{
    if (!node)
    {
        kiv::notify(kiv::WARN) << "Optimizer::optimize(): no node to optimize" << std::endl;
        return;
    }
    // A pass may replace node in parents of its own (when a subgraph is optimized): node is
    // held until the end, and handed back without being deleted, also when the caller
    // holds no reference on it.
    struct Hold
    {
        // Declared ahead of every visitor, and locals are destroyed in reverse order, so the node
        // outlives the visitors that may still refer to its graph.
        kiv::ref_ptr<kiv::Node> node;
        // For a node nobody else references the count goes from 0 to 1 and back to 0 here, without
        // the deletion an ordinary ref_ptr destructor would perform.
        ~Hold() { node.release(); }
    } hold{node};

    StatsVisitor stats;
    // Gathering statistics costs a traversal of the whole graph, so it is skipped below INFO
    // level.
    if (kiv::getNotifyLevel() >= kiv::INFO)
    {
        node->accept(stats);
        stats.totalUpStats();
        kiv::notify(kiv::NOTICE) << std::endl << "Stats before:" << std::endl;
        stats.print(kiv::notify(kiv::NOTICE));
    }

    if (options & STATIC_OBJECT_DETECTION)
    {
        StaticObjectDetectionVisitor sodv;
        node->accept(sodv);
    }

    if (options & TESSELLATE_GEOMETRY)
    {
        doing("TESSELLATE_GEOMETRY");
        TessellateVisitor tsv;
        node->accept(tsv);
    }

    if (options & REMOVE_LOADED_PROXY_NODES)
    {
        doing("REMOVE_LOADED_PROXY_NODES");
        RemoveLoadedProxyNodesVisitor rlpnv(this);
        node->accept(rlpnv);
        rlpnv.removeRedundantNodes();
    }

    if (options & COMBINE_ADJACENT_LODS)
    {
        doing("COMBINE_ADJACENT_LODS");
        CombineLODsVisitor clv(this);
        node->accept(clv);
        clv.combineLODs();
    }

    if (options & OPTIMIZE_TEXTURE_SETTINGS)
    {
        doing("OPTIMIZE_TEXTURE_SETTINGS");
        // The arguments are pairs of a change flag and a value. Only the first pair is switched
        // on, so textures without image streams are told to release their image data after apply;
        // the client storage and anisotropy values, including 1.0f, are ignored.
        TextureVisitor tv(true, true, false, false, false, 1.0f, this);
        node->accept(tv);
    }

    if (options & SHARE_DUPLICATE_STATE)
    {
        doing("SHARE_DUPLICATE_STATE");
        // The flags stand for dynamic, static and unspecified variance, in that order: dynamic
        // attributes and uniforms are left unshared because they may change independently later.
        // State sets themselves are collected only when marked STATIC.
        StateVisitor osv(false, true, true, this);
        node->accept(osv);
        // The traversal has merely recorded state sets and their users; the replacement happens
        // here and needs the complete collection to find all duplicates.
        osv.optimize();
    }

    if (options & TEXTURE_ATLAS_BUILDER)
    {
        doing("TEXTURE_ATLAS_BUILDER");
        TextureAtlasVisitor tav(this);
        node->accept(tav);
        tav.optimize();

        // The atlases make state sets alike: share them while the atlas visitor still holds
        // the replaced textures.
        StateVisitor osv(false, true, true, this);
        node->accept(osv);
        osv.optimize();
    }

    if (options & COPY_SHARED_NODES)
    {
        doing("COPY_SHARED_NODES");
        CopySharedSubgraphsVisitor cssv(this);
        node->accept(cssv);
        cssv.copySharedNodes();
    }

    if (options & FLATTEN_STATIC_TRANSFORMS)
    {
        doing("FLATTEN_STATIC_TRANSFORMS");
        int i = 0;
        bool result = false;
        // A round that reports a change is followed by another with a fresh visitor, since what
        // the previous one collected describes the graph before the removal. If rounds 0 and 1
        // report true and round 2 false, three traversals are made. The loop has no other exit, so
        // removeTransforms() must eventually report false.
        do
        {
            kiv::notify(kiv::DEBUG_INFO) << "** RemoveStaticTransformsVisitor *** Pass " << i << std::endl;
            FlattenStaticTransformsVisitor fstv(this);
            node->accept(fstv);
            result = fstv.removeTransforms(node);
            ++i;
        } while (result);

        // Runs once, after the loop has settled, on the transforms that could not be flattened
        // away.
        CombineStaticTransformsVisitor cstv(this);
        node->accept(cstv);
        cstv.removeTransforms(node);
    }

    if (options & FLATTEN_STATIC_TRANSFORMS_DUPLICATING_SHARED_SUBGRAPHS)
    {
        doing("FLATTEN_STATIC_TRANSFORMS_DUPLICATING_SHARED_SUBGRAPHS");
        FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor fstdssv(this);
        node->accept(fstdssv);
    }

    if (options & MERGE_GEODES)
    {
        doing("MERGE_GEODES");
        const kiv::Timer::Timer_t startTick = kiv::Timer::instance()->tick();
        MergeGeodesVisitor visitor;
        node->accept(visitor);
        const kiv::Timer::Timer_t endTick = kiv::Timer::instance()->tick();
        kiv::notify(kiv::INFO) << "MERGE_GEODES took " << kiv::Timer::instance()->delta_s(startTick, endTick) << std::endl;
    }

    if (options & CHECK_GEOMETRY)
    {
        doing("CHECK_GEOMETRY");
        CheckGeometryVisitor mgv(this);
        node->accept(mgv);
    }

    if (options & MERGE_GEOMETRY)
    {
        doing("MERGE_GEOMETRY");
        const kiv::Timer::Timer_t startTick = kiv::Timer::instance()->tick();
        MergeGeometryVisitor mgv(this);
        mgv.setTargetMaximumNumberOfVertices(10000);
        node->accept(mgv);
        const kiv::Timer::Timer_t endTick = kiv::Timer::instance()->tick();
        kiv::notify(kiv::INFO) << "MERGE_GEOMETRY took " << kiv::Timer::instance()->delta_s(startTick, endTick) << std::endl;
    }

    if (options & TRISTRIP_GEOMETRY)
    {
        doing("TRISTRIP_GEOMETRY");
        TriStripVisitor tsv(this);
        node->accept(tsv);
        tsv.stripify();
    }

    if (options & REMOVE_REDUNDANT_NODES)
    {
        doing("REMOVE_REDUNDANT_NODES");
        RemoveEmptyNodesVisitor renv(this);
        node->accept(renv);
        renv.removeEmptyNodes();

        // A second traversal is needed because the first removal has changed the graph; candidates
        // gathered before it could name nodes that are gone.
        RemoveRedundantNodesVisitor rrnv(this);
        node->accept(rrnv);
        rrnv.removeRedundantNodes();
    }

    if (options & FLATTEN_BILLBOARDS)
    {
        FlattenBillboardVisitor fbv(this);
        node->accept(fbv);
        fbv.process();
    }

    // Placed after REMOVE_REDUNDANT_NODES, so the plain groups that divide() inserts as cells are
    // not presented to that pass in the same run.
    if (options & SPATIALIZE_GROUPS)
    {
        doing("SPATIALIZE_GROUPS");
        SpatializeGroupsVisitor sv(this);
        node->accept(sv);
        // Groups and geodes with more than 8 children or drawables are candidates; those with 8 or
        // fewer stay as they are.
        sv.divide(8);
    }

    if (kiv::getNotifyLevel() >= kiv::INFO)
    {
        // The same visitor is used for both reports; without the reset the second would add its
        // counts to the first.
        stats.reset();
        node->accept(stats);
        stats.totalUpStats();
        kiv::notify(kiv::NOTICE) << std::endl << "Stats after:" << std::endl;
        stats.print(kiv::notify(kiv::NOTICE));
    }
}

Optimizer::Optimizer()
{
}

// The copy gets its own mask table but shares the callback object, so state kept inside the
// callback is seen by both optimizers.
Optimizer::Optimizer(const Optimizer& rhs)
    : _isOperationPermissibleForObjectCallback(rhs._isOperationPermissibleForObjectCallback),
      _permissibleOptimizationsMap(rhs._permissibleOptimizationsMap)
{
}

Optimizer& Optimizer::operator=(const Optimizer& rhs)
{
    if (this != &rhs)
    {
        _isOperationPermissibleForObjectCallback = rhs._isOperationPermissibleForObjectCallback;
        _permissibleOptimizationsMap = rhs._permissibleOptimizationsMap;
    }
    return *this;
}

Optimizer::~Optimizer()
{
}

void Optimizer::reset()
{
}

Optimizer::IsOperationPermissibleForObjectCallback::~IsOperationPermissibleForObjectCallback()
{
}

// The four defaults hand the question back to the optimizer's built-in rules, so a derived
// callback can override the object kinds it cares about and leave the rest. They must call the
// Implementation methods: isOperationPermissibleForObject() would find the callback installed and
// call it again without end.
bool Optimizer::IsOperationPermissibleForObjectCallback::isOperationPermissibleForObjectImplementation(
    const Optimizer* optimizer, const kiv::StateSet* stateset, unsigned int option) const
{
    return optimizer->isOperationPermissibleForObjectImplementation(stateset, option);
}

bool Optimizer::IsOperationPermissibleForObjectCallback::isOperationPermissibleForObjectImplementation(
    const Optimizer* optimizer, const kiv::StateAttribute* attribute, unsigned int option) const
{
    return optimizer->isOperationPermissibleForObjectImplementation(attribute, option);
}

bool Optimizer::IsOperationPermissibleForObjectCallback::isOperationPermissibleForObjectImplementation(
    const Optimizer* optimizer, const kiv::Drawable* drawable, unsigned int option) const
{
    return optimizer->isOperationPermissibleForObjectImplementation(drawable, option);
}

bool Optimizer::IsOperationPermissibleForObjectCallback::isOperationPermissibleForObjectImplementation(
    const Optimizer* optimizer, const kiv::Node* node, unsigned int option) const
{
    return optimizer->isOperationPermissibleForObjectImplementation(node, option);
}

// Passing null removes the callback, after which the built-in rules and masks decide again.
void Optimizer::setIsOperationPermissibleForObjectCallback(IsOperationPermissibleForObjectCallback* callback)
{
    _isOperationPermissibleForObjectCallback = callback;
}

Optimizer::IsOperationPermissibleForObjectCallback* Optimizer::getIsOperationPermissibleForObjectCallback()
{
    return _isOperationPermissibleForObjectCallback.get();
}

const Optimizer::IsOperationPermissibleForObjectCallback* Optimizer::getIsOperationPermissibleForObjectCallback() const
{
    return _isOperationPermissibleForObjectCallback.get();
}

// Replaces any earlier mask for the object rather than adding to it. A mask of 0 forbids all
// passes that ask, as no option has a bit in common with it. The entry belongs to the object's
// address, not to its contents or its children.
void Optimizer::setPermissibleOptimizationsForObject(const kiv::Object* object, unsigned int options)
{
    _permissibleOptimizationsMap[object] = options;
}

unsigned int Optimizer::getPermissibleOptimizationsForObject(const kiv::Object* object) const
{
    PermissibleOptimizationsMap::const_iterator found = _permissibleOptimizationsMap.find(object);
    // An object without an entry gets all bits set, so masks restrict and never need to be set to
    // permit.
    return found != _permissibleOptimizationsMap.end() ? found->second : 0xFFFFFFFF;
}

// An installed callback takes over completely: the masks and built-in rules count only if it
// consults them through the optimizer pointer it receives. The overloads for attributes, drawables
// and nodes follow the same path.
bool Optimizer::isOperationPermissibleForObject(const kiv::StateSet* object, unsigned int option) const
{
    if (_isOperationPermissibleForObjectCallback.valid())
        return _isOperationPermissibleForObjectCallback->isOperationPermissibleForObjectImplementation(this, object, option);
    return isOperationPermissibleForObjectImplementation(object, option);
}

bool Optimizer::isOperationPermissibleForObject(const kiv::StateAttribute* object, unsigned int option) const
{
    if (_isOperationPermissibleForObjectCallback.valid())
        return _isOperationPermissibleForObjectCallback->isOperationPermissibleForObjectImplementation(this, object, option);
    return isOperationPermissibleForObjectImplementation(object, option);
}

bool Optimizer::isOperationPermissibleForObject(const kiv::Drawable* object, unsigned int option) const
{
    if (_isOperationPermissibleForObjectCallback.valid())
        return _isOperationPermissibleForObjectCallback->isOperationPermissibleForObjectImplementation(this, object, option);
    return isOperationPermissibleForObjectImplementation(object, option);
}

bool Optimizer::isOperationPermissibleForObject(const kiv::Node* object, unsigned int option) const
{
    if (_isOperationPermissibleForObjectCallback.valid())
        return _isOperationPermissibleForObjectCallback->isOperationPermissibleForObjectImplementation(this, object, option);
    return isOperationPermissibleForObjectImplementation(object, option);
}

bool Optimizer::isOperationPermissibleForObjectImplementation(const kiv::StateSet* object, unsigned int option) const
{
    // One common bit is enough: an option of 0x22 against a mask of 0x02 is permitted. Callers
    // that need a separate answer per pass must ask with one flag at a time.
    return (option & getPermissibleOptimizationsForObject(object)) != 0;
}

bool Optimizer::isOperationPermissibleForObjectImplementation(const kiv::StateAttribute* object,
                                                              unsigned int option) const
{
    return (option & getPermissibleOptimizationsForObject(object)) != 0;
}

bool Optimizer::isOperationPermissibleForObjectImplementation(const kiv::Drawable* object, unsigned int option) const
{
    // The behaviour checks come before the mask, so a mask cannot override them. With user data
    // attached, MERGE_GEOMETRY (0x20) is refused even under 0xFFFFFFFF, while
    // SHARE_DUPLICATE_STATE misses 0x22 and is decided by the mask alone. A null drawable skips
    // the checks and goes to the table.
    if (object && (option & kDrawableSensitiveOperations) != 0)
    {
        if (object->getUserData()) return false;
        if (object->getUpdateCallback()) return false;
        if (object->getEventCallback()) return false;
        if (object->getCullCallback()) return false;
    }
    return (option & getPermissibleOptimizationsForObject(object)) != 0;
}

bool Optimizer::isOperationPermissibleForObjectImplementation(const kiv::Node* object, unsigned int option) const
{
    // Works like the drawable rule with more conditions, because a node can also carry
    // descriptions, state and a mask. Passes outside 0x0B, such as SPATIALIZE_GROUPS, are decided
    // by the mask table alone.
    if (object && (option & kNodeSensitiveOperations) != 0)
    {
        if (object->getUserData()) return false;
        if (object->getUpdateCallback()) return false;
        if (object->getEventCallback()) return false;
        if (object->getCullCallback()) return false;
        if (object->getNumDescriptions() > 0) return false;
        // State on a node applies to its whole subtree, so removing the node would change how
        // everything beneath it is drawn.
        if (object->getStateSet()) return false;
        // A mask other than all ones selects which traversals enter the subtree, and that
        // selection would vanish with the node.
        if (object->getNodeMask() != 0xFFFFFFFF) return false;
    }
    return (option & getPermissibleOptimizationsForObject(object)) != 0;
}

}
