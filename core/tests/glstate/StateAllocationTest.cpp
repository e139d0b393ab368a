// The tracker's hot path allocates nothing once it has met every set: a render loop's pushes,
// pops, applies on top, bin sets inserted and removed at a position, matrices and uniforms,
// with GL errors checked after every call, run with every operator new of the process counted.
#include "GLTestEnvironment.h"

#include <kiv/BlendFunc>
#include <kiv/LineWidth>
#include <kiv/Program>
#include <kiv/RefMatrix>
#include <kiv/Shader>
#include <kiv/State>
#include <kiv/StateSet>
#include <kiv/TexEnv>
#include <kiv/Uniform>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "CountingNew.h"

namespace {

using kiv::StateAttribute;
using kiv::StateSet;
using kiv::ref_ptr;

// A scene's worth of state: a root with a program and a uniform, a chain below it, a bin set,
// and sibling leaf sets that change a mode, an attribute, a texture attribute and a uniform.
struct Scene
{
    ref_ptr<StateSet> root = new StateSet;
    std::vector<ref_ptr<StateSet> > chain;
    ref_ptr<StateSet> bin = new StateSet;
    std::vector<ref_ptr<StateSet> > leaves;
    std::vector<ref_ptr<kiv::RefMatrixd> > matrices;
    ref_ptr<kiv::Program> program = new kiv::Program;

    Scene()
    {
        program->addShader(new kiv::Shader(kiv::Shader::VERTEX,
            "uniform float scale;\nuniform float tint;\n"
            "void main() { gl_Position = gl_Vertex * scale * tint; }\n"));
        root->setAttribute(program.get());
        root->addUniform(new kiv::Uniform("scale", 1.0f));
        root->setMode(GL_DEPTH_TEST, StateAttribute::ON);
        for (int d = 0; d < 3; ++d)
        {
            StateSet* ss = new StateSet;
            ss->setAttributeAndModes(new kiv::LineWidth(1.0f + d), StateAttribute::ON);
            ss->setMode(GL_CULL_FACE, (d & 1) ? StateAttribute::ON : StateAttribute::OFF);
            chain.push_back(ss);
        }
        bin->setAttributeAndModes(new kiv::BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA), StateAttribute::ON | StateAttribute::OVERRIDE);
        for (int l = 0; l < 8; ++l)
        {
            StateSet* ss = new StateSet;
            ss->setMode(GL_BLEND, (l & 1) ? StateAttribute::ON : StateAttribute::OFF);
            ss->setAttribute(new kiv::LineWidth(5.0f + l));
            ss->setTextureAttribute(1, new kiv::TexEnv((l & 1) ? kiv::TexEnv::DECAL : kiv::TexEnv::MODULATE));
            ss->addUniform(new kiv::Uniform("tint", float(l)));
            leaves.push_back(ss);
            matrices.push_back(new kiv::RefMatrixd(kiv::Matrixd::translate(double(l), 0.0, 0.0)));
        }
    }

    // One frame as the render graph draws it: the chain pushed, the bin set inserted beneath
    // it, the leaves applied on top with their matrices, everything popped again.
    void frame(kiv::State& state) const
    {
        state.pushStateSet(root.get());
        for (const auto& ss : chain) state.pushStateSet(ss.get());
        state.insertStateSet(1, bin.get());
        for (size_t l = 0; l < leaves.size(); ++l)
        {
            state.applyProjectionMatrix(nullptr);
            state.applyModelViewMatrix(matrices[l].get());
            state.apply(leaves[l].get());
            if (l == leaves.size() / 2)
            {
                state.popStateSet();
                state.pushStateSet(chain.back().get());
            }
        }
        state.removeStateSet(1);
        state.popAllStateSets();
        state.apply();
    }
};

TEST(StateAllocationTest, SteadyFramesAllocateNothing)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    ref_ptr<kiv::State> state = new kiv::State;
    state->setContextID(gc->getState() ? gc->getState()->getContextID() : 0);
    state->setGraphicsContext(gc);
    state->initializeExtensionProcs();
    state->reset();
    state->setCheckForGLErrors(kiv::State::ONCE_PER_ATTRIBUTE);

    Scene scene;
    // The first frames meet every record, compile the program and size the lists.
    for (int i = 0; i < 3; ++i) scene.frame(*state);
    ASSERT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);

    const unsigned long long before = kivtest::allocationCount();
    for (int i = 0; i < 20; ++i) scene.frame(*state);
    EXPECT_EQ(kivtest::allocationCount() - before, 0u);

    // The counter sees allocations at all (otherwise the check above means nothing).
    const unsigned long long beforeNew = kivtest::allocationCount();
    ref_ptr<StateSet> fresh = new StateSet;
    EXPECT_GT(kivtest::allocationCount(), beforeNew);

    scene.program->releaseGLObjects(state.get());
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
}

}
