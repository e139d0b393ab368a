// A positional state container refilled and drawn frame after frame allocates nothing once
// steady: texture-unit entries, post-multiplied matrices and the walked copy are reused.
#include <kivUtil/PositionalStateContainer>

#include <kiv/RefMatrix>
#include <kiv/State>
#include <kiv/StateAttribute>

#include <gtest/gtest.h>

#include "CountingNew.h"

namespace {

// An attribute whose apply makes no GL call.
class QuietAttribute : public kiv::StateAttribute
{
    public:
        QuietAttribute(Type type, bool texture) : _type(type), _texture(texture) {}
        QuietAttribute(const QuietAttribute& rhs, const kiv::CopyOp& copyop = kiv::CopyOp::SHALLOW_COPY)
            : kiv::StateAttribute(rhs, copyop), _type(rhs._type), _texture(rhs._texture) {}
        // Passes both fields on, so the new object keeps reporting the same type and texture flag.
        kiv::Object* cloneType() const override { return new QuietAttribute(_type, _texture); }
        kiv::Object* clone(const kiv::CopyOp& copyop) const override { return new QuietAttribute(*this, copyop); }
        bool isSameKindAs(const kiv::Object* obj) const override { return dynamic_cast<const QuietAttribute*>(obj) != nullptr; }
        const char* libraryName() const override { return "kivtest"; }
        const char* className() const override { return "QuietAttribute"; }
        Type getType() const override { return _type; }
        bool isTextureAttribute() const override { return _texture; }
        int compare(const kiv::StateAttribute& sa) const override
        {
            // The macro also supplies the rhs used in the return below, where a texture attribute
            // sorts after one that is not.
            COMPARE_StateAttribute_Types(QuietAttribute, sa)
            return rhs._texture == _texture ? 0 : (_texture ? 1 : -1);
        }

    protected:
        ~QuietAttribute() override {}
        Type _type;
        bool _texture;
};

// Empties the hooks through which the tracker would reach GL, so the test needs no context while
// the tracker's own bookkeeping still runs. The two texture-unit hooks answer true, as if the
// switch had worked.
class SilentState : public kiv::State
{
    protected:
        ~SilentState() override {}
        void issueMode(kiv::StateAttribute::GLMode, bool) override {}
        void issueAttribute(const kiv::StateAttribute&) override {}
        void issueUniform(const kiv::Uniform&) override {}
        bool issueActiveTexture(unsigned int) override { return true; }
        bool issueClientActiveTexture(unsigned int) override { return true; }
        void issueLoadMatrix(GLenum, const kiv::Matrixd&) override {}
        void issueClientState(GLenum, unsigned int, bool) override {}
        void issuePointer(GLenum, unsigned int, GLint, GLenum, GLboolean, GLsizei, const GLvoid*) override {}
        void issueBindBuffer(GLenum, GLuint) override {}
};

// Works by difference: warm up, read the allocation counter, run the same frames again and
// compare. Everything a frame needs from outside the container is created before the counter is
// read, so only refilling and drawing are measured.
TEST(PositionalStateContainerAllocation, SteadyFramesAllocateNothing)
{
    kiv::ref_ptr<kivUtil::PositionalStateContainer> psc = new kivUtil::PositionalStateContainer;
    kiv::ref_ptr<kiv::State> state = new SilentState;
    kiv::ref_ptr<kiv::StateAttribute> light = new QuietAttribute(kiv::StateAttribute::LIGHT, false);
    kiv::ref_ptr<kiv::StateAttribute> texgen0 = new QuietAttribute(kiv::StateAttribute::TEXGEN, true);
    kiv::ref_ptr<kiv::StateAttribute> texgen2 = new QuietAttribute(kiv::StateAttribute::TEXGEN, true);
    kiv::ref_ptr<kiv::RefMatrixd> matrix = new kiv::RefMatrixd(kiv::Matrixd::translate(1, 2, 3));
    const kiv::Matrixd postMult = kiv::Matrixd::translate(0, 0, -5);

    // One frame covers the combinations that matter: entries with and without a matrix, plain and
    // texture attributes, and units added out of order (2 before 0). The previous leaf is null, so
    // draw has no state chain to pop first.
    auto frame = [&]() {
        psc->reset();
        psc->addPositionedAttribute(matrix.get(), light.get());
        psc->addPositionedAttribute(nullptr, light.get());
        psc->addPositionedTextureAttribute(2, matrix.get(), texgen2.get());
        psc->addPositionedTextureAttribute(0, nullptr, texgen0.get());
        kivUtil::RenderLeaf* previous = nullptr;
        // With the post-multiply, entries that carry a matrix need a product, here translate(1, 2,
        // 3) x translate(0, 0, -5) = translate(1, 2, -2). The second draw passes null and uses the
        // recorded matrices as they are.
        psc->draw(*state, previous, &postMult);
        psc->draw(*state, previous, nullptr);
    };
    // Two warm-up frames may allocate freely; they let the container and the tracker grow whatever
    // storage they keep.
    frame();
    frame();
    unsigned long long before = kivtest::allocationCount();
    frame();
    frame();
    // The subtraction is evaluated before the assertion does any work of its own, so that work
    // cannot disturb the count.
    EXPECT_EQ(kivtest::allocationCount() - before, 0u);

    // What callers see is unchanged: reset empties both lists, units come back in order.
    psc->reset();
    EXPECT_TRUE(psc->getAttrMatrixList().empty());
    EXPECT_TRUE(psc->getTexUnitAttrMatrixListMap().empty());
    // Units 5 and 1 differ from the 0 and 2 used by the frames, so a size of 2 also shows that no
    // old unit lingers as an empty entry. Adding 5 first makes the ascending order visible.
    psc->addPositionedTextureAttribute(5, nullptr, texgen0.get());
    psc->addPositionedTextureAttribute(1, nullptr, texgen2.get());
    ASSERT_EQ(psc->getTexUnitAttrMatrixListMap().size(), 2u);
    EXPECT_EQ(psc->getTexUnitAttrMatrixListMap().begin()->first, 1u);
    EXPECT_EQ(psc->getTexUnitAttrMatrixListMap().begin()->second.size(), 1u);
    EXPECT_EQ(psc->getTexUnitAttrMatrixListMap().rbegin()->first, 5u);

    // The post-multiplied matrix the tracker was given holds matrix x postMult.
    kivUtil::RenderLeaf* previous = nullptr;
    // Drops the texture entries added above. They are drawn after the light and have no matrix, so
    // they would leave the bare post-multiply as the tracker's model-view instead of the light's
    // product.
    psc->reset();
    psc->addPositionedAttribute(matrix.get(), light.get());
    psc->draw(*state, previous, &postMult);
    // Works out to translate(1, 2, -2). The whole-number offsets are exact in double precision, so
    // plain equality is enough.
    kiv::Matrixd expected = static_cast<const kiv::Matrixd&>(*matrix) * postMult;
    EXPECT_EQ(state->getModelViewMatrix(), expected);
}

}
