// The common base of the optimizer's pass visitors: the pass's option bit and the
// optimizer asked for every permission. O(log m) per check for m objects with a mask.

#include <kivUtil/Optimizer>

namespace kivUtil {

BaseOptimizerVisitor::BaseOptimizerVisitor(Optimizer* optimizer, unsigned int operation)
    : kiv::NodeVisitor(kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN),
      _optimizer(optimizer),
      _operationType(operation)
{
    setNodeMaskOverride(0xFFFFFFFF);
}

BaseOptimizerVisitor::~BaseOptimizerVisitor()
{
}

bool BaseOptimizerVisitor::isOperationPermissibleForObject(const kiv::StateSet* object) const
{
    return _optimizer ? _optimizer->isOperationPermissibleForObject(object, _operationType) : true;
}

bool BaseOptimizerVisitor::isOperationPermissibleForObject(const kiv::StateAttribute* object) const
{
    return _optimizer ? _optimizer->isOperationPermissibleForObject(object, _operationType) : true;
}

bool BaseOptimizerVisitor::isOperationPermissibleForObject(const kiv::Drawable* object) const
{
    return _optimizer ? _optimizer->isOperationPermissibleForObject(object, _operationType) : true;
}

bool BaseOptimizerVisitor::isOperationPermissibleForObject(const kiv::Node* object) const
{
    return _optimizer ? _optimizer->isOperationPermissibleForObject(object, _operationType) : true;
}

}
