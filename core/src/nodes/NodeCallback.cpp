// NodeCallback: the default traversal step and the nested callback chain.
#include <kiv/NodeCallback>

#include <kiv/Node>
#include <kiv/NodeVisitor>
#include <kiv/Notify>

namespace kiv {

// Each callback holds the next one in its chain by reference, and control passes down the chain
// through traverse(), with the last callback handing the node back to the visitor. Adding appends
// at the tail; removal unlinks one callback and leaves the rest connected.
NodeCallback::NodeCallback(const NodeCallback& nc, const CopyOp& copyop)
    : Object(nc, copyop),
      _nestedCallback(copyop(nc._nestedCallback.get()))
{
}

void NodeCallback::traverse(Node* node, NodeVisitor* nv)
{
    if (!node || !nv) return;
    if (_nestedCallback.valid()) (*_nestedCallback)(node, nv);
    else nv->traverse(*node);
}

void NodeCallback::addNestedCallback(NodeCallback* nc)
{
    if (!nc) return;

    // A callback already in this chain, or a chain leading back to this callback, would
    // make the chain loop.
    for (const NodeCallback* cb = this; cb; cb = cb->_nestedCallback.get())
    {
        // The walk starts at this callback, so adding a callback to itself is refused too.
        if (cb == nc)
        {
            notify(WARN) << "NodeCallback::addNestedCallback(): the callback is already in the chain" << std::endl;
            return;
        }
    }
    for (const NodeCallback* cb = nc; cb; cb = cb->_nestedCallback.get())
    {
        if (cb == this)
        {
            notify(WARN) << "NodeCallback::addNestedCallback(): the callback's chain leads back here, "
                            "adding it would make a loop" << std::endl;
            return;
        }
    }

    // Whatever is already nested behind nc comes along with it.
    NodeCallback* last = this;
    while (last->_nestedCallback.valid()) last = last->_nestedCallback.get();
    last->_nestedCallback = nc;
}

void NodeCallback::removeNestedCallback(NodeCallback* nc)
{
    if (!nc) return;
    // Only callbacks behind this one are found; Node::removeUpdateCallback() handles the head
    // itself.
    for (NodeCallback* prev = this; prev->_nestedCallback.valid(); prev = prev->_nestedCallback.get())
    {
        if (prev->_nestedCallback == nc)
        {
            // Relinking may drop the last reference to nc, whose own link is still to be cleared.
            ref_ptr<NodeCallback> keep = nc;
            prev->_nestedCallback = nc->_nestedCallback;
            nc->_nestedCallback = nullptr;
            return;
        }
    }
}

}
