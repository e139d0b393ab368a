// Geometry: the primitives and attributes handed to primitive, index and attribute functors.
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

// ---- functors ----

namespace {

/** Hands the vertex array to a functor as the kind it is (nothing for other kinds). */
template<class Functor>
struct SetVertexArrayVisitor : public ConstArrayVisitor
{
    explicit SetVertexArrayVisitor(Functor& f) : functor(f) {}
    Functor& functor;
    // Stays false when the array is of a kind with no override below, so the caller can tell that
    // the functor has not been given a vertex array.
    bool handed = false;

    template<class A>
    void hand(const A& a)
    {
        // An empty array is passed as a null pointer with count 0, because front() on an empty
        // array is undefined.
        functor.setVertexArray(a.getNumElements(), a.empty() ? nullptr : &a.front());
        handed = true;
    }
    using ConstArrayVisitor::apply;
    void apply(const Vec2Array& a) override { hand(a); }
    void apply(const Vec3Array& a) override { hand(a); }
    void apply(const Vec4Array& a) override { hand(a); }
    void apply(const Vec2dArray& a) override { hand(a); }
    void apply(const Vec3dArray& a) override { hand(a); }
    void apply(const Vec4dArray& a) override { hand(a); }
};

/** Feeds the primitive sets; with vertex indices every set becomes index lists mapped
  * through them (unknown positions become ~0u, which functors reject as out of range). */
template<class Functor>
void acceptPrimitives(const Geometry& geometry, Functor& functor)
{
    // A geometry without a vertex array leaves the functor untouched: neither setVertexArray nor a
    // primitive call is made.
    const Array* vertices = geometry.getVertexArray();
    if (!vertices) return;
    SetVertexArrayVisitor<Functor> setter(functor);
    vertices->accept(setter);
    // Replaces whatever vertex array the functor may still hold from an earlier geometry; the
    // primitive sets are still delivered, against a count of 0.
    if (!setter.handed) functor.setVertexArray(0u, static_cast<const Vec3*>(nullptr));

    const IndexArray* vertexIndices = geometry.getVertexIndices();
    if (!vertexIndices)
    {
        // Without vertex indices the numbers in a set already are vertex numbers, so the set can
        // feed the functor itself.
        for (const ref_ptr<PrimitiveSet>& ps : geometry.getPrimitiveSetList()) ps->accept(functor);
        return;
    }

    const unsigned int numIndices = vertexIndices->getNumElements();
    // One buffer is refilled for every run, which saves an allocation per run but means the
    // pointer given to drawElements holds that run's list only during the call.
    std::vector<GLuint> mapped;
    for (const ref_ptr<PrimitiveSet>& ps : geometry.getPrimitiveSetList())
    {
        const DrawArrays* da = dynamic_cast<const DrawArrays*>(ps.get());
        const DrawArrayLengths* dal = da ? nullptr : dynamic_cast<const DrawArrayLengths*>(ps.get());
        // Kept in 64 bits so that adding a run's start cannot overflow. For index lists it is 0
        // and is not used.
        const long long rangeFirst = da ? da->getFirst() : (dal ? dal->getFirst() : 0);
        // Each run gets its own drawElements call, so the strips of a DrawArrayLengths stay
        // separate. With first 10 and lengths 3 and 4, the runs start at positions 0 and 3 and so
        // at vertex numbers 10 and 13.
        forEachRun(*ps, [&](unsigned int start, unsigned int count)
        {
            mapped.clear();
            if (da || dal)
            {
                // A range names the vertex numbers runFirst, runFirst+1, ...: a run starting
                // before vertex 0 names none (glDrawArrays draws nothing for it), and once
                // past the vertex indices only a few positions are worth handing over.
                const long long runFirst = rangeFirst + start;
                // The test is made per run, not per set: with first -2 and lengths 3 and 4, the
                // first run starts at -2 and becomes three ~0u entries, while the second starts at
                // 1 and is mapped normally.
                if (runFirst < 0 || runFirst > 0xFFFFFFFFll)
                {
                    mapped.assign(std::min(count, 4u), ~0u);
                }
                else
                {
                    const unsigned int first = static_cast<unsigned int>(runFirst);
                    const unsigned int walk = detail::rangePositionsToWalk(first, count, numIndices);
                    for (unsigned int k = 0; k < walk; ++k)
                    {
                        // Added in 64 bits: first 0xFFFFFFFE with k = 2 gives 4294967296, which
                        // fails the range test, where 32 bits would wrap to 0 and name a real
                        // vertex.
                        const unsigned long long v = static_cast<unsigned long long>(first) + k;
                        mapped.push_back(v < numIndices ? vertexIndices->index(static_cast<unsigned int>(v)) : ~0u);
                    }
                }
            }
            else
            {
                for (unsigned int k = 0; k < count; ++k)
                {
                    // Two lookups: the set gives a position in the vertex indices, and that entry
                    // gives the vertex. With vertex indices {5, 7, 9}, a set {2, 0, 3} becomes {9,
                    // 5, ~0u}. Only the position is checked here; the entry found is passed on as
                    // it is.
                    const unsigned int v = ps->index(start + k);
                    mapped.push_back(v < numIndices ? vertexIndices->index(v) : ~0u);
                }
            }
            // front() needs at least one entry; forEachRun helps by leaving out runs of length
            // zero or less.
            functor.drawElements(ps->getMode(), static_cast<GLsizei>(mapped.size()), &mapped.front());
        });
    }
}

}

void Geometry::accept(PrimitiveFunctor& functor) const
{
    acceptPrimitives(*this, functor);
}

void Geometry::accept(PrimitiveIndexFunctor& functor) const
{
    acceptPrimitives(*this, functor);
}

namespace {

/** Hands one array to an attribute functor with a pointer to its own storage. */
template<class AF, bool Const>
struct AttributeArrayVisitor : public std::conditional<Const, ConstArrayVisitor, ArrayVisitor>::type
{
    AttributeArrayVisitor(AF& f, Drawable::AttributeType t) : functor(f), type(t) {}
    AF& functor;
    Drawable::AttributeType type;

    // Empty arrays are skipped, so the functor gets no call for them. When Const is set, A is
    // deduced as a const type and the functor receives a pointer to const values.
    template<class A>
    void hand(A& a) { if (!a.empty()) functor.apply(type, static_cast<unsigned int>(a.size()), &a.front()); }

    using Base = typename std::conditional<Const, ConstArrayVisitor, ArrayVisitor>::type;
    using Base::apply;
    // Gives the parameter type the chosen base visitor declares, so that one list of overrides
    // serves both the editing and the read-only visitor.
    template<class A> using Ref = typename std::conditional<Const, const A&, A&>::type;

    void apply(Ref<ByteArray> a) override { hand(a); }
    void apply(Ref<ShortArray> a) override { hand(a); }
    void apply(Ref<IntArray> a) override { hand(a); }
    void apply(Ref<UByteArray> a) override { hand(a); }
    void apply(Ref<UShortArray> a) override { hand(a); }
    void apply(Ref<UIntArray> a) override { hand(a); }
    void apply(Ref<FloatArray> a) override { hand(a); }
    void apply(Ref<DoubleArray> a) override { hand(a); }
    void apply(Ref<Vec2bArray> a) override { hand(a); }
    void apply(Ref<Vec3bArray> a) override { hand(a); }
    void apply(Ref<Vec4bArray> a) override { hand(a); }
    void apply(Ref<Vec2sArray> a) override { hand(a); }
    void apply(Ref<Vec3sArray> a) override { hand(a); }
    void apply(Ref<Vec4sArray> a) override { hand(a); }
    void apply(Ref<Vec4ubArray> a) override { hand(a); }
    void apply(Ref<Vec2Array> a) override { hand(a); }
    void apply(Ref<Vec3Array> a) override { hand(a); }
    void apply(Ref<Vec4Array> a) override { hand(a); }
    void apply(Ref<Vec2dArray> a) override { hand(a); }
    void apply(Ref<Vec3dArray> a) override { hand(a); }
    void apply(Ref<Vec4dArray> a) override { hand(a); }
};

// Maps a slot to the type functors know. The result means something only when handled comes back
// true; otherwise VERTICES is just a filler, so callers must test handled first.
Drawable::AttributeType attributeTypeOf(Role role, unsigned int unit, bool& handled)
{
    handled = true;
    switch (role)
    {
        case Role::Vertex: return Drawable::VERTICES;
        case Role::Normal: return Drawable::NORMALS;
        case Role::Color: return Drawable::COLORS;
        case Role::SecondaryColor: return Drawable::SECONDARY_COLORS;
        case Role::FogCoord: return Drawable::FOG_COORDS;
        case Role::TexCoord:
            // Counts on the texture coordinate types having consecutive values: unit 3 gives
            // TEXTURE_COORDS_0 + 3. Unit 8 and above fall through to unhandled.
            if (unit < 8) return static_cast<Drawable::AttributeType>(Drawable::TEXTURE_COORDS_0 + unit);
            break;
        case Role::VertexAttrib:
            break;
    }
    handled = false;
    return Drawable::VERTICES;
}

}

// The functor sees each array's stored values once, in storage order, whatever the binding or
// index array says. Edits are made in the array itself, so other geometries sharing it see them
// too; call duplicateSharedArrays() first to keep them local.
void Geometry::accept(AttributeFunctor& af)
{
    forEachAttribute(*this, [&af](Role role, unsigned int unit, ArrayData& data)
    {
        bool handled = false;
        const AttributeType type = attributeTypeOf(role, unit, handled);
        if (!handled || !data.array.valid()) return;
        AttributeArrayVisitor<AttributeFunctor, false> visitor(af, type);
        data.array->accept(visitor);
        // The functor may have edited the values in place.
        data.array->dirty();
    });
    // Once after all slots, because the edited values may change anything derived from them.
    dataChanged();
    dirtyBound();
}

// The functor gets only const pointers here, so nothing is marked dirty afterwards.
void Geometry::accept(ConstAttributeFunctor& af) const
{
    forEachAttribute(*this, [&af](Role role, unsigned int unit, const ArrayData& data)
    {
        bool handled = false;
        const AttributeType type = attributeTypeOf(role, unit, handled);
        if (!handled || !data.array.valid()) return;
        AttributeArrayVisitor<ConstAttributeFunctor, true> visitor(af, type);
        data.array->accept(visitor);
    });
}

}
