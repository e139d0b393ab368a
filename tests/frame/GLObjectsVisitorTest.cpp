// GLObjectsVisitor and GLObjectsOperation on real GL: shared drawables are compiled once per
// traversal, the switch bits apply without a state, StateSet uniforms are loaded into the
// program in force, a StateSet with uniforms and no program switches programs off, and a
// uniform applied after its program was released does not reach the released object.

#include <kivUtil/GLObjectsVisitor>

#include "GLTestEnvironment.h"

#include <kiv/Camera>
#include <kiv/GLExtensions>
#include <kiv/GLObjects>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/GraphicsContext>
#include <kiv/Group>
#include <kiv/PrimitiveSet>
#include <kiv/Program>
#include <kiv/Shader>
#include <kiv/State>
#include <kiv/StateSet>
#include <kiv/Uniform>

#include <gtest/gtest.h>

using kiv::ref_ptr;
using kivUtil::GLObjectsVisitor;

namespace {

// Counts compiles, to see how often the visitor reaches a drawable.
class CountingGeometry : public kiv::Geometry
{
    public:
        void compileGLObjects(kiv::RenderInfo& renderInfo) const override
        {
            ++compiles;
            kiv::Geometry::compileGLObjects(renderInfo);
        }
        mutable int compiles = 0;
};

CountingGeometry* makeTriangle()
{
    CountingGeometry* geometry = new CountingGeometry;
    kiv::Vec3Array* vertices = new kiv::Vec3Array;
    vertices->push_back(kiv::Vec3(0, 0, 0));
    vertices->push_back(kiv::Vec3(1, 0, 0));
    vertices->push_back(kiv::Vec3(0, 1, 0));
    geometry->setVertexArray(vertices);
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));
    return geometry;
}

kiv::Program* makeProgram()
{
    kiv::Program* program = new kiv::Program;
    program->addShader(new kiv::Shader(kiv::Shader::VERTEX,
        "uniform float scale;\nvoid main() { gl_Position = gl_Vertex * scale; }\n"));
    program->addShader(new kiv::Shader(kiv::Shader::FRAGMENT,
        "uniform float scale;\nvoid main() { gl_FragColor = vec4(scale); }\n"));
    return program;
}

GLint currentProgram()
{
    GLint handle = -1;
    glGetIntegerv(0x8B8D /* GL_CURRENT_PROGRAM */, &handle);
    return handle;
}

}

TEST(GLObjectsVisitor, NamesAndReset)
{
    GLObjectsVisitor visitor(GLObjectsVisitor::BUILD_DISPLAY_LISTS);
    EXPECT_STREQ(visitor.libraryName(), "\"kiv\"");
    EXPECT_STREQ(visitor.className(), "\"GLObjectsVisitor\"");
    EXPECT_EQ(visitor.getMode(), 0x4u);
    EXPECT_EQ(visitor.getTraversalMode(), kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
}

// One drawable under two geodes: compiled once per traversal; reset() lets the next one
// compile it again, without reset it is skipped.
TEST(GLObjectsVisitor, SharedDrawableCompiledOnce)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    ref_ptr<CountingGeometry> shared = makeTriangle();
    ref_ptr<kiv::Group> root = new kiv::Group;
    for (int i = 0; i < 2; ++i)
    {
        kiv::Geode* geode = new kiv::Geode;
        geode->addDrawable(shared.get());
        root->addChild(geode);
    }

    GLObjectsVisitor visitor(GLObjectsVisitor::BUILD_DISPLAY_LISTS);
    visitor.setState(gc->getState());
    root->accept(visitor);
    EXPECT_EQ(shared->compiles, 1);
    root->accept(visitor);
    EXPECT_EQ(shared->compiles, 1);
    visitor.reset();
    root->accept(visitor);
    EXPECT_EQ(shared->compiles, 2);
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
}

// Without a state nothing is compiled, but the switch bits still apply: both display-list
// bits end with display lists on, both vertex-buffer bits end with them off.
TEST(GLObjectsVisitor, NoStateOnlySwitches)
{
    ref_ptr<CountingGeometry> geometry = makeTriangle();
    geometry->setUseDisplayList(false);
    geometry->setUseVertexBufferObjects(true);
    ref_ptr<kiv::Geode> geode = new kiv::Geode;
    geode->addDrawable(geometry.get());

    GLObjectsVisitor visitor(GLObjectsVisitor::BUILD_DISPLAY_LISTS | GLObjectsVisitor::ENABLE_DISPLAY_LISTS |
                             GLObjectsVisitor::DISABLE_DISPLAY_LISTS | GLObjectsVisitor::ENABLE_VERTEX_BUFFERS |
                             GLObjectsVisitor::DISABLE_VERTEX_BUFFERS);
    geode->accept(visitor);
    EXPECT_EQ(geometry->compiles, 0);
    EXPECT_TRUE(geometry->getUseDisplayList());
    EXPECT_FALSE(geometry->getUseVertexBufferObjects());
}

// A program's StateSet above a StateSet with a uniform: the program is compiled and the
// uniform's value is in the program object afterwards. A later StateSet with uniforms in a
// fresh traversal (no program seen) switches the program off.
TEST(GLObjectsVisitor, UniformsLoadedIntoProgramThenProgramSwitchedOff)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kiv::State* state = gc->getState();
    ref_ptr<kiv::Program> program = makeProgram();
    ref_ptr<kiv::Group> root = new kiv::Group;
    root->getOrCreateStateSet()->setAttribute(program.get());
    kiv::Geode* geode = new kiv::Geode;
    geode->getOrCreateStateSet()->addUniform(new kiv::Uniform("scale", 0.25f));
    root->addChild(geode);

    GLObjectsVisitor visitor(GLObjectsVisitor::BUILD_STATE_OBJECTS);
    visitor.setState(state);
    root->accept(visitor);

    ref_ptr<kiv::Program::PerContextProgram> pcp = program->getPCP(state->getContextID());
    ASSERT_TRUE(pcp.valid());
    ASSERT_TRUE(pcp->isLinked());
    EXPECT_EQ(state->getLastAppliedProgramObject(), pcp.get());
    EXPECT_EQ(currentProgram(), static_cast<GLint>(pcp->getHandle()));
    kiv::GLExtensions* ext = kiv::GLExtensions::Get(state->getContextID(), true);
    GLfloat value = 0.0f;
    ext->glGetUniformfv(pcp->getHandle(), pcp->getUniformLocation("scale"), &value);
    EXPECT_FLOAT_EQ(value, 0.25f);

    ref_ptr<kiv::Geode> uniformsOnly = new kiv::Geode;
    uniformsOnly->getOrCreateStateSet()->addUniform(new kiv::Uniform("scale", 0.5f));
    GLObjectsVisitor second(GLObjectsVisitor::BUILD_STATE_OBJECTS);
    second.setState(state);
    uniformsOnly->accept(second);
    EXPECT_EQ(state->getLastAppliedProgramObject(), nullptr);
    EXPECT_EQ(currentProgram(), 0);
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
    state->reset();
}

// Releasing a program that the tracker applied last, then applying a uniform: the uniform
// must not reach the released program object (no GL error, no use of freed memory; the
// sanitizer build checks the latter).
TEST(GLObjectsVisitor, ReleasedProgramLeavesNoDanglingLastApplied)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kiv::State* state = gc->getState();
    ref_ptr<kiv::Program> program = makeProgram();
    ref_ptr<kiv::Group> root = new kiv::Group;
    root->getOrCreateStateSet()->setAttribute(program.get());
    kiv::Geode* geode = new kiv::Geode;
    geode->getOrCreateStateSet()->addUniform(new kiv::Uniform("scale", 0.25f));
    root->addChild(geode);

    GLObjectsVisitor build(GLObjectsVisitor::BUILD_STATE_OBJECTS);
    build.setState(state);
    root->accept(build);
    ASSERT_NE(state->getLastAppliedProgramObject(), nullptr);

    GLObjectsVisitor release(GLObjectsVisitor::FREE_STATE_OBJECTS);
    release.setState(state);
    root->accept(release);
    kiv::flushAllDeletedGLObjects(state->getContextID());

    // A uniform applied through the tracker now goes to whatever it holds as last applied.
    ref_ptr<kiv::StateSet> uniformSet = new kiv::StateSet;
    uniformSet->addUniform(new kiv::Uniform("scale", 0.75f));
    state->apply(uniformSet.get());
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
    // A deleted program stays in use until another is made current; the tracker's reset()
    // does not touch GL, so switch it off here for the tests that follow.
    kiv::GLExtensions::Get(state->getContextID(), true)->glUseProgram(0);
    state->reset();
    kivtest::GLTestEnvironment::resetGL();
}

// The operation walks its subgraph on the context it is run with.
TEST(GLObjectsOperation, CompilesSubgraph)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    ref_ptr<CountingGeometry> geometry = makeTriangle();
    ref_ptr<kiv::Geode> geode = new kiv::Geode;
    geode->addDrawable(geometry.get());
    ref_ptr<kivUtil::GLObjectsOperation> op = new kivUtil::GLObjectsOperation(geode.get(), GLObjectsVisitor::BUILD_DISPLAY_LISTS);
    EXPECT_EQ(op->getName(), "GLObjectOperation");
    EXPECT_FALSE(op->getKeep());
    (*op)(gc);
    EXPECT_EQ(geometry->compiles, 1);
    (*op)(static_cast<kiv::Object*>(gc));
    EXPECT_EQ(geometry->compiles, 2);
}

// Without a subgraph the operation walks every camera attached to the context.
TEST(GLObjectsOperation, CompilesEveryCameraOfTheContext)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    ref_ptr<CountingGeometry> geometry = makeTriangle();
    ref_ptr<kiv::Geode> geode = new kiv::Geode;
    geode->addDrawable(geometry.get());
    ref_ptr<kiv::Camera> camera = new kiv::Camera;
    camera->addChild(geode.get());
    gc->addCamera(camera.get());
    ref_ptr<kivUtil::GLObjectsOperation> op = new kivUtil::GLObjectsOperation(GLObjectsVisitor::BUILD_DISPLAY_LISTS);
    (*op)(gc);
    gc->removeCamera(camera.get());
    EXPECT_EQ(geometry->compiles, 1);
}
