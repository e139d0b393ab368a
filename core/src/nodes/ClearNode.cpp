// ClearNode: clear settings a subgraph asks its render stage for.
#include <kiv/ClearNode>

namespace kiv {

ClearNode::ClearNode()
    : _requiresClear(true),
      _clearColor(0.0f, 0.0f, 0.0f, 1.0f),
      _clearMask(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT)
{
    // The clear must happen even when the subgraph itself lies out of view.
    setCullingActive(false);
}

ClearNode::ClearNode(const ClearNode& cn, const CopyOp& copyop)
    : Group(cn, copyop),
      _requiresClear(cn._requiresClear),
      _clearColor(cn._clearColor),
      _clearMask(cn._clearMask)
{
}

}
