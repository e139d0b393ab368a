// Static transform flattening: the lowest static transforms are baked into the geometry,
// LOD centres and billboards below them (never duplicating anything), chains of static
// MatrixTransforms are folded, and the aggressive variant copies shared subgraphs so that
// each copy takes the matrix of its own path.
//
// Cost of one FlattenStaticTransformsVisitor iteration: O(n) traversal, then for each of the
// d collected drawables a walk up through its parents to the first transform, O(d · h) for
// height h (records found through hash maps), plus one sort of the records' pointers; the
// driver repeats it once per level of nested static transforms.

#include <kivUtil/Optimizer>
#include <kivUtil/TransformAttributeFunctor>

#include <kiv/Billboard>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/LOD>
#include <kiv/MatrixTransform>
#include <kiv/Notify>
#include <kiv/PagedLOD>
#include <kiv/PositionAttitudeTransform>
#include <kiv/ProxyNode>
#include <kiv/Transform>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kivUtil {

// ---- TransformAttributeFunctor ----------------------------------------------------------

TransformAttributeFunctor::TransformAttributeFunctor(const kiv::Matrixd& m)
    : _m(m)
{
    // The inverse is computed once here because the normals in apply(), and later a billboard's
    // axis and normal, are multiplied by it.
    _im.invert(_m);
}

TransformAttributeFunctor::~TransformAttributeFunctor()
{
}

// Positions and normals are rewritten in place. Other attribute types pass through unchanged, and
// a count of zero makes both loops empty.
void TransformAttributeFunctor::apply(kiv::Drawable::AttributeType type, unsigned int count, kiv::Vec3* begin)
{
    if (!begin) return;
    if (type == kiv::Drawable::VERTICES)
    {
        // The vector stands on the left of the matrix, so translation is included: under a
        // translation by (5, 0, 0), the vertex (1, 2, 3) becomes (6, 2, 3).
        for (kiv::Vec3* v = begin; v != begin + count; ++v) *v = *v * _m;
    }
    else if (type == kiv::Drawable::NORMALS)
    {
        // Normals go through the inverse with the operands swapped, which amounts to the inverse
        // transpose and keeps them perpendicular to a surface that is scaled unevenly. With a
        // scale of (2, 1, 1), the normal (1, 1, 0) becomes (0.5, 1, 0) before it is normalized.
        for (kiv::Vec3* n = begin; n != begin + count; ++n)
        {
            *n = kiv::Matrixd::transform3x3(_im, *n);
            // A zero normal has no direction to rescale, so it stays zero instead of being divided
            // by its length.
            if (n->length() > 0.0f) n->normalize();
        }
    }
}

namespace {

// One NaN or infinite element among the sixteen is enough to reject the matrix.
bool isFinite(const kiv::Matrixd& m)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(m(r, c))) return false;
    return true;
}

// A static transform whose matrix holds NaN or infinity would poison every vertex below it;
// such transforms are kept as they are.
bool hasUsableMatrix(const kiv::Transform& transform)
{
    // The matrix starts as the identity, so the call below yields this transform's own matrix
    // without those of its ancestors.
    kiv::Matrixd m;
    transform.computeLocalToWorldMatrix(m, nullptr);
    if (isFinite(m)) return true;
    kiv::notify(kiv::WARN) << "Optimizer: transform '" << transform.getName()
                           << "' has a matrix that is not finite, it is not flattened" << std::endl;
    return false;
}

// The test compares the exact class name, so a derived class that reports another name does not
// match.
bool isLightPointNode(const kiv::Node& node)
{
    return std::strcmp(node.className(), "LightPointNode") == 0;
}

/** Walks from objects up to their lowest transforms, decides which transforms can be baked
  * into everything below them, and does it. */
class CollectLowestTransformsVisitor : public BaseOptimizerVisitor
{
    public:
        // The identity functor given to the base members is never applied to data; it only serves
        // to ask a drawable whether it supports such a functor.
        explicit CollectLowestTransformsVisitor(Optimizer* optimizer)
            : BaseOptimizerVisitor(optimizer, Optimizer::FLATTEN_STATIC_TRANSFORMS),
              _transformFunctor(kiv::Matrixd())
        {
            // With this mode traverse() visits parents, so accepting the visitor on an object
            // climbs from it towards the roots.
            setTraversalMode(kiv::NodeVisitor::TRAVERSE_PARENTS);
        }

        using kiv::NodeVisitor::apply;

        // A node without parents ends the path before a transform was met. That is recorded as a
        // null transform, because the object is then also used untransformed.
        void apply(kiv::Node& node) override
        {
            if (node.getNumParents())
                traverse(node);
            else
                registerTransform(nullptr);
        }

        // An LOD has a centre and ranges to transform, so one passed on the climb becomes an
        // object itself. It stays on the list while its parents are visited and is thus linked to
        // the same transforms as the object below it.
        void apply(kiv::LOD& lod) override
        {
            _currentObjectList.push_back(Current{&lod, true, kNoRecord});
            traverse(lod);
            _currentObjectList.pop_back();
        }

        // The climb stops here without a traverse(), which is what makes the recorded transform
        // the lowest one on its path.
        void apply(kiv::Transform& transform) override { registerTransform(&transform); }

        void apply(kiv::Geode& geode) override { traverse(geode); }
        // A billboard met on the way up from a drawable is only passed through; it gets a record
        // when collectObject() is called on it directly.
        void apply(kiv::Billboard& billboard) override { traverse(billboard); }

        // If accept() leads to apply(LOD&) for this same node, the node is on the list twice. Both
        // entries then find one record through _nodeRecords.
        void collectObject(kiv::Node* node)
        {
            _currentObjectList.push_back(Current{node, true, kNoRecord});
            node->accept(*this);
            _currentObjectList.pop_back();
        }

        // The drawables come from a set, each once, and a drawable is never met again on the
        // way up: its record needs no look-up.
        void collectObject(kiv::Drawable* drawable)
        {
            _currentObjectList.push_back(Current{drawable, false, kNoRecord});
            const kiv::Drawable::ParentList& parents = drawable->getParents();
            // The parents are visited one by one with the same list entry, so the record made on
            // the first path is reused on the later ones. A drawable shared by three geodes still
            // has a single record.
            for (std::size_t i = 0; i < parents.size(); ++i)
                if (kiv::Node* parent = parents[i]) parent->accept(*this);
            _currentObjectList.pop_back();
        }

        void collectObject(kiv::Billboard* billboard) { collectObject(static_cast<kiv::Node*>(billboard)); }

        // Call this after the last collectObject() and before disableTransform() or
        // removeTransforms(), which read the tables built here. For links (T1, o0), (T1, o1), (T2,
        // o1), the keys are T1, T2, the transform ranges begin at 0, 2, 3 over objects 0, 1, 1,
        // and the object ranges begin at 0, 1, 3 over transforms 0, 0, 1.
        void buildTransformMap()
        {
            // Transforms in pointer order, each with its objects once (null first: a path that
            // reached a root).
            std::sort(_links.begin(), _links.end());
            // The same pair is registered again when a shared object reaches one transform by
            // several paths. Nothing is lost by dropping it, since ObjectRecord::add() has already
            // seen each registration.
            _links.erase(std::unique(_links.begin(), _links.end()), _links.end());
            _transformObjectsBegin.clear();
            _transformObjects.clear();
            _transformObjects.reserve(_links.size());
            std::vector<std::size_t> transformOfLink(_links.size());
            for (std::size_t l = 0; l < _links.size(); ++l)
            {
                // Sorting put equal transforms next to each other, so a change of pointer starts a
                // new key. The test for the first link comes first because there is no link before
                // it to compare with.
                if (l == 0 || _links[l].first != _links[l - 1].first)
                {
                    _transformKeys.push_back(_links[l].first);
                    _transformApplicable.push_back(1);
                    _transformObjectsBegin.push_back(_transformObjects.size());
                }
                transformOfLink[l] = _transformKeys.size() - 1;
                _transformObjects.push_back(_links[l].second);
            }
            // The closing entry lets the range of transform t be read as begin[t] to begin[t + 1]
            // for the last transform too.
            _transformObjectsBegin.push_back(_transformObjects.size());

            // Each object's transforms, by counting.
            _objectTransformsBegin.assign(_objects.size() + 1, 0);
            // Counts are stored one slot higher than their object so that the running sum turns
            // them into start positions: counts 1 and 2 are stored as 0, 1, 2 and become 0, 1, 3.
            for (const std::pair<kiv::Transform*, std::size_t>& link : _links) ++_objectTransformsBegin[link.second + 1];
            for (std::size_t o = 0; o < _objects.size(); ++o) _objectTransformsBegin[o + 1] += _objectTransformsBegin[o];
            _objectTransforms.resize(_links.size());
            // These are write positions, one per object, that advance as the ranges are filled.
            // They are a copy because the start positions must stay intact for later look-ups.
            std::vector<std::size_t> fill(_objectTransformsBegin.begin(), _objectTransformsBegin.end() - 1);
            for (std::size_t l = 0; l < _links.size(); ++l) _objectTransforms[fill[_links[l].second]++] = transformOfLink[l];

            // Objects in pointer order: the permission checks are made in that order, each
            // only while the object is still applicable.
            std::vector<std::pair<kiv::Object*, std::size_t>> byPointer;
            byPointer.reserve(_objects.size());
            for (std::size_t o = 0; o < _objects.size(); ++o) byPointer.emplace_back(_objects[o]._object, o);
            std::sort(byPointer.begin(), byPointer.end());
            _objectOrder.clear();
            _objectOrder.reserve(byPointer.size());
            for (const std::pair<kiv::Object*, std::size_t>& entry : byPointer) _objectOrder.push_back(entry.second);

            // This loop has to come last, as disable() walks both tables. An object that would
            // need different matrices on different paths is ruled out here without asking for
            // permission.
            for (std::size_t o : _objectOrder)
            {
                const ObjectRecord& record = _objects[o];
                if (record._applicable && (record._needsSeveralMatrices || !isObjectPermitted(record._object)))
                    disable(o, true);
            }
        }

        void disableTransform(kiv::Transform* transform)
        {
            // The binary search relies on the keys having been appended in the pointer order of
            // the sorted links.
            std::vector<kiv::Transform*>::const_iterator found =
                std::lower_bound(_transformKeys.begin(), _transformKeys.end(), transform);
            // The search may stop at a neighbouring key or at the end when the transform has no
            // collected object directly linked to it; then there is nothing to disable.
            if (found != _transformKeys.end() && *found == transform)
                disable(static_cast<std::size_t>(found - _transformKeys.begin()), false);
        }

        bool removeTransforms(kiv::Node* nodeWeCannotRemove);

    protected:
        // The largest std::size_t value cannot be the index of a record, so it marks an entry that
        // has none yet.
        static const std::size_t kNoRecord = ~std::size_t(0);

        // The record gathers what is known about one object over its paths. The object can be
        // baked only if a single matrix serves every path that reaches it.
        struct ObjectRecord
        {
            explicit ObjectRecord(kiv::Object* object)
                : _object(object), _applicable(true), _needsSeveralMatrices(false), _hasTransforms(false)
            {
            }

            // Called once for each registration, with null for a path that reached a root. Two
            // parents that both translate by (1, 0, 0) agree on one matrix, while a second one
            // translating by (2, 0, 0) sets _needsSeveralMatrices.
            void add(kiv::Transform* transform)
            {
                if (transform)
                {
                    // A matrix that may change later, or one that is not relative to the parents,
                    // cannot be baked into vertices. Setting the flag makes buildTransformMap()
                    // disable the object, and through it the transform.
                    if (transform->getDataVariance() != kiv::Object::STATIC ||
                        transform->getReferenceFrame() != kiv::Transform::RELATIVE_RF)
                    {
                        _needsSeveralMatrices = true;
                    }
                    else if (!_hasTransforms)
                    {
                        // _matrix is still the identity at this point, so it receives just this
                        // transform's matrix.
                        transform->computeLocalToWorldMatrix(_matrix, nullptr);
                    }
                    else
                    {
                        kiv::Matrixd matrix;
                        transform->computeLocalToWorldMatrix(matrix, nullptr);
                        // The comparison is exact: two matrices that differ only by rounding count
                        // as different and keep the object from being baked. If a root was
                        // registered first, _matrix is the identity and this test compares against
                        // that.
                        if (_matrix != matrix) _needsSeveralMatrices = true;
                    }
                }
                else if (_hasTransforms && !_matrix.isIdentity())
                {
                    // On a path without a transform the object must stay where it is, which agrees
                    // with the other paths only if their matrix is the identity.
                    _needsSeveralMatrices = true;
                }
                // This is set for a root as well, so that a transform registered later is compared
                // with the identity instead of replacing it.
                _hasTransforms = true;
            }

            kiv::Object* _object;
            // Starts true and is only ever cleared, by disable().
            bool _applicable;
            bool _needsSeveralMatrices;
            bool _hasTransforms;
            // Meaningful only while _needsSeveralMatrices is false; otherwise it holds the matrix
            // of at most one of the paths.
            kiv::Matrixd _matrix;
        };

        // An object whose lowest transforms are being looked for, with its record once it has
        // one (a record is made by the first transform, or root, reached).
        struct Current
        {
            kiv::Object* object;
            bool isNode; // nodes can be met on several paths and are looked up
            // An index is kept rather than a pointer because _objects grows during the climb and
            // may move its records.
            std::size_t record;
        };

        // Links the transform to each object on the current list: the one the climb started from
        // and the LODs passed since.
        void registerTransform(kiv::Transform* transform)
        {
            for (Current& current : _currentObjectList)
            {
                if (current.record == kNoRecord)
                {
                    if (current.isNode)
                    {
                        // The index offered is the one a new record would get. If the node is
                        // already known, its existing index is returned and no record is appended.
                        std::pair<std::unordered_map<kiv::Object*, std::size_t>::iterator, bool> inserted =
                            _nodeRecords.emplace(current.object, _objects.size());
                        if (inserted.second) _objects.emplace_back(current.object);
                        current.record = inserted.first->second;
                    }
                    else
                    {
                        current.record = _objects.size();
                        _objects.emplace_back(current.object);
                    }
                }
                _objects[current.record].add(transform);
                _links.emplace_back(transform, current.record);
            }
        }

        // Clears the applicable flag of an object (or a transform) and of everything linked
        // to it, transitively. A work list instead of recursion: one object shared under many
        // transforms, or a long chain of them, must not exhaust the stack.
        void disable(std::size_t index, bool isObject)
        {
            std::vector<std::pair<std::size_t, bool>> work;
            work.emplace_back(index, isObject);
            while (!work.empty())
            {
                // Sharing passes the refusal on. With T1 over o1 and o2, and T2 over o2 and o3,
                // disabling o1 keeps T1; o2 then cannot be baked, so T2 has to stay, and so o3
                // must not be baked either.
                const std::pair<std::size_t, bool> item = work.back();
                work.pop_back();
                if (item.second)
                {
                    ObjectRecord& record = _objects[item.first];
                    // An item can be queued several times before its turn comes, and the later
                    // ones end here. Flags are only cleared, never set again, so the loop
                    // terminates even when the links form cycles.
                    if (!record._applicable) continue;
                    record._applicable = false;
                    for (std::size_t k = _objectTransformsBegin[item.first]; k < _objectTransformsBegin[item.first + 1]; ++k)
                        if (_transformApplicable[_objectTransforms[k]]) work.emplace_back(_objectTransforms[k], false);
                }
                else
                {
                    if (!_transformApplicable[item.first]) continue;
                    _transformApplicable[item.first] = 0;
                    // The null key spreads the refusal like a real transform: once one object that
                    // reaches a root is disabled, the other objects linked to null are disabled
                    // too.
                    for (std::size_t k = _transformObjectsBegin[item.first]; k < _transformObjectsBegin[item.first + 1]; ++k)
                        if (_objects[_transformObjects[k]]._applicable) work.emplace_back(_transformObjects[k], true);
                }
            }
        }

        // Refusing an object here does more than skip it, because buildTransformMap() passes the
        // result to disable() and so keeps the transforms above it in the graph.
        bool isObjectPermitted(kiv::Object* object) const
        {
            if (kiv::Drawable* drawable = dynamic_cast<kiv::Drawable*>(object))
            {
                // A drawable that does not accept the functor would stay in place while its
                // transform vanished, so it is refused before the optimizer is asked.
                if (!drawable->supports(_transformFunctor)) return false;
                return isOperationPermissibleForObject(drawable);
            }
            if (kiv::Node* node = dynamic_cast<kiv::Node*>(object))
            {
                // The three kinds refused here are the ones FlattenStaticTransformsVisitor puts in
                // its excluded set. They are collected precisely so that this refusal reaches the
                // transforms above them.
                if (isLightPointNode(*node)) return false;
                if (dynamic_cast<kiv::ProxyNode*>(node)) return false;
                if (dynamic_cast<kiv::PagedLOD*>(node)) return false;
                return isOperationPermissibleForObject(node);
            }
            return true;
        }

        void transformObject(kiv::Object* object, const kiv::Matrixd& matrix);

        // Flat records: objects in a vector (nodes found again through a hash map), every
        // (transform, object) registration in one list, and the two directions of that
        // relation as index ranges built by one sort of the list. No node is allocated per
        // object or transform, and the pointer orders the pass works in come from sorting.
        TransformAttributeFunctor _transformFunctor;
        std::vector<ObjectRecord> _objects;
        // Holds nodes only; drawables are not looked up here.
        std::unordered_map<kiv::Object*, std::size_t> _nodeRecords;
        std::vector<std::pair<kiv::Transform*, std::size_t>> _links; // (transform, object record)
        std::vector<std::size_t> _objectOrder;                         // records in pointer order
        std::vector<kiv::Transform*> _transformKeys;                   // pointer order, null first
        // Runs parallel to _transformKeys, with 1 for a transform that can still be flattened.
        std::vector<char> _transformApplicable;
        // The objects of transform t are the entries of _transformObjects from
        // _transformObjectsBegin[t] up to, but not including, _transformObjectsBegin[t + 1].
        std::vector<std::size_t> _transformObjectsBegin, _transformObjects;
        // The same layout in the other direction, indexed by object record and giving positions in
        // _transformKeys.
        std::vector<std::size_t> _objectTransformsBegin, _objectTransforms;
        // Used as a stack: the starting object is pushed first, LODs above it follow, and each is
        // popped when its part of the climb returns.
        std::vector<Current> _currentObjectList;
};

/** Gives a geometry private vertex and normal arrays when they are still shared, just before
  * they are transformed. The traversal already unshares them below permitted geodes, but a
  * geometry is transformed whenever the geometry itself is permitted, also below a geode that
  * refuses the pass (say one with a state set): there, two geometries sharing one array under
  * different matrices would otherwise move it twice. */
void unshareTransformedArrays(kiv::Drawable* drawable)
{
    kiv::Geometry* geometry = drawable ? drawable->asGeometry() : nullptr;
    if (!geometry) return;
    const kiv::CopyOp deep(kiv::CopyOp::DEEP_COPY_ALL);
    // A reference count above one means that something besides this geometry holds the array. The
    // clone replaces this geometry's reference only, so the other holders keep the old values.
    if (geometry->getVertexArray() && geometry->getVertexArray()->referenceCount() > 1)
        geometry->setVertexArray(dynamic_cast<kiv::Array*>(geometry->getVertexArray()->clone(deep)));
    if (geometry->getNormalArray() && geometry->getNormalArray()->referenceCount() > 1)
        geometry->setNormalArray(dynamic_cast<kiv::Array*>(geometry->getNormalArray()->clone(deep)));
}

// Applies the one matrix on which the object's paths agreed. Objects of other kinds have no
// coordinates handled here and are left as they are.
void CollectLowestTransformsVisitor::transformObject(kiv::Object* object, const kiv::Matrixd& matrix)
{
    if (kiv::Drawable* drawable = dynamic_cast<kiv::Drawable*>(object))
    {
        unshareTransformedArrays(drawable);
        TransformAttributeFunctor functor(matrix);
        drawable->accept(functor);
        // The bound and the display list were derived from the old vertices and have to be
        // rebuilt.
        drawable->dirtyBound();
        drawable->dirtyDisplayList();
    }
    else if (kiv::LOD* lod = dynamic_cast<kiv::LOD*>(object))
    {
        // Translation is removed so that the ratio measures scale alone. A uniform scale of 2
        // takes (1, 1, 1) to (2, 2, 2), giving a ratio of 2, so a range of 10 to 100 becomes 20 to
        // 200. An uneven scale of (3, 1, 1) gives the square root of 11/3, about 1.91.
        kiv::Matrixd rotation(matrix);
        rotation.setTrans(0.0, 0.0, 0.0);
        const kiv::Vec3 unit(1.0f, 1.0f, 1.0f);
        const float ratio = (unit * rotation).length() / unit.length();
        lod->setCenter(lod->getCenter() * matrix);
        for (unsigned int i = 0; i < lod->getNumRanges(); ++i)
            lod->setRange(i, lod->getMinRange(i) * ratio, lod->getMaxRange(i) * ratio);
        lod->dirtyBound();
    }
    else if (kiv::Billboard* billboard = dynamic_cast<kiv::Billboard*>(object))
    {
        // A billboard's drawables are placed relative to its positions, so the positions take the
        // full matrix and the drawables only the part without translation. Under a translation by
        // (5, 0, 0), the position (1, 0, 0) becomes (6, 0, 0) and the vertices keep their values;
        // adding the translation to both would move them twice.
        kiv::Matrixd rotation(matrix);
        rotation.setTrans(0.0, 0.0, 0.0);
        TransformAttributeFunctor functor(rotation);

        // The axis and the normal are directions and go through the functor's inverse in the same
        // way as vertex normals.
        kiv::Vec3 axis = kiv::Matrixd::transform3x3(functor._im, billboard->getAxis());
        axis.normalize();
        billboard->setAxis(axis);
        kiv::Vec3 normal = kiv::Matrixd::transform3x3(functor._im, billboard->getNormal());
        normal.normalize();
        billboard->setNormal(normal);

        for (unsigned int i = 0; i < billboard->getNumDrawables(); ++i)
        {
            billboard->setPosition(i, billboard->getPosition(i) * matrix);
            if (kiv::Drawable* billboardDrawable = billboard->getDrawable(i))
            {
                unshareTransformedArrays(billboardDrawable);
                billboardDrawable->accept(functor);
                billboardDrawable->dirtyBound();
            }
        }
        billboard->dirtyBound();
    }
}

// Bakes the matrices first and then takes the flattened transforms out of the graph. The result is
// true only if a transform was replaced by a group; resetting nodeWeCannotRemove does not count.
bool CollectLowestTransformsVisitor::removeTransforms(kiv::Node* nodeWeCannotRemove)
{
    for (std::size_t o : _objectOrder)
        if (_objects[o]._applicable) transformObject(_objects[o]._object, _objects[o]._matrix);

    bool removed = false;
    std::unordered_set<kiv::Node*> added;
    for (std::size_t t = 0; t < _transformKeys.size(); ++t)
    {
        // The null key stands for paths that reached a root and has no node to replace.
        if (!_transformApplicable[t] || !_transformKeys[t]) continue;
        // The reference keeps the transform alive while its parents let go of it below.
        kiv::ref_ptr<kiv::Transform> transform = _transformKeys[t];
        if (transform.get() != nodeWeCannotRemove)
        {
            removed = true;
            // A plain group takes the transform's place so that its name, node mask and state set
            // still act on the children.
            kiv::ref_ptr<kiv::Group> group = new kiv::Group;
            group->setName(transform->getName());
            group->setDataVariance(kiv::Object::STATIC);
            group->setNodeMask(transform->getNodeMask());
            group->setStateSet(transform->getStateSet());
            // Each child once: a short list is searched, a long one goes through a set.
            const unsigned int numChildren = transform->getNumChildren();
            added.clear();
            for (unsigned int i = 0; i < numChildren; ++i)
            {
                kiv::Node* child = transform->getChild(i);
                bool seen = false;
                // Both branches keep the first occurrence of a child, so the order of the children
                // is preserved.
                if (numChildren <= 16)
                {
                    for (unsigned int j = 0; j < i && !seen; ++j) seen = transform->getChild(j) == child;
                }
                else
                {
                    seen = !added.insert(child).second;
                }
                if (!seen) group->addChild(child);
            }
            // Replacing the child can shorten the transform's parent list, so the loop runs from
            // the end, where a removal does not shift the indices still to come.
            for (int p = static_cast<int>(transform->getNumParents()) - 1; p >= 0; --p)
            {
                kiv::Group* parent = transform->getParent(static_cast<unsigned int>(p));
                if (parent) parent->replaceChild(transform.get(), group.get());
            }
        }
        else if (kiv::MatrixTransform* mt = transform->asMatrixTransform())
        {
            // This transform has to remain, but its matrix is already in the objects below it;
            // leaving it set would apply it twice.
            mt->setMatrix(kiv::Matrixd());
        }
        else if (kiv::PositionAttitudeTransform* pat = transform->asPositionAttitudeTransform())
        {
            pat->setPosition(kiv::Vec3d(0.0, 0.0, 0.0));
            pat->setAttitude(kiv::Quat());
            pat->setPivotPoint(kiv::Vec3d(0.0, 0.0, 0.0));
        }
        else
        {
            kiv::notify(kiv::WARN) << "Warning:: during Optimize::CollectLowestTransformsVisitor::removeTransforms(Node*)"
                                   << std::endl;
            kiv::notify(kiv::WARN) << "          unhandled of setting of indentity matrix on "
                                   << transform->className() << std::endl;
            kiv::notify(kiv::WARN) << "          model will appear in the incorrect position." << std::endl;
        }
    }

    // The records hold plain pointers, and the transforms replaced above may no longer exist, so
    // none of them is kept past this call.
    _objects.clear();
    _nodeRecords.clear();
    _links.clear();
    _objectOrder.clear();
    _transformKeys.clear();
    _transformApplicable.clear();
    _transformObjectsBegin.clear();
    _transformObjects.clear();
    _objectTransformsBegin.clear();
    _objectTransforms.clear();
    return removed;
}

}

// ---- FlattenStaticTransformsVisitor -------------------------------------------------------

Optimizer::FlattenStaticTransformsVisitor::FlattenStaticTransformsVisitor(Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, FLATTEN_STATIC_TRANSFORMS)
{
}

void Optimizer::FlattenStaticTransformsVisitor::apply(kiv::Node& node)
{
    // Excluded nodes are noted whether or not a transform is on the stack; the collector's own
    // climb finds out what is above them.
    if (isLightPointNode(node)) _excludedNodeSet.insert(&node);
    traverse(node);
}

void Optimizer::FlattenStaticTransformsVisitor::apply(kiv::ProxyNode& node)
{
    _excludedNodeSet.insert(&node);
    traverse(node);
}

void Optimizer::FlattenStaticTransformsVisitor::apply(kiv::PagedLOD& node)
{
    _excludedNodeSet.insert(&node);
    traverse(node);
}

void Optimizer::FlattenStaticTransformsVisitor::apply(kiv::Transform& transform)
{
    // The enclosing transform has another one below it, so it is not the lowest and must wait. For
    // A over B over a geode, A goes into _transformSet and B is baked in this iteration; A can
    // follow in the next.
    if (!_transformStack.empty()) _transformSet.insert(_transformStack.back());
    // A transform that cannot give a usable matrix stays, with everything sharing objects
    // with it.
    if (transform.getDataVariance() == kiv::Object::STATIC && !hasUsableMatrix(transform))
        _transformSet.insert(&transform);
    _transformStack.push_back(&transform);
    traverse(transform);
    _transformStack.pop_back();
}

void Optimizer::FlattenStaticTransformsVisitor::apply(kiv::Billboard& billboard)
{
    // The billboard's drawables are not added to _drawableSet, because transformObject() moves
    // them together with the billboard's positions.
    if (!_transformStack.empty()) _billboardSet.insert(&billboard);
}

void Optimizer::FlattenStaticTransformsVisitor::apply(kiv::Geode& geode)
{
    // Without a transform on this path there is nothing to bake. If the geode is also reached
    // below a transform, it is collected on that visit, and the climb through its parents still
    // discovers this untransformed path.
    if (_transformStack.empty()) return;
    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
    {
        kiv::Drawable* drawable = geode.getDrawable(i);
        if (!drawable) continue;
        kiv::Geometry* geometry = drawable->asGeometry();
        if (geometry && isOperationPermissibleForObject(&geode) && isOperationPermissibleForObject(geometry))
        {
            // Arrays shared with other geometries get a private copy before they change.
            const kiv::CopyOp deep(kiv::CopyOp::DEEP_COPY_ALL);
            if (geometry->getVertexArray() && geometry->getVertexArray()->referenceCount() > 1)
                geometry->setVertexArray(dynamic_cast<kiv::Array*>(geometry->getVertexArray()->clone(deep)));
            if (geometry->getNormalArray() && geometry->getNormalArray()->referenceCount() > 1)
                geometry->setNormalArray(dynamic_cast<kiv::Array*>(geometry->getNormalArray()->clone(deep)));
        }
        // Drawables are collected even when permission was refused above. The collector must see
        // them in order to keep the transforms that they depend on.
        _drawableSet.insert(drawable);
    }
}

bool Optimizer::FlattenStaticTransformsVisitor::removeTransforms(kiv::Node* nodeWeCannotRemove)
{
    // The order of the steps matters: links are gathered first, the tables are built from them,
    // transforms are disabled through those tables, and only what is still applicable is baked and
    // removed.
    CollectLowestTransformsVisitor collector(_optimizer);

    for (kiv::Node* node : _excludedNodeSet) collector.collectObject(node);
    for (kiv::Drawable* drawable : _drawableSet) collector.collectObject(drawable);
    for (kiv::Billboard* billboard : _billboardSet) collector.collectObject(billboard);

    collector.buildTransformMap();

    // These are the transforms that have another one below them or whose matrix is unusable.
    // Disabling one also disables the objects linked to it.
    for (kiv::Transform* transform : _transformSet) collector.disableTransform(transform);

    return collector.removeTransforms(nodeWeCannotRemove);
}

// ---- CombineStaticTransformsVisitor -------------------------------------------------------

Optimizer::CombineStaticTransformsVisitor::CombineStaticTransformsVisitor(Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, FLATTEN_STATIC_TRANSFORMS)
{
}

void Optimizer::CombineStaticTransformsVisitor::apply(kiv::MatrixTransform& transform)
{
    if (transform.getDataVariance() == kiv::Object::STATIC && transform.getNumChildren() == 1)
    {
        kiv::Transform* child = transform.getChild(0) ? transform.getChild(0)->asTransform() : nullptr;
        kiv::MatrixTransform* childMatrix = child ? child->asMatrixTransform() : nullptr;
        if (childMatrix && childMatrix->getDataVariance() == kiv::Object::STATIC &&
            isOperationPermissibleForObject(&transform) && isOperationPermissibleForObject(childMatrix) &&
            isFinite(transform.getMatrix()) && isFinite(childMatrix->getMatrix()))
        {
            // The upper transform of the pair is stored, since it is the one that disappears. In a
            // chain of three that qualify, the first two are stored.
            _transformSet.insert(&transform);
        }
    }
    traverse(transform);
}

bool Optimizer::CombineStaticTransformsVisitor::removeTransforms(kiv::Node* nodeWeCannotRemove)
{
    if (nodeWeCannotRemove && nodeWeCannotRemove->asTransform() &&
        nodeWeCannotRemove->asTransform()->asMatrixTransform())
    {
        // The node that has to stay is taken out as an upper transform. As the lower one of a pair
        // it may still take part, because folding keeps the child.
        _transformSet.erase(nodeWeCannotRemove->asTransform()->asMatrixTransform());
    }

    bool combined = false;
    while (!_transformSet.empty())
    {
        // The reference keeps the transform alive after its parents have dropped it.
        kiv::ref_ptr<kiv::MatrixTransform> transform = *_transformSet.begin();
        _transformSet.erase(_transformSet.begin());

        // The child is read again because an earlier round may have replaced it with the
        // grandchild.
        if (transform->getNumChildren() != 1) continue;
        kiv::Node* childNode = transform->getChild(0);
        kiv::Transform* childTransform = childNode ? childNode->asTransform() : nullptr;
        kiv::MatrixTransform* child = childTransform ? childTransform->asMatrixTransform() : nullptr;
        if (!child || child->getDataVariance() != kiv::Object::STATIC) continue;

        // The child's matrix comes first because it acts on the vertices first. For a chain A, B,
        // C the last matrix becomes C * B * A whichever of A and B is taken first.
        child->setMatrix(child->getMatrix() * transform->getMatrix());
        if (transform->getStateSet())
        {
            if (child->getStateSet())
                child->getStateSet()->merge(*transform->getStateSet());
            else
                child->setStateSet(transform->getStateSet());
        }
        combined = true;

        kiv::ref_ptr<kiv::Node> keepChild = child;
        // The list is copied because replaceChild() can change the transform's own parent list
        // while the loop runs.
        kiv::Node::ParentList parents = transform->getParents();
        for (kiv::Group* parent : parents)
            if (parent) parent->replaceChild(transform.get(), child);
    }
    return combined;
}

// ---- FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor -----------------------------

namespace {

// Arrays are copied along with nodes and drawables, so baking a matrix into one copy does not move
// another. State sets are not among the flags.
const kiv::CopyOp kDuplicateCopy(kiv::CopyOp::DEEP_COPY_NODES | kiv::CopyOp::DEEP_COPY_DRAWABLES |
                                 kiv::CopyOp::DEEP_COPY_ARRAYS);

// The current node is the last entry of the path, so its parent on this particular path is the one
// before it. The size check also keeps the unsigned subtraction from wrapping around.
kiv::Group* parentGroupOf(kiv::NodeVisitor& nv)
{
    kiv::NodeVisitor::NodePath& path = nv.getNodePath();
    if (path.size() < 2) return nullptr;
    kiv::Node* parent = path[path.size() - 2];
    return parent ? dynamic_cast<kiv::Group*>(parent) : nullptr;
}

}

Optimizer::FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor::FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor(
    Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, FLATTEN_STATIC_TRANSFORMS_DUPLICATING_SHARED_SUBGRAPHS)
{
}

void Optimizer::FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor::reset()
{
    // An empty stack means that no flattened transform is above the current node; the methods
    // below test for this to decide whether there is anything to bake.
    _matrixStack.clear();
}

void Optimizer::FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor::apply(kiv::Transform& transform)
{
    // A transform at the start of the path has no parent in which it could be replaced, so it
    // stays and only its children are visited.
    if (transform.getDataVariance() == kiv::Object::STATIC && getNodePath().size() >= 2 &&
        hasUsableMatrix(transform))
    {
        // Starting from the enclosing matrix accumulates nested static transforms, so geometry
        // below several of them is baked once with the combined matrix.
        kiv::Matrixd matrix = _matrixStack.empty() ? kiv::Matrixd() : _matrixStack.back();
        transform.computeLocalToWorldMatrix(matrix, this);
        _matrixStack.push_back(matrix);

        // Constructing a plain Group from the transform takes over its group part with copied
        // children and leaves the matrix behind.
        kiv::ref_ptr<kiv::Group> group = new kiv::Group(transform, kDuplicateCopy);
        if (kiv::Group* parent = parentGroupOf(*this))
        {
            // The parent may hold the last reference, and the transform is still used after it has
            // been replaced.
            kiv::ref_ptr<kiv::Transform> keep = &transform;
            parent->replaceChild(&transform, group.get());
            // The copy takes the transform's place on the path, so that copies below find
            // it as their parent.
            getNodePath().back() = group.get();
            traverse(*group);
            // The path gets its original entry back, as the traversal that entered this node
            // expects to leave it in the same state.
            getNodePath().back() = &transform;
        }
        else
        {
            kiv::notify(kiv::NOTICE) << "No parent for this Group" << std::endl;
        }
        _matrixStack.pop_back();
    }
    else
    {
        traverse(transform);
    }
}

void Optimizer::FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor::apply(kiv::Group& group)
{
    // A copy is needed only below a flattened transform and only when several parents share the
    // group. Otherwise the group is traversed in place.
    if (!_matrixStack.empty() && group.getNumParents() > 1 && getNodePath().size() >= 2)
    {
        // clone() is used here rather than a Group constructor so that a derived group class keeps
        // its type.
        kiv::ref_ptr<kiv::Group> copy = dynamic_cast<kiv::Group*>(group.clone(kDuplicateCopy));
        kiv::Group* parent = parentGroupOf(*this);
        if (copy.valid() && parent)
        {
            kiv::ref_ptr<kiv::Group> keep = &group;
            parent->replaceChild(&group, copy.get());
            // Nodes below look up their parent through the path, so it has to name the copy;
            // otherwise they would replace children in the shared original.
            getNodePath().back() = copy.get();
            traverse(*copy);
            getNodePath().back() = &group;
        }
        else
        {
            kiv::notify(kiv::NOTICE) << "No parent for this Group" << std::endl;
        }
    }
    else
    {
        traverse(group);
    }
}

void Optimizer::FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor::apply(kiv::LOD& lod)
{
    if (_matrixStack.empty() || lod.getNumParents() < 2 || getNodePath().size() < 2)
    {
        // An LOD that is not shared takes the matrix directly, without a copy.
        if (!_matrixStack.empty()) lod.setCenter(lod.getCenter() * _matrixStack.back());
        traverse(lod);
        return;
    }

    kiv::ref_ptr<kiv::LOD> copy = dynamic_cast<kiv::LOD*>(lod.clone(kDuplicateCopy));
    kiv::Group* parent = parentGroupOf(*this);
    if (copy.valid() && parent)
    {
        kiv::ref_ptr<kiv::LOD> keep = &lod;
        parent->replaceChild(&lod, copy.get());
        // The centre is moved on the copy only, since the original may still be reached through
        // its other parents under different matrices.
        copy->setCenter(copy->getCenter() * _matrixStack.back());
        getNodePath().back() = copy.get();
        traverse(*copy);
        getNodePath().back() = &lod;
    }
    else
    {
        kiv::notify(kiv::NOTICE) << "No parent for this LOD" << std::endl;
    }
}

void Optimizer::FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor::apply(kiv::Geode& geode)
{
    if (_matrixStack.empty()) return;
    // With a single parent the geode can be changed in place; a shared one is copied below so that
    // its other parents keep the untransformed version.
    if (geode.getNumParents() == 1)
    {
        transformGeode(geode);
        return;
    }
    if (getNodePath().size() < 2) return;

    // The path is not switched to the copy here, unlike for groups, because nothing below the
    // geode is traversed.
    kiv::ref_ptr<kiv::Geode> copy = dynamic_cast<kiv::Geode*>(geode.clone(kDuplicateCopy));
    if (!copy.valid()) return;
    if (kiv::Group* parent = parentGroupOf(*this))
        parent->replaceChild(&geode, copy.get());
    else
        kiv::notify(kiv::NOTICE) << "No parent for this Geode" << std::endl;
    transformGeode(*copy);
}

void Optimizer::FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor::apply(kiv::Billboard& billboard)
{
    if (_matrixStack.empty()) return;
    if (billboard.getNumParents() == 1)
    {
        // As with geodes, a billboard that has one parent is changed in place and a shared one is
        // changed on its copy.
        transformBillboard(billboard);
        return;
    }
    if (getNodePath().size() < 2) return;

    kiv::ref_ptr<kiv::Billboard> copy = dynamic_cast<kiv::Billboard*>(billboard.clone(kDuplicateCopy));
    if (!copy.valid()) return;
    if (kiv::Group* parent = parentGroupOf(*this))
        parent->replaceChild(&billboard, copy.get());
    else
        kiv::notify(kiv::NOTICE) << "No parent for this Billboard" << std::endl;
    transformBillboard(*copy);
}

void Optimizer::FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor::transformGeode(kiv::Geode& geode)
{
    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
        if (kiv::Drawable* drawable = geode.getDrawable(i)) transformDrawable(*drawable);
    geode.dirtyBound();
}

void Optimizer::FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor::transformDrawable(kiv::Drawable& drawable)
{
    kiv::Geometry* geometry = drawable.asGeometry();
    if (!geometry || _matrixStack.empty()) return;
    // The matrix is taken from the top of the stack rather than from a parameter, which lets
    // transformBillboard() supply a different one for each drawable.
    const kiv::Matrixd& matrix = _matrixStack.back();

    if (kiv::Vec3Array* vertices = dynamic_cast<kiv::Vec3Array*>(geometry->getVertexArray()))
    {
        for (kiv::Vec3& v : *vertices) v = v * matrix;
    }
    else if (kiv::Vec4Array* vertices4 = dynamic_cast<kiv::Vec4Array*>(geometry->getVertexArray()))
    {
        // Four-component vertices go through the full product, so translation is weighted by w: a
        // vertex with w of 0 is not translated.
        for (kiv::Vec4& v : *vertices4) v = v * matrix;
    }
    if (kiv::Vec3Array* normals = dynamic_cast<kiv::Vec3Array*>(geometry->getNormalArray()))
    {
        for (kiv::Vec3& n : *normals) n = kiv::Matrixd::transform3x3(n, matrix);
    }
    geometry->dirtyBound();
    geometry->dirtyDisplayList();
}

void Optimizer::FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor::transformBillboard(kiv::Billboard& billboard)
{
    if (_matrixStack.empty()) return;
    // This is a copy, not a reference, because the loop below pushes onto the same stack and that
    // may move its elements.
    const kiv::Matrixd matrix = _matrixStack.back();

    kiv::Vec3 axis = kiv::Matrixd::transform3x3(billboard.getAxis(), matrix);
    axis.normalize();
    billboard.setAxis(axis);
    kiv::Vec3 normal = kiv::Matrixd::transform3x3(billboard.getNormal(), matrix);
    normal.normalize();
    billboard.setNormal(normal);

    for (unsigned int i = 0; i < billboard.getNumDrawables(); ++i)
    {
        const kiv::Vec3 oldPosition = billboard.getPosition(i);
        const kiv::Vec3 newPosition = oldPosition * matrix;
        billboard.setPosition(i, newPosition);
        // Vertices are relative to the drawable's position, so they are shifted to the old
        // position, transformed, and shifted back from the new one. With a uniform scale of 2 and
        // the position (1, 0, 0) moving to (2, 0, 0), the vertex (1, 0, 0) goes through (2, 0, 0)
        // and (4, 0, 0) to (2, 0, 0). Under a pure translation the shifts cancel it and the
        // vertices keep their values.
        _matrixStack.push_back(kiv::Matrixd::translate(oldPosition) * matrix * kiv::Matrixd::translate(-newPosition));
        if (kiv::Drawable* drawable = billboard.getDrawable(i)) transformDrawable(*drawable);
        // Removes the matrix made for this drawable, so that the enclosing traversal finds its own
        // matrix on top again.
        _matrixStack.pop_back();
    }
    billboard.dirtyBound();
}

}
