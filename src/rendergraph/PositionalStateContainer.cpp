// Positioned state of one render pass: lights, clip planes and texture-coordinate generators
// are recorded by the cull with the model-view matrix of their place in the scene and applied
// ahead of the pass. GL transforms a light position or a plane by the model-view matrix current
// when it is specified, so each attribute is applied right after its matrix has been loaded.
// Each one then becomes the tracker's global default for its (type, member), which is what
// un-set state reverts to while the pass is drawn.
//
// Cost: one matrix load and one attribute apply per recorded entry, plus one matrix product per
// entry when a post-multiply matrix is given.

#include <kivUtil/PositionalStateContainer>

#include <kivUtil/RenderLeaf>
#include <kivUtil/StateGraph>

#include <kiv/Notify>
#include <kiv/State>

namespace kivUtil {

namespace {

/** Loads the model-view matrix an entry is applied under (its own; its own times the pass's
  * post-multiply matrix; or the post-multiply matrix alone when none was recorded) and applies
  * the attribute under it. The tracker keeps a matrix made here alive. */
// A matrix of the pool not held by anyone else (the state tracker keeps the one it was last
// given), or a new one added to the pool.
kiv::RefMatrixd* pooledMatrix(std::vector<kiv::ref_ptr<kiv::RefMatrixd> >& pool, std::size_t& index)
{
    while (index < pool.size() && pool[index]->referenceCount() > 1) ++index;
    if (index < pool.size()) return pool[index++].get();
    pool.push_back(new kiv::RefMatrixd);
    ++index;
    return pool.back().get();
}

void applyUnderItsMatrix(kiv::State& state, const kiv::StateAttribute& attr, kiv::RefMatrixd* matrix,
                         const kiv::Matrixd* postMultMatrix, std::vector<kiv::ref_ptr<kiv::RefMatrixd> >& pool,
                         std::size_t& poolIndex)
{
    kiv::RefMatrixd* modelView = matrix;
    if (postMultMatrix)
    {
        // A matrix of its own for each entry, as the tracker keeps the one it is given.
        modelView = pooledMatrix(pool, poolIndex);
        if (matrix) modelView->mult(*matrix, *postMultMatrix);
        else modelView->set(*postMultMatrix);
    }
    state.applyModelViewMatrix(modelView);
    attr.apply(state);
}

}

PositionalStateContainer::PositionalStateContainer() {}

PositionalStateContainer::PositionalStateContainer(const PositionalStateContainer& rhs)
    : kiv::Object(rhs, kiv::CopyOp::SHALLOW_COPY),
      _attrMatrixList(rhs._attrMatrixList),
      _texUnitAttrMatrixListMap(rhs._texUnitAttrMatrixListMap)
{
}

PositionalStateContainer::~PositionalStateContainer() {}

kiv::Object* PositionalStateContainer::cloneType() const { return new PositionalStateContainer; }

kiv::Object* PositionalStateContainer::clone(const kiv::CopyOp&) const { return new PositionalStateContainer; }

bool PositionalStateContainer::isSameKindAs(const kiv::Object* obj) const
{
    return dynamic_cast<const PositionalStateContainer*>(obj) != nullptr;
}

void PositionalStateContainer::reset()
{
    _attrMatrixList.clear();
    // The map is emptied, but its entries are kept aside (lists cleared, capacity kept) for
    // the units recorded next frame.
    while (!_texUnitAttrMatrixListMap.empty())
    {
        _spareUnitEntries.push_back(_texUnitAttrMatrixListMap.extract(_texUnitAttrMatrixListMap.begin()));
        _spareUnitEntries.back().mapped().clear();
    }
}

void PositionalStateContainer::addPositionedAttribute(kiv::RefMatrixd* matrix, const kiv::StateAttribute* attr)
{
    if (!attr)
    {
        kiv::notify(kiv::WARN) << "Warning: PositionalStateContainer::addPositionedAttribute(): null attribute ignored."
                               << std::endl;
        return;
    }
    if (attr->isTextureAttribute())
    {
        // Kept as asked, but the tracker cannot make it a global default outside a unit.
        kiv::notify(kiv::WARN) << "Warning: PositionalStateContainer::addPositionedAttribute(): " << attr->className()
                               << " is a texture attribute; use addPositionedTextureAttribute(unit, ...)." << std::endl;
    }
    _attrMatrixList.push_back(AttrMatrixPair(attr, matrix));
}

void PositionalStateContainer::addPositionedTextureAttribute(unsigned int unit, kiv::RefMatrixd* matrix,
                                                             const kiv::StateAttribute* attr)
{
    if (!attr)
    {
        kiv::notify(kiv::WARN) << "Warning: PositionalStateContainer::addPositionedTextureAttribute(" << unit
                               << "): null attribute ignored." << std::endl;
        return;
    }
    TexUnitAttrMatrixListMap::iterator itr = _texUnitAttrMatrixListMap.find(unit);
    if (itr == _texUnitAttrMatrixListMap.end())
    {
        if (!_spareUnitEntries.empty())
        {
            TexUnitAttrMatrixListMap::node_type entry = std::move(_spareUnitEntries.back());
            _spareUnitEntries.pop_back();
            entry.key() = unit;
            itr = _texUnitAttrMatrixListMap.insert(std::move(entry)).position;
        }
        else
        {
            itr = _texUnitAttrMatrixListMap.emplace(unit, AttrMatrixList()).first;
        }
    }
    itr->second.push_back(AttrMatrixPair(attr, matrix));
}

void PositionalStateContainer::draw(kiv::State& state, RenderLeaf*& previous, const kiv::Matrixd* postMultMatrix)
{
    if (previous)
    {
        // The previous leaf left the chain of its node's parent pushed (its own node's StateSet
        // was applied over it, not pushed): pop exactly that chain, so that StateSets pushed
        // beneath the render graph by the caller stay, then bring GL back to the bare stack.
        StateGraph* previousNode = previous->_parent;
        if (previousNode) StateGraph::moveToRootStateGraph(state, previousNode->_parent);
        state.apply();
        previous = nullptr;
    }

    std::size_t poolIndex = 0;
    for (AttrMatrixList::const_iterator itr = _attrMatrixList.begin(); itr != _attrMatrixList.end(); ++itr)
    {
        const kiv::StateAttribute* attr = itr->first.get();
        if (!attr)
        {
            kiv::notify(kiv::WARN) << "Warning: PositionalStateContainer::draw(): null attribute in the list skipped."
                                   << std::endl;
            continue;
        }
        applyUnderItsMatrix(state, *attr, itr->second.get(), postMultMatrix, _postMultMatrices, poolIndex);
        state.haveAppliedAttribute(attr);
        state.setGlobalDefaultAttribute(attr);
    }

    for (TexUnitAttrMatrixListMap::const_iterator unitItr = _texUnitAttrMatrixListMap.begin();
         unitItr != _texUnitAttrMatrixListMap.end(); ++unitItr)
    {
        const unsigned int unit = unitItr->first;
        if (!state.setActiveTextureUnit(unit))
        {
            kiv::notify(kiv::WARN) << "Warning: PositionalStateContainer::draw(): texture unit " << unit
                                   << " cannot be made active; its positioned attributes are skipped." << std::endl;
            continue;
        }

        // A copy: applying an attribute may reach code that records into this container. The
        // copy's storage is kept from draw to draw.
        _drawList.assign(unitItr->second.begin(), unitItr->second.end());
        for (AttrMatrixList::const_iterator itr = _drawList.begin(); itr != _drawList.end(); ++itr)
        {
            const kiv::StateAttribute* attr = itr->first.get();
            if (!attr)
            {
                kiv::notify(kiv::WARN) << "Warning: PositionalStateContainer::draw(): null attribute in the list of unit "
                                       << unit << " skipped." << std::endl;
                continue;
            }
            applyUnderItsMatrix(state, *attr, itr->second.get(), postMultMatrix, _postMultMatrices, poolIndex);
            state.haveAppliedTextureAttribute(unit, attr);
            state.setGlobalDefaultTextureAttribute(unit, attr);
        }
        _drawList.clear();  // holds nothing between draws
    }
}

}
