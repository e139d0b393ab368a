// Fuzz target for the polygon tessellator: an arbitrary geometry (see GeometryFuzzInput.h)
// is retessellated with every tessellation type, winding rule and boundary setting, once
// or twice with the same tessellator; the direct contour interface is fed the vertex
// array as contours too. Checked: no sanitizer report; every primitive set the
// tessellator creates names only vertices of the vertex array; per-vertex arrays that
// matched the vertex count still do (new vertices are interpolated into all of them).
//
// Input: byte 0 tessellation type, winding rule and boundary-only; byte 1 extra passes
// and an optional tessellation normal; then the geometry.

#include "GeometryFuzzInput.h"

#include <kivUtil/Tessellator>

#include <set>

using namespace kivfuzz;

namespace {

const char* const kTarget = "tessellator_fuzz";

bool interpolatedKind(const kiv::Array& a)
{
    // The kinds new vertices are interpolated into.
    switch (a.getType())
    {
        case kiv::Array::ByteArrayType: case kiv::Array::ShortArrayType: case kiv::Array::IntArrayType:
        case kiv::Array::UByteArrayType: case kiv::Array::UShortArrayType: case kiv::Array::UIntArrayType:
        case kiv::Array::FloatArrayType: case kiv::Array::Vec4ubArrayType: case kiv::Array::Vec2ArrayType:
        case kiv::Array::Vec3ArrayType: case kiv::Array::Vec4ArrayType:
            return true;
        default:
            return false;
    }
}

/** The per-vertex arrays new vertices are interpolated into that have one element per
  * vertex: all texture coordinates, and colours, secondary colours and fog coordinates
  * bound per vertex (normals too when they are a Vec3Array). */
std::vector<kiv::ref_ptr<const kiv::Array>> matchingArrays(const kiv::Geometry& g)
{
    std::vector<kiv::ref_ptr<const kiv::Array>> arrays;
    const kiv::Array* v = g.getVertexArray();
    if (!v) return arrays;
    auto consider = [&](const kiv::Array* a)
    {
        if (a && a != v && interpolatedKind(*a) && a->getNumElements() == v->getNumElements()) arrays.push_back(a);
    };
    for (unsigned int unit = 0; unit < g.getNumTexCoordArrays(); ++unit) consider(g.getTexCoordArray(unit));
    if (g.getColorBinding() == kiv::Geometry::BIND_PER_VERTEX) consider(g.getColorArray());
    if (g.getSecondaryColorBinding() == kiv::Geometry::BIND_PER_VERTEX) consider(g.getSecondaryColorArray());
    if (g.getFogCoordBinding() == kiv::Geometry::BIND_PER_VERTEX) consider(g.getFogCoordArray());
    if (g.getNormalBinding() == kiv::Geometry::BIND_PER_VERTEX && dynamic_cast<const kiv::Vec3Array*>(g.getNormalArray()))
        consider(g.getNormalArray());
    return arrays;
}

void checkResult(const kiv::Geometry& g, const std::set<const kiv::PrimitiveSet*>& before,
                 const std::vector<kiv::ref_ptr<const kiv::Array>>& arrays)
{
    const kiv::Array* v = g.getVertexArray();
    const unsigned int numVertices = v ? v->getNumElements() : 0;
    for (const kiv::ref_ptr<kiv::PrimitiveSet>& pset : g.getPrimitiveSetList())
    {
        if (!pset) fail(kTarget, "null primitive set in the result");
        if (before.count(pset.get())) continue;
        for (unsigned int i = 0; i < pset->getNumIndices(); ++i)
            if (pset->index(i) >= numVertices) fail(kTarget, "created primitive set refers beyond the vertex array");
    }
    for (const kiv::ref_ptr<const kiv::Array>& a : arrays)
        if (a->getNumElements() != numVertices) fail(kTarget, "a per-vertex array no longer matches the vertices");
}

void retessellate(kiv::Geometry& g, kivUtil::Tessellator& tess)
{
    std::set<const kiv::PrimitiveSet*> before;
    for (const kiv::ref_ptr<kiv::PrimitiveSet>& pset : g.getPrimitiveSetList()) before.insert(pset.get());
    const std::vector<kiv::ref_ptr<const kiv::Array>> arrays = matchingArrays(g);
    tess.retessellatePolygons(g);
    checkResult(g, before, arrays);
}

/** Feeds the vertex array to the contour interface as contours of varying length and
  * checks that every recorded vertex is an element of the array or a created one. */
void contourInterface(kiv::Vec3Array& vertices, ByteReader& in, kivUtil::Tessellator& tess)
{
    tess.beginTessellation();
    std::size_t pos = 0;
    while (pos < vertices.size())
    {
        const std::size_t length = 1 + in.u8() % 8;
        tess.beginContour();
        for (std::size_t k = 0; k < length && pos < vertices.size(); ++k, ++pos) tess.addVertex(&vertices[pos]);
        tess.endContour();
    }
    tess.endTessellation();

    const kiv::Vec3* begin = vertices.empty() ? nullptr : &vertices.front();
    const kiv::Vec3* end = begin ? begin + vertices.size() : nullptr;
    for (const kiv::ref_ptr<kivUtil::Tessellator::Prim>& prim : tess.getPrimList())
    {
        for (const kiv::Vec3* vertex : prim->_vertices)
        {
            if (!vertex) fail(kTarget, "null vertex in the primitive list");
            // Either an input vertex or a created one, which must still be alive (read it
            // so that the address sanitizer sees a freed one).
            if (vertex >= begin && vertex < end) continue;
            volatile float x = vertex->x();
            (void)x;
        }
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    silenceNotify();
    ByteReader in(data, size);
    const std::uint8_t settings = in.u8();
    const std::uint8_t extra = in.u8();
    kiv::Vec3 normal(0.0f, 0.0f, 0.0f);
    if (extra & 0x01) normal.set(in.coordinate(), in.coordinate(), in.coordinate());

    DecodedGeometry decoded = decodeGeometry(in);
    kiv::Geometry& g = *decoded.geometry;

    static const kivUtil::Tessellator::WindingType windings[] = {
        kivUtil::Tessellator::TESS_WINDING_ODD, kivUtil::Tessellator::TESS_WINDING_NONZERO,
        kivUtil::Tessellator::TESS_WINDING_POSITIVE, kivUtil::Tessellator::TESS_WINDING_NEGATIVE,
        kivUtil::Tessellator::TESS_WINDING_ABS_GEQ_TWO };

    kiv::ref_ptr<kivUtil::Tessellator> tess = new kivUtil::Tessellator;
    tess->setTessellationType(static_cast<kivUtil::Tessellator::TessellationType>(settings % 3));
    tess->setWindingType(windings[(settings / 3) % 5]);
    tess->setBoundaryOnly((settings & 0x80) != 0);
    tess->setTessellationNormal(normal);

    retessellate(g, *tess);
    if (extra & 0x02) retessellate(g, *tess);
    if (extra & 0x04)
    {
        // Another type on the same tessellator, which keeps its first contours.
        tess->setTessellationType(static_cast<kivUtil::Tessellator::TessellationType>((settings + 1) % 3));
        retessellate(g, *tess);
    }
    if (extra & 0x08)
    {
        if (kiv::Vec3Array* vertices = dynamic_cast<kiv::Vec3Array*>(g.getVertexArray()))
        {
            kiv::ref_ptr<kiv::Vec3Array> copy = new kiv::Vec3Array(*vertices);
            contourInterface(*copy, in, *tess);
        }
    }
    tess->reset();
    return 0;
}

#include "FuzzReplayMain.h"
