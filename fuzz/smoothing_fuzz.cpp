// Fuzz target for smooth vertex normals: an arbitrary geometry (see GeometryFuzzInput.h)
// is smoothed directly or through SmoothingVisitor on a Geode. Checked: no sanitizer
// report; the vertex array and the primitive sets are never changed; when normals are
// replaced they are one Vec3 per vertex, bound per vertex with the vertex indices, and
// each is finite and either zero or of unit length.
//
// Input: byte 0 picks the entry point (bit 0) and a second smoothing (bit 1); then the
// geometry.

#include "GeometryFuzzInput.h"

#include <kivUtil/SmoothingVisitor>

#include <kiv/Geode>

using namespace kivfuzz;

namespace {

const char* const kTarget = "smoothing_fuzz";

std::vector<std::uint8_t> bytesOf(const kiv::Array* a)
{
    if (!a || !a->getDataPointer()) return {};
    const std::uint8_t* p = static_cast<const std::uint8_t*>(a->getDataPointer());
    return std::vector<std::uint8_t>(p, p + a->getTotalDataSize());
}

void smoothAndCheck(kiv::Geometry& g, bool visitor)
{
    const kiv::Array* vertices = g.getVertexArray();
    const std::vector<std::uint8_t> vertexBytes = bytesOf(vertices);
    const kiv::Geometry::PrimitiveSetList primitives = g.getPrimitiveSetList();
    const kiv::Array* normalsBefore = g.getNormalArray();

    if (visitor)
    {
        kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
        geode->addDrawable(&g);
        kivUtil::SmoothingVisitor sv;
        geode->accept(sv);
        geode->removeDrawable(&g);
    }
    else
    {
        kivUtil::SmoothingVisitor::smooth(g);
    }

    if (g.getVertexArray() != vertices || bytesOf(g.getVertexArray()) != vertexBytes)
        fail(kTarget, "the vertex array changed");
    if (g.getPrimitiveSetList() != primitives) fail(kTarget, "the primitive sets changed");

    const kiv::Array* normalArray = g.getNormalArray();
    if (normalArray == normalsBefore) return;
    const kiv::Vec3Array* normals = dynamic_cast<const kiv::Vec3Array*>(normalArray);
    if (!normals || !vertices || normals->getNumElements() != vertices->getNumElements())
        fail(kTarget, "new normals are not one Vec3 per vertex");
    if (g.getNormalBinding() != kiv::Geometry::BIND_PER_VERTEX) fail(kTarget, "new normals not bound per vertex");
    if (g.getNormalIndices() != g.getVertexIndices()) fail(kTarget, "new normals do not use the vertex indices");
    for (const kiv::Vec3& n : *normals)
    {
        if (!std::isfinite(n.x()) || !std::isfinite(n.y()) || !std::isfinite(n.z()))
            fail(kTarget, "a normal is not finite");
        const float length = n.length();
        if (length != 0.0f && std::fabs(length - 1.0f) > 1e-3f) fail(kTarget, "a normal is neither zero nor unit length");
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    silenceNotify();
    ByteReader in(data, size);
    const std::uint8_t settings = in.u8();
    DecodedGeometry decoded = decodeGeometry(in);
    smoothAndCheck(*decoded.geometry, (settings & 1) != 0);
    if (settings & 2) smoothAndCheck(*decoded.geometry, (settings & 4) != 0);
    return 0;
}

#include "FuzzReplayMain.h"
