// Fuzz target for tangent-space generation: an arbitrary geometry (see GeometryFuzzInput.h)
// gets tangent frames for a texture unit (possibly a missing or negative one), once or
// twice with the same generator, and the generator is copied. Checked: no sanitizer
// report; after a generation the three arrays have one element per vertex (per vertex
// index when the geometry keeps vertex indices) and the index list is 0 .. n-1.
//
// Input: byte 0 texture unit (low two bits, 3 meaning -1) and a second pass (bit 2); then
// the geometry.

#include "GeometryFuzzInput.h"

#include <kivUtil/TangentSpaceGenerator>

using namespace kivfuzz;

namespace {

const char* const kTarget = "tangent_space_fuzz";

void generateAndCheck(kivUtil::TangentSpaceGenerator& tsg, kiv::Geometry& g, int unit)
{
    const unsigned int tangentsBefore = tsg.getTangentArray() ? tsg.getTangentArray()->getNumElements() : 0u;
    tsg.generate(&g, unit);

    const kiv::Array* vertices = g.getVertexArray();
    const kiv::Array* texCoords = unit >= 0 ? g.getTexCoordArray(static_cast<unsigned int>(unit)) : nullptr;
    if (!vertices || !texCoords)
    {
        // Nothing is generated; the earlier results stay.
        const unsigned int tangents = tsg.getTangentArray() ? tsg.getTangentArray()->getNumElements() : 0u;
        if (tangents != tangentsBefore) fail(kTarget, "results changed although nothing was generated");
        return;
    }
    const unsigned int n = g.getVertexIndices() ? g.getVertexIndices()->getNumElements() : vertices->getNumElements();
    if (!tsg.getTangentArray() || !tsg.getBinormalArray() || !tsg.getNormalArray()) fail(kTarget, "a result array is missing");
    if (tsg.getTangentArray()->getNumElements() != n || tsg.getBinormalArray()->getNumElements() != n ||
        tsg.getNormalArray()->getNumElements() != n)
        fail(kTarget, "result arrays do not have one element per vertex");
    if (kiv::UIntArray* indices = tsg.getIndices())
    {
        if (indices->getNumElements() != n) fail(kTarget, "index list has the wrong length");
        for (unsigned int i = 0; i < n; ++i)
            if ((*indices)[i] != i) fail(kTarget, "index list is not 0 .. n-1");
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    silenceNotify();
    ByteReader in(data, size);
    const std::uint8_t settings = in.u8();
    const int unit = (settings & 3) == 3 ? -1 : static_cast<int>(settings & 3);
    DecodedGeometry decoded = decodeGeometry(in);

    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> tsg = new kivUtil::TangentSpaceGenerator;
    generateAndCheck(*tsg, *decoded.geometry, unit);
    if (settings & 4) generateAndCheck(*tsg, *decoded.geometry, unit);

    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> copy =
        new kivUtil::TangentSpaceGenerator(*tsg, kiv::CopyOp::DEEP_COPY_ALL);
    if (tsg->getTangentArray() && copy->getTangentArray() &&
        copy->getTangentArray()->getNumElements() != tsg->getTangentArray()->getNumElements())
        fail(kTarget, "copy has different tangents");
    return 0;
}

#include "FuzzReplayMain.h"
