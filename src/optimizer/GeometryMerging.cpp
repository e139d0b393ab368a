// Geode merging (siblings of a plain group with the same node mask and state set) and
// geometry merging (compatible geometries of one geode appended into as few as the vertex
// budget allows, then adjacent primitive sets joined).

#include <kivUtil/Optimizer>

#include <kiv/Array>
#include <kiv/Billboard>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>
#include <kiv/Notify>
#include <kiv/PrimitiveSet>

#include <algorithm>
#include <map>
#include <set>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kivUtil {

namespace {

/** Appends the visited array to _lhs, which must be of the same kind. Integer arrays (vertex
  * indices) get _offset added to every appended element. */
class MergeArrayVisitor : public kiv::ArrayVisitor
{
    public:
        // The target pointer is not owned and starts null. merge() sets it together with the
        // offset before each visit, so one visitor can serve a whole run of merges.
        MergeArrayVisitor() : _lhs(nullptr), _offset(0) {}

        void setLHS(kiv::Array* lhs) { _lhs = lhs; }
        void setOffset(unsigned int offset) { _offset = offset; }

        // Copies the elements unchanged. The cast makes sure the target has the visited array's
        // exact type, and on a mismatch nothing is written. rhs must not be the target itself,
        // because inserting a vector's own range into it is not allowed; merge() sees to that by
        // cloning.
        template<typename T>
        void append(T& rhs)
        {
            T* lhs = dynamic_cast<T*>(_lhs);
            if (!lhs) return;
            lhs->insert(lhs->end(), rhs.begin(), rhs.end());
        }

        // Used for the integer array kinds, which can hold indices. With offset 4, an rhs of 0, 1,
        // 2 is appended as 4, 5, 6, so the indices still pick the same elements once those sit
        // behind the four that lhs already had.
        template<typename T>
        void appendOffset(T& rhs)
        {
            T* lhs = dynamic_cast<T*>(_lhs);
            if (!lhs) return;
            // Integer arrays can also carry plain attribute values. Those are merged with the
            // default offset of 0 and take this path, which copies them untouched.
            if (_offset == 0)
            {
                lhs->insert(lhs->end(), rhs.begin(), rhs.end());
                return;
            }
            typedef typename T::value_type value_type;
            // One allocation for the whole append. When reserveForMerge has already made enough
            // room, this call changes nothing.
            lhs->reserve(lhs->size() + rhs.size());
            for (typename T::const_iterator itr = rhs.begin(); itr != rhs.end(); ++itr)
                lhs->push_back(static_cast<value_type>(*itr + _offset));
        }

        // Fallback for array kinds without an overload below: it logs a warning and leaves the
        // target as it was.
        void apply(kiv::Array&) override
        {
            kiv::notify(kiv::WARN) << "Warning: Optimizer's MergeArrayVisitor cannot merge Array type." << std::endl;
        }

        void apply(kiv::ByteArray& rhs) override { appendOffset(rhs); }
        void apply(kiv::ShortArray& rhs) override { appendOffset(rhs); }
        void apply(kiv::IntArray& rhs) override { appendOffset(rhs); }
        void apply(kiv::UByteArray& rhs) override { appendOffset(rhs); }
        void apply(kiv::UShortArray& rhs) override { appendOffset(rhs); }
        void apply(kiv::UIntArray& rhs) override { appendOffset(rhs); }

        void apply(kiv::FloatArray& rhs) override { append(rhs); }
        void apply(kiv::DoubleArray& rhs) override { append(rhs); }
        void apply(kiv::Vec2bArray& rhs) override { append(rhs); }
        void apply(kiv::Vec3bArray& rhs) override { append(rhs); }
        void apply(kiv::Vec4bArray& rhs) override { append(rhs); }
        void apply(kiv::Vec2sArray& rhs) override { append(rhs); }
        void apply(kiv::Vec3sArray& rhs) override { append(rhs); }
        void apply(kiv::Vec4sArray& rhs) override { append(rhs); }
        void apply(kiv::Vec4ubArray& rhs) override { append(rhs); }
        void apply(kiv::Vec2Array& rhs) override { append(rhs); }
        void apply(kiv::Vec3Array& rhs) override { append(rhs); }
        void apply(kiv::Vec4Array& rhs) override { append(rhs); }
        void apply(kiv::Vec2dArray& rhs) override { append(rhs); }
        void apply(kiv::Vec3dArray& rhs) override { append(rhs); }
        void apply(kiv::Vec4dArray& rhs) override { append(rhs); }

        /** Appends rhs to lhs with offset when both exist and are of the same kind (the
          * geometry holding lhs is dirtied by the caller). */
        bool merge(kiv::Array* lhs, kiv::Array* rhs, unsigned int offset = 0)
        {
            if (!lhs || !rhs) return false;
            // The visitor's casts need identical types, so arrays of different kinds are left
            // alone and false is returned.
            if (lhs->getType() != rhs->getType()) return false;
            // Both members must be set before accept(), since the apply overloads take no argument
            // but the visited array.
            _lhs = lhs;
            _offset = offset;
            if (lhs == rhs)
            {
                // One array held in both places (index and attribute arrays may be shared):
                // appending it to itself would read the elements being written.
                kiv::ref_ptr<kiv::Array> copy = static_cast<kiv::Array*>(rhs->clone(kiv::CopyOp::DEEP_COPY_ALL));
                // The reference held by copy keeps the clone alive until the visit is over. For an
                // array 0, 1, 2 merged with itself at offset 3, the clone still reads 0, 1, 2
                // while the target grows to 0, 1, 2, 3, 4, 5.
                copy->accept(*this);
            }
            else
            {
                rhs->accept(*this);
            }
            return true;
        }

    private:
        kiv::Array* _lhs;
        unsigned int _offset;
};

// Counts a missing array as zero elements, so callers can use the result directly as an offset or
// add it to a vertex total.
unsigned int numElements(const kiv::Array* array)
{
    return array ? array->getNumElements() : 0u;
}

/** Grows the visited array's storage to a number of elements; the contents stay as they are. */
class ReserveArrayVisitor : public kiv::ArrayVisitor
{
    public:
        // The size is the wanted total capacity, not the number of elements to be added.
        explicit ReserveArrayVisitor(std::size_t size) : _size(size) {}

        template<typename T>
        void reserve(T& array) { array.reserve(_size); }

        // Array kinds without an overload are skipped silently. Reserving only saves
        // reallocations, so the later append gives the same result without it.
        void apply(kiv::Array&) override {}
        void apply(kiv::ByteArray& a) override { reserve(a); }
        void apply(kiv::ShortArray& a) override { reserve(a); }
        void apply(kiv::IntArray& a) override { reserve(a); }
        void apply(kiv::UByteArray& a) override { reserve(a); }
        void apply(kiv::UShortArray& a) override { reserve(a); }
        void apply(kiv::UIntArray& a) override { reserve(a); }
        void apply(kiv::FloatArray& a) override { reserve(a); }
        void apply(kiv::DoubleArray& a) override { reserve(a); }
        void apply(kiv::Vec2bArray& a) override { reserve(a); }
        void apply(kiv::Vec3bArray& a) override { reserve(a); }
        void apply(kiv::Vec4bArray& a) override { reserve(a); }
        void apply(kiv::Vec2sArray& a) override { reserve(a); }
        void apply(kiv::Vec3sArray& a) override { reserve(a); }
        void apply(kiv::Vec4sArray& a) override { reserve(a); }
        void apply(kiv::Vec4ubArray& a) override { reserve(a); }
        void apply(kiv::Vec2Array& a) override { reserve(a); }
        void apply(kiv::Vec3Array& a) override { reserve(a); }
        void apply(kiv::Vec4Array& a) override { reserve(a); }
        void apply(kiv::Vec2dArray& a) override { reserve(a); }
        void apply(kiv::Vec3dArray& a) override { reserve(a); }
        void apply(kiv::Vec4dArray& a) override { reserve(a); }

    private:
        std::size_t _size;
};

/** Before a run of merges into list.front(): makes room in one of its arrays (picked by get)
  * for the arrays of the same kind that the others will append, so the appends never move the
  * elements already there. Only storage changes. */
template<typename List, typename Get>
void reserveForAppends(const List& list, Get get)
{
    // The front geometry's array is the one that grows; the other geometries' arrays are only
    // counted.
    kiv::Array* target = get(*list.front());
    if (!target) return;
    std::size_t extra = 0;
    for (std::size_t j = 1; j < list.size(); ++j)
    {
        // Counts just what merge() would append: null arrays and arrays of another type add
        // nothing. A front array of 100 elements followed by arrays of 50 and 30 gives extra = 80
        // and a reserve of 180.
        const kiv::Array* array = get(*list[j]);
        if (array && array != target && array->getType() == target->getType()) extra += array->getNumElements();
    }
    if (extra == 0) return;
    ReserveArrayVisitor reserver(std::size_t(target->getNumElements()) + extra);
    target->accept(reserver);
}

/** Room in the front geometry's arrays for what mergeGeometry will append from the others:
  * vertices and vertex indices; per-vertex (not overall) normals, colours, secondary colours
  * and fog coordinates with their indices; texture coordinates and vertex attributes. */
template<typename List>
void reserveForMerge(const List& list)
{
    // A list with a single geometry receives no appends, so there is nothing to make room for.
    if (list.size() < 2) return;
    kiv::Geometry& lhs = *list.front();
    reserveForAppends(list, [](kiv::Geometry& g) -> kiv::Array* { return g.getVertexArray(); });
    reserveForAppends(list, [](kiv::Geometry& g) -> kiv::Array* { return g.getVertexIndices(); });
    // A pointer to the member function that returns an attribute's data lets one loop treat four
    // attributes alike. The order of the table has no effect on the result.
    typedef kiv::Geometry::ArrayData& (kiv::Geometry::*DataOf)();
    const DataOf dataOf[4] = {&kiv::Geometry::getNormalData, &kiv::Geometry::getColorData,
                              &kiv::Geometry::getSecondaryColorData, &kiv::Geometry::getFogCoordData};
    for (DataOf data : dataOf)
    {
        // For an overall binding appendGeometry assigns the array instead of appending to it, so
        // extra room would never be filled.
        if ((lhs.*data)().binding == kiv::Geometry::BIND_OVERALL) continue;
        reserveForAppends(list, [data](kiv::Geometry& g) -> kiv::Array* { return (g.*data)().array.get(); });
        reserveForAppends(list, [data](kiv::Geometry& g) -> kiv::Array* { return (g.*data)().indices.get(); });
    }
    // Bounded by the front geometry's count, as is the loop in appendGeometry that does the
    // appending.
    for (unsigned int unit = 0; unit < lhs.getNumTexCoordArrays(); ++unit)
    {
        reserveForAppends(list, [unit](kiv::Geometry& g) -> kiv::Array* { return g.getTexCoordArray(unit); });
        reserveForAppends(list, [unit](kiv::Geometry& g) -> kiv::Array* { return g.getTexCoordIndices(unit); });
    }
    for (unsigned int index = 0; index < lhs.getNumVertexAttribArrays(); ++index)
    {
        reserveForAppends(list, [index](kiv::Geometry& g) -> kiv::Array* { return g.getVertexAttribArray(index); });
        reserveForAppends(list, [index](kiv::Geometry& g) -> kiv::Array* { return g.getVertexAttribIndices(index); });
    }
}

// -1 when a orders first, 1 when b does, 0 when undecided.
template<typename V>
int compareFirstElements(const kiv::Array* a, const kiv::Array* b, unsigned int components)
{
    // Compares only the first element, which is enough for overall bindings, where one value
    // covers the whole geometry. Components are compared in order and the first difference
    // decides: (0, 1, 0) comes before (1, 0, 0) because of the first component.
    const V* va = dynamic_cast<const V*>(a);
    const V* vb = dynamic_cast<const V*>(b);
    if (!va || !vb || va->empty() || vb->empty()) return 0;
    const typename V::value_type& ea = va->front();
    const typename V::value_type& eb = vb->front();
    for (unsigned int c = 0; c < components; ++c)
    {
        if (ea[c] < eb[c]) return -1;
        if (eb[c] < ea[c]) return 1;
    }
    return 0;
}

// An absent pointer orders before a present one, and two present pointers are equal whatever they
// point at. What matters for merging is that both geometries have the array or both lack it, not
// that they share it.
int comparePresence(const void* a, const void* b)
{
    if (!a && b) return -1;
    if (a && !b) return 1;
    return 0;
}

/** The strict weak ordering under which equivalent geometries may be merged. */
struct LessGeometry
{
    // Compares property by property and returns at the first difference, so later tests may rely
    // on everything before them being equal. A result of 0 puts both geometries in the same
    // duplicate list in mergeGeode, which makes them candidates for appendGeometry. Anything that
    // appendGeometry needs to match has to be compared here.
    static int compare(const kiv::Geometry* lhs, const kiv::Geometry* rhs)
    {
        int r = 0;
// Leaves compare() as soon as an expression is not zero. It writes to the local r, so it works
// only inside this function.
#define KIV_DECIDE(expr) if ((r = (expr)) != 0) return r
// Three-way result from the less-than operator alone. Each argument may be evaluated twice, so it
// should have no side effects.
#define KIV_LESS(a, b) ((a) < (b) ? -1 : ((b) < (a) ? 1 : 0))
        // State sets are compared by address. Two separate state sets with the same contents count
        // as different, and the order between groups follows memory addresses.
        KIV_DECIDE(KIV_LESS(lhs->getStateSet(), rhs->getStateSet()));
        // Indexed and unindexed vertices cannot be mixed, because appendGeometry shifts primitive
        // indices either by the vertex index count or by the vertex count.
        KIV_DECIDE(comparePresence(lhs->getVertexIndices(), rhs->getVertexIndices()));

        // A geometry has one binding per attribute, so a merge is possible only where the bindings
        // agree. Index arrays have to be present on both sides or on neither, or the appended part
        // would be looked up differently from the rest.
        KIV_DECIDE(KIV_LESS(lhs->getNormalBinding(), rhs->getNormalBinding()));
        KIV_DECIDE(comparePresence(lhs->getNormalIndices(), rhs->getNormalIndices()));
        KIV_DECIDE(KIV_LESS(lhs->getColorBinding(), rhs->getColorBinding()));
        KIV_DECIDE(comparePresence(lhs->getColorIndices(), rhs->getColorIndices()));
        KIV_DECIDE(KIV_LESS(lhs->getSecondaryColorBinding(), rhs->getSecondaryColorBinding()));
        KIV_DECIDE(comparePresence(lhs->getSecondaryColorIndices(), rhs->getSecondaryColorIndices()));
        KIV_DECIDE(KIV_LESS(lhs->getFogCoordBinding(), rhs->getFogCoordBinding()));
        KIV_DECIDE(comparePresence(lhs->getFogCoordIndices(), rhs->getFogCoordIndices()));

        // After this test the counts are equal, so looping over the left side's units also covers
        // the right side's.
        KIV_DECIDE(KIV_LESS(lhs->getNumTexCoordArrays(), rhs->getNumTexCoordArrays()));
        for (unsigned int i = 0; i < lhs->getNumTexCoordArrays(); ++i)
        {
            KIV_DECIDE(comparePresence(lhs->getTexCoordArray(i), rhs->getTexCoordArray(i)));
            KIV_DECIDE(comparePresence(lhs->getTexCoordIndices(i), rhs->getTexCoordIndices(i)));
        }

        // Over the longer of the two lists: with only the first's, a geometry with generic
        // attributes and one without would compare equal in one order and be merged, losing
        // or misplacing the attribute values.
        const unsigned int numVertexAttribs = std::max(lhs->getNumVertexAttribArrays(), rhs->getNumVertexAttribArrays());
        for (unsigned int i = 0; i < numVertexAttribs; ++i)
        {
            KIV_DECIDE(comparePresence(lhs->getVertexAttribArray(i), rhs->getVertexAttribArray(i)));
            KIV_DECIDE(comparePresence(lhs->getVertexAttribIndices(i), rhs->getVertexAttribIndices(i)));
        }

        // The merged geometry has room for a single overall normal, so geometries with different
        // ones must not compare equal. Testing lhs is enough, as the bindings were found equal
        // above.
        if (lhs->getNormalBinding() == kiv::Geometry::BIND_OVERALL)
        {
            const kiv::Array* a = lhs->getNormalArray();
            const kiv::Array* b = rhs->getNormalArray();
            if (a && b)
            {
                // Types are settled first, so that the switch on a's type also holds for b and
                // both casts in compareFirstElements fit.
                KIV_DECIDE(KIV_LESS(a->getType(), b->getType()));
                switch (a->getType())
                {
                    case kiv::Array::Vec3ArrayType: KIV_DECIDE(compareFirstElements<kiv::Vec3Array>(a, b, 3)); break;
                    case kiv::Array::Vec3sArrayType: KIV_DECIDE(compareFirstElements<kiv::Vec3sArray>(a, b, 3)); break;
                    case kiv::Array::Vec3bArrayType: KIV_DECIDE(compareFirstElements<kiv::Vec3bArray>(a, b, 3)); break;
                    default: break;
                }
            }
        }

        // Same rule as for normals: a geometry that is red overall and one that is blue overall
        // end up in different lists, since only one colour would survive the merge.
        if (lhs->getColorBinding() == kiv::Geometry::BIND_OVERALL)
        {
            const kiv::Array* a = lhs->getColorArray();
            const kiv::Array* b = rhs->getColorArray();
            if (a && b)
            {
                KIV_DECIDE(KIV_LESS(a->getType(), b->getType()));
                switch (a->getType())
                {
                    case kiv::Array::Vec4ubArrayType: KIV_DECIDE(compareFirstElements<kiv::Vec4ubArray>(a, b, 4)); break;
                    case kiv::Array::Vec3ArrayType: KIV_DECIDE(compareFirstElements<kiv::Vec3Array>(a, b, 3)); break;
                    case kiv::Array::Vec4ArrayType: KIV_DECIDE(compareFirstElements<kiv::Vec4Array>(a, b, 4)); break;
                    default: break;
                }
            }
        }
#undef KIV_LESS
#undef KIV_DECIDE
        // No difference found: to the map in mergeGeode the two geometries are the same key.
        return 0;
    }

    bool operator()(const kiv::Geometry* lhs, const kiv::Geometry* rhs) const { return compare(lhs, rhs) < 0; }
};

/** Orders geometries of one compatible set by the kinds and modes of their primitive sets. */
struct LessGeometryPrimitiveType
{
    // Sorting brings geometries with the same leading primitive kinds and modes next to each
    // other. appendGeometry adds primitive sets in list order, so matching sets then become
    // neighbours, and the join pass in mergeGeode combines neighbours only. Triangles, lines,
    // triangles becomes a run of two triangle sets and one of lines.
    bool operator()(const kiv::ref_ptr<kiv::Geometry>& lhs, const kiv::ref_ptr<kiv::Geometry>& rhs) const
    {
        const unsigned int n = std::min(lhs->getNumPrimitiveSets(), rhs->getNumPrimitiveSets());
        for (unsigned int i = 0; i < n; ++i)
        {
            const kiv::PrimitiveSet* a = lhs->getPrimitiveSet(i);
            const kiv::PrimitiveSet* b = rhs->getPrimitiveSet(i);
            if (!a || !b) continue;
            if (a->getType() < b->getType()) return true;
            if (b->getType() < a->getType()) return false;
            if (a->getMode() < b->getMode()) return true;
            if (b->getMode() < a->getMode()) return false;
        }
        // With all common positions equal, the geometry with fewer primitive sets comes first.
        return lhs->getNumPrimitiveSets() < rhs->getNumPrimitiveSets();
    }
};

// Gives 0 for an empty list, so the width chosen in appendGeometry then depends on the base alone.
template<typename Elements>
unsigned int maxIndexOf(const Elements& elements)
{
    unsigned int maxIndex = 0;
    for (typename Elements::const_iterator itr = elements.begin(); itr != elements.end(); ++itr)
        maxIndex = std::max(maxIndex, static_cast<unsigned int>(*itr));
    return maxIndex;
}

// Marker that the join pass in mergeGeode puts on a primitive set already absorbed by its
// neighbour. The set stays in the list until the walk is over, so positions do not move under the
// loop, and is filtered out afterwards.
const GLenum kRemovedMode = 0xffffff;

/** mergeGeometry without its closing dirtyBound and dirtyDisplayList (which also dirty every
  * array and primitive set of lhs), so that a run of merges into one geometry does them once. */
void appendGeometry(kiv::Geometry& lhs, kiv::Geometry& rhs)
{
    // Expects two different geometries that LessGeometry finds equal. rhs is changed too: its
    // primitive sets are shifted or replaced and then shared with lhs, so they index lhs's arrays
    // and rhs is no longer usable on its own.
    MergeArrayVisitor merger;

    // base is what rhs's primitive indices are shifted by, while vbase is what rhs's vertex
    // indices are shifted by. Both must be read before the appends, which change the counts.
    unsigned int base = 0;
    const unsigned int vbase = numElements(lhs.getVertexArray());
    if (lhs.getVertexArray() && rhs.getVertexArray())
    {
        base = lhs.getVertexArray()->getNumElements();
        merger.merge(lhs.getVertexArray(), rhs.getVertexArray());
    }
    else if (rhs.getVertexArray())
    {
        base = 0;
        lhs.setVertexArray(rhs.getVertexArray());
    }

    if (lhs.getVertexIndices() && rhs.getVertexIndices())
    {
        // With vertex indices present, primitives address the index array and not the vertices, so
        // base is replaced. If lhs has 4 vertices and 6 vertex indices, rhs's vertex indices grow
        // by 4 and its primitive indices by 6.
        base = lhs.getVertexIndices()->getNumElements();
        merger.merge(lhs.getVertexIndices(), rhs.getVertexIndices(), vbase);
    }
    else if (rhs.getVertexIndices())
    {
        base = 0;
        lhs.setVertexIndices(rhs.getVertexIndices());
    }

    // Normals, colours, secondary colours, fog coordinates: the same rule for each.
    kiv::Geometry::ArrayData* lhsData[4] = {&lhs.getNormalData(), &lhs.getColorData(),
                                            &lhs.getSecondaryColorData(), &lhs.getFogCoordData()};
    kiv::Geometry::ArrayData* rhsData[4] = {&rhs.getNormalData(), &rhs.getColorData(),
                                            &rhs.getSecondaryColorData(), &rhs.getFogCoordData()};
    // Each attribute has its own base, taken before its array grows, because its element count can
    // differ from the vertex count. An overall binding does not append: the array and indices are
    // taken over from rhs, so that lhs still has a single value.
    for (unsigned int k = 0; k < 4; ++k)
    {
        kiv::Geometry::ArrayData& l = *lhsData[k];
        kiv::Geometry::ArrayData& r = *rhsData[k];
        const unsigned int abase = numElements(l.array.get());
        if (l.array.valid() && r.array.valid() && l.binding != kiv::Geometry::BIND_OVERALL)
            merger.merge(l.array.get(), r.array.get());
        else if (r.array.valid())
            l.array = r.array;

        if (l.indices.valid() && r.indices.valid() && l.binding != kiv::Geometry::BIND_OVERALL)
            merger.merge(l.indices.get(), r.indices.get(), abase);
        else if (r.indices.valid())
            l.indices = r.indices;
    }

    for (unsigned int unit = 0; unit < lhs.getNumTexCoordArrays(); ++unit)
    {
        // merge() does nothing when either array is null, so empty units need no test of their
        // own. tbase has to be read first, as the coordinates may grow on the next line.
        const unsigned int tbase = numElements(lhs.getTexCoordArray(unit));
        merger.merge(lhs.getTexCoordArray(unit), rhs.getTexCoordArray(unit));
        if (lhs.getTexCoordIndices(unit) && rhs.getTexCoordIndices(unit))
            merger.merge(lhs.getTexCoordIndices(unit), rhs.getTexCoordIndices(unit), tbase);
    }

    for (unsigned int index = 0; index < lhs.getNumVertexAttribArrays(); ++index)
    {
        // Same order as for texture coordinates: count, append the values, then append the indices
        // shifted by the old count.
        const unsigned int abase = numElements(lhs.getVertexAttribArray(index));
        merger.merge(lhs.getVertexAttribArray(index), rhs.getVertexAttribArray(index));
        if (lhs.getVertexAttribIndices(index) && rhs.getVertexAttribIndices(index))
            merger.merge(lhs.getVertexAttribIndices(index), rhs.getVertexAttribIndices(index), abase);
    }

    // Offset rhs's indices by base, widening element lists whose indices would overflow.
    kiv::Geometry::PrimitiveSetList& rhsPrimitives = rhs.getPrimitiveSetList();
    for (unsigned int p = 0; p < rhsPrimitives.size(); ++p)
    {
        // Runs after the arrays are merged and shifts each primitive set exactly once. A second
        // shift of the same set would make it point past its own vertices.
        kiv::PrimitiveSet* primitive = rhsPrimitives[p].get();
        if (!primitive) continue;
        switch (primitive->getType())
        {
            case kiv::PrimitiveSet::DrawElementsUBytePrimitiveType:
            {
                kiv::DrawElementsUByte* elements = static_cast<kiv::DrawElementsUByte*>(primitive);
                const unsigned int maxIndex = maxIndexOf(*elements);
                // The largest shifted index decides the width. With base 200, a largest index of
                // 55 gives 255 and still fits in a byte, while 56 gives 256 and needs unsigned
                // short. With base 65530, a largest index of 6 gives 65536 and needs unsigned int.
                if (base + maxIndex >= 65536)
                {
                    kiv::DrawElementsUInt* wider = new kiv::DrawElementsUInt(elements->getMode(), elements->begin(), elements->end());
                    // The shift is applied to the wider copy, never to the narrow list, where the
                    // sums would wrap around.
                    wider->offsetIndices(base);
                    // Replaces rhs's reference to the narrow list, so elements must not be used
                    // after this line.
                    rhsPrimitives[p] = wider;
                }
                else if (base + maxIndex < 256)
                {
                    elements->offsetIndices(base);
                }
                else
                {
                    kiv::DrawElementsUShort* wider = new kiv::DrawElementsUShort(elements->getMode(), elements->begin(), elements->end());
                    wider->offsetIndices(base);
                    rhsPrimitives[p] = wider;
                }
                break;
            }
            case kiv::PrimitiveSet::DrawElementsUShortPrimitiveType:
            {
                kiv::DrawElementsUShort* elements = static_cast<kiv::DrawElementsUShort*>(primitive);
                const unsigned int maxIndex = maxIndexOf(*elements);
                // Up to 65535 the list is shifted in place. With base 60000, a largest index of
                // 5535 still fits, and 5536 leads to an unsigned int copy.
                if (base + maxIndex < 65536)
                {
                    elements->offsetIndices(base);
                }
                else
                {
                    kiv::DrawElementsUInt* wider = new kiv::DrawElementsUInt(elements->getMode(), elements->begin(), elements->end());
                    wider->offsetIndices(base);
                    rhsPrimitives[p] = wider;
                }
                break;
            }
            default:
                // The remaining kinds have no narrower index storage to outgrow in this scheme, so
                // they are shifted in place.
                primitive->offsetIndices(base);
                break;
        }
    }

    kiv::Geometry::PrimitiveSetList& lhsPrimitives = lhs.getPrimitiveSetList();
    // Done last, because the loop above may have put new objects into rhs's list. Null entries are
    // not carried over.
    for (unsigned int p = 0; p < rhsPrimitives.size(); ++p)
    {
        if (rhsPrimitives[p].valid()) lhsPrimitives.push_back(rhsPrimitives[p]);
    }
}

} // namespace

// ---- MergeGeodesVisitor -------------------------------------------------------------------------

Optimizer::MergeGeodesVisitor::MergeGeodesVisitor(Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, MERGE_GEODES)
{
}

void Optimizer::MergeGeodesVisitor::apply(kiv::Group& group)
{
    // The exact type is required: a class derived from Group may give its children's positions or
    // number a meaning that merging would destroy. Traversal comes after the merge, so it walks
    // the new child list, and it goes on below groups that were not merged themselves.
    if (typeid(group) == typeid(kiv::Group)) mergeGeodes(group);
    traverse(group);
}

bool Optimizer::MergeGeodesVisitor::mergeGeodes(kiv::Group& group)
{
    if (!isOperationPermissibleForObject(&group)) return false;

    // These references keep the children alive once the group has let go of them. The map below
    // stores plain pointers and depends on this vector.
    std::vector< kiv::ref_ptr<kiv::Node> > children;
    children.reserve(group.getNumChildren());
    for (unsigned int i = 0; i < group.getNumChildren(); ++i) children.push_back(group.getChild(i));
    // The group is emptied and filled again: other nodes first, in their old order, then one geode
    // per key in map order. Child positions can therefore change even if no two geodes match.
    group.removeChildren(0, group.getNumChildren());

    // Only geodes that agree in both parts can become one, since a geode has a single node mask
    // and a single state set. The state set is compared by address, and null is a valid key shared
    // by geodes without one.
    typedef std::pair<kiv::Node::NodeMask, const kiv::StateSet*> GeodeKey;
    typedef std::map< GeodeKey, std::vector<kiv::Geode*> > GeodeDuplicateMap;
    GeodeDuplicateMap geodeDuplicateMap;

    for (unsigned int i = 0; i < children.size(); ++i)
    {
        kiv::Node* child = children[i].get();
        if (!child) continue;
        // Objects of classes derived from Geode fail this exact test and are put back as they are,
        // because moving their drawables into a plain geode would lose the derived behaviour.
        if (typeid(*child) == typeid(kiv::Geode))
        {
            kiv::Geode* geode = static_cast<kiv::Geode*>(child);
            geodeDuplicateMap[GeodeKey(geode->getNodeMask(), geode->getStateSet())].push_back(geode);
        }
        else
        {
            group.addChild(child);
        }
    }

    // The other children have already been added back in the loop above, so the group is complete
    // at this point.
    if (geodeDuplicateMap.empty()) return false;

    kiv::notify(kiv::INFO) << "mergeGeodes in group '" << group.getName() << "' " << geodeDuplicateMap.size() << std::endl;

    for (GeodeDuplicateMap::iterator itr = geodeDuplicateMap.begin(); itr != geodeDuplicateMap.end(); ++itr)
    {
        std::vector<kiv::Geode*>& geodes = itr->second;
        // The first geode met with this key survives and takes the drawables of the others. Each
        // vector has at least one entry, because the map creates it only when a geode is pushed.
        kiv::Geode* lhs = geodes.front();
        group.addChild(lhs);
        for (unsigned int j = 1; j < geodes.size(); ++j) mergeGeode(*lhs, *geodes[j]);
    }
    return true;
}

bool Optimizer::MergeGeodesVisitor::mergeGeode(kiv::Geode& lhs, kiv::Geode& rhs)
{
    // Drawables are added to lhs but not removed from rhs. A merged geode that nothing else refers
    // to goes away when the children vector in mergeGeodes is destroyed.
    for (unsigned int i = 0; i < rhs.getNumDrawables(); ++i) lhs.addDrawable(rhs.getDrawable(i));
    return true;
}

// ---- MergeGeometryVisitor -----------------------------------------------------------------------

Optimizer::MergeGeometryVisitor::MergeGeometryVisitor(Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, MERGE_GEOMETRY), _targetMaximumNumberOfVertices(10000)
{
}

void Optimizer::MergeGeometryVisitor::apply(kiv::Geode& geode)
{
    mergeGeode(geode);
}

// Merging appends to the front geometry's arrays and shifts the other geometries' primitive sets
// in place, so another holder of these objects would see them change. The geometry's own reference
// accounts for a count of 1. A caller that keeps a ref_ptr to one of the arrays during this test
// would make it look shared.
bool Optimizer::MergeGeometryVisitor::geometryContainsSharedArrays(kiv::Geometry& geom)
{
    if (geom.getVertexArray() && geom.getVertexArray()->referenceCount() > 1) return true;
    if (geom.getNormalArray() && geom.getNormalArray()->referenceCount() > 1) return true;
    if (geom.getColorArray() && geom.getColorArray()->referenceCount() > 1) return true;
    if (geom.getSecondaryColorArray() && geom.getSecondaryColorArray()->referenceCount() > 1) return true;
    if (geom.getFogCoordArray() && geom.getFogCoordArray()->referenceCount() > 1) return true;

    for (unsigned int unit = 0; unit < geom.getNumTexCoordArrays(); ++unit)
    {
        kiv::Array* tex = geom.getTexCoordArray(unit);
        if (tex && tex->referenceCount() > 1) return true;
    }

    const kiv::Geometry::PrimitiveSetList& primitives = geom.getPrimitiveSetList();
    for (unsigned int i = 0; i < primitives.size(); ++i)
    {
        if (primitives[i].valid() && primitives[i]->referenceCount() > 1) return true;
    }
    return false;
}

bool Optimizer::MergeGeometryVisitor::mergeGeode(kiv::Geode& geode)
{
    // Without permission for the geode nothing below happens, neither the merge nor the polygon
    // conversion and the joining of primitive sets.
    if (!isOperationPermissibleForObject(&geode)) return false;

    if (geode.getNumDrawables() >= 2)
    {
        typedef std::vector< kiv::ref_ptr<kiv::Geometry> > DuplicateList;
        // The key is the first geometry of each compatible group. LessGeometry decides equality,
        // so different geometries share an entry when they can be merged.
        typedef std::map<kiv::Geometry*, DuplicateList, LessGeometry> GeometryDuplicateMap;
        typedef std::vector< kiv::ref_ptr<kiv::Drawable> > DrawableList;

        GeometryDuplicateMap geometryDuplicateMap;
        DrawableList standardDrawables;
        // A geometry the geode lists more than once is merged at its first place only (a
        // second merge would offset its primitive sets, already shared by the merged one,
        // again); when anything is merged the geode keeps one entry for it.
        std::set<kiv::Geometry*> seen;  // of the geometries with more than one parent

        for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
        {
            kiv::Drawable* drawable = geode.getDrawable(i);
            if (!drawable) continue;
            kiv::Geometry* geom = drawable->asGeometry();
            if (geom && !geometryContainsSharedArrays(*geom) && isOperationPermissibleForObject(drawable))
            {
                // insert() reports false for a geometry already met, and that repeat is skipped.
                // The set is consulted only for geometries with several parents, which spares the
                // lookup for the usual single-parent case.
                if (geom->getNumParents() > 1 && !seen.insert(geom).second) continue;
                geometryDuplicateMap[geom].push_back(geom);
            }
            else
            {
                // Anything that cannot take part in a merge is kept aside and goes back into the
                // geode unchanged.
                standardDrawables.push_back(drawable);
            }
        }

        std::vector<DuplicateList> mergeList;
        bool needToDoMerge = false;
        for (GeometryDuplicateMap::iterator itr = geometryDuplicateMap.begin(); itr != geometryDuplicateMap.end(); ++itr)
        {
            DuplicateList& duplicates = itr->second;
            // Each group opens a new list, so geometries of different groups never land in the
            // same one.
            mergeList.push_back(DuplicateList());
            if (duplicates.size() > 1)
            {
                // Has to come before the split into lists below, since the order here becomes the
                // order of the primitive sets in the merged geometry.
                std::sort(duplicates.begin(), duplicates.end(), LessGeometryPrimitiveType());
                mergeList.back().push_back(duplicates.front());
                unsigned int numVertices = numElements(duplicates.front()->getVertexArray());
                for (unsigned int j = 1; j < duplicates.size(); ++j)
                {
                    kiv::Geometry* geom = duplicates[j].get();
                    const unsigned int num = numElements(geom->getVertexArray());
                    // Greedy filling with a strict limit. With a limit of 10000, sizes 4000 and
                    // 5000 share a list (9000); a following 3000 would make 12000, so it opens the
                    // next list, and the count restarts at 3000. Earlier lists are not revisited.
                    // A geometry that is over the limit by itself simply stays alone.
                    if (numVertices + num < _targetMaximumNumberOfVertices)
                    {
                        mergeList.back().push_back(geom);
                        numVertices += num;
                        // Set only when some list gets a second member. Otherwise the geode's
                        // drawables are not taken out and keep their order.
                        needToDoMerge = true;
                    }
                    else
                    {
                        mergeList.push_back(DuplicateList());
                        mergeList.back().push_back(geom);
                        numVertices = num;
                    }
                }
            }
            else
            {
                mergeList.back().push_back(duplicates.front());
            }
        }

        if (needToDoMerge)
        {
            // Everything is taken out in one call and put back, merged ones dropped.
            DrawableList held;
            held.reserve(geode.getNumDrawables());
            for (unsigned int i = 0; i < geode.getNumDrawables(); ++i) held.push_back(geode.getDrawable(i));
            // The references in held and in the lists keep the drawables alive while the geode is
            // empty. Afterwards the unmerged drawables come first, followed by the front geometry
            // of each list.
            geode.removeDrawables(0, geode.getNumDrawables());

            for (unsigned int i = 0; i < standardDrawables.size(); ++i) geode.addDrawable(standardDrawables[i].get());

            for (unsigned int i = 0; i < mergeList.size(); ++i)
            {
                DuplicateList& list = mergeList[i];
                if (list.empty()) continue;
                kiv::Geometry* lhs = list.front().get();
                geode.addDrawable(lhs);
                if (list.size() < 2) continue;
                // Must run before the first append, while the element counts of all geometries in
                // the list are still the original ones.
                reserveForMerge(list);
                for (unsigned int j = 1; j < list.size(); ++j) appendGeometry(*lhs, *list[j]);
                // Once for the whole run: the appends do not dirty anything themselves, so leaving
                // this out would keep the old bound and display list in use.
                lhs->dirtyBound();
                lhs->dirtyDisplayList();
            }
        }
    }

    // Polygons of three or four corners are triangles and quads, which can then be joined.
    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
    {
        kiv::Drawable* drawable = geode.getDrawable(i);
        kiv::Geometry* geom = drawable ? drawable->asGeometry() : nullptr;
        if (!geom) continue;
        kiv::Geometry::PrimitiveSetList& primitives = geom->getPrimitiveSetList();
        for (unsigned int p = 0; p < primitives.size(); ++p)
        {
            kiv::PrimitiveSet* prim = primitives[p].get();
            // This has to happen before the join pass, which does not accept GL_POLYGON: a polygon
            // set is one outline, and two of them strung together would form a different shape.
            if (!prim || prim->getMode() != GL_POLYGON) continue;
            if (prim->getNumIndices() == 3) prim->setMode(GL_TRIANGLES);
            else if (prim->getNumIndices() == 4) prim->setMode(GL_QUADS);
        }
    }

    // Join adjacent primitive sets of the same kind and mode.
    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
    {
        kiv::Drawable* drawable = geode.getDrawable(i);
        kiv::Geometry* geom = drawable ? drawable->asGeometry() : nullptr;
        if (!geom || geom->getNumPrimitiveSets() == 0) continue;
        // With one value per primitive set, joining two sets would leave a value too many and
        // shift the values of all later sets, so such geometries are skipped.
        if (geom->getNormalBinding() == kiv::Geometry::BIND_PER_PRIMITIVE_SET ||
            geom->getColorBinding() == kiv::Geometry::BIND_PER_PRIMITIVE_SET ||
            geom->getSecondaryColorBinding() == kiv::Geometry::BIND_PER_PRIMITIVE_SET ||
            geom->getFogCoordBinding() == kiv::Geometry::BIND_PER_PRIMITIVE_SET)
            continue;

        kiv::Geometry::PrimitiveSetList& primitives = geom->getPrimitiveSetList();
        // lhsNo is the set that is currently growing. After a successful join it stays, so the
        // next set is tried against the same one; otherwise it moves to rhsNo. DrawArrays with
        // (first, count) of (0, 3), (3, 6), (12, 3) become (0, 9), and (12, 3) then starts a new
        // run.
        unsigned int lhsNo = 0;
        bool doneCombine = false;
        for (unsigned int rhsNo = 1; rhsNo < primitives.size(); ++rhsNo)
        {
            kiv::PrimitiveSet* lhs = primitives[lhsNo].get();
            kiv::PrimitiveSet* rhs = primitives[rhsNo].get();
            bool combined = false;
            // A null entry matches nothing and so ends the current run. Equal types are also what
            // makes the static casts below valid.
            if (lhs && rhs && lhs->getType() == rhs->getType() && lhs->getMode() == rhs->getMode())
            {
                switch (lhs->getMode())
                {
                    // In these modes every point, line, triangle or quad uses its own vertices, so
                    // lists can be put one after the other. Strips, fans and loops would gain
                    // connecting pieces between the two parts.
                    case GL_POINTS:
                    case GL_LINES:
                    case GL_TRIANGLES:
                    case GL_QUADS:
                        switch (lhs->getType())
                        {
                            case kiv::PrimitiveSet::DrawArraysPrimitiveType:
                                combined = mergePrimitive(*static_cast<kiv::DrawArrays*>(lhs), *static_cast<kiv::DrawArrays*>(rhs));
                                break;
                            case kiv::PrimitiveSet::DrawArrayLengthsPrimitiveType:
                                combined = mergePrimitive(*static_cast<kiv::DrawArrayLengths*>(lhs), *static_cast<kiv::DrawArrayLengths*>(rhs));
                                break;
                            case kiv::PrimitiveSet::DrawElementsUBytePrimitiveType:
                                combined = mergePrimitive(*static_cast<kiv::DrawElementsUByte*>(lhs), *static_cast<kiv::DrawElementsUByte*>(rhs));
                                break;
                            case kiv::PrimitiveSet::DrawElementsUShortPrimitiveType:
                                combined = mergePrimitive(*static_cast<kiv::DrawElementsUShort*>(lhs), *static_cast<kiv::DrawElementsUShort*>(rhs));
                                break;
                            case kiv::PrimitiveSet::DrawElementsUIntPrimitiveType:
                                combined = mergePrimitive(*static_cast<kiv::DrawElementsUInt*>(lhs), *static_cast<kiv::DrawElementsUInt*>(rhs));
                                break;
                            default:
                                break;
                        }
                        break;
                    default:
                        break;
                }
            }
            if (combined)
            {
                rhs->setMode(kRemovedMode);
                doneCombine = true;
            }
            else
            {
                lhsNo = rhsNo;
            }
        }

        if (doneCombine)
        {
            // Collected in a separate list, because primitives refers to the geometry's own one.
            // Absorbed sets are dropped here, and so are null entries.
            kiv::Geometry::PrimitiveSetList kept;
            for (unsigned int p = 0; p < primitives.size(); ++p)
            {
                if (primitives[p].valid() && primitives[p]->getMode() != kRemovedMode) kept.push_back(primitives[p]);
            }
            geom->setPrimitiveSetList(kept);
            geom->dirtyDisplayList();
            geom->dirtyBound();
        }
    }
    return false;
}

// Merges a single pair and leaves compatibility to the caller: nothing here checks that
// LessGeometry finds the two equal. For several merges into one geometry, mergeGeode calls
// appendGeometry directly and dirties once at the end.
bool Optimizer::MergeGeometryVisitor::mergeGeometry(kiv::Geometry& lhs, kiv::Geometry& rhs)
{
    if (&lhs == &rhs)
    {
        // Its primitive sets would be offset in place and appended to the list being walked.
        kiv::notify(kiv::WARN) << "Warning: Optimizer's MergeGeometryVisitor cannot merge a geometry with itself." << std::endl;
        return false;
    }
    appendGeometry(lhs, rhs);
    lhs.dirtyBound();
    lhs.dirtyDisplayList();
    return true;
}

bool Optimizer::MergeGeometryVisitor::mergePrimitive(kiv::DrawArrays& lhs, kiv::DrawArrays& rhs)
{
    // A DrawArrays covers one unbroken range, so rhs has to begin exactly where lhs ends. First 10
    // with count 6 joins a set that starts at 16 and then has count 12 if rhs had 6; a gap or
    // overlap returns false and changes nothing.
    if (lhs.getFirst() + lhs.getCount() != rhs.getFirst()) return false;
    lhs.setCount(lhs.getCount() + rhs.getCount());
    lhs.dirty();
    return true;
}

bool Optimizer::MergeGeometryVisitor::mergePrimitive(kiv::DrawArrayLengths& lhs, kiv::DrawArrayLengths& rhs)
{
    // Despite its name, count ends up as the position just after lhs's last vertex: first plus all
    // lengths. With first 4 and lengths 3, 3 it is 10, and only a set starting at 10 can follow.
    // The lengths are then appended, and lhs keeps its first.
    int count = lhs.getFirst();
    for (kiv::DrawArrayLengths::const_iterator itr = lhs.begin(); itr != lhs.end(); ++itr) count += *itr;
    if (count != rhs.getFirst()) return false;
    lhs.insert(lhs.end(), rhs.begin(), rhs.end());
    lhs.dirty();
    return true;
}

bool Optimizer::MergeGeometryVisitor::mergePrimitive(kiv::DrawElementsUByte& lhs, kiv::DrawElementsUByte& rhs)
{
    // Element lists name their vertices explicitly, so unlike the DrawArrays case the ranges need
    // not touch and the join always succeeds. Both lists have the same index width, so no value
    // needs converting.
    lhs.insert(lhs.end(), rhs.begin(), rhs.end());
    lhs.dirty();
    return true;
}

bool Optimizer::MergeGeometryVisitor::mergePrimitive(kiv::DrawElementsUShort& lhs, kiv::DrawElementsUShort& rhs)
{
    // The indices were already shifted to the merged arrays by appendGeometry, so they are copied
    // as they are.
    lhs.insert(lhs.end(), rhs.begin(), rhs.end());
    lhs.dirty();
    return true;
}

bool Optimizer::MergeGeometryVisitor::mergePrimitive(kiv::DrawElementsUInt& lhs, kiv::DrawElementsUInt& rhs)
{
    // rhs keeps its indices; the caller marks it with kRemovedMode so that its primitives are not
    // drawn a second time.
    lhs.insert(lhs.end(), rhs.begin(), rhs.end());
    lhs.dirty();
    return true;
}

}
