// Index-type narrowing: every 16- or 32-bit index list whose largest index fits a narrower
// type is replaced by a list of that type with the same mode and indices. One pass over
// the indices of each set, O(indices).

#include <kivUtil/DrawElementTypeSimplifier>

#include <kiv/PrimitiveSet>

namespace kivUtil {

namespace {

// Narrows index lists in place: the visitor passes each geometry of a geode to simplify, which
// finds the largest index of each 16- or 32-bit set and swaps the set for a narrower copy if that
// index fits. The range check must come before the copy, because narrowed converts the indices
// without testing them. Sets of other types stay as they are.
template<class NarrowT, class WideT>
NarrowT* narrowed(const WideT& wide)
{
    return new NarrowT(wide.getMode(), wide.begin(), wide.end());
}

unsigned int largestIndex(const kiv::DrawElements& elements)
{
    return elements.getMaxIndex();
}

}

void DrawElementTypeSimplifier::simplify(kiv::Geometry& geometry) const
{
    bool changed = false;
    kiv::Geometry::PrimitiveSetList& sets = geometry.getPrimitiveSetList();
    // Bound by reference, so assigning to pset replaces the entry in the geometry's own list.
    for (kiv::ref_ptr<kiv::PrimitiveSet>& pset : sets)
    {
        if (!pset) continue;
        switch (pset->getType())
        {
            case kiv::PrimitiveSet::DrawElementsUShortPrimitiveType:
            {
                const kiv::DrawElementsUShort& de = static_cast<const kiv::DrawElementsUShort&>(*pset);
                // 255 itself stays 16-bit.
                if (largestIndex(de) < 255)
                {
                    // The copy is complete before the assignment lets go of the old set; de may
                    // dangle afterwards.
                    pset = narrowed<kiv::DrawElementsUByte>(de);
                    changed = true;
                }
                break;
            }
            case kiv::PrimitiveSet::DrawElementsUIntPrimitiveType:
            {
                const kiv::DrawElementsUInt& de = static_cast<const kiv::DrawElementsUInt&>(*pset);
                const unsigned int m = largestIndex(de);
                if (m < 256)
                {
                    pset = narrowed<kiv::DrawElementsUByte>(de);
                    changed = true;
                }
                else if (m < 65536)
                {
                    // A largest index of 300 lands here, while 70000 matches neither branch and
                    // stays 32-bit.
                    pset = narrowed<kiv::DrawElementsUShort>(de);
                    changed = true;
                }
                break;
            }
            default:
                break;
        }
    }
    if (changed) geometry.dirtyDisplayList();
}

void DrawElementTypeSimplifierVisitor::apply(kiv::Geode& node)
{
    for (unsigned int i = 0; i < node.getNumDrawables(); ++i)
    {
        kiv::Geometry* geometry = dynamic_cast<kiv::Geometry*>(node.getDrawable(i));
        // A geometry shared between geodes is visited again, but the second pass finds nothing
        // left to narrow.
        if (geometry) DrawElementTypeSimplifier().simplify(*geometry);
    }
    kiv::NodeVisitor::apply(node);
}

}
