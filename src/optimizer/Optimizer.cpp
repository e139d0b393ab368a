// The optimizer's permission model: per-object masks of allowed operations, an optional
// application callback that takes over the decision, and the built-in rules that keep the
// structural passes away from nodes and drawables carrying behaviour. O(log m) per check
// for m objects with a mask.

#include <kivUtil/Optimizer>

namespace kivUtil {

namespace {

// Passes that would remove, merge or move a drawable or node: behaviour attached to the
// object (user data, callbacks, ...) would be lost or applied to the wrong place.
const unsigned int kDrawableSensitiveOperations = Optimizer::REMOVE_REDUNDANT_NODES | Optimizer::MERGE_GEOMETRY;
const unsigned int kNodeSensitiveOperations =
    Optimizer::FLATTEN_STATIC_TRANSFORMS | Optimizer::REMOVE_REDUNDANT_NODES | Optimizer::COMBINE_ADJACENT_LODS;

static_assert(kDrawableSensitiveOperations == 0x22, "drawable rule covers REMOVE_REDUNDANT_NODES and MERGE_GEOMETRY");
static_assert(kNodeSensitiveOperations == 0x0B, "node rule covers the flatten, remove and LOD passes");
static_assert(Optimizer::DEFAULT_OPTIONS == 0x887F, "default passes");

}

Optimizer::Optimizer()
{
}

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

void Optimizer::setPermissibleOptimizationsForObject(const kiv::Object* object, unsigned int options)
{
    _permissibleOptimizationsMap[object] = options;
}

unsigned int Optimizer::getPermissibleOptimizationsForObject(const kiv::Object* object) const
{
    PermissibleOptimizationsMap::const_iterator found = _permissibleOptimizationsMap.find(object);
    return found != _permissibleOptimizationsMap.end() ? found->second : 0xFFFFFFFF;
}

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
    return (option & getPermissibleOptimizationsForObject(object)) != 0;
}

bool Optimizer::isOperationPermissibleForObjectImplementation(const kiv::StateAttribute* object,
                                                              unsigned int option) const
{
    return (option & getPermissibleOptimizationsForObject(object)) != 0;
}

bool Optimizer::isOperationPermissibleForObjectImplementation(const kiv::Drawable* object, unsigned int option) const
{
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
    if (object && (option & kNodeSensitiveOperations) != 0)
    {
        if (object->getUserData()) return false;
        if (object->getUpdateCallback()) return false;
        if (object->getEventCallback()) return false;
        if (object->getCullCallback()) return false;
        if (object->getNumDescriptions() > 0) return false;
        if (object->getStateSet()) return false;
        if (object->getNodeMask() != 0xFFFFFFFF) return false;
    }
    return (option & getPermissibleOptimizationsForObject(object)) != 0;
}

}
