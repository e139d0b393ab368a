/*
 * Bundles a state, a view, a camera list and user data into one copyable object; copies refer to
 * the same state and view.
 */
#include <kiv/RenderInfo>

#include <kiv/State>

namespace kiv {

RenderInfo::RenderInfo() : _view(nullptr) {}

RenderInfo::RenderInfo(State* state, View* view) : _state(state), _view(view) {}

RenderInfo::RenderInfo(const RenderInfo& rhs)
    : _state(rhs._state), _view(rhs._view), _cameras(rhs._cameras), _userData(rhs._userData)
{
}

RenderInfo& RenderInfo::operator=(const RenderInfo& rhs)
{
    if (&rhs == this) return *this;
    _state = rhs._state;
    _view = rhs._view;
    _cameras = rhs._cameras;
    _userData = rhs._userData;
    return *this;
}

RenderInfo::~RenderInfo() {}

unsigned int RenderInfo::getContextID() const
{
    // Reads the state at each call, so the ID follows setState(); without a state it is 0.
    return _state.valid() ? _state->getContextID() : 0u;
}

void RenderInfo::setState(State* state)
{
    _state = state;
}

}
