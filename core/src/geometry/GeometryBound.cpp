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

namespace {

// One attribute slot's part of the stamp. Out of line: the stamp is taken on every draw,
// between two calls into the driver that leave little of it in the instruction cache, so the
// five fixed slots and the two lists share one copy of this code.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
std::size_t mixSlot(std::size_t stamp, const Geometry::ArrayData& data)
{
    const Array* array = data.array.get();
    // Nothing is drawn from a slot without values, whatever its binding and indices.
    if (!array) return mixStamp(stamp, 0u);
    const IndexArray* indices = data.indices.get();
    stamp = mixStamp(stamp, reinterpret_cast<std::size_t>(array));
    stamp = mixStamp(stamp, array->getModifiedCount());
    stamp = mixStamp(stamp, reinterpret_cast<std::size_t>(indices));
    if (indices) stamp = mixStamp(stamp, indices->getModifiedCount());
    return mixStamp(stamp, static_cast<std::size_t>(data.binding) * 2 + (data.normalize ? 1 : 0));
}

}

std::size_t Geometry::computeDrawDataStamp() const
{
    // Called on every draw, so it reads only what it must. Arrays, index arrays and
    // primitive sets count their own modifications (setters, index edits through the API,
    // dirty()); what they cannot count is taken by identity and size: which array sits in
    // which slot (the ArrayData and the lists are editable through references), and the
    // length and storage of the std::vector index and length lists.
    std::size_t stamp = 0;
    const ArrayData* const fixedSlots[] = {&_vertexData, &_normalData, &_colorData, &_secondaryColorData, &_fogCoordData};
    for (const ArrayData* data : fixedSlots) stamp = mixSlot(stamp, *data);
    stamp = mixStamp(stamp, _texCoordList.size());
    for (const ArrayData& data : _texCoordList) stamp = mixSlot(stamp, data);
    stamp = mixStamp(stamp, _vertexAttribList.size());
    for (const ArrayData& data : _vertexAttribList) stamp = mixSlot(stamp, data);

    stamp = mixStamp(stamp, _primitives.size());
    for (const ref_ptr<PrimitiveSet>& ps : _primitives)
    {
        stamp = mixStamp(stamp, reinterpret_cast<std::size_t>(ps.get()));
        stamp = mixStamp(stamp, ps->getModifiedCount());
        // A range of vertices changes only through its setters, which count; the list kinds
        // also change through their vectors.
        if (ps->getType() == PrimitiveSet::DrawArraysPrimitiveType) continue;
        const unsigned int n = ps->getNumIndices();
        stamp = mixStamp(stamp, n);
        if (const DrawElements* de = ps->getDrawElements())
            stamp = mixStamp(stamp, reinterpret_cast<std::size_t>(de->getIndexPointer()));
        else
            stamp = mixStamp(stamp, n > 0 ? ps->index(0) : 0u);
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
