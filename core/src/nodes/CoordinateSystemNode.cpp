// CoordinateSystemNode: coordinate system description and ellipsoid model.
#include <kiv/CoordinateSystemNode>

#include <kiv/EllipsoidModel>

namespace kiv {

// Carries a format string, a coordinate system string and an optional ellipsoid model on a group.
CoordinateSystemNode::CoordinateSystemNode()
{
}

CoordinateSystemNode::CoordinateSystemNode(const std::string& format, const std::string& cs)
    : _format(format),
      _cs(cs)
{
}

CoordinateSystemNode::CoordinateSystemNode(const CoordinateSystemNode& csn, const CopyOp& copyop)
    : Group(csn, copyop),
      _format(csn._format),
      _cs(csn._cs)
{
    // The CopyOp decides whether the ellipsoid is shared or cloned; without one, the pointer stays
    // null.
    if (csn._ellipsoidModel.valid())
        _ellipsoidModel = dynamic_cast<EllipsoidModel*>(copyop(static_cast<const Object*>(csn._ellipsoidModel.get())));
}

CoordinateSystemNode::~CoordinateSystemNode()
{
}

// Shares the other node's ellipsoid object instead of passing it through a CopyOp, and leaves the
// children alone.
void CoordinateSystemNode::set(const CoordinateSystemNode& csn)
{
    if (&csn == this) return;
    _format = csn._format;
    _cs = csn._cs;
    _ellipsoidModel = csn._ellipsoidModel;
}

void CoordinateSystemNode::setEllipsoidModel(EllipsoidModel* ellipsoid)
{
    _ellipsoidModel = ellipsoid;
}

}
