// State sharing and texture settings. StateVisitor collects the STATIC state sets of the
// scene with their users, then replaces each run of equal attributes, uniforms and state
// sets by its first: O(k log k) for k collected objects. TextureVisitor sets three texture
// options on every texture it reaches.

#include <kivUtil/Optimizer>

#include <kiv/Geode>
#include <kiv/ImageStream>
#include <kiv/Notify>
#include <kiv/Texture>
#include <kiv/Uniform>

#include <algorithm>

namespace kivUtil {

// ---- StateVisitor ---------------------------------------------------------------------------

Optimizer::StateVisitor::StateVisitor(bool combineDynamicState, bool combineStaticState,
                                      bool combineUnspecifiedState, Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, SHARE_DUPLICATE_STATE)
{
    _combineForVariance[kiv::Object::DYNAMIC] = combineDynamicState;
    _combineForVariance[kiv::Object::STATIC] = combineStaticState;
    _combineForVariance[kiv::Object::UNSPECIFIED] = combineUnspecifiedState;
}

void Optimizer::StateVisitor::reset()
{
    _stateSetMap.clear();
}

void Optimizer::StateVisitor::addStateSet(kiv::StateSet* stateset, kiv::Object* obj)
{
    _stateSetMap[stateset].insert(obj);
}

void Optimizer::StateVisitor::apply(kiv::Node& node)
{
    kiv::StateSet* ss = node.getStateSet();
    if (ss && ss->getDataVariance() == kiv::Object::STATIC && isOperationPermissibleForObject(&node) &&
        isOperationPermissibleForObject(ss))
    {
        addStateSet(ss, &node);
    }
    traverse(node);
}

void Optimizer::StateVisitor::apply(kiv::Geode& geode)
{
    if (!isOperationPermissibleForObject(&geode)) return;

    kiv::StateSet* ss = geode.getStateSet();
    if (ss && ss->getDataVariance() == kiv::Object::STATIC && isOperationPermissibleForObject(ss))
        addStateSet(ss, &geode);

    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
    {
        kiv::Drawable* drawable = geode.getDrawable(i);
        if (!drawable) continue;
        kiv::StateSet* dss = drawable->getStateSet();
        if (dss && dss->getDataVariance() == kiv::Object::STATIC && isOperationPermissibleForObject(drawable) &&
            isOperationPermissibleForObject(dss))
        {
            addStateSet(dss, drawable);
        }
    }
}

namespace {

const unsigned int kNonTextureAttribute = 0xFFFFFFFF;

bool variance(const bool* combine, kiv::Object::DataVariance dv)
{
    return dv >= kiv::Object::DYNAMIC && dv <= kiv::Object::UNSPECIFIED && combine[dv];
}

}

void Optimizer::StateVisitor::optimize()
{
    // The per-object messages cost as much as the sharing itself on large scenes: they are
    // only formatted when INFO is on.
    const bool info = kiv::isNotifyEnabled(kiv::INFO);
    kiv::notify(kiv::INFO) << "Num of StateSet=" << _stateSetMap.size() << std::endl;

    typedef std::pair<kiv::StateSet*, unsigned int> StateSetUnitPair;
    typedef std::map<kiv::StateAttribute*, std::set<StateSetUnitPair>> AttributeToStateSetMap;
    typedef std::map<kiv::Uniform*, std::set<kiv::StateSet*>> UniformToStateSetMap;

    AttributeToStateSetMap attributeToStateSet;
    UniformToStateSetMap uniformToStateSet;

    for (StateSetMap::iterator entry = _stateSetMap.begin(); entry != _stateSetMap.end(); ++entry)
    {
        kiv::StateSet* ss = entry->first;
        const kiv::StateSet::AttributeList& attributes = ss->getAttributeList();
        for (kiv::StateSet::AttributeList::const_iterator a = attributes.begin(); a != attributes.end(); ++a)
        {
            kiv::StateAttribute* attribute = a->second.first.get();
            if (attribute && variance(_combineForVariance, attribute->getDataVariance()))
                attributeToStateSet[attribute].insert(StateSetUnitPair(ss, kNonTextureAttribute));
        }

        const kiv::StateSet::TextureAttributeList& textureAttributes = ss->getTextureAttributeList();
        for (unsigned int unit = 0; unit < textureAttributes.size(); ++unit)
        {
            const kiv::StateSet::AttributeList& unitList = textureAttributes[unit];
            for (kiv::StateSet::AttributeList::const_iterator a = unitList.begin(); a != unitList.end(); ++a)
            {
                kiv::StateAttribute* attribute = a->second.first.get();
                if (attribute && variance(_combineForVariance, attribute->getDataVariance()))
                    attributeToStateSet[attribute].insert(StateSetUnitPair(ss, unit));
            }
        }

        const kiv::StateSet::UniformList& uniforms = ss->getUniformList();
        for (kiv::StateSet::UniformList::const_iterator u = uniforms.begin(); u != uniforms.end(); ++u)
        {
            kiv::Uniform* uniform = u->second.first.get();
            if (uniform && variance(_combineForVariance, uniform->getDataVariance()))
                uniformToStateSet[uniform].insert(ss);
        }
    }

    if (attributeToStateSet.size() >= 2)
    {
        // The map holds the only list of users; each replacement may release the duplicate,
        // so the attributes are kept alive until the walk is over.
        std::vector<kiv::ref_ptr<kiv::StateAttribute>> keepAlive;
        std::vector<kiv::StateAttribute*> attributeList;
        for (AttributeToStateSetMap::iterator a = attributeToStateSet.begin(); a != attributeToStateSet.end(); ++a)
        {
            attributeList.push_back(a->first);
            keepAlive.push_back(a->first);
        }
        std::sort(attributeList.begin(), attributeList.end(),
                  [](const kiv::StateAttribute* lhs, const kiv::StateAttribute* rhs) { return *lhs < *rhs; });

        kiv::notify(kiv::INFO) << "state attribute list" << std::endl;
        for (kiv::StateAttribute* attribute : attributeList)
            if (info) kiv::notify(kiv::INFO) << "    " << attribute << "  " << attribute->className() << std::endl;

        kiv::notify(kiv::INFO) << "searching for duplicate attributes" << std::endl;
        std::vector<kiv::StateAttribute*>::iterator first = attributeList.begin();
        for (std::vector<kiv::StateAttribute*>::iterator current = first + 1; current != attributeList.end(); ++current)
        {
            if (**current == **first)
            {
                if (info) kiv::notify(kiv::INFO) << "    found duplicate " << (*current)->className() << "  first=" << *first
                                       << "  current=" << *current << std::endl;
                const std::set<StateSetUnitPair>& users = attributeToStateSet[*current];
                for (const StateSetUnitPair& user : users)
                {
                    if (info) kiv::notify(kiv::INFO) << "       replace duplicate " << *current << " with " << *first << std::endl;
                    if (user.second == kNonTextureAttribute)
                        user.first->setAttribute(*first, 0);
                    else
                        user.first->setTextureAttribute(user.second, *first, 0);
                }
            }
            else
            {
                first = current;
            }
        }
    }

    if (uniformToStateSet.size() >= 2)
    {
        std::vector<kiv::ref_ptr<kiv::Uniform>> keepAlive;
        std::vector<kiv::Uniform*> uniformList;
        for (UniformToStateSetMap::iterator u = uniformToStateSet.begin(); u != uniformToStateSet.end(); ++u)
        {
            uniformList.push_back(u->first);
            keepAlive.push_back(u->first);
        }
        std::sort(uniformList.begin(), uniformList.end(),
                  [](const kiv::Uniform* lhs, const kiv::Uniform* rhs) { return lhs->compare(*rhs) < 0; });

        kiv::notify(kiv::INFO) << "state uniform list" << std::endl;
        for (kiv::Uniform* uniform : uniformList)
            if (info) kiv::notify(kiv::INFO) << "    " << uniform << "  " << uniform->getName() << std::endl;

        kiv::notify(kiv::INFO) << "searching for duplicate uniforms" << std::endl;
        std::vector<kiv::Uniform*>::iterator first = uniformList.begin();
        for (std::vector<kiv::Uniform*>::iterator current = first + 1; current != uniformList.end(); ++current)
        {
            if ((*current)->compare(**first) == 0)
            {
                if (info) kiv::notify(kiv::INFO) << "    found duplicate uniform " << (*current)->getName()
                                       << "  first_unique_uniform=" << *first << "  current_uniform=" << *current
                                       << std::endl;
                const std::set<kiv::StateSet*>& users = uniformToStateSet[*current];
                for (kiv::StateSet* ss : users)
                {
                    if (info) kiv::notify(kiv::INFO) << "       replace duplicate " << *current << " with " << *first << std::endl;
                    ss->addUniform(*first, 1);
                }
            }
            else
            {
                first = current;
            }
        }
    }

    if (_stateSetMap.size() >= 2)
    {
        std::vector<kiv::StateSet*> stateSetList;
        for (StateSetMap::iterator entry = _stateSetMap.begin(); entry != _stateSetMap.end(); ++entry)
            stateSetList.push_back(entry->first);
        std::sort(stateSetList.begin(), stateSetList.end(),
                  [](const kiv::StateSet* lhs, const kiv::StateSet* rhs) { return *lhs < *rhs; });

        kiv::notify(kiv::INFO) << "searching for duplicate attributes" << std::endl;
        std::vector<kiv::StateSet*>::iterator first = stateSetList.begin();
        for (std::vector<kiv::StateSet*>::iterator current = first + 1; current != stateSetList.end(); ++current)
        {
            if (**current == **first)
            {
                if (info) kiv::notify(kiv::INFO) << "    found duplicate " << (*current)->className() << "  first=" << *first
                                       << "  current=" << *current << std::endl;
                // The duplicate may die with its last user: its entry moves to the survivor,
                // so that the collected map never names a released state set.
                kiv::ref_ptr<kiv::StateSet> duplicate = *current;
                ObjectSet users = _stateSetMap[*current];
                _stateSetMap.erase(*current);
                for (kiv::Object* object : users)
                {
                    if (info) kiv::notify(kiv::INFO) << "       replace duplicate " << *current << " with " << *first << std::endl;
                    if (kiv::Drawable* drawable = dynamic_cast<kiv::Drawable*>(object))
                        drawable->setStateSet(*first);
                    else if (kiv::Node* node = dynamic_cast<kiv::Node*>(object))
                        node->setStateSet(*first);
                    _stateSetMap[*first].insert(object);
                }
            }
            else
            {
                first = current;
            }
        }
    }
}

// ---- TextureVisitor -------------------------------------------------------------------------

Optimizer::TextureVisitor::TextureVisitor(bool changeUnRefImage, bool valueUnRefImage, bool changeClientImageStorage,
                                          bool valueClientImageStorage, bool changeAnisotropy, float valueAnisotropy,
                                          Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, OPTIMIZE_TEXTURE_SETTINGS),
      _changeUnRefImage(changeUnRefImage),
      _valueUnRefImage(valueUnRefImage),
      _changeClientImageStorage(changeClientImageStorage),
      _valueClientImageStorage(valueClientImageStorage),
      _changeAnisotropy(changeAnisotropy),
      _valueAnisotropy(valueAnisotropy)
{
}

void Optimizer::TextureVisitor::apply(kiv::Node& node)
{
    kiv::StateSet* ss = node.getStateSet();
    if (ss && isOperationPermissibleForObject(&node) && isOperationPermissibleForObject(ss)) apply(*ss);
    traverse(node);
}

void Optimizer::TextureVisitor::apply(kiv::Geode& geode)
{
    if (!isOperationPermissibleForObject(&geode)) return;

    kiv::StateSet* ss = geode.getStateSet();
    if (ss && isOperationPermissibleForObject(ss)) apply(*ss);

    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
    {
        kiv::Drawable* drawable = geode.getDrawable(i);
        if (!drawable) continue;
        kiv::StateSet* dss = drawable->getStateSet();
        if (dss && isOperationPermissibleForObject(drawable) && isOperationPermissibleForObject(dss)) apply(*dss);
    }
}

void Optimizer::TextureVisitor::apply(kiv::StateSet& stateset)
{
    for (unsigned int unit = 0; unit < stateset.getTextureAttributeList().size(); ++unit)
    {
        kiv::StateAttribute* attribute = stateset.getTextureAttribute(unit, kiv::StateAttribute::TEXTURE);
        kiv::Texture* texture = dynamic_cast<kiv::Texture*>(attribute);
        if (texture && isOperationPermissibleForObject(static_cast<const kiv::StateAttribute*>(texture)))
            apply(*texture);
    }
}

void Optimizer::TextureVisitor::apply(kiv::Texture& texture)
{
    if (_changeUnRefImage)
    {
        unsigned int numImageStreams = 0;
        for (unsigned int i = 0; i < texture.getNumImages(); ++i)
            if (dynamic_cast<kiv::ImageStream*>(texture.getImage(i))) ++numImageStreams;
        if (numImageStreams == 0) texture.setUnRefImageDataAfterApply(_valueUnRefImage);
    }
    if (_changeClientImageStorage) texture.setClientStorageHint(_valueClientImageStorage);
    if (_changeAnisotropy) texture.setMaxAnisotropy(_valueAnisotropy);
}

}
