// ProxyNode: per-child file names and requests for the children not loaded yet.
#include <kiv/ProxyNode>

#include <algorithm>

namespace kiv {

// Keeps a file name list parallel to the children; names past the last child stand for files still
// to be requested. Each traversal asks the visitor's handler for those files and then walks the
// children present. The bound comes from the children unless a user-defined centre and radius are
// set.
ProxyNode::ProxyNode()
    : _centerMode(USE_BOUNDING_SPHERE_CENTER),
      _radius(-1.0f)
{
}

ProxyNode::ProxyNode(const ProxyNode& proxy, const CopyOp& copyop)
    : Group(proxy, copyop),
      _filenameList(proxy._filenameList),
      _databasePath(proxy._databasePath),
      _centerMode(proxy._centerMode),
      _userDefinedCenter(proxy._userDefinedCenter),
      _radius(proxy._radius)
{
}

void ProxyNode::childInserted(unsigned int pos, unsigned int oldNumChildren)
{
    // Only an insertion before existing children shifts the names. An appended child keeps the
    // name already stored at its index.
    if (pos < oldNumChildren)
    {
        if (pos <= _filenameList.size()) _filenameList.insert(_filenameList.begin() + pos, std::string());
        else _filenameList.resize(pos + 1);
    }
    else if (_filenameList.size() < _children.size())
    {
        _filenameList.resize(_children.size());
    }
}

void ProxyNode::childRemoved(unsigned int pos, unsigned int numRemoved)
{
    if (pos >= _filenameList.size()) return;
    unsigned int end = std::min<unsigned int>(pos + numRemoved, static_cast<unsigned int>(_filenameList.size()));
    _filenameList.erase(_filenameList.begin() + pos, _filenameList.begin() + end);
}

bool ProxyNode::addChild(Node* child, const std::string& filename)
{
    unsigned int pos = getNumChildren();
    // A refused child leaves the names unchanged.
    if (!Group::addChild(child)) return false;
    setFileName(pos, filename);
    return true;
}

void ProxyNode::setFileName(unsigned int childNo, const std::string& filename)
{
    // Setting a name beyond the last child is how a file is queued for loading; skipped indices
    // get empty names.
    if (childNo >= _filenameList.size()) _filenameList.resize(childNo + 1);
    _filenameList[childNo] = filename;
}

const std::string& ProxyNode::getFileName(unsigned int childNo) const
{
    static const std::string s_empty;
    return childNo < _filenameList.size() ? _filenameList[childNo] : s_empty;
}

void ProxyNode::traverse(NodeVisitor& nv)
{
    if (NodeVisitor::DatabaseRequestHandler* handler = nv.getDatabaseRequestHandler())
    {
        // With 1 child and 3 names, indices 1 and 2 are requested. The request is repeated on
        // later traversals until a child fills the index.
        for (unsigned int i = getNumChildren(); i < _filenameList.size(); ++i)
        {
            if (!_filenameList[i].empty())
                handler->requestNodeFile(_databasePath + _filenameList[i], this, 1.0f, nv.getFrameStamp());
        }
    }
    Group::traverse(nv);
}

BoundingSphere ProxyNode::computeBound() const
{
    // The radius starts at -1, so choosing the user-defined centre has no effect on the bound
    // until a radius of zero or more is set.
    if (_centerMode == USER_DEFINED_CENTER && _radius >= 0.0f) return BoundingSphere(_userDefinedCenter, _radius);
    return Group::computeBound();
}

}
