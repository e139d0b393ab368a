// PositionalStateContainer: how recorded lights, clip planes and texture generators are
// applied ahead of a pass. Call order, matrices, units and global defaults are checked through
// a State that records instead of calling GL; the lighting itself is checked on the shared
// headless context by drawing a lit quad through a RenderLeaf and reading the pixels back.
#include <kivUtil/PositionalStateContainer>

#include <kivUtil/RenderLeaf>
#include <kivUtil/StateGraph>

#include <kiv/ClipPlane>
#include <kiv/Geometry>
#include <kiv/Light>
#include <kiv/PrimitiveSet>
#include <kiv/RenderInfo>
#include <kiv/State>
#include <kiv/StateSet>

#include "GLTestEnvironment.h"
#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace {

// ---- a recording tracker and probe attributes ----------------------------------------------

/** What a probe attribute saw when it was applied. */
struct ApplyRecord
{
    std::string name;
    kiv::Matrixd modelView;
    const kiv::RefMatrixd* modelViewObject;
    unsigned int activeUnit;
};

std::vector<ApplyRecord>& applyLog()
{
    static std::vector<ApplyRecord> log;
    return log;
}

/** An attribute of a chosen type and member that logs, when applied, its name and the
  * model-view matrix and texture unit the tracker holds at that moment. */
class ProbeAttribute : public kiv::StateAttribute
{
    public:
        ProbeAttribute(const std::string& name = "default", Type type = LIGHT, unsigned int member = 0,
                       bool texture = false)
            : _type(type), _member(member), _texture(texture)
        {
            setName(name);
        }
        ProbeAttribute(const ProbeAttribute& rhs, const kiv::CopyOp& copyop = kiv::CopyOp::SHALLOW_COPY)
            : kiv::StateAttribute(rhs, copyop), _type(rhs._type), _member(rhs._member), _texture(rhs._texture) {}

        kiv::Object* cloneType() const override { return new ProbeAttribute("default", _type, _member, _texture); }
        kiv::Object* clone(const kiv::CopyOp& copyop) const override { return new ProbeAttribute(*this, copyop); }
        bool isSameKindAs(const kiv::Object* obj) const override { return dynamic_cast<const ProbeAttribute*>(obj) != nullptr; }
        const char* libraryName() const override { return "kivtest"; }
        const char* className() const override { return "ProbeAttribute"; }

        Type getType() const override { return _type; }
        unsigned int getMember() const override { return _member; }
        bool isTextureAttribute() const override { return _texture; }

        int compare(const kiv::StateAttribute& sa) const override
        {
            COMPARE_StateAttribute_Types(ProbeAttribute, sa)
            COMPARE_StateAttribute_Parameter(_name)
            return 0;
        }

        void apply(kiv::State& state) const override
        {
            applyLog().push_back({ getName(), state.getModelViewMatrix(), state.getModelViewMatrixObject(),
                                   state.getActiveTextureUnit() });
        }

    protected:
        ~ProbeAttribute() override {}

        Type _type;
        unsigned int _member;
        bool _texture;
};

/** A tracker that makes no GL call and counts the stack operations. */
class RecordingState : public kiv::State
{
    public:
        int pushes = 0;
        int pops = 0;
        int bareApplies = 0;

        void pushStateSet(const kiv::StateSet* dstate) override { ++pushes; kiv::State::pushStateSet(dstate); }
        void popStateSet() override { ++pops; kiv::State::popStateSet(); }
        void apply(const kiv::StateSet* dstate) override { kiv::State::apply(dstate); }
        void apply() override { ++bareApplies; kiv::State::apply(); }

    protected:
        ~RecordingState() override {}

        void issueMode(kiv::StateAttribute::GLMode, bool) override {}
        void issueUniform(const kiv::Uniform&) override {}
        bool issueActiveTexture(unsigned int) override { return true; }
        bool issueClientActiveTexture(unsigned int) override { return true; }
        void issueLoadMatrix(GLenum, const kiv::Matrixd&) override {}
        void issueClientState(GLenum, unsigned int, bool) override {}
        void issuePointer(GLenum, unsigned int, GLint, GLenum, GLboolean, GLsizei, const GLvoid*) override {}
        void issueBindBuffer(GLenum, GLuint) override {}
};

/** A drawable that draws nothing. */
class NullDrawable : public kiv::Drawable
{
    public:
        NullDrawable() { setUseDisplayList(false); }
        NullDrawable(const NullDrawable& rhs, const kiv::CopyOp& copyop = kiv::CopyOp::SHALLOW_COPY)
            : kiv::Drawable(rhs, copyop) {}
        META_Object(kivtest, NullDrawable)
        void drawImplementation(kiv::RenderInfo&) const override {}

    protected:
        ~NullDrawable() override {}
};

class PositionalStateRecording : public ::testing::Test
{
    protected:
        void SetUp() override { applyLog().clear(); }

        kiv::ref_ptr<RecordingState> _state = new RecordingState;
        kiv::ref_ptr<kivUtil::PositionalStateContainer> _container = new kivUtil::PositionalStateContainer;
};

bool sameMatrix(const kiv::Matrixd& a, const kiv::Matrixd& b)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (std::fabs(a(r, c) - b(r, c)) > 1e-12) return false;
    return true;
}

// ---- object part -----------------------------------------------------------------------------

TEST_F(PositionalStateRecording, NamesCloneAndCopy)
{
    EXPECT_STREQ(_container->libraryName(), "kivUtil");
    EXPECT_STREQ(_container->className(), "PositionalStateContainer");

    kiv::ref_ptr<kiv::RefMatrixd> matrix = new kiv::RefMatrixd(kiv::Matrixd::translate(1.0, 2.0, 3.0));
    kiv::ref_ptr<ProbeAttribute> light = new ProbeAttribute("light");
    kiv::ref_ptr<ProbeAttribute> texgen = new ProbeAttribute("texgen", kiv::StateAttribute::TEXGEN, 0, true);
    _container->setName("positional");
    _container->addPositionedAttribute(matrix.get(), light.get());
    _container->addPositionedTextureAttribute(1, nullptr, texgen.get());

    // clone and cloneType give empty containers of the same kind.
    for (kiv::ref_ptr<kiv::Object> object : { kiv::ref_ptr<kiv::Object>(_container->clone(kiv::CopyOp::DEEP_COPY_ALL)),
                                             kiv::ref_ptr<kiv::Object>(_container->cloneType()) })
    {
        kivUtil::PositionalStateContainer* other = dynamic_cast<kivUtil::PositionalStateContainer*>(object.get());
        ASSERT_NE(other, nullptr);
        EXPECT_TRUE(other->getAttrMatrixList().empty());
        EXPECT_TRUE(other->getTexUnitAttrMatrixListMap().empty());
        EXPECT_TRUE(_container->isSameKindAs(other));
    }
    EXPECT_FALSE(_container->isSameKindAs(light.get()));

    // The copy constructor shares both lists' attributes and matrices.
    kiv::ref_ptr<kivUtil::PositionalStateContainer> copy = new kivUtil::PositionalStateContainer(*_container);
    EXPECT_EQ(copy->getName(), "positional");
    ASSERT_EQ(copy->getAttrMatrixList().size(), 1u);
    EXPECT_EQ(copy->getAttrMatrixList()[0].first.get(), light.get());
    EXPECT_EQ(copy->getAttrMatrixList()[0].second.get(), matrix.get());
    ASSERT_EQ(copy->getTexUnitAttrMatrixListMap().count(1u), 1u);
    EXPECT_EQ(copy->getTexUnitAttrMatrixListMap().at(1u)[0].first.get(), texgen.get());
    EXPECT_EQ(copy->getTexUnitAttrMatrixListMap().at(1u)[0].second.get(), nullptr);

    // reset empties this container only.
    _container->reset();
    EXPECT_TRUE(_container->getAttrMatrixList().empty());
    EXPECT_TRUE(_container->getTexUnitAttrMatrixListMap().empty());
    EXPECT_EQ(copy->getAttrMatrixList().size(), 1u);
}

TEST_F(PositionalStateRecording, NullAttributesAreRefusedWithAWarning)
{
    kivtest::NotifyCapture capture;
    _container->addPositionedAttribute(nullptr, nullptr);
    _container->addPositionedTextureAttribute(3, nullptr, nullptr);
    EXPECT_TRUE(_container->getAttrMatrixList().empty());
    EXPECT_TRUE(_container->getTexUnitAttrMatrixListMap().empty());
    EXPECT_EQ(capture.count(kiv::WARN, "addPositionedAttribute"), 1);
    EXPECT_EQ(capture.count(kiv::WARN, "addPositionedTextureAttribute"), 1);

    // A null entry put into the list directly is skipped at draw time, with a warning.
    kiv::ref_ptr<ProbeAttribute> light = new ProbeAttribute("light");
    _container->getAttrMatrixList().push_back(kivUtil::PositionalStateContainer::AttrMatrixPair(nullptr, nullptr));
    _container->addPositionedAttribute(nullptr, light.get());
    kivUtil::RenderLeaf* previous = nullptr;
    _container->draw(*_state, previous, nullptr);
    ASSERT_EQ(applyLog().size(), 1u);
    EXPECT_EQ(applyLog()[0].name, "light");
    EXPECT_EQ(capture.count(kiv::WARN, "null attribute in the list"), 1);
}

// ---- draw --------------------------------------------------------------------------------------

TEST_F(PositionalStateRecording, PreviousLeafChainIsPoppedAndPreviousCleared)
{
    // root -> n1 (ss1) -> n2 (ss2) -> n3 (ss3) holding the leaf. Rendering the leaf pushes
    // ss1 and ss2 and applies ss3 over them; a StateSet the caller pushed first lies beneath.
    kiv::ref_ptr<kivUtil::StateGraph> root = new kivUtil::StateGraph;
    kiv::ref_ptr<kiv::StateSet> ss1 = new kiv::StateSet, ss2 = new kiv::StateSet, ss3 = new kiv::StateSet;
    kivUtil::StateGraph* n3 = root->find_or_insert(ss1.get())->find_or_insert(ss2.get())->find_or_insert(ss3.get());
    kiv::ref_ptr<kivUtil::RenderLeaf> leaf = new kivUtil::RenderLeaf(new NullDrawable, nullptr, nullptr, 1.0f);
    n3->addLeaf(leaf.get());

    kiv::ref_ptr<kiv::StateSet> outside = new kiv::StateSet;
    _state->pushStateSet(outside.get());
    kiv::RenderInfo renderInfo(_state.get(), nullptr);
    leaf->render(renderInfo, nullptr);
    ASSERT_EQ(_state->getStateSetStackSize(), 3u);

    kiv::ref_ptr<ProbeAttribute> light = new ProbeAttribute("light");
    _container->addPositionedAttribute(nullptr, light.get());

    kivtest::NotifyCapture capture;
    _state->pops = 0;
    _state->bareApplies = 0;
    kivUtil::RenderLeaf* previous = leaf.get();
    _container->draw(*_state, previous, nullptr);

    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(_state->pops, 2);
    EXPECT_EQ(_state->bareApplies, 1);
    ASSERT_EQ(_state->getStateSetStackSize(), 1u);
    EXPECT_EQ(_state->getStateSetStack()[0], outside.get());
    EXPECT_EQ(applyLog().size(), 1u);
    EXPECT_EQ(capture.count(kiv::WARN, ""), 0);

    // Without a previous leaf nothing is popped or applied beforehand.
    _state->pops = 0;
    _state->bareApplies = 0;
    _container->draw(*_state, previous, nullptr);
    EXPECT_EQ(_state->pops, 0);
    EXPECT_EQ(_state->bareApplies, 0);
    EXPECT_EQ(_state->getStateSetStackSize(), 1u);
}

TEST_F(PositionalStateRecording, EachAttributeIsAppliedUnderItsChosenMatrix)
{
    // Rotation and translation do not commute, so the order of the product shows.
    const kiv::Matrixd recorded = kiv::Matrixd::translate(1.0, 0.0, 0.0) * kiv::Matrixd::rotate(0.3, 0.0, 1.0, 0.0);
    const kiv::Matrixd post = kiv::Matrixd::rotate(kiv::PI_2, 0.0, 0.0, 1.0) * kiv::Matrixd::translate(0.0, 0.0, -4.0);

    struct Case
    {
        const char* name;
        bool withMatrix;
        bool withPost;
        kiv::Matrixd expected;
    };
    const Case cases[] = {
        { "no_matrix_no_post", false, false, kiv::Matrixd::identity() },
        { "no_matrix_with_post", false, true, post },
        { "matrix_no_post", true, false, recorded },
        { "matrix_times_post", true, true, recorded * post },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        applyLog().clear();
        kiv::ref_ptr<kivUtil::PositionalStateContainer> container = new kivUtil::PositionalStateContainer;
        kiv::ref_ptr<kiv::RefMatrixd> matrix = c.withMatrix ? new kiv::RefMatrixd(recorded) : nullptr;
        kiv::ref_ptr<ProbeAttribute> light = new ProbeAttribute(c.name);
        container->addPositionedAttribute(matrix.get(), light.get());

        // Start from another model-view so that an attribute applied under the wrong one shows.
        kiv::ref_ptr<kiv::RefMatrixd> unrelated = new kiv::RefMatrixd(kiv::Matrixd::translate(7.0, 7.0, 7.0));
        _state->applyModelViewMatrix(unrelated.get());

        kivUtil::RenderLeaf* previous = nullptr;
        container->draw(*_state, previous, c.withPost ? &post : nullptr);

        ASSERT_EQ(applyLog().size(), 1u);
        EXPECT_TRUE(sameMatrix(applyLog()[0].modelView, c.expected));
        if (!c.withMatrix && !c.withPost)
        {
            EXPECT_EQ(applyLog()[0].modelViewObject, nullptr);
        }
        if (c.withMatrix && !c.withPost)
        {
            EXPECT_EQ(applyLog()[0].modelViewObject, matrix.get());
        }
        if (c.withMatrix)
        {
            EXPECT_TRUE(sameMatrix(*matrix, recorded)) << "the recorded matrix must stay as it was";
        }
    }
}

TEST_F(PositionalStateRecording, AttributesBecomeAppliedAndGlobalDefaultsInOrder)
{
    kiv::ref_ptr<ProbeAttribute> light0 = new ProbeAttribute("light0", kiv::StateAttribute::LIGHT, 0);
    kiv::ref_ptr<ProbeAttribute> light1 = new ProbeAttribute("light1", kiv::StateAttribute::LIGHT, 1);
    kiv::ref_ptr<ProbeAttribute> clip = new ProbeAttribute("clip", kiv::StateAttribute::CLIPPLANE, 0);
    _container->addPositionedAttribute(nullptr, light1.get());
    _container->addPositionedAttribute(nullptr, clip.get());
    _container->addPositionedAttribute(nullptr, light0.get());

    kivUtil::RenderLeaf* previous = nullptr;
    _container->draw(*_state, previous, nullptr);

    ASSERT_EQ(applyLog().size(), 3u);
    EXPECT_EQ(applyLog()[0].name, "light1");
    EXPECT_EQ(applyLog()[1].name, "clip");
    EXPECT_EQ(applyLog()[2].name, "light0");
    for (const ProbeAttribute* attr : { light0.get(), light1.get(), clip.get() })
    {
        SCOPED_TRACE(attr->getName());
        EXPECT_EQ(_state->getLastAppliedAttribute(attr->getType(), attr->getMember()), attr);
        EXPECT_EQ(_state->getGlobalDefaultAttribute(attr->getType(), attr->getMember()), attr);
    }
}

TEST_F(PositionalStateRecording, TextureAttributesGoUnitByUnitAscending)
{
    kiv::ref_ptr<ProbeAttribute> onUnit2 = new ProbeAttribute("unit2", kiv::StateAttribute::TEXGEN, 0, true);
    kiv::ref_ptr<ProbeAttribute> onUnit0 = new ProbeAttribute("unit0", kiv::StateAttribute::TEXGEN, 0, true);
    kiv::ref_ptr<ProbeAttribute> light = new ProbeAttribute("light");
    _container->addPositionedTextureAttribute(2, nullptr, onUnit2.get());
    _container->addPositionedTextureAttribute(0, nullptr, onUnit0.get());
    _container->addPositionedAttribute(nullptr, light.get());

    kivUtil::RenderLeaf* previous = nullptr;
    _container->draw(*_state, previous, nullptr);

    // Fixed-function attributes first, then unit 0, then unit 2, each on its own unit.
    ASSERT_EQ(applyLog().size(), 3u);
    EXPECT_EQ(applyLog()[0].name, "light");
    EXPECT_EQ(applyLog()[1].name, "unit0");
    EXPECT_EQ(applyLog()[1].activeUnit, 0u);
    EXPECT_EQ(applyLog()[2].name, "unit2");
    EXPECT_EQ(applyLog()[2].activeUnit, 2u);

    EXPECT_EQ(_state->getLastAppliedTextureAttribute(0, kiv::StateAttribute::TEXGEN), onUnit0.get());
    EXPECT_EQ(_state->getLastAppliedTextureAttribute(2, kiv::StateAttribute::TEXGEN), onUnit2.get());
    EXPECT_EQ(_state->getGlobalDefaultTextureAttribute(0, kiv::StateAttribute::TEXGEN), onUnit0.get());
    EXPECT_EQ(_state->getGlobalDefaultTextureAttribute(2, kiv::StateAttribute::TEXGEN), onUnit2.get());
}

TEST_F(PositionalStateRecording, LaterStateChangesFallBackToThePositionedValue)
{
    // A StateSet replacing light 0 is applied and then left: the tracker restores light 0. With
    // the container drawn first that is the positioned light; without it, the tracker's own
    // default (which this probe names "default").
    for (bool withContainer : { true, false })
    {
        SCOPED_TRACE(withContainer ? "with_container" : "without_container");
        applyLog().clear();
        kiv::ref_ptr<RecordingState> state = new RecordingState;
        kiv::ref_ptr<ProbeAttribute> positioned = new ProbeAttribute("positioned");
        kiv::ref_ptr<ProbeAttribute> replacement = new ProbeAttribute("replacement");
        kiv::ref_ptr<kiv::StateSet> stateset = new kiv::StateSet;
        stateset->setAttribute(replacement.get());

        if (withContainer)
        {
            kiv::ref_ptr<kivUtil::PositionalStateContainer> container = new kivUtil::PositionalStateContainer;
            container->addPositionedAttribute(nullptr, positioned.get());
            kivUtil::RenderLeaf* previous = nullptr;
            container->draw(*state, previous, nullptr);
        }
        state->apply(stateset.get());
        state->apply();

        ASSERT_FALSE(applyLog().empty());
        EXPECT_EQ(applyLog().back().name, withContainer ? "positioned" : "default");
        ASSERT_GE(applyLog().size(), 2u);
        EXPECT_EQ(applyLog()[applyLog().size() - 2].name, "replacement");
    }
}

// ---- on real GL: a lit quad ------------------------------------------------------------------

/** A quad across most of the viewport at model z = 0 facing +z, drawn through one RenderLeaf
  * under a node whose StateSet turns on lighting and light 0, with an orthographic projection
  * and a model-view that puts it at eye z = -5. */
struct LitQuad
{
    kiv::ref_ptr<kivUtil::StateGraph> root = new kivUtil::StateGraph;
    kiv::ref_ptr<kiv::StateSet> lighting = new kiv::StateSet;
    kiv::ref_ptr<kiv::Geometry> quad = new kiv::Geometry;
    kiv::ref_ptr<kiv::RefMatrixd> projection = new kiv::RefMatrixd;
    kiv::ref_ptr<kiv::RefMatrixd> modelview = new kiv::RefMatrixd(kiv::Matrixd::translate(0.0, 0.0, -5.0));

    LitQuad()
    {
        projection->makeOrtho(-1.0, 1.0, -1.0, 1.0, -20.0, 20.0);
        lighting->setMode(GL_LIGHTING, kiv::StateAttribute::ON);
        lighting->setMode(GL_LIGHT0, kiv::StateAttribute::ON);

        kiv::ref_ptr<kiv::Vec3Array> coords = new kiv::Vec3Array;
        coords->push_back(kiv::Vec3(-0.8f, -0.8f, 0.0f));
        coords->push_back(kiv::Vec3(0.8f, -0.8f, 0.0f));
        coords->push_back(kiv::Vec3(0.8f, 0.8f, 0.0f));
        coords->push_back(kiv::Vec3(-0.8f, 0.8f, 0.0f));
        quad->setVertexArray(coords.get());
        kiv::ref_ptr<kiv::Vec3Array> normals = new kiv::Vec3Array;
        normals->push_back(kiv::Vec3(0.0f, 0.0f, 1.0f));
        quad->setNormalArray(normals.get(), kiv::Geometry::BIND_OVERALL);
        quad->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 4));
        quad->setUseDisplayList(false);
    }

    /** A leaf for the quad under a node of the lighting StateSet plus `extra` (when given). */
    kiv::ref_ptr<kivUtil::RenderLeaf> makeLeaf(kiv::StateSet* extra, kiv::RefMatrixd* leafModelview)
    {
        kivUtil::StateGraph* node = root->find_or_insert(lighting.get());
        if (extra) node = node->find_or_insert(extra);
        kiv::ref_ptr<kivUtil::RenderLeaf> leaf = new kivUtil::RenderLeaf(quad.get(), projection.get(), leafModelview, 5.0f);
        node->addLeaf(leaf.get());
        return leaf;
    }
};

/** A tracker of its own on the shared context, so that the global defaults set here do not
  * outlive the test; GL is put back to its defaults before and after. */
class PositionalStateGL : public ::testing::Test
{
    protected:
        void SetUp() override
        {
            _gc = kivtest::GLTestEnvironment::context();
            if (!_gc) return;
            kivtest::GLTestEnvironment::resetGL();
            glDisable(GL_LIGHT0);
            glDisable(GL_CLIP_PLANE0);
            _state = new kiv::State;
            _state->setContextID(kivtest::GLTestEnvironment::state()->getContextID());
            _state->setGraphicsContext(_gc);
            _state->initializeExtensionProcs();
            _state->dirtyAllVertexArrays();
        }

        void TearDown() override
        {
            if (!_gc) return;
            _state->popAllStateSets();
            _state->apply();
            _state->disableAllVertexArrays();
            glDisable(GL_LIGHT0);
            glDisable(GL_CLIP_PLANE0);
            kivtest::GLTestEnvironment::resetGL();
        }

        /** Draws the container, then the leaves in order, the way a render stage does. */
        void drawPass(kivUtil::PositionalStateContainer& container, const kiv::Matrixd* postMult,
                      const std::vector<kivUtil::RenderLeaf*>& leaves)
        {
            glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            kiv::RenderInfo renderInfo(_state.get(), nullptr);
            kivUtil::RenderLeaf* previous = nullptr;
            container.draw(*_state, previous, postMult);
            for (kivUtil::RenderLeaf* leaf : leaves)
            {
                leaf->render(renderInfo, previous);
                previous = leaf;
            }
            glFinish();
            EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
            // Leave the tracker with nothing pushed, as a stage does at its end.
            if (previous && previous->_parent)
                kivUtil::StateGraph::moveToRootStateGraph(*_state, previous->_parent->_parent);
            _state->apply();
        }

        kiv::GraphicsContext* _gc = nullptr;
        kiv::ref_ptr<kiv::State> _state;
};

int brightness(const std::array<unsigned char, 4>& p) { return (p[0] + p[1] + p[2]) / 3; }

TEST_F(PositionalStateGL, PositionedLightLightsTheQuadOnlyFromInFront)
{
    ASSERT_NE(_gc, nullptr) << kivtest::GLTestEnvironment::failureReason();

    // A white point light 2 units along +z of its own frame. The quad is at eye z = -5 facing
    // +z: the light lights it when its matrix puts it at eye z > -5, not when behind.
    const kiv::Matrixd rotateHalfTurnX = kiv::Matrixd::rotate(kiv::PI, 1.0, 0.0, 0.0);
    const kiv::Matrixd postMult = kiv::Matrixd::translate(0.0, 0.0, -5.0);
    struct Case
    {
        const char* name;
        bool withMatrix;
        kiv::Matrixd matrix;
        bool withPost;
        bool lit;
    };
    const Case cases[] = {
        // eye z -3: in front.
        { "in_front_under_its_matrix", true, kiv::Matrixd::translate(0.0, 0.0, -5.0), false, true },
        // eye z -7: behind.
        { "behind_under_its_matrix", true, kiv::Matrixd::translate(0.0, 0.0, -9.0), false, false },
        // Turned to local z -2, then moved by -5: eye z -7, behind (the other order would
        // give +3, in front).
        { "its_matrix_then_the_post_multiply", true, rotateHalfTurnX, true, false },
        // No matrix of its own: the post-multiply alone puts it at eye z -3.
        { "post_multiply_alone", false, kiv::Matrixd::identity(), true, true },
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LitQuad scene;
        kiv::ref_ptr<kivUtil::RenderLeaf> leaf = scene.makeLeaf(nullptr, scene.modelview.get());

        kiv::ref_ptr<kiv::Light> light = new kiv::Light(0);
        light->setPosition(kiv::Vec4(0.0f, 0.0f, 2.0f, 1.0f));
        light->setDiffuse(kiv::Vec4(1.0f, 1.0f, 1.0f, 1.0f));
        light->setAmbient(kiv::Vec4(0.0f, 0.0f, 0.0f, 1.0f));
        kiv::ref_ptr<kivUtil::PositionalStateContainer> container = new kivUtil::PositionalStateContainer;
        container->addPositionedAttribute(c.withMatrix ? new kiv::RefMatrixd(c.matrix) : nullptr, light.get());

        drawPass(*container, c.withPost ? &postMult : nullptr, { leaf.get() });

        const std::array<unsigned char, 4> centre = kivtest::GLTestEnvironment::readPixel(32, 32);
        const std::array<unsigned char, 4> outside = kivtest::GLTestEnvironment::readPixel(1, 1);
        EXPECT_EQ(brightness(outside), 0) << "the clear colour outside the quad";
        if (c.lit)
        {
            EXPECT_GT(brightness(centre), 120) << int(centre[0]) << " " << int(centre[1]) << " " << int(centre[2]);
        }
        else
        {
            EXPECT_LT(brightness(centre), 40) << int(centre[0]) << " " << int(centre[1]) << " " << int(centre[2]);
        }
    }
}

TEST_F(PositionalStateGL, LaterStateChangesRestoreThePositionedLight)
{
    ASSERT_NE(_gc, nullptr) << kivtest::GLTestEnvironment::failureReason();

    // The positioned light 0 is red. The first leaf's StateSet replaces light 0 by a green
    // one; the second leaf's StateSet does not set light 0, so the tracker restores its global
    // default: the positioned red light, not its own default light 0 (white).
    LitQuad scene;
    kiv::ref_ptr<kiv::Light> red = new kiv::Light(0);
    red->setPosition(kiv::Vec4(0.0f, 0.0f, 1.0f, 0.0f));
    red->setDiffuse(kiv::Vec4(1.0f, 0.0f, 0.0f, 1.0f));
    red->setAmbient(kiv::Vec4(0.0f, 0.0f, 0.0f, 1.0f));
    kiv::ref_ptr<kiv::Light> green = new kiv::Light(*red);
    green->setDiffuse(kiv::Vec4(0.0f, 1.0f, 0.0f, 1.0f));

    kiv::ref_ptr<kiv::StateSet> withGreen = new kiv::StateSet;
    withGreen->setAttribute(green.get());
    kiv::ref_ptr<kiv::StateSet> plain = new kiv::StateSet;
    plain->setMode(GL_CULL_FACE, kiv::StateAttribute::OFF);

    // The first leaf covers the left half, the second the right half.
    kiv::ref_ptr<kiv::RefMatrixd> leftHalf = new kiv::RefMatrixd(
        kiv::Matrixd::scale(0.5, 1.0, 1.0) * kiv::Matrixd::translate(-0.5, 0.0, -5.0));
    kiv::ref_ptr<kiv::RefMatrixd> rightHalf = new kiv::RefMatrixd(
        kiv::Matrixd::scale(0.5, 1.0, 1.0) * kiv::Matrixd::translate(0.5, 0.0, -5.0));
    kiv::ref_ptr<kivUtil::RenderLeaf> first = scene.makeLeaf(withGreen.get(), leftHalf.get());
    kiv::ref_ptr<kivUtil::RenderLeaf> second = scene.makeLeaf(plain.get(), rightHalf.get());

    kiv::ref_ptr<kivUtil::PositionalStateContainer> container = new kivUtil::PositionalStateContainer;
    container->addPositionedAttribute(nullptr, red.get());
    drawPass(*container, nullptr, { first.get(), second.get() });

    const std::array<unsigned char, 4> left = kivtest::GLTestEnvironment::readPixel(16, 32);
    const std::array<unsigned char, 4> right = kivtest::GLTestEnvironment::readPixel(48, 32);
    EXPECT_LT(left[0], 40);
    EXPECT_GT(left[1], 150);
    EXPECT_GT(right[0], 150) << "the positioned red light is back";
    EXPECT_LT(right[1], 40) << "not the default white light 0";
    EXPECT_LT(right[2], 40);
}

TEST_F(PositionalStateGL, PositionedClipPlaneCutsUnderItsMatrix)
{
    ASSERT_NE(_gc, nullptr) << kivtest::GLTestEnvironment::failureReason();

    // Plane x >= 0 of its own frame. Moved by +0.4 along x it keeps eye x >= 0.4 only; the
    // quad's own model-view (eye z -5) has no say in where the plane lies.
    const kiv::Matrixd shift = kiv::Matrixd::translate(0.4, 0.0, 0.0);
    struct Case
    {
        const char* name;
        bool withMatrix;
        bool withPost;
        bool keepsEyeX02;
    };
    const Case cases[] = {
        { "identity_matrix", false, false, true },
        { "shifted_by_its_matrix", true, false, false },
        { "shifted_by_the_post_multiply", false, true, false },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LitQuad scene;
        scene.lighting->setMode(GL_LIGHTING, kiv::StateAttribute::OFF);
        scene.lighting->setMode(GL_LIGHT0, kiv::StateAttribute::OFF);
        scene.lighting->setMode(GL_CLIP_PLANE0, kiv::StateAttribute::ON);
        kiv::ref_ptr<kiv::Vec4Array> white = new kiv::Vec4Array;
        white->push_back(kiv::Vec4(1.0f, 1.0f, 1.0f, 1.0f));
        scene.quad->setColorArray(white.get(), kiv::Geometry::BIND_OVERALL);
        kiv::ref_ptr<kivUtil::RenderLeaf> leaf = scene.makeLeaf(nullptr, scene.modelview.get());

        kiv::ref_ptr<kiv::ClipPlane> plane = new kiv::ClipPlane(0, 1.0, 0.0, 0.0, 0.0);
        kiv::ref_ptr<kivUtil::PositionalStateContainer> container = new kivUtil::PositionalStateContainer;
        container->addPositionedAttribute(c.withMatrix ? new kiv::RefMatrixd(shift) : nullptr, plane.get());

        drawPass(*container, c.withPost ? &shift : nullptr, { leaf.get() });

        // Columns 19, 38 and 51 are at eye x -0.4, 0.2 and 0.6.
        EXPECT_EQ(brightness(kivtest::GLTestEnvironment::readPixel(19, 32)), 0);
        EXPECT_EQ(brightness(kivtest::GLTestEnvironment::readPixel(38, 32)), c.keepsEyeX02 ? 255 : 0);
        EXPECT_EQ(brightness(kivtest::GLTestEnvironment::readPixel(51, 32)), 255);
    }
}

}
