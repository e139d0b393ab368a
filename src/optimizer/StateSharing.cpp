// State sharing and texture settings. StateVisitor collects the STATIC state sets of the
// scene with their users, then replaces each run of equal attributes, uniforms and state
// sets by its first: O(k log d) comparisons for k collected objects of d distinct values,
// one sort of integers, the rest linear. TextureVisitor sets three texture
// options on every texture it reaches.

#include <kivUtil/Optimizer>

#include <kiv/Geode>
#include <kiv/ImageStream>
#include <kiv/Notify>
#include <kiv/Texture>
#include <kiv/Uniform>

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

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

// One use of a shareable object by a collected state set: the attribute or uniform, the state
// set, and the texture unit (kNonTextureAttribute for the non-texture list, 0 for uniforms).
// Sorted, the uses give the objects in pointer order and each object's users in the order of
// a set of (state set, unit) pairs.
template <class T>
struct Use
{
    T* object;
    kiv::StateSet* stateset;
    unsigned int unit;

    bool operator<(const Use& rhs) const
    {
        if (object != rhs.object) return std::less<T*>()(object, rhs.object);
        if (stateset != rhs.stateset) return std::less<kiv::StateSet*>()(stateset, rhs.stateset);
        return unit < rhs.unit;
    }
    bool operator==(const Use& rhs) const
    {
        return object == rhs.object && stateset == rhs.stateset && unit == rhs.unit;
    }
};

// The distinct objects of a use list in pointer order, with the range of each one's uses:
// one sort of flat records instead of a map of sets, which is what keeps the collection
// linear in practice on large scenes (no node per entry, no cache miss per look-up).
template <class T>
struct UseTable
{
    std::vector<Use<T>> uses;
    std::vector<T*> objects;
    std::vector<std::size_t> firstUse; // one more entry than objects

    explicit UseTable(std::vector<Use<T>>&& collected)
        : uses(std::move(collected))
    {
        std::sort(uses.begin(), uses.end());
        uses.erase(std::unique(uses.begin(), uses.end()), uses.end());
        for (std::size_t i = 0; i < uses.size(); ++i)
        {
            if (i == 0 || uses[i].object != uses[i - 1].object)
            {
                objects.push_back(uses[i].object);
                firstUse.push_back(i);
            }
        }
        firstUse.push_back(uses.size());
    }
};

// The order in which a sort by value would arrange objects, as indices into them: the same
// arrangement as sorting the objects themselves with `less`, for the sort sees the same
// outcome of every comparison. Each object is first looked up among the distinct values met
// so far (O(log d) comparisons for d distinct values, made against a few objects that stay in
// the cache, and the objects visited in the order given), and the sort itself then compares
// small integers held in one array instead of objects spread over the heap.
template <class T, class Less>
std::vector<std::size_t> sortedByValue(const std::vector<T*>& objects, Less less)
{
    auto lessObject = [&less](T* lhs, T* rhs) { return less(*lhs, *rhs); };
    std::map<T*, std::size_t, decltype(lessObject)> classes(lessObject);
    std::vector<std::size_t> rank(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i)
    {
        auto found = classes.lower_bound(objects[i]);
        if (found == classes.end() || less(*objects[i], *found->first))
            found = classes.emplace_hint(found, objects[i], classes.size());
        rank[i] = found->second;
    }
    std::vector<std::size_t> rankOfClass(classes.size());
    std::size_t next = 0;
    for (const auto& entry : classes) rankOfClass[entry.second] = next++;
    for (std::size_t& r : rank) r = rankOfClass[r];

    std::vector<std::size_t> order(objects.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&rank](std::size_t lhs, std::size_t rhs) { return rank[lhs] < rank[rhs]; });
    return order;
}

// Releases the state sets that were replaced by their equals. One that dies leaves the parent
// lists of its attributes and uniforms, which the sharing has made long (one entry per state
// set holding the shared object), and a removal from such a list is cheap only near its end.
// The dying sets therefore go from the end of their longest list backwards. Which sets die,
// and what every list holds afterwards, does not depend on that order.
void releaseReplacedStateSets(std::vector<kiv::ref_ptr<kiv::StateSet>>& replaced)
{
    // Lists this short cost nothing to search, in any order.
    const std::size_t kShortList = 16;
    typedef std::vector<kiv::StateSet*> StateSetList;

    struct Dying
    {
        const StateSetList* list; // the longest parent list among the set's attributes and uniforms
        std::size_t position;     // the set's last entry in it
        std::size_t index;        // in replaced
    };
    std::vector<Dying> dying;
    std::vector<char> isDying(replaced.size(), 0);
    std::vector<const StateSetList*> lists;
    std::unordered_map<const StateSetList*, bool> listSeen;

    for (std::size_t index = 0; index < replaced.size(); ++index)
    {
        const kiv::StateSet* ss = replaced[index].get();
        if (ss->referenceCount() != 1) continue;
        const StateSetList* longest = nullptr;
        auto consider = [&longest](const StateSetList& parents) {
            if (!longest || parents.size() > longest->size()) longest = &parents;
        };
        for (const auto& entry : ss->getAttributeList())
            if (entry.second.first.valid()) consider(entry.second.first->getParents());
        for (const auto& unitList : ss->getTextureAttributeList())
            for (const auto& entry : unitList)
                if (entry.second.first.valid()) consider(entry.second.first->getParents());
        for (const auto& entry : ss->getUniformList())
            if (entry.second.first.valid()) consider(entry.second.first->getParents());
        if (!longest || longest->size() <= kShortList) continue;

        isDying[index] = 1;
        dying.push_back(Dying{longest, 0, index});
        if (listSeen.emplace(longest, true).second) lists.push_back(longest);
    }

    // One pass over each chosen list finds the positions of the sets that chose it; the
    // dying sets are looked up in one sorted array.
    std::vector<std::pair<const kiv::StateSet*, std::size_t>> byPointer;
    byPointer.reserve(dying.size());
    for (std::size_t d = 0; d < dying.size(); ++d) byPointer.emplace_back(replaced[dying[d].index].get(), d);
    std::sort(byPointer.begin(), byPointer.end());
    for (const StateSetList* list : lists)
    {
        for (std::size_t i = 0; i < list->size(); ++i)
        {
            const std::pair<const kiv::StateSet*, std::size_t> key((*list)[i], 0);
            std::vector<std::pair<const kiv::StateSet*, std::size_t>>::const_iterator found =
                std::lower_bound(byPointer.begin(), byPointer.end(), key);
            if (found != byPointer.end() && found->first == key.first && dying[found->second].list == list)
                dying[found->second].position = i;
        }
    }
    std::sort(dying.begin(), dying.end(), [](const Dying& lhs, const Dying& rhs) {
        if (lhs.list != rhs.list) return std::less<const StateSetList*>()(lhs.list, rhs.list);
        return lhs.position > rhs.position;
    });

    // The others first, then the dying sets in the order found.
    for (std::size_t index = 0; index < replaced.size(); ++index)
        if (!isDying[index]) replaced[index] = nullptr;
    for (const Dying& d : dying) replaced[d.index] = nullptr;
    replaced.clear();
}

}

void Optimizer::StateVisitor::optimize()
{
    // The per-object messages cost as much as the sharing itself on large scenes: they are
    // only formatted when INFO is on.
    const bool info = kiv::isNotifyEnabled(kiv::INFO);
    kiv::notify(kiv::INFO) << "Num of StateSet=" << _stateSetMap.size() << std::endl;

    std::vector<Use<kiv::StateAttribute>> attributeUses;
    std::vector<Use<kiv::Uniform>> uniformUses;
    attributeUses.reserve(_stateSetMap.size());

    for (StateSetMap::iterator entry = _stateSetMap.begin(); entry != _stateSetMap.end(); ++entry)
    {
        kiv::StateSet* ss = entry->first;
        const kiv::StateSet::AttributeList& attributes = ss->getAttributeList();
        for (kiv::StateSet::AttributeList::const_iterator a = attributes.begin(); a != attributes.end(); ++a)
        {
            kiv::StateAttribute* attribute = a->second.first.get();
            if (attribute && variance(_combineForVariance, attribute->getDataVariance()))
                attributeUses.push_back(Use<kiv::StateAttribute>{attribute, ss, kNonTextureAttribute});
        }

        const kiv::StateSet::TextureAttributeList& textureAttributes = ss->getTextureAttributeList();
        for (unsigned int unit = 0; unit < textureAttributes.size(); ++unit)
        {
            const kiv::StateSet::AttributeList& unitList = textureAttributes[unit];
            for (kiv::StateSet::AttributeList::const_iterator a = unitList.begin(); a != unitList.end(); ++a)
            {
                kiv::StateAttribute* attribute = a->second.first.get();
                if (attribute && variance(_combineForVariance, attribute->getDataVariance()))
                    attributeUses.push_back(Use<kiv::StateAttribute>{attribute, ss, unit});
            }
        }

        const kiv::StateSet::UniformList& uniforms = ss->getUniformList();
        for (kiv::StateSet::UniformList::const_iterator u = uniforms.begin(); u != uniforms.end(); ++u)
        {
            kiv::Uniform* uniform = u->second.first.get();
            if (uniform && variance(_combineForVariance, uniform->getDataVariance()))
                uniformUses.push_back(Use<kiv::Uniform>{uniform, ss, 0});
        }
    }

    const UseTable<kiv::StateAttribute> attributeTable(std::move(attributeUses));
    const UseTable<kiv::Uniform> uniformTable(std::move(uniformUses));

    if (attributeTable.objects.size() >= 2)
    {
        // The table holds the only list of users; each replacement may release the duplicate,
        // so the attributes are kept alive until the walk is over.
        const std::vector<kiv::StateAttribute*>& objects = attributeTable.objects;
        std::vector<kiv::ref_ptr<kiv::StateAttribute>> keepAlive(objects.begin(), objects.end());
        // Indices into the table, sorted as the attributes they name would be.
        const std::vector<std::size_t> attributeList = sortedByValue(
            objects, [](const kiv::StateAttribute& lhs, const kiv::StateAttribute& rhs) { return lhs < rhs; });

        kiv::notify(kiv::INFO) << "state attribute list" << std::endl;
        if (info)
            for (std::size_t index : attributeList)
                kiv::notify(kiv::INFO) << "    " << objects[index] << "  " << objects[index]->className() << std::endl;

        kiv::notify(kiv::INFO) << "searching for duplicate attributes" << std::endl;
        kiv::StateAttribute* first = objects[attributeList.front()];
        for (std::size_t k = 1; k < attributeList.size(); ++k)
        {
            const std::size_t index = attributeList[k];
            kiv::StateAttribute* current = objects[index];
            if (*current == *first)
            {
                if (info) kiv::notify(kiv::INFO) << "    found duplicate " << current->className() << "  first=" << first
                                       << "  current=" << current << std::endl;
                for (std::size_t u = attributeTable.firstUse[index]; u < attributeTable.firstUse[index + 1]; ++u)
                {
                    const Use<kiv::StateAttribute>& user = attributeTable.uses[u];
                    if (info) kiv::notify(kiv::INFO) << "       replace duplicate " << current << " with " << first << std::endl;
                    if (user.unit == kNonTextureAttribute)
                        user.stateset->setAttribute(first, 0);
                    else
                        user.stateset->setTextureAttribute(user.unit, first, 0);
                }
            }
            else
            {
                first = current;
            }
        }
    }

    if (uniformTable.objects.size() >= 2)
    {
        const std::vector<kiv::Uniform*>& objects = uniformTable.objects;
        std::vector<kiv::ref_ptr<kiv::Uniform>> keepAlive(objects.begin(), objects.end());
        const std::vector<std::size_t> uniformList = sortedByValue(
            objects, [](const kiv::Uniform& lhs, const kiv::Uniform& rhs) { return lhs.compare(rhs) < 0; });

        kiv::notify(kiv::INFO) << "state uniform list" << std::endl;
        if (info)
            for (std::size_t index : uniformList)
                kiv::notify(kiv::INFO) << "    " << objects[index] << "  " << objects[index]->getName() << std::endl;

        kiv::notify(kiv::INFO) << "searching for duplicate uniforms" << std::endl;
        kiv::Uniform* first = objects[uniformList.front()];
        for (std::size_t k = 1; k < uniformList.size(); ++k)
        {
            const std::size_t index = uniformList[k];
            kiv::Uniform* current = objects[index];
            if (current->compare(*first) == 0)
            {
                if (info) kiv::notify(kiv::INFO) << "    found duplicate uniform " << current->getName()
                                       << "  first_unique_uniform=" << first << "  current_uniform=" << current
                                       << std::endl;
                for (std::size_t u = uniformTable.firstUse[index]; u < uniformTable.firstUse[index + 1]; ++u)
                {
                    if (info) kiv::notify(kiv::INFO) << "       replace duplicate " << current << " with " << first << std::endl;
                    uniformTable.uses[u].stateset->addUniform(first, 1);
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
        std::vector<kiv::StateSet*> collected;
        std::vector<StateSetMap::iterator> entries; // the map's entries, in the same order
        collected.reserve(_stateSetMap.size());
        entries.reserve(_stateSetMap.size());
        for (StateSetMap::iterator entry = _stateSetMap.begin(); entry != _stateSetMap.end(); ++entry)
        {
            collected.push_back(entry->first);
            entries.push_back(entry);
        }
        const std::vector<std::size_t> stateSetList =
            sortedByValue(collected, [](const kiv::StateSet& lhs, const kiv::StateSet& rhs) { return lhs < rhs; });

        // A replaced state set may die with its last user: it is held here until the walk
        // is over, and its entry moves to the survivor, so that the collected map never
        // names a released state set.
        std::vector<kiv::ref_ptr<kiv::StateSet>> replaced;

        kiv::notify(kiv::INFO) << "searching for duplicate attributes" << std::endl;
        kiv::StateSet* first = collected[stateSetList.front()];
        StateSetMap::iterator firstEntry = entries[stateSetList.front()];
        for (std::size_t k = 1; k < stateSetList.size(); ++k)
        {
            kiv::StateSet* current = collected[stateSetList[k]];
            if (*current == *first)
            {
                if (info) kiv::notify(kiv::INFO) << "    found duplicate " << current->className() << "  first=" << first
                                       << "  current=" << current << std::endl;
                replaced.push_back(current);
                StateSetMap::iterator currentEntry = entries[stateSetList[k]];
                ObjectSet users;
                users.swap(currentEntry->second);
                _stateSetMap.erase(currentEntry);
                for (kiv::Object* object : users)
                {
                    if (info) kiv::notify(kiv::INFO) << "       replace duplicate " << current << " with " << first << std::endl;
                    if (kiv::Drawable* drawable = dynamic_cast<kiv::Drawable*>(object))
                        drawable->setStateSet(first);
                    else if (kiv::Node* node = dynamic_cast<kiv::Node*>(object))
                        node->setStateSet(first);
                }
                firstEntry->second.merge(users);
            }
            else
            {
                first = current;
                firstEntry = entries[stateSetList[k]];
            }
        }
        releaseReplacedStateSets(replaced);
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
