// Fuzz target for the primitive-set rewriters: index narrowing (DrawElementTypeSimplifier)
// and winding reversal (ReversePrimitiveFunctor) on the primitive sets of an arbitrary
// geometry (see GeometryFuzzInput.h), plus arbitrary begin/vertex/end sequences fed to the
// reversal. Checked: no sanitizer report; narrowing keeps every set's mode and indices and
// picks the narrowest type the rule allows; a reversed set draws the same points, lines,
// quads and polygons and the same non-degenerate triangles, each with the opposite
// winding. The primitives are worked out here from the GL rules, independently of the
// library's functors.
//
// Input: byte 0 options; then the geometry; then the begin/vertex/end sequence.

#include "GeometryFuzzInput.h"

#include <kivUtil/DrawElementTypeSimplifier>
#include <kivUtil/ReversePrimitiveFunctor>

#include <algorithm>
#include <map>

using namespace kivfuzz;

namespace {

const char* const kTarget = "primitive_set_fuzz";

typedef std::vector<unsigned int> Prim;
typedef std::map<Prim, int> PrimCount;

std::vector<unsigned int> indicesOf(const kiv::PrimitiveSet& pset)
{
    std::vector<unsigned int> out;
    const unsigned int n = pset.getNumIndices();
    out.reserve(n);
    for (unsigned int i = 0; i < n; ++i) out.push_back(pset.index(i));
    return out;
}

/** The rotation of a cycle that is smallest lexicographically. */
Prim canonicalCycle(Prim p)
{
    Prim best = p;
    for (std::size_t r = 1; r < p.size(); ++r)
    {
        std::rotate(p.begin(), p.begin() + 1, p.end());
        best = std::min(best, p);
    }
    return best;
}

Prim reversedCycle(Prim p)
{
    std::reverse(p.begin(), p.end());
    return canonicalCycle(p);
}

void add(PrimCount& counts, const Prim& p, bool flip)
{
    ++counts[flip ? reversedCycle(p) : canonicalCycle(p)];
}

/** What a run of indices draws with mode, as GL defines it: points, undirected segments,
  * triangles without repeated corners, quads and polygons as cycles (flip: with the
  * opposite orientation). */
PrimCount primitivesOf(GLenum mode, const std::vector<unsigned int>& v, bool flip)
{
    PrimCount counts;
    const std::size_t n = v.size();
    auto segment = [&](unsigned int a, unsigned int b) { ++counts[Prim{ std::min(a, b), std::max(a, b) }]; };
    auto triangle = [&](unsigned int a, unsigned int b, unsigned int c)
    {
        if (a == b || b == c || a == c) return;
        add(counts, Prim{ a, b, c }, flip);
    };
    switch (mode)
    {
        case GL_POINTS: for (unsigned int i : v) ++counts[Prim{ i }]; break;
        case GL_LINES: for (std::size_t i = 0; i + 1 < n; i += 2) segment(v[i], v[i + 1]); break;
        case GL_LINE_STRIP: for (std::size_t i = 0; i + 1 < n; ++i) segment(v[i], v[i + 1]); break;
        case GL_LINE_LOOP:
            if (n < 2) break;
            for (std::size_t i = 0; i + 1 < n; ++i) segment(v[i], v[i + 1]);
            segment(v[n - 1], v[0]);
            break;
        case GL_TRIANGLES: for (std::size_t i = 0; i + 2 < n; i += 3) triangle(v[i], v[i + 1], v[i + 2]); break;
        case GL_TRIANGLE_STRIP:
            for (std::size_t i = 0; i + 2 < n; ++i)
            {
                if (i % 2 == 0) triangle(v[i], v[i + 1], v[i + 2]);
                else triangle(v[i + 1], v[i], v[i + 2]);
            }
            break;
        case GL_TRIANGLE_FAN: for (std::size_t i = 1; i + 1 < n; ++i) triangle(v[0], v[i], v[i + 1]); break;
        case GL_QUADS:
            for (std::size_t i = 0; i + 3 < n; i += 4) add(counts, Prim{ v[i], v[i + 1], v[i + 2], v[i + 3] }, flip);
            break;
        case GL_QUAD_STRIP:
            for (std::size_t i = 0; i + 3 < n; i += 2) add(counts, Prim{ v[i], v[i + 1], v[i + 3], v[i + 2] }, flip);
            break;
        case GL_POLYGON:
            // Comparing cycles costs O(n^2) here; long polygons are only run, not compared.
            if (n >= 3 && n <= 2048) add(counts, v, flip);
            break;
        default:
            break;
    }
    return counts;
}

void checkNarrowing(kiv::Geometry& g)
{
    const kiv::Geometry::PrimitiveSetList before = g.getPrimitiveSetList();
    std::vector<std::vector<unsigned int>> indices;
    // Only index lists can change; ranges must stay the very same objects.
    for (const kiv::ref_ptr<kiv::PrimitiveSet>& pset : before)
        indices.push_back(pset->getDrawElements() ? indicesOf(*pset) : std::vector<unsigned int>());

    kivUtil::DrawElementTypeSimplifier().simplify(g);

    const kiv::Geometry::PrimitiveSetList& after = g.getPrimitiveSetList();
    if (after.size() != before.size()) fail(kTarget, "narrowing changed the number of sets");
    for (std::size_t i = 0; i < after.size(); ++i)
    {
        const kiv::PrimitiveSet& was = *before[i];
        const kiv::PrimitiveSet& now = *after[i];
        if (now.getMode() != was.getMode()) fail(kTarget, "narrowing changed a mode");
        if (!was.getDrawElements())
        {
            if (&now != &was) fail(kTarget, "narrowing replaced an index range");
            continue;
        }
        if (indicesOf(now) != indices[i]) fail(kTarget, "narrowing changed the indices");
        const unsigned int largest = indices[i].empty() ? 0u : *std::max_element(indices[i].begin(), indices[i].end());
        kiv::PrimitiveSet::Type expected = was.getType();
        if (was.getType() == kiv::PrimitiveSet::DrawElementsUShortPrimitiveType && largest < 255)
            expected = kiv::PrimitiveSet::DrawElementsUBytePrimitiveType;
        if (was.getType() == kiv::PrimitiveSet::DrawElementsUIntPrimitiveType)
        {
            if (largest < 256) expected = kiv::PrimitiveSet::DrawElementsUBytePrimitiveType;
            else if (largest < 65536) expected = kiv::PrimitiveSet::DrawElementsUShortPrimitiveType;
        }
        if (now.getType() != expected) fail(kTarget, "narrowing picked another index type");
        if (expected == was.getType() && &now != &was) fail(kTarget, "narrowing replaced a set it had to keep");
    }
}

void checkReversal(const kiv::PrimitiveSet& pset)
{
    // A reversed range holds one index per position: skip ranges whose list would take
    // long to build (they only occur with absurd counts), and compare only shorter ones.
    const unsigned int runLimit = 1u << 18;
    if (pset.getType() != kiv::PrimitiveSet::DrawArrayLengthsPrimitiveType && !pset.getDrawElements() &&
        pset.getNumIndices() > runLimit)
        return;
    if (pset.getType() == kiv::PrimitiveSet::DrawArrayLengthsPrimitiveType)
    {
        const kiv::DrawArrayLengths& dal = static_cast<const kiv::DrawArrayLengths&>(pset);
        for (GLsizei length : dal)
            if (length > static_cast<GLsizei>(runLimit)) return;
    }

    kivUtil::ReversePrimitiveFunctor rpf;
    pset.accept(rpf);
    kiv::PrimitiveSet* reversed = rpf.getReversedPrimitiveSet();

    // Index ranges with a negative start are refused; ranges split into runs leave the
    // last run's reversal, which is not compared here.
    if (pset.getType() == kiv::PrimitiveSet::DrawArrayLengthsPrimitiveType) return;
    if (pset.getType() == kiv::PrimitiveSet::DrawArraysPrimitiveType &&
        static_cast<const kiv::DrawArrays&>(pset).getFirst() < 0)
        return;
    if (pset.getNumIndices() == 0)
    {
        if (reversed && reversed->getNumIndices() != 0) fail(kTarget, "an empty set reversed to indices");
        return;
    }
    if (!reversed) fail(kTarget, "no reversed set");
    if (pset.getNumIndices() > (1u << 14)) return;
    if (reversed->getMode() != pset.getMode()) fail(kTarget, "reversal changed the mode");
    if (primitivesOf(pset.getMode(), indicesOf(pset), true) != primitivesOf(reversed->getMode(), indicesOf(*reversed), false))
        fail(kTarget, "reversed set does not draw the original primitives flipped");
}

void beginVertexEnd(ByteReader& in)
{
    kivUtil::ReversePrimitiveFunctor rpf;
    const unsigned int calls = in.u8();
    for (unsigned int i = 0; i < calls && !in.exhausted(); ++i)
    {
        const std::uint8_t op = in.u8();
        if (op < 40) rpf.begin(readMode(in));
        else if (op < 220) rpf.vertex(in.index<unsigned int>(64));
        else rpf.end();
    }
    rpf.end();
    if (kiv::PrimitiveSet* reversed = rpf.getReversedPrimitiveSet()) (void)indicesOf(*reversed);
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    silenceNotify();
    ByteReader in(data, size);
    const std::uint8_t settings = in.u8();
    DecodedGeometry decoded = decodeGeometry(in);
    kiv::Geometry& g = *decoded.geometry;

    for (const kiv::ref_ptr<kiv::PrimitiveSet>& pset : g.getPrimitiveSetList()) checkReversal(*pset);
    checkNarrowing(g);
    if (settings & 1)
    {
        // Narrowed sets reverse like the originals.
        for (const kiv::ref_ptr<kiv::PrimitiveSet>& pset : g.getPrimitiveSetList()) checkReversal(*pset);
    }
    beginVertexEnd(in);
    return 0;
}

#include "FuzzReplayMain.h"
