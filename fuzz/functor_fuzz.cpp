// Fuzz target for the core's primitive functors: the primitive sets of an arbitrary
// geometry (see GeometryFuzzInput.h) are handed through Geometry::accept to
// TriangleFunctor, TriangleIndexFunctor, TemplatePrimitiveFunctor and to plain recording
// PrimitiveFunctor / PrimitiveIndexFunctor implementations, and arbitrary
// begin/vertex/end sequences are fed to each functor. Checked: no sanitizer report (every
// array and index list handed over is read in full); corners delivered by reference lie
// inside the vertex array; TriangleIndexFunctor and TriangleFunctor deliver exactly the
// triangles worked out here from the GL rules, skipping those with a corner beyond the
// vertex array.
//
// Input: byte 0 options; then the geometry; then the begin/vertex/end sequence.

#include "GeometryFuzzInput.h"

#include <kiv/TemplatePrimitiveFunctor>
#include <kiv/TriangleFunctor>
#include <kiv/TriangleIndexFunctor>

#include <array>

using namespace kivfuzz;

namespace {

const char* const kTarget = "functor_fuzz";

typedef std::array<unsigned int, 3> Tri;

// ---- reference decomposition ----

/** Appends the triangles of one run of vertex numbers (~0u: no vertex) with mode. */
void referenceTriangles(GLenum mode, const std::vector<unsigned int>& v, std::vector<Tri>& out)
{
    const std::size_t n = v.size();
    auto emit = [&](std::size_t a, std::size_t b, std::size_t c) { out.push_back(Tri{ { v[a], v[b], v[c] } }); };
    switch (mode)
    {
        case GL_TRIANGLES: for (std::size_t i = 0; i + 2 < n; i += 3) emit(i, i + 1, i + 2); break;
        case GL_TRIANGLE_STRIP:
            for (std::size_t i = 0; i + 2 < n; ++i)
            {
                if (i % 2 == 0) emit(i, i + 1, i + 2);
                else emit(i, i + 2, i + 1);
            }
            break;
        case GL_TRIANGLE_FAN:
        case GL_POLYGON:
            for (std::size_t i = 1; i + 1 < n; ++i) emit(0, i, i + 1);
            break;
        case GL_QUADS:
            for (std::size_t i = 0; i + 3 < n; i += 4)
            {
                emit(i, i + 1, i + 2);
                emit(i, i + 2, i + 3);
            }
            break;
        case GL_QUAD_STRIP:
            for (std::size_t i = 0; i + 3 < n; i += 2)
            {
                emit(i, i + 1, i + 2);
                emit(i + 1, i + 3, i + 2);
            }
            break;
        default:
            break;
    }
}

/** The triangles a geometry draws, each corner a vertex-array position, those with a
  * corner beyond numVertices left out. Ranges: each glDrawArrays-like run starts where
  * the previous one ended; a run starting before vertex 0 draws nothing. Vertex indices,
  * when present, map every position. False when the geometry has too many positions to
  * work out here. */
bool referenceGeometryTriangles(const kiv::Geometry& g, unsigned int numVertices, std::vector<Tri>& out)
{
    unsigned long long total = 0;
    for (const kiv::ref_ptr<kiv::PrimitiveSet>& pset : g.getPrimitiveSetList())
    {
        // Summed wide: the lengths of a DrawArrayLengths may add up past 32 bits.
        if (const kiv::DrawArrayLengths* dal = dynamic_cast<const kiv::DrawArrayLengths*>(pset.get()))
            for (GLsizei length : *dal) total += length > 0 ? static_cast<unsigned long long>(length) : 0u;
        else
            total += pset->getNumIndices();
    }
    if (total > (1u << 18)) return false;

    const kiv::IndexArray* vertexIndices = g.getVertexIndices();
    auto map = [&](long long vertex) -> unsigned int
    {
        if (vertex < 0 || vertex > 0xFFFFFFFFll) return ~0u;
        if (!vertexIndices) return static_cast<unsigned int>(vertex);
        if (vertex >= vertexIndices->getNumElements()) return ~0u;
        return vertexIndices->index(static_cast<unsigned int>(vertex));
    };

    std::vector<Tri> all;
    for (const kiv::ref_ptr<kiv::PrimitiveSet>& pset : g.getPrimitiveSetList())
    {
        std::vector<unsigned int> run;
        if (const kiv::DrawArrays* da = dynamic_cast<const kiv::DrawArrays*>(pset.get()))
        {
            if (da->getCount() <= 0 || da->getFirst() < 0) continue;
            for (GLsizei k = 0; k < da->getCount(); ++k) run.push_back(map(static_cast<long long>(da->getFirst()) + k));
            referenceTriangles(da->getMode(), run, all);
        }
        else if (const kiv::DrawArrayLengths* dal = dynamic_cast<const kiv::DrawArrayLengths*>(pset.get()))
        {
            long long first = dal->getFirst();
            for (GLsizei length : *dal)
            {
                if (length <= 0) continue;
                run.clear();
                if (first >= 0)
                {
                    for (GLsizei k = 0; k < length; ++k) run.push_back(map(first + k));
                    referenceTriangles(dal->getMode(), run, all);
                }
                first += length;
            }
        }
        else
        {
            for (unsigned int i = 0; i < pset->getNumIndices(); ++i) run.push_back(map(pset->index(i)));
            referenceTriangles(pset->getMode(), run, all);
        }
    }
    for (const Tri& t : all)
        if (t[0] < numVertices && t[1] < numVertices && t[2] < numVertices) out.push_back(t);
    return true;
}

// ---- functor operators ----

struct IndexRecorder
{
    std::vector<Tri> triangles;
    void operator()(unsigned int a, unsigned int b, unsigned int c) { triangles.push_back(Tri{ { a, b, c } }); }
};

struct ReferenceRecorder
{
    // (Member names must not shadow the functor's parameters: T is its base.)
    const kiv::Vec3* base = nullptr;
    unsigned int numBaseVertices = 0;
    std::vector<Tri> triangles;
    unsigned int temporary = 0;

    unsigned int positionOf(const kiv::Vec3& v) const
    {
        if (!base || &v < base || &v >= base + numBaseVertices) fail(kTarget, "TriangleFunctor corner outside the vertex array");
        return static_cast<unsigned int>(&v - base);
    }
    void operator()(const kiv::Vec3& a, const kiv::Vec3& b, const kiv::Vec3& c, bool temp)
    {
        if (temp)
        {
            ++temporary;
            return;
        }
        triangles.push_back(Tri{ { positionOf(a), positionOf(b), positionOf(c) } });
    }
};

/** Checks every corner given by reference against the float or double vertex array. */
struct PrimitiveChecker
{
    const kiv::Vec3* base = nullptr;
    const kiv::Vec3d* based = nullptr;
    unsigned int numBaseVertices = 0;
    unsigned long long delivered = 0;

    template<class V>
    void check(const V& v, bool temp)
    {
        ++delivered;
        if (temp) return;
        const void* p = &v;
        const bool inFloat = base && p >= static_cast<const void*>(base) && p < static_cast<const void*>(base + numBaseVertices);
        const bool inDouble = based && p >= static_cast<const void*>(based) && p < static_cast<const void*>(based + numBaseVertices);
        if (!inFloat && !inDouble) fail(kTarget, "TemplatePrimitiveFunctor corner outside the vertex array");
    }
    void operator()(const kiv::Vec3& a, bool t) { check(a, t); }
    void operator()(const kiv::Vec3& a, const kiv::Vec3& b, bool t) { check(a, t); check(b, t); }
    void operator()(const kiv::Vec3& a, const kiv::Vec3& b, const kiv::Vec3& c, bool t) { check(a, t); check(b, t); check(c, t); }
    void operator()(const kiv::Vec3& a, const kiv::Vec3& b, const kiv::Vec3& c, const kiv::Vec3& d, bool t)
    {
        check(a, t); check(b, t); check(c, t); check(d, t);
    }
    // Double corners arrive by reference only to operators taking Vec3d (others get
    // narrowed copies).
    void operator()(const kiv::Vec3d& a, bool t) { check(a, t); }
    void operator()(const kiv::Vec3d& a, const kiv::Vec3d& b, bool t) { check(a, t); check(b, t); }
    void operator()(const kiv::Vec3d& a, const kiv::Vec3d& b, const kiv::Vec3d& c, bool t) { check(a, t); check(b, t); check(c, t); }
    void operator()(const kiv::Vec3d& a, const kiv::Vec3d& b, const kiv::Vec3d& c, const kiv::Vec3d& d, bool t)
    {
        check(a, t); check(b, t); check(c, t); check(d, t);
    }
};

/** Reads everything it is handed, so that the address sanitizer checks the sizes. */
template<class Base>
class ReadingFunctorBase : public Base
{
    public:
        double sum = 0.0;

        template<class V>
        void readArray(unsigned int count, const V* vertices)
        {
            if (!vertices) return;
            for (unsigned int i = 0; i < count; ++i) sum += vertices[i][0];
        }
        void setVertexArray(unsigned int count, const kiv::Vec2* v) override { readArray(count, v); }
        void setVertexArray(unsigned int count, const kiv::Vec3* v) override { readArray(count, v); }
        void setVertexArray(unsigned int count, const kiv::Vec4* v) override { readArray(count, v); }
        void setVertexArray(unsigned int count, const kiv::Vec2d* v) override { readArray(count, v); }
        void setVertexArray(unsigned int count, const kiv::Vec3d* v) override { readArray(count, v); }
        void setVertexArray(unsigned int count, const kiv::Vec4d* v) override { readArray(count, v); }

        void drawArrays(GLenum, GLint, GLsizei) override {}
        template<typename I>
        void readIndices(GLsizei count, const I* indices)
        {
            if (!indices && count > 0) fail(kTarget, "index list handed over without indices");
            for (GLsizei i = 0; i < count; ++i) sum += indices[i];
        }
        void drawElements(GLenum, GLsizei count, const GLubyte* indices) override { readIndices(count, indices); }
        void drawElements(GLenum, GLsizei count, const GLushort* indices) override { readIndices(count, indices); }
        void drawElements(GLenum, GLsizei count, const GLuint* indices) override { readIndices(count, indices); }
        void begin(GLenum) override {}
        void end() override {}
};

class ReadingFunctor : public ReadingFunctorBase<kiv::PrimitiveFunctor>
{
    public:
        void vertex(const kiv::Vec2&) override {}
        void vertex(const kiv::Vec3&) override {}
        void vertex(const kiv::Vec4&) override {}
        void vertex(float, float) override {}
        void vertex(float, float, float) override {}
        void vertex(float, float, float, float) override {}
};

class ReadingIndexFunctor : public ReadingFunctorBase<kiv::PrimitiveIndexFunctor>
{
    public:
        void vertex(unsigned int) override {}
};

/** Base pointers of the vertex array, as the functors will see them. */
struct VertexBase
{
    const kiv::Vec3* floats = nullptr;
    const kiv::Vec3d* doubles = nullptr;
    unsigned int count = 0;
};

VertexBase vertexBaseOf(const kiv::Geometry& g)
{
    VertexBase b;
    if (const kiv::Vec3Array* v = dynamic_cast<const kiv::Vec3Array*>(g.getVertexArray()))
    {
        b.floats = v->empty() ? nullptr : &v->front();
        b.count = v->getNumElements();
    }
    else if (const kiv::Vec3dArray* vd = dynamic_cast<const kiv::Vec3dArray*>(g.getVertexArray()))
    {
        b.doubles = vd->empty() ? nullptr : &vd->front();
        b.count = vd->getNumElements();
    }
    return b;
}

bool isVertexKind(const kiv::Array* a)
{
    switch (a ? a->getType() : kiv::Array::ArrayType)
    {
        case kiv::Array::Vec2ArrayType: case kiv::Array::Vec3ArrayType: case kiv::Array::Vec4ArrayType:
        case kiv::Array::Vec2dArrayType: case kiv::Array::Vec3dArrayType: case kiv::Array::Vec4dArrayType:
            return true;
        default:
            return false;
    }
}

void acceptGeometry(const kiv::Geometry& g)
{
    const VertexBase base = vertexBaseOf(g);

    kiv::TriangleIndexFunctor<IndexRecorder> tif;
    g.accept(tif);
    kiv::TriangleFunctor<ReferenceRecorder> tf;
    tf.base = base.floats;
    tf.numBaseVertices = base.count;
    g.accept(tf);
    kiv::TemplatePrimitiveFunctor<PrimitiveChecker> tpf;
    tpf.base = base.floats;
    tpf.based = base.doubles;
    tpf.numBaseVertices = base.count;
    g.accept(tpf);
    ReadingFunctor rf;
    g.accept(rf);
    ReadingIndexFunctor rif;
    g.accept(rif);

    if (tf.temporary != 0) fail(kTarget, "TriangleFunctor delivered temporary data for arrays");
    if (base.floats && tf.triangles != tif.triangles) fail(kTarget, "TriangleFunctor and TriangleIndexFunctor disagree");
    if (!base.floats && !tf.triangles.empty()) fail(kTarget, "TriangleFunctor delivered without a Vec3 vertex array");

    // Vertex arrays of other kinds are handed over as no vertices at all.
    const kiv::Array* vertices = g.getVertexArray();
    if (!vertices) return;
    const unsigned int numVertices = isVertexKind(vertices) ? vertices->getNumElements() : 0u;
    std::vector<Tri> expected;
    if (referenceGeometryTriangles(g, numVertices, expected) && expected != tif.triangles)
        fail(kTarget, "TriangleIndexFunctor does not deliver the triangles of the primitive sets");
}

void beginVertexEnd(ByteReader& in)
{
    kiv::TriangleIndexFunctor<IndexRecorder> tif;
    kiv::TriangleFunctor<ReferenceRecorder> tf;
    kiv::TemplatePrimitiveFunctor<PrimitiveChecker> tpf;
    const unsigned int calls = in.u8();
    for (unsigned int i = 0; i < calls && !in.exhausted(); ++i)
    {
        const std::uint8_t op = in.u8();
        if (op < 30)
        {
            const GLenum mode = readMode(in);
            tif.begin(mode);
            tf.begin(mode);
            tpf.begin(mode);
        }
        else if (op < 220)
        {
            const float x = in.coordinate(), y = in.coordinate(), z = in.coordinate(), w = in.coordinate();
            tif.vertex(in.index<unsigned int>(64));
            switch (op % 3)
            {
                case 0: tf.vertex(x, y, z); tpf.vertex(x, y, z); break;
                case 1: tf.vertex(kiv::Vec4(x, y, z, w)); tpf.vertex(kiv::Vec4(x, y, z, w)); break;
                default: tf.vertex(kiv::Vec2(x, y)); tpf.vertex(x, y); break;
            }
        }
        else
        {
            tif.end();
            tf.end();
            tpf.end();
        }
    }
    tif.end();
    tf.end();
    tpf.end();
    if (!tf.triangles.empty()) fail(kTarget, "TriangleFunctor delivered buffered data as array references");
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    silenceNotify();
    ByteReader in(data, size);
    in.u8();
    DecodedGeometry decoded = decodeGeometry(in);
    acceptGeometry(*decoded.geometry);
    beginVertexEnd(in);
    return 0;
}

#include "FuzzReplayMain.h"
