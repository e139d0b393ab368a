// Fuzz target for the edge collector: adjacency is built over an arbitrary geometry (see
// GeometryFuzzInput.h), boundary loops are extracted, the collector is copied and
// assigned, and triangles of arbitrary indices are added by hand. Checked: no sanitizer
// report; every triangle has three distinct points and three edges naming its points;
// every boundary loop returned is closed and names only vertices of the geometry; a copy
// has as many points, edges and triangles as the original and the same loops.
//
// Input: byte 0 options (extra triangles, copy before or after extraction); then the
// geometry; then the extra triangles' indices.

#include "GeometryFuzzInput.h"

#include <kivUtil/EdgeCollector>

using namespace kivfuzz;
using kivUtil::EdgeCollector;

namespace {

const char* const kTarget = "edge_collector_fuzz";

void checkStructure(EdgeCollector& ec)
{
    for (const kiv::ref_ptr<EdgeCollector::Triangle>& t : ec._triangleSet)
    {
        if (!t->_p1 || !t->_p2 || !t->_p3 || !t->_e1 || !t->_e2 || !t->_e3) fail(kTarget, "incomplete triangle");
        if (t->_p1 == t->_p2 || t->_p2 == t->_p3 || t->_p1 == t->_p3) fail(kTarget, "triangle with a repeated point");
        const EdgeCollector::Edge* edges[3] = { t->_e1.get(), t->_e2.get(), t->_e3.get() };
        for (const EdgeCollector::Edge* e : edges)
        {
            if (!e->_p1 || !e->_p2) fail(kTarget, "edge without points");
            if (!e->_triangles.count(t)) fail(kTarget, "edge does not know its triangle");
        }
    }
}

std::vector<std::vector<unsigned int>> loopsOf(EdgeCollector& ec, unsigned int numVertices)
{
    EdgeCollector::IndexArrayList loops;
    ec.getEdgeloopIndexList(loops);
    std::vector<std::vector<unsigned int>> out;
    for (const kiv::ref_ptr<kiv::UIntArray>& loop : loops)
    {
        if (!loop) fail(kTarget, "null loop");
        for (unsigned int index : *loop)
            if (index >= numVertices) fail(kTarget, "loop names a vertex beyond the geometry");
        out.emplace_back(loop->begin(), loop->end());
    }

    EdgeCollector::EdgeList boundary;
    ec.getBoundaryEdgeList(boundary);
    EdgeCollector::EdgeloopList edgeloops;
    if (ec.extractBoundaryEdgeloopList(boundary, edgeloops))
    {
        for (const kiv::ref_ptr<EdgeCollector::Edgeloop>& loop : edgeloops)
            if (!loop->isClosed()) fail(kTarget, "extracted loop is not closed");
        if (!boundary.empty()) fail(kTarget, "edges left over after a successful extraction");
    }
    return out;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    silenceNotify();
    ByteReader in(data, size);
    const std::uint8_t settings = in.u8();
    DecodedGeometry decoded = decodeGeometry(in);
    kiv::Geometry& g = *decoded.geometry;

    EdgeCollector ec;
    ec.setGeometry(&g);
    const unsigned int numVertices = g.getVertexArray() ? g.getVertexArray()->getNumElements() : 0u;

    if (settings & 1)
    {
        const unsigned int extra = in.u8() % 16;
        for (unsigned int i = 0; i < extra; ++i)
        {
            const unsigned int a = in.index<unsigned int>(numVertices + 1);
            const unsigned int b = in.index<unsigned int>(numVertices + 1);
            const unsigned int c = in.index<unsigned int>(numVertices + 1);
            ec.addTriangle(a, b, c);
        }
    }
    checkStructure(ec);

    EdgeCollector copy(ec);
    if (copy._pointSet.size() != ec._pointSet.size() || copy._edgeSet.size() != ec._edgeSet.size() ||
        copy._triangleSet.size() != ec._triangleSet.size() || copy._pointList.size() != ec._pointList.size())
        fail(kTarget, "copy differs in size");
    checkStructure(copy);

    const std::vector<std::vector<unsigned int>> loops = loopsOf(ec, numVertices);
    if (settings & 2)
    {
        if (loopsOf(copy, numVertices) != loops) fail(kTarget, "copy gives other loops");
    }
    if (settings & 4)
    {
        EdgeCollector assigned;
        assigned = copy;
        const EdgeCollector& same = assigned;
        assigned = same;
        checkStructure(assigned);
        assigned.setGeometry(nullptr);
    }
    return 0;
}

#include "FuzzReplayMain.h"
