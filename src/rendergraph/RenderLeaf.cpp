// Drawing one render leaf: moving the state tracker from the previous leaf's StateGraph node
// to this leaf's and drawing the drawable under its matrices.
//
// The StateSet stack always holds the chain of the node's parent; the node's own StateSet is
// applied over it without being pushed. A switch between two leaves of sibling nodes thus
// costs one apply, two leaves of one node cost no state call at all, and any other switch
// pops and pushes only the differing parts of the two parents' chains
// (StateGraph::moveStateGraph).

#include <kivUtil/RenderLeaf>

#include <kivUtil/StateGraph>

#include <kiv/Notify>
#include <kiv/State>

namespace kivUtil {

RenderLeaf::RenderLeaf()
    : _parent(nullptr), _depth(0.0f), _dynamic(false)
{
}

RenderLeaf::RenderLeaf(kiv::Drawable* drawable, kiv::RefMatrixd* projection, kiv::RefMatrixd* modelview, float depth)
    : _parent(nullptr),
      _drawable(drawable),
      _projection(projection),
      _modelview(modelview),
      _depth(depth),
      _dynamic(drawable && drawable->getDataVariance() == kiv::Object::DYNAMIC)
{
}

RenderLeaf::~RenderLeaf()
{
}

void RenderLeaf::set(kiv::Drawable* drawable, kiv::RefMatrixd* projection, kiv::RefMatrixd* modelview, float depth)
{
    _parent = nullptr;
    _drawable = drawable;
    _projection = projection;
    _modelview = modelview;
    _depth = depth;
    _dynamic = drawable && drawable->getDataVariance() == kiv::Object::DYNAMIC;
}

void RenderLeaf::set(kiv::Drawable* drawable, kiv::RefMatrixd* projection, kiv::RefMatrixd* modelview, float depth,
                     bool dynamic)
{
    _parent = nullptr;
    _drawable = drawable;
    _projection = projection;
    _modelview = modelview;
    _depth = depth;
    _dynamic = drawable && dynamic;
}

void RenderLeaf::reset()
{
    _parent = nullptr;
    _drawable = nullptr;
    _projection = nullptr;
    _modelview = nullptr;
    _depth = 0.0f;
    _dynamic = false;
}

void RenderLeaf::render(kiv::RenderInfo& renderInfo, RenderLeaf* previous)
{
    kiv::State* statePtr = renderInfo.getState();
    if (!statePtr)
    {
        kiv::notify(kiv::WARN) << "Warning: RenderLeaf::render(): no State in the RenderInfo, leaf not drawn." << std::endl;
        return;
    }
    kiv::State& state = *statePtr;

    if (state.getAbortRendering()) return;

    // A previous leaf that hangs under no node pushed nothing: start from an empty chain.
    StateGraph* previousNode = previous ? previous->_parent : nullptr;

    if (!_parent)
    {
        // Without a node there is no state to draw under. Pop the previous leaf's chain so the
        // stack matches "nothing pushed" for the next leaf, which will see this one as previous.
        kiv::notify(kiv::WARN) << "Warning: RenderLeaf::render(): the leaf is not attached to a StateGraph, "
                                  "it is not drawn." << std::endl;
        if (previousNode) StateGraph::moveToRootStateGraph(state, previousNode->_parent);
        if (_dynamic) state.decrementDynamicObjectCount();
        return;
    }

    state.applyProjectionMatrix(_projection.get());
    state.applyModelViewMatrix(_modelview.get());

    if (previousNode)
    {
        StateGraph* previousParent = previousNode->_parent;
        StateGraph* node = _parent;

        if (previousParent != node->_parent)
        {
            // moveStateGraph does nothing towards a null target, but a leaf on a root must not
            // inherit the previous leaf's chain: pop it whole.
            if (node->_parent)
                StateGraph::moveStateGraph(state, previousParent, node->_parent);
            else
                StateGraph::moveToRootStateGraph(state, previousParent);
            state.apply(node->getStateSet());
        }
        else if (node != previousNode)
        {
            state.apply(node->getStateSet());
        }
        // Same node as the previous leaf: its state is in place already.
    }
    else
    {
        StateGraph::moveStateGraph(state, nullptr, _parent->_parent);
        state.apply(_parent->getStateSet());
    }

    if (_drawable.valid())
        _drawable->draw(renderInfo);
    else
        kiv::notify(kiv::WARN) << "Warning: RenderLeaf::render(): the leaf has no drawable." << std::endl;

    if (_dynamic) state.decrementDynamicObjectCount();
}

}
