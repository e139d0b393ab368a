// StateSet contents, ordering, merging, copying and the update-traversal bookkeeping.
#include "NotifyCapture.h"
#include "../glstate/RecordingState.h"

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>
#include <kiv/StateSet>
#include <kiv/Uniform>

#include <gtest/gtest.h>

#include <set>
#include <vector>

using kiv::StateAttribute;
using kiv::StateSet;
using kiv::ref_ptr;
using kivtest::NumberedAttribute;
using kivtest::TexValueAttribute;
using kivtest::ValueAttribute;

namespace {

const unsigned ON = StateAttribute::ON;
const unsigned OFF = StateAttribute::OFF;
const unsigned OVR = StateAttribute::OVERRIDE;
const unsigned PROT = StateAttribute::PROTECTED;
const unsigned INHERIT = StateAttribute::INHERIT;

TEST(StateSetTest, ModesSetGetAndInherit)
{
    ref_ptr<StateSet> ss = new StateSet;
    EXPECT_EQ(ss->getMode(GL_LIGHTING), INHERIT);
    ss->setMode(GL_LIGHTING, ON | OVR);
    EXPECT_EQ(ss->getMode(GL_LIGHTING), ON | OVR);
    ss->setMode(GL_LIGHTING, INHERIT);
    EXPECT_EQ(ss->getMode(GL_LIGHTING), INHERIT);
    EXPECT_TRUE(ss->getModeList().empty());
    ss->setMode(GL_FOG, OFF);
    ss->removeMode(GL_FOG);
    EXPECT_TRUE(ss->getModeList().empty());
}

TEST(StateSetTest, ListsSetWholeLeaveInheritOutAndWarnBeyondTheUnits)
{
    kivtest::NotifyCapture capture;
    ref_ptr<StateSet> ss = new StateSet;
    StateSet::ModeList modes;
    modes[GL_LIGHTING] = ON;
    modes[GL_FOG] = INHERIT;
    ss->setModeList(modes);
    EXPECT_EQ(ss->getModeList().size(), 1u);
    EXPECT_EQ(ss->getMode(GL_FOG), INHERIT);

    StateSet::TextureModeList textureModes(300);
    textureModes[1][GL_TEXTURE_2D] = ON;
    textureModes[2][GL_TEXTURE_2D] = INHERIT;
    textureModes[299][GL_TEXTURE_2D] = ON;
    ss->setTextureModeList(textureModes);
    EXPECT_EQ(capture.count(kiv::WARN, "StateSet::setTextureModeList(): units from 256"), 1);
    ASSERT_EQ(ss->getTextureModeList().size(), 2u);
    EXPECT_EQ(ss->getTextureMode(1, GL_TEXTURE_2D), ON);

    StateSet::TextureAttributeList textureAttributes(257);
    textureAttributes[0][StateAttribute::TypeMemberPair(StateAttribute::TEXENV, 0)] =
        StateSet::RefAttributePair(new TexValueAttribute("t", 1), OFF);
    textureAttributes[3][StateAttribute::TypeMemberPair(StateAttribute::TEXENV, 0)] = StateSet::RefAttributePair(nullptr, OFF);
    ss->setTextureAttributeList(textureAttributes);
    EXPECT_EQ(capture.count(kiv::WARN, "StateSet::setTextureAttributeList(): units from 256"), 1);
    EXPECT_EQ(capture.count(kiv::WARN, "StateSet::setTextureAttributeList(): null entry"), 1);
    EXPECT_EQ(ss->getTextureAttributeList().size(), 1u);
    ASSERT_NE(ss->getTextureAttribute(0, StateAttribute::TEXENV), nullptr);
    EXPECT_EQ(ss->getTextureAttribute(0, StateAttribute::TEXENV)->getNumParents(), 1u);
}

TEST(StateSetTest, TextureModesAndAttributesAreRedirectedWithAWarning)
{
    kivtest::NotifyCapture capture;
    ref_ptr<StateSet> ss = new StateSet;
    ss->setMode(GL_TEXTURE_2D, ON);
    EXPECT_TRUE(ss->getModeList().empty());
    EXPECT_EQ(ss->getTextureMode(0, GL_TEXTURE_2D), ON);
    ss->setTextureMode(1, GL_LIGHTING, ON);
    EXPECT_EQ(ss->getMode(GL_LIGHTING), ON);

    ref_ptr<TexValueAttribute> tex = new TexValueAttribute("t", 1);
    ss->setAttribute(tex.get());
    EXPECT_EQ(ss->getTextureAttribute(0, StateAttribute::TEXENV), tex.get());
    EXPECT_TRUE(ss->getAttributeList().empty());
    ref_ptr<ValueAttribute> plain = new ValueAttribute("p", 1);
    ss->setTextureAttribute(2, plain.get());
    EXPECT_EQ(ss->getAttribute(StateAttribute::POLYGONMODE), plain.get());
    EXPECT_EQ(capture.count(kiv::WARN, "StateSet::"), 4);

    ss->setAttribute(nullptr);
    ss->addUniform(nullptr);
    EXPECT_EQ(capture.count(kiv::WARN, "null"), 2);
}

TEST(StateSetTest, AttributesAreKeyedByTypeAndMemberAndKeepTheirParents)
{
    ref_ptr<StateSet> ss = new StateSet;
    ref_ptr<ValueAttribute> a = new ValueAttribute("a", 1);
    ref_ptr<ValueAttribute> b = new ValueAttribute("b", 2);
    ss->setAttribute(a.get());
    ASSERT_EQ(a->getNumParents(), 1u);
    EXPECT_EQ(a->getParent(0), ss.get());
    ss->setAttribute(b.get(), OVR);
    EXPECT_EQ(ss->getAttribute(StateAttribute::POLYGONMODE), b.get());
    EXPECT_EQ(ss->getAttributePair(StateAttribute::POLYGONMODE)->second, OVR);
    EXPECT_EQ(a->getNumParents(), 0u);
    EXPECT_EQ(b->getNumParents(), 1u);

    // Members of one type coexist.
    ref_ptr<NumberedAttribute> l0 = new NumberedAttribute(0, 1);
    ref_ptr<NumberedAttribute> l3 = new NumberedAttribute(3, 1);
    ss->setAttribute(l0.get());
    ss->setAttribute(l3.get());
    EXPECT_EQ(ss->getAttribute(StateAttribute::LIGHT, 3), l3.get());
    EXPECT_EQ(ss->getAttribute(StateAttribute::LIGHT, 0), l0.get());
    ss->removeAttribute(StateAttribute::LIGHT, 3);
    EXPECT_EQ(ss->getAttribute(StateAttribute::LIGHT, 3), nullptr);
    EXPECT_EQ(l3->getNumParents(), 0u);

    // Removing by object removes only that object.
    ss->removeAttribute(a.get());
    EXPECT_EQ(ss->getAttribute(StateAttribute::POLYGONMODE), b.get());
    ss->setAttribute(b.get(), INHERIT);
    EXPECT_EQ(ss->getAttribute(StateAttribute::POLYGONMODE), nullptr);

    // A dying set leaves no dangling parent behind.
    ss = nullptr;
    EXPECT_EQ(l0->getNumParents(), 0u);
}

TEST(StateSetTest, AttributeAndModesSetsAndRemovesTheAssociatedModes)
{
    ref_ptr<StateSet> ss = new StateSet;
    ref_ptr<ValueAttribute> a = new ValueAttribute("a", 1);
    ss->setAttributeAndModes(a.get(), ON | OVR);
    EXPECT_EQ(ss->getMode(GL_POLYGON_OFFSET_FILL), ON | OVR);
    ss->removeAttribute(StateAttribute::POLYGONMODE);
    EXPECT_EQ(ss->getMode(GL_POLYGON_OFFSET_FILL), INHERIT);

    ss->setAssociatedModes(a.get(), OFF);
    EXPECT_EQ(ss->getMode(GL_POLYGON_OFFSET_FILL), OFF);
    ss->removeAssociatedModes(a.get());
    EXPECT_EQ(ss->getMode(GL_POLYGON_OFFSET_FILL), INHERIT);

    ss->setTextureAttributeAndModes(3, new TexValueAttribute("t", 1));
    EXPECT_EQ(ss->getTextureMode(3, GL_TEXTURE_2D), ON);
    EXPECT_EQ(ss->getTextureAttributeList().size(), 4u);
    EXPECT_EQ(ss->getTextureModeList().size(), 4u);
    ss->removeTextureAttribute(3, StateAttribute::TEXENV);
    EXPECT_TRUE(ss->getTextureAttributeList().empty());
    EXPECT_TRUE(ss->getTextureModeList().empty());
}

TEST(StateSetTest, TextureListsAreSizedByTheHighestUsedUnit)
{
    kivtest::NotifyCapture capture;
    ref_ptr<StateSet> ss = new StateSet;
    ss->setTextureAttribute(1, new TexValueAttribute("t1", 1));
    ss->setTextureAttribute(4, new TexValueAttribute("t4", 4));
    EXPECT_EQ(ss->getTextureAttributeList().size(), 5u);
    ss->removeTextureAttribute(4, StateAttribute::TEXENV);
    EXPECT_EQ(ss->getTextureAttributeList().size(), 2u);
    EXPECT_EQ(ss->getTextureAttribute(7, StateAttribute::TEXENV), nullptr);

    ref_ptr<TexValueAttribute> far = new TexValueAttribute("far", 1);
    ss->setTextureAttribute(1u << 30, far.get());
    ss->setTextureMode(1u << 30, GL_TEXTURE_2D, ON);
    EXPECT_EQ(capture.count(kiv::WARN, "out of range"), 2);
    EXPECT_EQ(ss->getTextureAttributeList().size(), 2u);
}

TEST(StateSetTest, UniformsAreKeyedByName)
{
    ref_ptr<StateSet> ss = new StateSet;
    ref_ptr<kiv::Uniform> u1 = new kiv::Uniform("scale", 1.0f);
    ref_ptr<kiv::Uniform> u2 = new kiv::Uniform("scale", 2.0f);
    ss->addUniform(u1.get());
    ss->addUniform(u2.get(), OVR);
    EXPECT_EQ(ss->getUniform("scale"), u2.get());
    EXPECT_EQ(ss->getUniformPair("scale")->second, OVR);
    EXPECT_EQ(u1->getNumParents(), 0u);
    EXPECT_EQ(u2->getNumParents(), 1u);

    EXPECT_EQ(ss->getOrCreateUniform("scale", kiv::Uniform::FLOAT), u2.get());
    kiv::Uniform* created = ss->getOrCreateUniform("count", kiv::Uniform::INT);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->getType(), kiv::Uniform::INT);
    EXPECT_EQ(ss->getUniform("count"), created);

    ss->removeUniform(u1.get());
    EXPECT_EQ(ss->getUniform("scale"), u2.get());
    ss->removeUniform("scale");
    EXPECT_EQ(ss->getUniform("scale"), nullptr);
    EXPECT_EQ(u2->getNumParents(), 0u);
}

TEST(StateSetTest, RenderBinDetails)
{
    struct HintCase { int hint; StateSet::RenderBinMode mode; int num; const char* name; };
    const HintCase cases[] = {
        {StateSet::OPAQUE_BIN, StateSet::USE_RENDERBIN_DETAILS, 0, "RenderBin"},
        {StateSet::TRANSPARENT_BIN, StateSet::USE_RENDERBIN_DETAILS, 10, "DepthSortedBin"},
        {StateSet::DEFAULT_BIN, StateSet::INHERIT_RENDERBIN_DETAILS, 0, ""},
    };
    ref_ptr<StateSet> ss = new StateSet;
    EXPECT_FALSE(ss->useRenderBinDetails());
    EXPECT_TRUE(ss->getNestRenderBins());
    for (const HintCase& c : cases)
    {
        SCOPED_TRACE(c.hint);
        ss->setRenderingHint(c.hint);
        EXPECT_EQ(ss->getRenderingHint(), c.hint);
        EXPECT_EQ(ss->getRenderBinMode(), c.mode);
        EXPECT_EQ(ss->getBinNumber(), c.num);
        EXPECT_EQ(ss->getBinName(), c.name);
    }

    ss->setRenderBinDetails(5, "RenderBin", StateSet::OVERRIDE_RENDERBIN_DETAILS);
    EXPECT_EQ(static_cast<int>(ss->getRenderBinMode()), 2);
    EXPECT_TRUE(ss->useRenderBinDetails());
    ss->setRenderBinDetails(3, "DepthSortedBin");
    EXPECT_EQ(ss->getRenderBinMode(), StateSet::USE_RENDERBIN_DETAILS);
    EXPECT_TRUE(ss->useRenderBinDetails());
    ss->setRenderBinToInherit();
    EXPECT_FALSE(ss->useRenderBinDetails());
    EXPECT_EQ(ss->getBinName(), "");

    kivtest::NotifyCapture capture;
    ss->setRenderingHint(42);
    EXPECT_EQ(capture.count(kiv::WARN, "unknown hint 42"), 1);
    EXPECT_EQ(ss->getRenderingHint(), StateSet::DEFAULT_BIN);
}

// Builds a set from a description, with fresh attribute objects each time.
ref_ptr<StateSet> makeSet(int attributeValue, unsigned lighting, int bin, bool withUniform, int texValue)
{
    ref_ptr<StateSet> ss = new StateSet;
    if (attributeValue >= 0) ss->setAttribute(new ValueAttribute("a", attributeValue));
    if (lighting != INHERIT) ss->setMode(GL_LIGHTING, lighting);
    if (bin >= 0) ss->setRenderBinDetails(bin, "RenderBin");
    if (withUniform) ss->addUniform(new kiv::Uniform("u", 1.0f));
    if (texValue >= 0) ss->setTextureAttribute(1, new TexValueAttribute("t", texValue));
    return ss;
}

TEST(StateSetTest, CompareIsByContent)
{
    struct Desc { int attr; unsigned lighting; int bin; bool uniform; int tex; };
    const Desc descs[] = {
        {-1, INHERIT, -1, false, -1},
        {1, INHERIT, -1, false, -1},
        {2, INHERIT, -1, false, -1},
        {1, ON, -1, false, -1},
        {1, OFF, -1, false, -1},
        {1, ON, 3, false, -1},
        {1, ON, 3, true, -1},
        {1, ON, 3, true, 5},
        {1, ON, 3, true, 6},
    };
    const size_t n = sizeof(descs) / sizeof(descs[0]);
    for (size_t i = 0; i < n; ++i)
    {
        const Desc& di = descs[i];
        ref_ptr<StateSet> a = makeSet(di.attr, di.lighting, di.bin, di.uniform, di.tex);
        ref_ptr<StateSet> same = makeSet(di.attr, di.lighting, di.bin, di.uniform, di.tex);
        EXPECT_EQ(a->compare(*same), 0) << i;
        EXPECT_TRUE(*a == *same) << i;
        for (size_t j = 0; j < n; ++j)
        {
            if (i == j) continue;
            const Desc& dj = descs[j];
            ref_ptr<StateSet> b = makeSet(dj.attr, dj.lighting, dj.bin, dj.uniform, dj.tex);
            const int ab = a->compare(*b);
            const int ba = b->compare(*a);
            EXPECT_NE(ab, 0) << i << " vs " << j;
            EXPECT_EQ(ab, -ba) << i << " vs " << j;
            EXPECT_TRUE(ab == -1 || ab == 1);
        }
    }

    // Without comparing contents, distinct attribute objects differ.
    ref_ptr<StateSet> a = makeSet(1, ON, -1, false, -1);
    ref_ptr<StateSet> b = makeSet(1, ON, -1, false, -1);
    EXPECT_NE(a->compare(*b, false), 0);
    ref_ptr<StateSet> shared = new StateSet(*a);
    EXPECT_EQ(a->compare(*shared, false), 0);
}

TEST(StateSetTest, MergeKeepsOverridesUnlessProtected)
{
    struct MergeCase { const char* name; unsigned lhs; unsigned rhs; unsigned expect; };
    const MergeCase cases[] = {
        {"rhs wins", ON, OFF, OFF},
        {"lhs override kept", ON | OVR, OFF, ON | OVR},
        {"rhs protected beats override", ON | OVR, OFF | PROT, OFF | PROT},
        {"missing in lhs", INHERIT, ON, ON},
        {"missing in rhs", ON, INHERIT, ON},
    };
    for (const MergeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ref_ptr<StateSet> lhs = new StateSet;
        ref_ptr<StateSet> rhs = new StateSet;
        lhs->setMode(GL_FOG, c.lhs);
        rhs->setMode(GL_FOG, c.rhs);
        ref_ptr<ValueAttribute> la = new ValueAttribute("l", 1);
        ref_ptr<ValueAttribute> ra = new ValueAttribute("r", 2);
        if (c.lhs != INHERIT) lhs->setAttribute(la.get(), c.lhs);
        if (c.rhs != INHERIT) rhs->setAttribute(ra.get(), c.rhs);
        lhs->merge(*rhs);
        EXPECT_EQ(lhs->getMode(GL_FOG), c.expect);
        const StateAttribute* expectAttr = (c.expect == c.lhs) ? la.get() : ra.get();
        EXPECT_EQ(lhs->getAttribute(StateAttribute::POLYGONMODE), expectAttr);
        const unsigned rhsParents = (c.rhs != INHERIT ? 1u : 0u) + (expectAttr == ra.get() ? 1u : 0u);
        EXPECT_EQ(ra->getNumParents(), rhsParents);
    }

    ref_ptr<StateSet> lhs = new StateSet;
    ref_ptr<StateSet> rhs = new StateSet;
    rhs->setRenderBinDetails(7, "DepthSortedBin");
    rhs->addUniform(new kiv::Uniform("u", 1.0f));
    rhs->setTextureAttribute(2, new TexValueAttribute("t", 1));
    lhs->merge(*rhs);
    EXPECT_EQ(lhs->getBinNumber(), 7);
    EXPECT_EQ(lhs->getBinName(), "DepthSortedBin");
    EXPECT_NE(lhs->getUniform("u"), nullptr);
    EXPECT_NE(lhs->getTextureAttribute(2, StateAttribute::TEXENV), nullptr);
}

TEST(StateSetTest, CopySharesOrClonesAttributes)
{
    ref_ptr<StateSet> ss = makeSet(1, ON, 3, true, 2);
    ref_ptr<StateSet> shallow = new StateSet(*ss);
    EXPECT_EQ(shallow->getAttribute(StateAttribute::POLYGONMODE), ss->getAttribute(StateAttribute::POLYGONMODE));
    EXPECT_EQ(ss->getAttribute(StateAttribute::POLYGONMODE)->getNumParents(), 2u);
    EXPECT_EQ(shallow->getNumParents(), 0u);
    EXPECT_EQ(shallow->compare(*ss, false), 0);

    ref_ptr<StateSet> deep = kiv::clone(ss.get(), kiv::CopyOp::DEEP_COPY_ALL);
    ASSERT_TRUE(deep.valid());
    EXPECT_NE(deep->getAttribute(StateAttribute::POLYGONMODE), ss->getAttribute(StateAttribute::POLYGONMODE));
    EXPECT_NE(deep->getUniform("u"), ss->getUniform("u"));
    EXPECT_EQ(deep->compare(*ss, true), 0);
    EXPECT_EQ(deep->getBinNumber(), 3);
}

TEST(StateSetTest, ClearEmptiesEverything)
{
    ref_ptr<StateSet> ss = makeSet(1, ON, 3, true, 2);
    ref_ptr<StateAttribute> attr = ss->getAttribute(StateAttribute::POLYGONMODE);
    ss->clear();
    EXPECT_TRUE(ss->getAttributeList().empty());
    EXPECT_TRUE(ss->getModeList().empty());
    EXPECT_TRUE(ss->getTextureAttributeList().empty());
    EXPECT_TRUE(ss->getUniformList().empty());
    EXPECT_FALSE(ss->useRenderBinDetails());
    EXPECT_EQ(attr->getNumParents(), 0u);

    ss->setMode(GL_LIGHTING, ON);
    ss->setRenderBinDetails(4, "RenderBin");
    ss->setGlobalDefaults();
    EXPECT_EQ(ss->getMode(GL_DEPTH_TEST), ON);
    EXPECT_EQ(ss->getMode(GL_BLEND), OFF);
    EXPECT_NE(ss->getAttribute(StateAttribute::BLENDFUNC), nullptr);
    EXPECT_NE(ss->getAttribute(StateAttribute::MATERIAL), nullptr);
    EXPECT_EQ(ss->getMode(GL_LIGHTING), ON);
    EXPECT_FALSE(ss->useRenderBinDetails());
}

struct CountingStateSetCallback : public StateSet::Callback
{
    void operator()(StateSet*, kiv::NodeVisitor*) override { ++calls; }
    int calls = 0;
};
struct CountingAttributeCallback : public StateAttribute::Callback
{
    void operator()(StateAttribute*, kiv::NodeVisitor*) override { ++calls; }
    int calls = 0;
};
struct CountingUniformCallback : public kiv::Uniform::Callback
{
    void operator()(kiv::Uniform*, kiv::NodeVisitor*) override { ++calls; }
    int calls = 0;
};

TEST(StateSetTest, UpdateCallbacksOfContentsReachTheNodesAbove)
{
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::Group> node = new kiv::Group;
    root->addChild(node.get());
    ref_ptr<StateSet> ss = new StateSet;
    node->setStateSet(ss.get());
    EXPECT_FALSE(ss->requiresUpdateTraversal());
    EXPECT_EQ(root->getNumChildrenRequiringUpdateTraversal(), 0u);

    // An attribute's callback, set after the attribute joined the set.
    ref_ptr<ValueAttribute> attr = new ValueAttribute("a", 1);
    ss->setAttribute(attr.get());
    ref_ptr<CountingAttributeCallback> attrCb = new CountingAttributeCallback;
    attr->setUpdateCallback(attrCb.get());
    EXPECT_TRUE(ss->requiresUpdateTraversal());
    EXPECT_EQ(ss->getNumChildrenRequiringUpdateTraversal(), 1u);
    EXPECT_TRUE(node->requiresUpdateTraversal());
    EXPECT_EQ(root->getNumChildrenRequiringUpdateTraversal(), 1u);

    // A uniform whose callback was set before it joined.
    ref_ptr<kiv::Uniform> uniform = new kiv::Uniform("u", 1.0f);
    ref_ptr<CountingUniformCallback> uniformCb = new CountingUniformCallback;
    uniform->setUpdateCallback(uniformCb.get());
    ss->addUniform(uniform.get());
    EXPECT_EQ(ss->getNumChildrenRequiringUpdateTraversal(), 2u);

    ref_ptr<CountingStateSetCallback> setCb = new CountingStateSetCallback;
    ss->setUpdateCallback(setCb.get());
    ss->runUpdateCallbacks(nullptr);
    EXPECT_EQ(setCb->calls, 1);
    EXPECT_EQ(attrCb->calls, 1);
    EXPECT_EQ(uniformCb->calls, 1);

    // Taking everything away turns the requirement off again, up the graph.
    ss->setUpdateCallback(nullptr);
    attr->setUpdateCallback(nullptr);
    ss->removeUniform("u");
    EXPECT_FALSE(ss->requiresUpdateTraversal());
    EXPECT_FALSE(node->requiresUpdateTraversal());
    EXPECT_EQ(root->getNumChildrenRequiringUpdateTraversal(), 0u);
}

TEST(StateSetTest, UpdateCallbackOfADrawablesSetReachesItsGeode)
{
    ref_ptr<kiv::Geode> geode = new kiv::Geode;
    ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    geode->addDrawable(geometry.get());
    ref_ptr<StateSet> ss = new StateSet;
    geometry->setStateSet(ss.get());
    ss->setUpdateCallback(new CountingStateSetCallback);
    EXPECT_TRUE(geometry->requiresUpdateTraversal());
    EXPECT_TRUE(geode->requiresUpdateTraversal());
    ss->setUpdateCallback(nullptr);
    EXPECT_FALSE(geode->requiresUpdateTraversal());
}

TEST(StateSetTest, RemovingParentsInAnyOrderLeavesTheOthers)
{
    // Ten holders, the fourth listed twice; removed in several orders, with an object never
    // added in between. Each removal takes one occurrence; the others stay (in any order).
    std::vector<ref_ptr<kiv::Group>> holders;
    for (int i = 0; i < 10; ++i) holders.push_back(new kiv::Group);
    ref_ptr<kiv::Group> stranger = new kiv::Group;
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2, 3, 3, 4, 5, 6, 7, 8, 9},
        {9, 8, 7, 6, 5, 4, 3, 3, 2, 1, 0},
        {0, 2, 4, 6, 8, 1, 3, 5, 7, 9, 3},
        {5, 4, 6, 3, 7, 2, 8, 1, 9, 0, 3},
    };
    for (const std::vector<int>& order : orders)
    {
        ref_ptr<StateSet> ss = new StateSet;
        std::multiset<kiv::Object*> expected;
        for (int i = 0; i < 10; ++i)
        {
            ss->addParent(holders[static_cast<size_t>(i)].get());
            expected.insert(holders[static_cast<size_t>(i)].get());
        }
        ss->addParent(holders[3].get());
        expected.insert(holders[3].get());
        for (int i : order)
        {
            ss->removeParent(holders[static_cast<size_t>(i)].get());
            expected.erase(expected.find(holders[static_cast<size_t>(i)].get()));
            ss->removeParent(stranger.get());
            const StateSet::ParentList& parents = ss->getParents();
            EXPECT_EQ(std::multiset<kiv::Object*>(parents.begin(), parents.end()), expected);
            ASSERT_EQ(ss->getNumParents(), expected.size());
        }
        EXPECT_EQ(ss->getNumParents(), 0u);
    }
}

TEST(StateSetTest, ComputeDataVariance)
{
    struct VarianceCase { const char* name; bool setCallback; bool attributeCallback; bool dynamicUniform; kiv::Object::DataVariance expect; };
    const VarianceCase cases[] = {
        {"plain", false, false, false, kiv::Object::STATIC},
        {"own callback", true, false, false, kiv::Object::DYNAMIC},
        {"attribute callback", false, true, false, kiv::Object::DYNAMIC},
        {"dynamic uniform", false, false, true, kiv::Object::DYNAMIC},
    };
    for (const VarianceCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ref_ptr<StateSet> ss = makeSet(1, ON, -1, false, -1);
        if (c.setCallback) ss->setUpdateCallback(new CountingStateSetCallback);
        if (c.attributeCallback) ss->getAttribute(StateAttribute::POLYGONMODE)->setUpdateCallback(new CountingAttributeCallback);
        if (c.dynamicUniform)
        {
            kiv::Uniform* u = new kiv::Uniform("u", 1.0f);
            u->setDataVariance(kiv::Object::DYNAMIC);
            ss->addUniform(u);
        }
        ss->computeDataVariance();
        EXPECT_EQ(ss->getDataVariance(), c.expect);
        if (c.attributeCallback)
        {
            EXPECT_EQ(ss->getAttribute(StateAttribute::POLYGONMODE)->getDataVariance(), kiv::Object::DYNAMIC);
        }
    }

    // A variance already chosen is left alone.
    ref_ptr<StateSet> fixed = new StateSet;
    fixed->setDataVariance(kiv::Object::STATIC);
    fixed->setUpdateCallback(new CountingStateSetCallback);
    fixed->computeDataVariance();
    EXPECT_EQ(fixed->getDataVariance(), kiv::Object::STATIC);
}

TEST(StateSetTest, CheckValidityOfAssociatedModesWarnsForUnsupportedModes)
{
    ref_ptr<kivtest::RecordingState> state = new kivtest::RecordingState;
    ref_ptr<StateSet> ss = new StateSet;
    ss->setAttributeAndModes(new ValueAttribute("a", 1));
    EXPECT_TRUE(ss->checkValidityOfAssociatedModes(*state));
    state->setModeValidity(GL_POLYGON_OFFSET_FILL, false);
    kivtest::NotifyCapture capture;
    EXPECT_FALSE(ss->checkValidityOfAssociatedModes(*state));
    EXPECT_EQ(capture.count(kiv::WARN, "mode 0x8037"), 1);
}

}
