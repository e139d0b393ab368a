// Fuzz target for the Delaunay triangulator: a point cloud (coordinates from
// GeometryFuzzInput.h: a coarse grid, so that points coincide and lie on common circles
// and lines, plus NaN and infinities) with up to three constraints of line loops and strips
// (indices in and out of range, repeated vertices), triangulated, then the interior of each
// constraint removed. Checked: no sanitizer report; a failed triangulation leaves the
// points as they were; every triangle names a point of the array; one normal per triangle;
// without constraints and within a moderate coordinate range the triangles are
// counter-clockwise; removing interior triangles
// moves them, none is lost.
//
// Input: byte 0 bit 0 output normals, bit 1 remove interior triangles, bits 2-3 number of
// constraints; a point count byte and the points; per constraint a vertex count byte, the
// vertices and up to two primitive sets (mode byte, kind byte, index count and indices).

#include "GeometryFuzzInput.h"

#include <kivUtil/DelaunayTriangulator>

#include <algorithm>

using namespace kivfuzz;

namespace {

const char* const kTarget = "delaunay_fuzz";

kiv::Vec3 point(ByteReader& in)
{
    const float x = in.coordinate();
    const float y = in.coordinate();
    return kiv::Vec3(x, y, in.coordinate());
}

kiv::ref_ptr<kivUtil::DelaunayConstraint> constraint(ByteReader& in)
{
    kiv::ref_ptr<kivUtil::DelaunayConstraint> dc = new kivUtil::DelaunayConstraint;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    const unsigned int n = in.u8() % 12;
    for (unsigned int i = 0; i < n; ++i) vertices->push_back(point(in));
    dc->setVertexArray(vertices.get());
    const unsigned int sets = 1 + in.u8() % 2;
    for (unsigned int s = 0; s < sets; ++s)
    {
        const std::uint8_t mode = in.u8();
        const GLenum glMode = (mode & 1) ? GL_LINE_STRIP : (mode & 2) ? GL_LINE_LOOP : (mode % 10);
        if (in.u8() & 1)
        {
            dc->addPrimitiveSet(new kiv::DrawArrays(glMode, static_cast<GLint>(in.u8() % 4), static_cast<GLsizei>(in.sizeNear(n))));
        }
        else
        {
            kiv::DrawElementsUShort* elements = new kiv::DrawElementsUShort(glMode);
            const unsigned int count = in.sizeNear(n);
            for (unsigned int i = 0; i < count; ++i) elements->push_back(in.index<GLushort>(n + 1));
            dc->addPrimitiveSet(elements);
        }
    }
    return dc;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    silenceNotify();
    ByteReader in(data, size);
    const std::uint8_t settings = in.u8();
    kiv::ref_ptr<kiv::Vec3Array> points = new kiv::Vec3Array;
    const unsigned int n = in.u8();
    for (unsigned int i = 0; i < n; ++i) points->push_back(point(in));
    std::vector<kiv::ref_ptr<kivUtil::DelaunayConstraint>> constraints;
    for (unsigned int c = 0; c < ((settings >> 2) & 3u); ++c) constraints.push_back(constraint(in));

    const std::vector<std::uint8_t> before(reinterpret_cast<const std::uint8_t*>(points->data()),
                                           reinterpret_cast<const std::uint8_t*>(points->data() + points->size()));
    kiv::ref_ptr<kiv::Vec3Array> normals = (settings & 1) ? new kiv::Vec3Array : nullptr;
    kiv::ref_ptr<kivUtil::DelaunayTriangulator> dt = new kivUtil::DelaunayTriangulator(points.get(), normals.get());
    for (const kiv::ref_ptr<kivUtil::DelaunayConstraint>& dc : constraints) dt->addInputConstraint(dc.get());

    if (!dt->triangulate())
    {
        const std::vector<std::uint8_t> after(reinterpret_cast<const std::uint8_t*>(points->data()),
                                              reinterpret_cast<const std::uint8_t*>(points->data() + points->size()));
        if (after != before) fail(kTarget, "a failed triangulation changed the points");
        return 0;
    }

    const kiv::DrawElementsUInt* triangles = dt->getTriangles();
    if (!triangles || triangles->size() % 3 != 0) fail(kTarget, "the triangle list is not whole triangles");
    for (GLuint index : *triangles)
        if (index >= points->size()) fail(kTarget, "a triangle names a point beyond the array");
    const std::size_t numTriangles = triangles->size() / 3;
    if (normals.valid() && normals->size() != numTriangles) fail(kTarget, "not one normal per triangle");
    // The circle tests are inexact: the orientation holds where the coordinates span a
    // moderate range (the library warns otherwise).
    float largest = 0.0f;
    for (const kiv::Vec3& q : *points) largest = std::max(largest, std::max(std::fabs(q.x()), std::fabs(q.y())));
    if (constraints.empty() && largest <= 1e6f)
    {
        for (std::size_t t = 0; t < numTriangles; ++t)
        {
            const kiv::Vec3& a = (*points)[(*triangles)[3 * t]];
            const kiv::Vec3& b = (*points)[(*triangles)[3 * t + 1]];
            const kiv::Vec3& c = (*points)[(*triangles)[3 * t + 2]];
            const double o = (double(b.x()) - a.x()) * (double(c.y()) - a.y()) - (double(b.y()) - a.y()) * (double(c.x()) - a.x());
            if (!(o > 0.0)) fail(kTarget, "a triangle is not counter-clockwise");
        }
    }

    if (settings & 2)
    {
        for (const kiv::ref_ptr<kivUtil::DelaunayConstraint>& dc : constraints)
        {
            const std::size_t total = dt->getTriangles()->size() / 3 + dc->getInteriorTriangles().size();
            dt->removeInternalTriangles(dc.get());
            if (dt->getTriangles()->size() / 3 + dc->getInteriorTriangles().size() != total)
                fail(kTarget, "removing interior triangles lost some");
            if (normals.valid() && normals->size() != dt->getTriangles()->size() / 3)
                fail(kTarget, "normals out of step after removing interior triangles");
            kiv::ref_ptr<kiv::Vec3Array> used = dc->getPoints(points.get());
            for (GLuint index : *dc->getTriangles())
                if (index >= used->size()) fail(kTarget, "an interior triangle names a point beyond its array");
        }
    }
    return 0;
}

#include "FuzzReplayMain.h"
