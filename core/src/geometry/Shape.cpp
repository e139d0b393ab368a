// Out-of-line parts of the shape visitors.
#include <kiv/Shape>

namespace kiv {

ShapeVisitor::~ShapeVisitor() {}

ConstShapeVisitor::~ConstShapeVisitor() {}

}
