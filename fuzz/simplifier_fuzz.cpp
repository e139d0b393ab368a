// Fuzz target for mesh simplification: an arbitrary geometry (see GeometryFuzzInput.h) is
// reduced or refined by Simplifier, directly or through the visitor on a Geode, with or
// without smoothing, protected points and a callback that stops after a few steps.
// Checked: no sanitizer report; a geometry the simplifier refuses keeps its vertex array
// (same object, same bytes) and its primitive sets; a geometry it rebuilds has a vertex
// array of finite positions, primitive sets whose indices all lie below the vertex count,
// and every per-vertex array of the simplifier's kinds as long as the vertex array.
//
// Input: byte 0 picks the ratio (bits 0-1: 0.5, 0.1, 2.0, 1.0), smoothing (bit 2), the
// visitor (bit 3), a step limit (bit 4, the count in byte 1) and protected points (bit 5,
// count and indices next); then the geometry.

#include "GeometryFuzzInput.h"

#include <kivUtil/Simplifier>

#include <kiv/Geode>

using namespace kivfuzz;

namespace {

const char* const kTarget = "simplifier_fuzz";

class StepLimit : public kivUtil::Simplifier::ContinueSimplificationCallback
{
    public:
        explicit StepLimit(unsigned int steps) : _steps(steps) {}
        bool continueSimplification(const kivUtil::Simplifier& s, float nextError, unsigned int initial, unsigned int remaining) const override
        {
            if (_steps == 0) return false;
            --_steps;
            return s.continueSimplificationImplementation(nextError, initial, remaining);
        }

    private:
        mutable unsigned int _steps;
};

std::vector<std::uint8_t> bytesOf(const kiv::Array* a)
{
    if (!a || !a->getDataPointer()) return {};
    const std::uint8_t* p = static_cast<const std::uint8_t*>(a->getDataPointer());
    return std::vector<std::uint8_t>(p, p + a->getTotalDataSize());
}

void expectInStep(const kiv::Array* array, unsigned int n, const char* what)
{
    if (array && array->getNumElements() != n)
    {
        std::fprintf(stderr, "%s: %u elements for %u vertices\n", what, array->getNumElements(), n);
        fail(kTarget, "a per-vertex array is out of step with the vertices");
    }
}

void checkRebuilt(const kiv::Geometry& g)
{
    const kiv::Array* vertices = g.getVertexArray();
    if (!vertices) fail(kTarget, "the rebuilt geometry has no vertex array");
    const unsigned int n = vertices->getNumElements();
    const float* p = static_cast<const float*>(vertices->getDataPointer());
    const unsigned int components = static_cast<unsigned int>(vertices->getDataSize());
    for (unsigned int i = 0; p && i < n * components; ++i)
        if (!std::isfinite(p[i])) fail(kTarget, "a rebuilt position is not finite");
    for (unsigned int s = 0; s < g.getNumPrimitiveSets(); ++s)
    {
        const kiv::PrimitiveSet* pset = g.getPrimitiveSet(s);
        for (unsigned int i = 0; i < pset->getNumIndices(); ++i)
            if (pset->index(i) >= n) fail(kTarget, "a rebuilt primitive set reaches beyond the vertices");
    }
    for (unsigned int unit = 0; unit < g.getNumTexCoordArrays(); ++unit) expectInStep(g.getTexCoordArray(unit), n, "texture coordinates");
    if (g.getNormalBinding() == kiv::Geometry::BIND_PER_VERTEX) expectInStep(g.getNormalArray(), n, "normals");
    if (g.getColorBinding() == kiv::Geometry::BIND_PER_VERTEX) expectInStep(g.getColorArray(), n, "colours");
    if (g.getSecondaryColorBinding() == kiv::Geometry::BIND_PER_VERTEX) expectInStep(g.getSecondaryColorArray(), n, "secondary colours");
    if (g.getFogCoordBinding() == kiv::Geometry::BIND_PER_VERTEX) expectInStep(g.getFogCoordArray(), n, "fog coordinates");
    for (unsigned int i = 0; i < g.getNumVertexAttribArrays(); ++i)
        if (g.getVertexAttribBinding(i) == kiv::Geometry::BIND_PER_VERTEX) expectInStep(g.getVertexAttribArray(i), n, "vertex attributes");
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    silenceNotify();
    ByteReader in(data, size);
    const std::uint8_t settings = in.u8();
    const unsigned int steps = in.u8();
    std::vector<unsigned int> protectedPoints;
    if (settings & 0x20)
    {
        const unsigned int count = in.u8() % 8;
        for (unsigned int i = 0; i < count; ++i) protectedPoints.push_back(in.index<std::uint32_t>(64));
    }
    DecodedGeometry decoded = decodeGeometry(in);
    kiv::Geometry& g = *decoded.geometry;

    static const float ratios[4] = { 0.5f, 0.1f, 2.0f, 1.0f };
    kivUtil::Simplifier simplifier(ratios[settings & 3]);
    simplifier.setSmoothing((settings & 4) != 0);
    if (settings & 0x10) simplifier.setContinueSimplificationCallback(new StepLimit(steps));

    const kiv::Array* vertices = g.getVertexArray();
    const std::vector<std::uint8_t> vertexBytes = bytesOf(vertices);
    const kiv::Geometry::PrimitiveSetList primitives = g.getPrimitiveSetList();

    if (settings & 0x08)
    {
        kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
        geode->addDrawable(&g);
        geode->accept(simplifier);
        geode->removeDrawable(&g);
    }
    else
    {
        simplifier.simplify(g, protectedPoints);
    }

    if (g.getPrimitiveSetList() == primitives)
    {
        // Refused (or nothing to rebuild): the input stays as it was.
        if (g.getVertexArray() != vertices || bytesOf(g.getVertexArray()) != vertexBytes)
            fail(kTarget, "a refused geometry's vertex array changed");
        return 0;
    }
    checkRebuilt(g);
    return 0;
}

#include "FuzzReplayMain.h"
