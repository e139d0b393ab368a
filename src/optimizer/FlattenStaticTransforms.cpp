// Static transform flattening: the lowest static transforms are baked into the geometry,
// LOD centres and billboards below them (never duplicating anything), chains of static
// MatrixTransforms are folded, and the aggressive variant copies shared subgraphs so that
// each copy takes the matrix of its own path.
//
// Cost of one FlattenStaticTransformsVisitor iteration: O(n) traversal, then for each of the
// d collected drawables a walk up through its parents to the first transform, O(d · h · log)
// for height h; the driver repeats it once per level of nested static transforms.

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

#include <cmath>
#include <cstring>

namespace kivUtil {

// ---- TransformAttributeFunctor ----------------------------------------------------------

TransformAttributeFunctor::TransformAttributeFunctor(const kiv::Matrixd& m)
    : _m(m)
{
    _im.invert(_m);
}

TransformAttributeFunctor::~TransformAttributeFunctor()
{
}

void TransformAttributeFunctor::apply(kiv::Drawable::AttributeType type, unsigned int count, kiv::Vec3* begin)
{
    if (!begin) return;
    if (type == kiv::Drawable::VERTICES)
    {
        for (kiv::Vec3* v = begin; v != begin + count; ++v) *v = *v * _m;
    }
    else if (type == kiv::Drawable::NORMALS)
    {
        for (kiv::Vec3* n = begin; n != begin + count; ++n)
        {
            *n = kiv::Matrixd::transform3x3(_im, *n);
            if (n->length() > 0.0f) n->normalize();
        }
    }
}

namespace {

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
    kiv::Matrixd m;
    transform.computeLocalToWorldMatrix(m, nullptr);
    if (isFinite(m)) return true;
    kiv::notify(kiv::WARN) << "Optimizer: transform '" << transform.getName()
                           << "' has a matrix that is not finite, it is not flattened" << std::endl;
    return false;
}

bool isLightPointNode(const kiv::Node& node)
{
    return std::strcmp(node.className(), "LightPointNode") == 0;
}

/** Walks from objects up to their lowest transforms, decides which transforms can be baked
  * into everything below them, and does it. */
class CollectLowestTransformsVisitor : public BaseOptimizerVisitor
{
    public:
        explicit CollectLowestTransformsVisitor(Optimizer* optimizer)
            : BaseOptimizerVisitor(optimizer, Optimizer::FLATTEN_STATIC_TRANSFORMS),
              _transformFunctor(kiv::Matrixd())
        {
            setTraversalMode(kiv::NodeVisitor::TRAVERSE_PARENTS);
        }

        using kiv::NodeVisitor::apply;

        void apply(kiv::Node& node) override
        {
            if (node.getNumParents())
                traverse(node);
            else
                registerTransform(nullptr);
        }

        void apply(kiv::LOD& lod) override
        {
            _currentObjectList.push_back(&lod);
            traverse(lod);
            _currentObjectList.pop_back();
        }

        void apply(kiv::Transform& transform) override { registerTransform(&transform); }

        void apply(kiv::Geode& geode) override { traverse(geode); }
        void apply(kiv::Billboard& billboard) override { traverse(billboard); }

        void collectObject(kiv::Node* node)
        {
            _currentObjectList.push_back(node);
            node->accept(*this);
            _currentObjectList.pop_back();
        }

        void collectObject(kiv::Drawable* drawable)
        {
            _currentObjectList.push_back(drawable);
            kiv::Drawable::ParentList parents = drawable->getParents();
            for (kiv::Node* parent : parents)
                if (parent) parent->accept(*this);
            _currentObjectList.pop_back();
        }

        void collectObject(kiv::Billboard* billboard) { collectObject(static_cast<kiv::Node*>(billboard)); }

        void buildTransformMap()
        {
            for (ObjectMap::iterator o = _objectMap.begin(); o != _objectMap.end(); ++o)
                for (kiv::Transform* t : o->second._transforms) _transformMap[t]._objects.insert(o->first);

            for (ObjectMap::iterator o = _objectMap.begin(); o != _objectMap.end(); ++o)
            {
                if (o->second._applicable && (o->second._needsSeveralMatrices || !isObjectPermitted(o->first)))
                    disableObject(o->first);
            }
        }

        void disableTransform(kiv::Transform* transform)
        {
            TransformMap::iterator found = _transformMap.find(transform);
            if (found == _transformMap.end() || !found->second._applicable) return;
            found->second._applicable = false;
            for (kiv::Object* object : found->second._objects) disableObject(object);
        }

        bool removeTransforms(kiv::Node* nodeWeCannotRemove);

    protected:
        struct ObjectRecord
        {
            ObjectRecord() : _applicable(true), _needsSeveralMatrices(false) {}

            void add(kiv::Transform* transform)
            {
                if (transform)
                {
                    if (transform->getDataVariance() != kiv::Object::STATIC ||
                        transform->getReferenceFrame() != kiv::Transform::RELATIVE_RF)
                    {
                        _needsSeveralMatrices = true;
                    }
                    else if (_transforms.empty())
                    {
                        transform->computeLocalToWorldMatrix(_matrix, nullptr);
                    }
                    else
                    {
                        kiv::Matrixd matrix;
                        transform->computeLocalToWorldMatrix(matrix, nullptr);
                        if (_matrix != matrix) _needsSeveralMatrices = true;
                    }
                }
                else if (!_transforms.empty() && !_matrix.isIdentity())
                {
                    _needsSeveralMatrices = true;
                }
                _transforms.insert(transform);
            }

            bool _applicable;
            bool _needsSeveralMatrices;
            kiv::Matrixd _matrix;
            std::set<kiv::Transform*> _transforms;
        };

        struct TransformRecord
        {
            TransformRecord() : _applicable(true) {}
            bool _applicable;
            std::set<kiv::Object*> _objects;
        };

        typedef std::map<kiv::Object*, ObjectRecord> ObjectMap;
        typedef std::map<kiv::Transform*, TransformRecord> TransformMap;

        void registerTransform(kiv::Transform* transform)
        {
            for (kiv::Object* object : _currentObjectList) _objectMap[object].add(transform);
        }

        void disableObject(kiv::Object* object)
        {
            ObjectMap::iterator found = _objectMap.find(object);
            if (found == _objectMap.end() || !found->second._applicable) return;
            found->second._applicable = false;
            for (kiv::Transform* t : found->second._transforms) disableTransform(t);
        }

        bool isObjectPermitted(kiv::Object* object) const
        {
            if (kiv::Drawable* drawable = dynamic_cast<kiv::Drawable*>(object))
            {
                if (!drawable->supports(_transformFunctor)) return false;
                return isOperationPermissibleForObject(drawable);
            }
            if (kiv::Node* node = dynamic_cast<kiv::Node*>(object))
            {
                if (isLightPointNode(*node)) return false;
                if (dynamic_cast<kiv::ProxyNode*>(node)) return false;
                if (dynamic_cast<kiv::PagedLOD*>(node)) return false;
                return isOperationPermissibleForObject(node);
            }
            return true;
        }

        void transformObject(kiv::Object* object, const kiv::Matrixd& matrix);

        TransformAttributeFunctor _transformFunctor;
        ObjectMap _objectMap;
        TransformMap _transformMap;
        std::vector<kiv::Object*> _currentObjectList;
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
    if (geometry->getVertexArray() && geometry->getVertexArray()->referenceCount() > 1)
        geometry->setVertexArray(dynamic_cast<kiv::Array*>(geometry->getVertexArray()->clone(deep)));
    if (geometry->getNormalArray() && geometry->getNormalArray()->referenceCount() > 1)
        geometry->setNormalArray(dynamic_cast<kiv::Array*>(geometry->getNormalArray()->clone(deep)));
}

void CollectLowestTransformsVisitor::transformObject(kiv::Object* object, const kiv::Matrixd& matrix)
{
    if (kiv::Drawable* drawable = dynamic_cast<kiv::Drawable*>(object))
    {
        unshareTransformedArrays(drawable);
        TransformAttributeFunctor functor(matrix);
        drawable->accept(functor);
        drawable->dirtyBound();
        drawable->dirtyDisplayList();
    }
    else if (kiv::LOD* lod = dynamic_cast<kiv::LOD*>(object))
    {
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
        kiv::Matrixd rotation(matrix);
        rotation.setTrans(0.0, 0.0, 0.0);
        TransformAttributeFunctor functor(rotation);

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

bool CollectLowestTransformsVisitor::removeTransforms(kiv::Node* nodeWeCannotRemove)
{
    for (ObjectMap::iterator o = _objectMap.begin(); o != _objectMap.end(); ++o)
        if (o->second._applicable) transformObject(o->first, o->second._matrix);

    bool removed = false;
    for (TransformMap::iterator t = _transformMap.begin(); t != _transformMap.end(); ++t)
    {
        if (!t->second._applicable || !t->first) continue;
        kiv::ref_ptr<kiv::Transform> transform = t->first;
        if (transform.get() != nodeWeCannotRemove)
        {
            removed = true;
            kiv::ref_ptr<kiv::Group> group = new kiv::Group;
            group->setName(transform->getName());
            group->setDataVariance(kiv::Object::STATIC);
            group->setNodeMask(transform->getNodeMask());
            group->setStateSet(transform->getStateSet());
            std::set<kiv::Node*> added;
            for (unsigned int i = 0; i < transform->getNumChildren(); ++i)
            {
                kiv::Node* child = transform->getChild(i);
                if (added.insert(child).second) group->addChild(child);
            }
            for (int p = static_cast<int>(transform->getNumParents()) - 1; p >= 0; --p)
            {
                kiv::Group* parent = transform->getParent(static_cast<unsigned int>(p));
                if (parent) parent->replaceChild(transform.get(), group.get());
            }
        }
        else if (kiv::MatrixTransform* mt = transform->asMatrixTransform())
        {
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

    _objectMap.clear();
    _transformMap.clear();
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
    if (!_transformStack.empty()) _billboardSet.insert(&billboard);
}

void Optimizer::FlattenStaticTransformsVisitor::apply(kiv::Geode& geode)
{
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
        _drawableSet.insert(drawable);
    }
}

bool Optimizer::FlattenStaticTransformsVisitor::removeTransforms(kiv::Node* nodeWeCannotRemove)
{
    CollectLowestTransformsVisitor collector(_optimizer);

    for (kiv::Node* node : _excludedNodeSet) collector.collectObject(node);
    for (kiv::Drawable* drawable : _drawableSet) collector.collectObject(drawable);
    for (kiv::Billboard* billboard : _billboardSet) collector.collectObject(billboard);

    collector.buildTransformMap();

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
        _transformSet.erase(nodeWeCannotRemove->asTransform()->asMatrixTransform());
    }

    bool combined = false;
    while (!_transformSet.empty())
    {
        kiv::ref_ptr<kiv::MatrixTransform> transform = *_transformSet.begin();
        _transformSet.erase(_transformSet.begin());

        if (transform->getNumChildren() != 1) continue;
        kiv::Node* childNode = transform->getChild(0);
        kiv::Transform* childTransform = childNode ? childNode->asTransform() : nullptr;
        kiv::MatrixTransform* child = childTransform ? childTransform->asMatrixTransform() : nullptr;
        if (!child || child->getDataVariance() != kiv::Object::STATIC) continue;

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
        kiv::Node::ParentList parents = transform->getParents();
        for (kiv::Group* parent : parents)
            if (parent) parent->replaceChild(transform.get(), child);
    }
    return combined;
}

// ---- FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor -----------------------------

namespace {

const kiv::CopyOp kDuplicateCopy(kiv::CopyOp::DEEP_COPY_NODES | kiv::CopyOp::DEEP_COPY_DRAWABLES |
                                 kiv::CopyOp::DEEP_COPY_ARRAYS);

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
    _matrixStack.clear();
}

void Optimizer::FlattenStaticTransformsDuplicatingSharedSubgraphsVisitor::apply(kiv::Transform& transform)
{
    if (transform.getDataVariance() == kiv::Object::STATIC && getNodePath().size() >= 2 &&
        hasUsableMatrix(transform))
    {
        kiv::Matrixd matrix = _matrixStack.empty() ? kiv::Matrixd() : _matrixStack.back();
        transform.computeLocalToWorldMatrix(matrix, this);
        _matrixStack.push_back(matrix);

        kiv::ref_ptr<kiv::Group> group = new kiv::Group(transform, kDuplicateCopy);
        if (kiv::Group* parent = parentGroupOf(*this))
        {
            kiv::ref_ptr<kiv::Transform> keep = &transform;
            parent->replaceChild(&transform, group.get());
            // The copy takes the transform's place on the path, so that copies below find
            // it as their parent.
            getNodePath().back() = group.get();
            traverse(*group);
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
    if (!_matrixStack.empty() && group.getNumParents() > 1 && getNodePath().size() >= 2)
    {
        kiv::ref_ptr<kiv::Group> copy = dynamic_cast<kiv::Group*>(group.clone(kDuplicateCopy));
        kiv::Group* parent = parentGroupOf(*this);
        if (copy.valid() && parent)
        {
            kiv::ref_ptr<kiv::Group> keep = &group;
            parent->replaceChild(&group, copy.get());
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
    if (geode.getNumParents() == 1)
    {
        transformGeode(geode);
        return;
    }
    if (getNodePath().size() < 2) return;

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
    const kiv::Matrixd& matrix = _matrixStack.back();

    if (kiv::Vec3Array* vertices = dynamic_cast<kiv::Vec3Array*>(geometry->getVertexArray()))
    {
        for (kiv::Vec3& v : *vertices) v = v * matrix;
    }
    else if (kiv::Vec4Array* vertices4 = dynamic_cast<kiv::Vec4Array*>(geometry->getVertexArray()))
    {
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
        _matrixStack.push_back(kiv::Matrixd::translate(oldPosition) * matrix * kiv::Matrixd::translate(-newPosition));
        if (kiv::Drawable* drawable = billboard.getDrawable(i)) transformDrawable(*drawable);
        _matrixStack.pop_back();
    }
    billboard.dirtyBound();
}

}
