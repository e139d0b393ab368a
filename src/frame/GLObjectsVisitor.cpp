// Compiling and releasing the OpenGL objects of a scene ahead of drawing: display lists and
// buffer objects of drawables, textures and programs of StateSets, and the uniforms of the
// StateSets loaded into the program in force. Every object is handled once per traversal
// (ordered pointer sets), so shared drawables and StateSets cost one compile.
//
// Cost: O((nodes + drawables + StateSets) log n) plus the GL work itself.

#include <kivUtil/GLObjectsVisitor>

#include <kiv/Camera>
#include <kiv/Drawable>
#include <kiv/GLExtensions>
#include <kiv/Geode>
#include <kiv/GraphicsContext>
#include <kiv/Node>
#include <kiv/State>
#include <kiv/StateSet>

namespace kivUtil {

GLObjectsVisitor::GLObjectsVisitor(Mode mode)
    : _mode(mode)
{
    setTraversalMode(kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
}

GLObjectsVisitor::~GLObjectsVisitor() {}

const char* GLObjectsVisitor::libraryName() const { return "\"kiv\""; }
const char* GLObjectsVisitor::className() const { return "\"GLObjectsVisitor\""; }

void GLObjectsVisitor::reset()
{
    _drawablesAppliedSet.clear();
    _stateSetAppliedSet.clear();
}

void GLObjectsVisitor::apply(kiv::Node& node)
{
    if (kiv::StateSet* stateset = node.getStateSet()) apply(*stateset);
    traverse(node);
}

void GLObjectsVisitor::apply(kiv::Geode& node)
{
    if (kiv::StateSet* stateset = node.getStateSet()) apply(*stateset);

    for (unsigned int i = 0; i < node.getNumDrawables(); ++i)
    {
        kiv::Drawable* drawable = node.getDrawable(i);
        if (!drawable) continue;
        apply(*drawable);
        if (kiv::StateSet* stateset = drawable->getStateSet()) apply(*stateset);
    }
}

void GLObjectsVisitor::apply(kiv::Drawable& drawable)
{
    if (!_drawablesAppliedSet.insert(&drawable).second) return;

    // Disable before enable: with both bits a drawable ends with display lists on; vertex
    // buffers the other way round, so with both bits they end off.
    if (_mode & DISABLE_DISPLAY_LISTS) drawable.setUseDisplayList(false);
    if (_mode & ENABLE_DISPLAY_LISTS) drawable.setUseDisplayList(true);
    if ((_mode & BUILD_DISPLAY_LISTS) && _renderInfo.getState()) drawable.compileGLObjects(_renderInfo);
    if (_mode & FREE_DISPLAY_LISTS) drawable.releaseGLObjects(_renderInfo.getState());
    if (_mode & ENABLE_VERTEX_BUFFERS) drawable.setUseVertexBufferObjects(true);
    if (_mode & DISABLE_VERTEX_BUFFERS) drawable.setUseVertexBufferObjects(false);
}

void GLObjectsVisitor::apply(kiv::StateSet& stateset)
{
    if (!_stateSetAppliedSet.insert(&stateset).second) return;

    kiv::State* state = _renderInfo.getState();

    if ((_mode & BUILD_STATE_OBJECTS) && state)
    {
        stateset.compileGLObjects(*state);

        if (kiv::Program* program = dynamic_cast<kiv::Program*>(stateset.getAttribute(kiv::StateAttribute::PROGRAM)))
            _lastCompiledProgram = program;

        // Load the StateSet's uniforms into the program in force, so they are set before
        // the first frame; without one, make sure no program is left current to take them.
        kiv::ref_ptr<kiv::Program::PerContextProgram> pcp;
        if (_lastCompiledProgram.valid() && !stateset.getUniformList().empty())
            pcp = _lastCompiledProgram->getPCP(state->getContextID());

        if (pcp)
        {
            pcp->useProgram();
            state->setLastAppliedProgramObject(pcp.get());
            for (const auto& entry : stateset.getUniformList())
                if (entry.second.first.valid()) pcp->apply(*entry.second.first);
        }
        else if (state->getLastAppliedProgramObject())
        {
            kiv::GL2Extensions* extensions = kiv::GL2Extensions::Get(state->getContextID(), true);
            if (extensions && extensions->glUseProgram) extensions->glUseProgram(0);
            state->setLastAppliedProgramObject(nullptr);
        }
    }

    if (_mode & FREE_STATE_OBJECTS) stateset.releaseGLObjects(state);

    if ((_mode & CHECK_MODE_VALIDITY) && state) stateset.checkValidityOfAssociatedModes(*state);
}

GLObjectsOperation::GLObjectsOperation(unsigned int mode)
    : kiv::GraphicsOperation("GLObjectOperation", false), _mode(mode)
{
}

GLObjectsOperation::GLObjectsOperation(kiv::Node* subgraph, unsigned int mode)
    : kiv::GraphicsOperation("GLObjectOperation", false), _subgraph(subgraph), _mode(mode)
{
}

GLObjectsOperation::~GLObjectsOperation() {}

void GLObjectsOperation::operator()(kiv::GraphicsContext* context)
{
    if (!context) return;
    GLObjectsVisitor visitor(_mode);
    kiv::State* state = context->getState();
    if (state) state->initializeExtensionProcs();
    visitor.setState(state);

    if (_subgraph.valid())
    {
        _subgraph->accept(visitor);
        return;
    }
    for (kiv::Camera* camera : context->getCameras())
        if (camera) camera->accept(visitor);
}

}
