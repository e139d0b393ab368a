// Geometry: the bound of the vertices, and the stamp and size hint of the data drawn (what
// display lists and the draw analysis are kept against).
#include <kiv/Geometry>

#include "GeometryInternal.h"

#include <kiv/GLExtensions>
#include <kiv/Notify>
#include <kiv/RenderInfo>
#include <kiv/State>

#include <algorithm>
#include <sstream>
#include <string>

namespace kiv {

using namespace geometry_detail;

// ---- bound ----

namespace {

struct BoundVisitor : public ConstArrayVisitor
{
    BoundingBox bb;

    using ConstArrayVisitor::apply;
    void apply(const Vec2Array& a) override { for (const Vec2& v : a) bb.expandBy(Vec3(v.x(), v.y(), 0.0f)); }
    void apply(const Vec3Array& a) override { for (const Vec3& v : a) bb.expandBy(v); }
    void apply(const Vec4Array& a) override
    {
        for (const Vec4& v : a)
            if (v.w() != 0.0f) bb.expandBy(Vec3(v.x() / v.w(), v.y() / v.w(), v.z() / v.w()));
    }
    void apply(const Vec2dArray& a) override { for (const Vec2d& v : a) bb.expandBy(Vec3d(v.x(), v.y(), 0.0)); }
    void apply(const Vec3dArray& a) override { for (const Vec3d& v : a) bb.expandBy(v); }
    void apply(const Vec4dArray& a) override
    {
        for (const Vec4d& v : a)
            if (v.w() != 0.0) bb.expandBy(Vec3d(v.x() / v.w(), v.y() / v.w(), v.z() / v.w()));
    }
};

}

BoundingBox Geometry::computeBound() const
{
    BoundVisitor visitor;
    if (_vertexData.array.valid()) _vertexData.array->accept(visitor);
    return visitor.bb;
}

// ---- stamp ----

std::size_t Geometry::computeDrawDataStamp() const
{
    std::size_t stamp = 0;
    forEachAttribute(*this, [&stamp](Role, unsigned int, const ArrayData& data)
    {
        stamp = mixStamp(stamp, reinterpret_cast<std::size_t>(data.array.get()));
        stamp = mixStamp(stamp, data.array.valid() ? data.array->getModifiedCount() : 0u);
        stamp = mixStamp(stamp, reinterpret_cast<std::size_t>(data.indices.get()));
        stamp = mixStamp(stamp, data.indices.valid() ? data.indices->getModifiedCount() : 0u);
        stamp = mixStamp(stamp, static_cast<std::size_t>(data.binding) * 2 + (data.normalize ? 1 : 0));
    });
    stamp = mixStamp(stamp, _texCoordList.size());
    stamp = mixStamp(stamp, _vertexAttribList.size());
    stamp = mixStamp(stamp, _primitives.size());
    for (const ref_ptr<PrimitiveSet>& ps : _primitives)
    {
        stamp = mixStamp(stamp, reinterpret_cast<std::size_t>(ps.get()));
        stamp = mixStamp(stamp, ps->getModifiedCount());
        stamp = mixStamp(stamp, ps->getMode());
        const unsigned int n = ps->getNumIndices();
        stamp = mixStamp(stamp, n);
        if (const DrawElements* de = ps->getDrawElements())
            stamp = mixStamp(stamp, reinterpret_cast<std::size_t>(de->getIndexPointer()));
        else
            stamp = mixStamp(stamp, n > 0 ? vertexAt(*ps, 0) : 0u);
    }
    return stamp;
}

unsigned int Geometry::getGLObjectSizeHint() const
{
    unsigned int size = 0;
    forEachAttribute(*this, [&size](Role, unsigned int, const ArrayData& data)
    {
        if (data.array.valid()) size += data.array->getTotalDataSize();
    });
    for (const ref_ptr<PrimitiveSet>& ps : _primitives) size += ps->getTotalDataSize();
    return size;
}

}
