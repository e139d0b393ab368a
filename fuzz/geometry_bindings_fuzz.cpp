// Fuzz target for the core Geometry's data handling: de-indexing (copyToAndOptimize, into
// another geometry or in place), binding and size repair (computeCorrectBindingsAndArraySizes),
// the consistency queries, counts, bound, cloning, shared-array duplication and attribute
// functors, on an arbitrary geometry (see GeometryFuzzInput.h). Checked: no sanitizer
// report; de-indexing into another geometry leaves the source as it was and gives a
// target without index arrays whose formerly indexed arrays have one value per index;
// the repair is idempotent; a deep clone reports the same consistency.
//
// Input: byte 0 options; then the geometry.

#include "GeometryFuzzInput.h"

#include <kiv/Drawable>

using namespace kivfuzz;

namespace {

const char* const kTarget = "geometry_bindings_fuzz";

/** What can be compared of one attribute slot. */
struct SlotState
{
    // Slots are compared by the address of their arrays, so an equal copy in a different object
    // counts as a change. These pointers own nothing: once a geometry has dropped an array, a
    // stored state may be compared or tested for null but not dereferenced.
    const kiv::Array* array = nullptr;
    const kiv::IndexArray* indices = nullptr;
    unsigned int arraySize = 0;
    unsigned int indexCount = 0;
    int binding = 0;

    bool operator==(const SlotState& o) const
    {
        return array == o.array && indices == o.indices && arraySize == o.arraySize && indexCount == o.indexCount &&
               binding == o.binding;
    }
    bool operator!=(const SlotState& o) const { return !(*this == o); }
};

// A missing array gives size 0, just as an empty one does; the stored pointer is what tells the
// two apart.
SlotState stateOf(const kiv::Geometry::ArrayData& d)
{
    SlotState s;
    s.array = d.array.get();
    s.indices = d.indices.get();
    s.arraySize = d.array.valid() ? d.array->getNumElements() : 0u;
    s.indexCount = d.indices.valid() ? d.indices->getNumElements() : 0u;
    s.binding = static_cast<int>(d.binding);
    return s;
}

// Visits the slots in a fixed order, which lets callers match two snapshots by position. With two
// texture coordinate arrays and one vertex attribute array there are 8 slots: texture unit 0 is at
// position 5 and attribute 0 at position 7. Positions past the fifth correspond only while both
// list lengths stay the same.
template<class G, class F>
void forEachSlot(G& g, F f)
{
    f(g.getVertexData());
    f(g.getNormalData());
    f(g.getColorData());
    f(g.getSecondaryColorData());
    f(g.getFogCoordData());
    for (auto& d : g.getTexCoordArrayList()) f(d);
    for (auto& d : g.getVertexAttribArrayList()) f(d);
}

std::vector<SlotState> statesOf(const kiv::Geometry& g)
{
    std::vector<SlotState> out;
    forEachSlot(g, [&out](const kiv::Geometry::ArrayData& d) { out.push_back(stateOf(d)); });
    return out;
}

// Copies the raw bytes, two entries per slot: slot i has its array at 2i and its indices at 2i +
// 1. This catches values overwritten inside an array that stays the same object, which statesOf
// cannot see.
std::vector<std::vector<std::uint8_t>> contentsOf(const kiv::Geometry& g)
{
    std::vector<std::vector<std::uint8_t>> out;
    auto bytes = [](const kiv::Array* a)
    {
        // A null array and one without data both yield an empty vector, so the result must be
        // compared together with statesOf to tell them apart.
        if (!a || !a->getDataPointer()) return std::vector<std::uint8_t>();
        const std::uint8_t* p = static_cast<const std::uint8_t*>(a->getDataPointer());
        return std::vector<std::uint8_t>(p, p + a->getTotalDataSize());
    };
    forEachSlot(g, [&](const kiv::Geometry::ArrayData& d)
    {
        out.push_back(bytes(d.array.get()));
        out.push_back(bytes(d.indices.get()));
    });
    return out;
}

void deindexInto(kiv::Geometry& source, bool inPlace)
{
    // All snapshots have to be taken before the call, because in place the source itself is
    // rewritten.
    const std::vector<SlotState> before = statesOf(source);
    const std::vector<std::vector<std::uint8_t>> contents = contentsOf(source);
    // Copying the list holds references to the sets, so they outlive the call. The later
    // comparison is by object and does not notice edits inside a set.
    const kiv::Geometry::PrimitiveSetList primitives = source.getPrimitiveSetList();

    kiv::ref_ptr<kiv::Geometry> other = new kiv::Geometry;
    // In place, source and target are the same object, which is why the unchanged-source check
    // below is limited to the other case.
    kiv::Geometry& target = inPlace ? source : *other;
    source.copyToAndOptimize(target);

    if (!inPlace)
    {
        if (statesOf(source) != before || contentsOf(source) != contents || source.getPrimitiveSetList() != primitives)
            fail(kTarget, "copyToAndOptimize changed its source");
    }
    if (target.suitableForOptimization()) fail(kTarget, "index arrays left after copyToAndOptimize");
    const std::vector<SlotState> after = statesOf(target);
    // This has to precede the loop, which indexes before with positions taken from after.
    if (after.size() != before.size()) fail(kTarget, "copyToAndOptimize changed the attribute slots");
    for (std::size_t i = 0; i < after.size(); ++i)
    {
        // Only slots that had both an array and indices were expanded. For example, 4 colours
        // addressed by 6 indices must end up as 6 colours. The old pointers are only tested for
        // null here, since in place their arrays may be gone.
        if (!before[i].indices || !before[i].array) continue;
        if (after[i].arraySize != before[i].indexCount) fail(kTarget, "de-indexed array has not one value per index");
        if (after[i].binding != before[i].binding) fail(kTarget, "de-indexing changed a binding");
    }
}

// The results are discarded: the calls are made so that a sanitizer can observe them on geometry
// in whatever state the caller left it.
void queries(const kiv::Geometry& g)
{
    (void)g.verifyBindings();
    (void)g.areFastPathsUsed();
    (void)g.getNumVerticesUsed();
    (void)g.getNumPrimitives();
    (void)g.computeBound();
    (void)g.computeDrawDataStamp();
    (void)g.getGLObjectSizeHint();
    (void)g.containsSharedArrays();
    (void)g.empty();
}

// Touches every byte of each array handed to it, so an element count larger than the storage shows
// up as an out-of-bounds read. The sum only gives the reads a use and is never checked.
struct Reader : public kiv::Drawable::ConstAttributeFunctor
{
    double sum = 0.0;
    template<class T>
    void read(unsigned int n, const T* p)
    {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(p);
        // The product is computed as std::size_t, so 3 doubles read 24 bytes, and a count of 0
        // never dereferences p.
        for (std::size_t i = 0; i < n * sizeof(T); ++i) sum += bytes[i];
    }
    using kiv::Drawable::ConstAttributeFunctor::apply;
    void apply(kiv::Drawable::AttributeType, unsigned int n, const GLbyte* p) override { read(n, p); }
    void apply(kiv::Drawable::AttributeType, unsigned int n, const GLshort* p) override { read(n, p); }
    void apply(kiv::Drawable::AttributeType, unsigned int n, const GLint* p) override { read(n, p); }
    void apply(kiv::Drawable::AttributeType, unsigned int n, const GLubyte* p) override { read(n, p); }
    void apply(kiv::Drawable::AttributeType, unsigned int n, const GLushort* p) override { read(n, p); }
    void apply(kiv::Drawable::AttributeType, unsigned int n, const GLuint* p) override { read(n, p); }
    void apply(kiv::Drawable::AttributeType, unsigned int n, const float* p) override { read(n, p); }
    void apply(kiv::Drawable::AttributeType, unsigned int n, const double* p) override { read(n, p); }
    void apply(kiv::Drawable::AttributeType, unsigned int n, const kiv::Vec2* p) override { read(n, p); }
    void apply(kiv::Drawable::AttributeType, unsigned int n, const kiv::Vec3* p) override { read(n, p); }
    void apply(kiv::Drawable::AttributeType, unsigned int n, const kiv::Vec4* p) override { read(n, p); }
    void apply(kiv::Drawable::AttributeType, unsigned int n, const kiv::Vec4ub* p) override { read(n, p); }
    void apply(kiv::Drawable::AttributeType, unsigned int n, const kiv::Vec2d* p) override { read(n, p); }
    void apply(kiv::Drawable::AttributeType, unsigned int n, const kiv::Vec3d* p) override { read(n, p); }
    void apply(kiv::Drawable::AttributeType, unsigned int n, const kiv::Vec4d* p) override { read(n, p); }
};

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    silenceNotify();
    ByteReader in(data, size);
    const std::uint8_t settings = in.u8();
    // Must live until the end of the function, because g refers to the geometry it holds.
    DecodedGeometry decoded = decodeGeometry(in);
    kiv::Geometry& g = *decoded.geometry;

    queries(g);
    Reader reader;
    static_cast<const kiv::Geometry&>(g).accept(reader);

    // Cloned before any de-indexing or repair, so both geometries should still give the same
    // answers.
    kiv::ref_ptr<kiv::Geometry> clone = static_cast<kiv::Geometry*>(g.clone(kiv::CopyOp::DEEP_COPY_ALL));
    // The next statement dereferences clone, so this relies on fail not returning.
    if (!clone) fail(kTarget, "clone failed");
    if (clone->verifyBindings() != g.verifyBindings() || clone->areFastPathsUsed() != g.areFastPathsUsed())
        fail(kTarget, "a deep clone judges its data differently");

    // Bit 1 matters only when bit 0 is set: settings 1 de-indexes into a new geometry, 3 in place,
    // and 2 skips the step.
    if (settings & 1) deindexInto(g, (settings & 2) != 0);
    if (settings & 4)
    {
        // Shared arrays: the clone shares with a shallow copy, then stops sharing.
        kiv::ref_ptr<kiv::Geometry> shallow = new kiv::Geometry(*clone);
        // The shallow copy is queried afterwards because it still refers to the arrays the clone
        // has just stopped sharing.
        clone->duplicateSharedArrays();
        queries(*shallow);
    }

    g.computeCorrectBindingsAndArraySizes();
    // The first repair may change anything; only the second must leave pointers, sizes and
    // bindings alone. Array contents are not part of this comparison.
    const std::vector<SlotState> repaired = statesOf(g);
    g.computeCorrectBindingsAndArraySizes();
    if (statesOf(g) != repaired) fail(kTarget, "computeCorrectBindingsAndArraySizes is not idempotent");
    queries(g);
    // Reads everything again, since the repair may have replaced or resized arrays since the first
    // pass.
    static_cast<const kiv::Geometry&>(g).accept(reader);
    return 0;
}

#include "FuzzReplayMain.h"
