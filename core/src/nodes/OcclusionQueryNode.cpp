// OcclusionQueryNode: no hardware queries are issued yet; the subgraph always passes.
#include <kiv/OcclusionQueryNode>

namespace kiv {

// Keeps the query settings and copies them with the group, while each query is reported as passed.
OcclusionQueryNode::OcclusionQueryNode()
    : _enabled(true),
      _visThreshold(500),
      _queryFrameCount(5),
      _debugBB(false)
{
}

// Settings are copied by value; Group's copy constructor deals with the children.
OcclusionQueryNode::OcclusionQueryNode(const OcclusionQueryNode& oqn, const CopyOp& copyop)
    : Group(oqn, copyop),
      _enabled(oqn._enabled),
      _visThreshold(oqn._visThreshold),
      _queryFrameCount(oqn._queryFrameCount),
      _debugBB(oqn._debugBB)
{
}

// Both arguments are ignored.
bool OcclusionQueryNode::getPassed(const Camera*, float)
{
    return true;
}

void OcclusionQueryNode::traverseQuery(const Camera*, NodeVisitor&)
{
}

void OcclusionQueryNode::traverseDebug(NodeVisitor&)
{
}

}
