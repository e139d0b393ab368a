/*
 * Copies an Object without its variance observer; user data goes through the CopyOp.
 */
#include <kiv/Object>

namespace kiv {

Object::Object(const Object& obj, const CopyOp& copyop)
    : Referenced(),
      _name(obj._name),
      _dataVariance(obj._dataVariance),
      _dataVarianceObserver(nullptr),
      _userData(copyop(obj._userData.get()))
{
}

}
