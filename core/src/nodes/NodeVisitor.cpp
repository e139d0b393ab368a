// NodeVisitor: settings and the default apply() chain, each overload forwarding to the
// overload of the node's base class.
#include <kiv/NodeVisitor>

#include <kiv/Billboard>
#include <kiv/Camera>
#include <kiv/CameraView>
#include <kiv/ClearNode>
#include <kiv/ClipNode>
#include <kiv/CoordinateSystemNode>
#include <kiv/FrameStamp>
#include <kiv/Geode>
#include <kiv/Group>
#include <kiv/LOD>
#include <kiv/LightSource>
#include <kiv/MatrixTransform>
#include <kiv/OccluderNode>
#include <kiv/OcclusionQueryNode>
#include <kiv/PagedLOD>
#include <kiv/PositionAttitudeTransform>
#include <kiv/Projection>
#include <kiv/ProxyNode>
#include <kiv/Sequence>
#include <kiv/Switch>
#include <kiv/TexGenNode>
#include <kiv/Transform>

namespace kiv {

// Holds the settings a traversal carries and gives a default action for each node type.
// Node::accept() checks the mask, puts the node on the path and calls apply(); by default the call
// climbs from the concrete type through its base classes to apply(Node&), which starts traverse().
// Overriding one overload therefore also catches the derived types whose own overloads are left
// alone.
NodeVisitor::NodeVisitor(TraversalMode tm)
    : Referenced(true),
      _visitorType(NODE_VISITOR),
      _traversalNumber(0),
      _traversalMode(tm),
      _traversalMask(0xFFFFFFFFu),
      _nodeMaskOverride(0)
{
}

// Differs from the other constructor only in taking the visitor type, which nodes can test:
// Sequence, for one, advances its frames only for UPDATE_VISITOR.
NodeVisitor::NodeVisitor(VisitorType type, TraversalMode tm)
    : Referenced(true),
      _visitorType(type),
      _traversalNumber(0),
      _traversalMode(tm),
      _traversalMask(0xFFFFFFFFu),
      _nodeMaskOverride(0)
{
}

// Referenced is constructed afresh instead of being copied from nv, since the copy is a separate
// counted object. Frame stamp, user data and request handler are carried over, so both visitors
// refer to the same ones.
NodeVisitor::NodeVisitor(const NodeVisitor& nv)
    : Referenced(true),
      _visitorType(nv._visitorType),
      _traversalNumber(nv._traversalNumber),
      _frameStamp(nv._frameStamp),
      _traversalMode(nv._traversalMode),
      _traversalMask(nv._traversalMask),
      _nodeMaskOverride(nv._nodeMaskOverride),
      _userData(nv._userData),
      _databaseRequestHandler(nv._databaseRequestHandler)
{
}

NodeVisitor::~NodeVisitor()
{
}

void NodeVisitor::setFrameStamp(FrameStamp* fs)
{
    _frameStamp = fs;
}

void NodeVisitor::setDatabaseRequestHandler(DatabaseRequestHandler* handler)
{
    _databaseRequestHandler = handler;
}

void NodeVisitor::setUserData(Referenced* obj)
{
    _userData = obj;
}

// The casts choose the overload by static type. Without the cast the call would pick this same
// overload again and recurse without end.
void NodeVisitor::apply(OcclusionQueryNode& node) { apply(static_cast<Group&>(node)); }
void NodeVisitor::apply(OccluderNode& node) { apply(static_cast<Group&>(node)); }
void NodeVisitor::apply(ClearNode& node) { apply(static_cast<Group&>(node)); }
// Goes through LOD rather than straight to Group, so a visitor that handles LOD handles paged ones
// too.
void NodeVisitor::apply(PagedLOD& node) { apply(static_cast<LOD&>(node)); }
void NodeVisitor::apply(LOD& node) { apply(static_cast<Group&>(node)); }
void NodeVisitor::apply(Sequence& node) { apply(static_cast<Group&>(node)); }
void NodeVisitor::apply(Switch& node) { apply(static_cast<Group&>(node)); }
void NodeVisitor::apply(PositionAttitudeTransform& node) { apply(static_cast<Transform&>(node)); }
void NodeVisitor::apply(MatrixTransform& node) { apply(static_cast<Transform&>(node)); }
void NodeVisitor::apply(CameraView& node) { apply(static_cast<Transform&>(node)); }
void NodeVisitor::apply(Camera& node) { apply(static_cast<Transform&>(node)); }
void NodeVisitor::apply(Transform& node) { apply(static_cast<Group&>(node)); }
void NodeVisitor::apply(LightSource& node) { apply(static_cast<Group&>(node)); }
void NodeVisitor::apply(TexGenNode& node) { apply(static_cast<Group&>(node)); }
void NodeVisitor::apply(ClipNode& node) { apply(static_cast<Group&>(node)); }
void NodeVisitor::apply(CoordinateSystemNode& node) { apply(static_cast<Group&>(node)); }
void NodeVisitor::apply(Projection& node) { apply(static_cast<Group&>(node)); }
void NodeVisitor::apply(ProxyNode& node) { apply(static_cast<Group&>(node)); }
void NodeVisitor::apply(Group& node) { apply(static_cast<Node&>(node)); }
void NodeVisitor::apply(Billboard& node) { apply(static_cast<Geode&>(node)); }
void NodeVisitor::apply(Geode& node) { apply(static_cast<Node&>(node)); }
// End of each chain. An override that neither forwards here nor calls traverse() leaves the nodes
// below unvisited.
void NodeVisitor::apply(Node& node) { traverse(node); }

}
