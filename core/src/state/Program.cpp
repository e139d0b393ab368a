// Program: the shaders and attribute bindings of a GLSL program and its linked program object
// per context. Program objects are created, compiled and linked on first apply (or compile)
// with the context current, and queued for deletion when released. A program without shaders
// stands for the fixed-function pipeline.

#include <kiv/Program>

#include <kiv/ContextData>
#include <kiv/GLExtensions>
#include <kiv/GLObjects>
#include <kiv/Notify>
#include <kiv/State>

#include <algorithm>

using namespace kiv;

namespace {

/** Whether a uniform of type t may be sent to an active uniform of GL type glType. */
bool uniformTypeMatches(Uniform::Type t, GLenum glType)
{
    // Works because the Uniform::Type values are compared directly as GL type enums; a new type
    // must keep to that numbering.
    if (static_cast<GLenum>(t) == glType) return true;
    // Samplers are set with the int setter (the texture unit).
    if (t == Uniform::INT)
    {
        switch (glType)
        {
            case GL_SAMPLER_1D: case GL_SAMPLER_2D: case GL_SAMPLER_3D: case GL_SAMPLER_CUBE:
            case GL_SAMPLER_1D_SHADOW: case GL_SAMPLER_2D_SHADOW: case GL_SAMPLER_2D_RECT:
                return true;
            default:
                return false;
        }
    }
    return false;
}

}

// ---- PerContextProgram ----------------------------------------------------------------------

Program::PerContextProgram::PerContextProgram(const Program* program, unsigned int contextID, const GLExtensions* extensions)
    : _program(program), _contextID(contextID), _contextGeneration(getContextGeneration(contextID)),
      _extensions(extensions), _glProgramHandle(0),
      _needsLink(true), _isLinked(false)
{
    // Needs the context current. If creation yields 0, linkProgram() returns at once and the next
    // getOrCreatePCP() tries again through recreate().
    _glProgramHandle = _extensions->glCreateProgram();
}

Program::PerContextProgram::~PerContextProgram()
{
    release();
}

void Program::PerContextProgram::release()
{
    // The handle is queued only while the context id still has the generation it was made in.
    // After a change the same number could name an object of another context, so it is just
    // forgotten.
    if (_glProgramHandle && _contextGeneration == getContextGeneration(_contextID))
        scheduleGLObjectForDeletion(_contextID, kiv::GLObjectKind::PROGRAM, _glProgramHandle);
    // A zero handle marks the object as released, which makes a second release(), such as the one
    // from the destructor, harmless.
    _glProgramHandle = 0;
    _isLinked = false;
    _needsLink = true;
    _attachedShaders.clear();
    _uniformInfoMap.clear();
    _attribInfoMap.clear();
    _lastAppliedUniformList.clear();
}

void Program::PerContextProgram::recreate()
{
    if (_glProgramHandle) return;
    // Must be renewed along with the handle; with the old generation, release() would drop the new
    // program without queuing it for deletion.
    _contextGeneration = getContextGeneration(_contextID);
    _glProgramHandle = _extensions->glCreateProgram();
    _needsLink = true;
}

void Program::PerContextProgram::linkProgram()
{
    // Program::apply() calls this on each use, so the usual case has to end here.
    if (!_needsLink || !_glProgramHandle) return;
    // Lowered before the work starts, so a failed link is not repeated on each apply; it waits
    // until the flag is raised again.
    _needsLink = false;
    _isLinked = false;
    // Linking can move locations and resets uniform values to their defaults. Keeping the old
    // lists would send to wrong locations, or make apply() skip values the program has lost.
    _uniformInfoMap.clear();
    _attribInfoMap.clear();
    _lastAppliedUniformList.clear();

    // Attach the program's current shaders (compiling them as needed) in place of the ones GL
    // reports attached (asked rather than remembered: a released shader's handle is gone).
    if (_extensions->glGetAttachedShaders && _extensions->glDetachShader)
    {
        GLint numAttached = 0;
        _extensions->glGetProgramiv(_glProgramHandle, GL_ATTACHED_SHADERS, &numAttached);
        if (numAttached > 0)
        {
            std::vector<GLuint> attached(static_cast<size_t>(numAttached), 0);
            GLsizei count = 0;
            _extensions->glGetAttachedShaders(_glProgramHandle, numAttached, &count, attached.data());
            // Uses the count GL wrote, not the size asked for.
            for (GLsizei i = 0; i < count; ++i) _extensions->glDetachShader(_glProgramHandle, attached[static_cast<size_t>(i)]);
        }
    }
    _attachedShaders.clear();

    bool allCompiled = true;
    for (unsigned int i = 0; i < _program->getNumShaders(); ++i)
    {
        const Shader* shader = _program->getShader(i);
        // The ref_ptr keeps the per-context shader alive while it is compiled and attached.
        ref_ptr<Shader::PerContextShader> pcs = shader ? shader->getPCS(_contextID) : nullptr;
        if (!pcs.valid())
        {
            notify(WARN) << "Warning: Program \"" << _program->getName() << "\": shader " << i
                         << " has no type or source; it is left out." << std::endl;
            continue;
        }
        pcs->compileShader();
        // A shader that fails to compile is attached anyway: the link then fails and reports it,
        // and this flag merely adds the hint to the warning.
        allCompiled = allCompiled && pcs->isCompiled();
        pcs->attachShader(_glProgramHandle);
        _attachedShaders.push_back(pcs->getHandle());
    }

    // GL reads attribute and fragment output bindings at link time, so they must be set before
    // glLinkProgram. This is also why changing a binding calls dirtyProgram().
    for (const auto& binding : _program->getAttribBindingList())
        _extensions->glBindAttribLocation(_glProgramHandle, binding.second, binding.first.c_str());
    if (_extensions->glBindFragDataLocation)
        for (const auto& binding : _program->getFragDataBindingList())
            _extensions->glBindFragDataLocation(_glProgramHandle, binding.second, binding.first.c_str());

    _extensions->glLinkProgram(_glProgramHandle);

    GLint status = GL_FALSE;
    _extensions->glGetProgramiv(_glProgramHandle, GL_LINK_STATUS, &status);
    // Some contexts accept linking with nothing attached. Requiring an attached shader keeps such
    // a program from counting as usable.
    _isLinked = status == GL_TRUE && !_attachedShaders.empty();
    if (!_isLinked)
    {
        std::string log;
        getInfoLog(log);
        notify(WARN) << "Warning: Program \"" << _program->getName() << "\" failed to link"
                     << (allCompiled ? "" : " (a shader did not compile)") << ": " << log << std::endl;
        return;
    }

    queryActiveUniformsAndAttribs();
}

void Program::PerContextProgram::queryActiveUniformsAndAttribs()
{
    GLint numUniforms = 0, maxLength = 0;
    _extensions->glGetProgramiv(_glProgramHandle, GL_ACTIVE_UNIFORMS, &numUniforms);
    _extensions->glGetProgramiv(_glProgramHandle, GL_ACTIVE_UNIFORM_MAX_LENGTH, &maxLength);
    // The size is at least 2 even if GL reports a maximum of 0, so name.data() always points to
    // writable room.
    std::vector<GLchar> name(static_cast<size_t>(std::max(maxLength, 1)) + 1, '\0');
    for (GLint i = 0; i < numUniforms; ++i)
    {
        GLint size = 0;
        GLenum type = 0;
        GLsizei length = 0;
        _extensions->glGetActiveUniform(_glProgramHandle, static_cast<GLuint>(i), static_cast<GLsizei>(name.size()),
                                        &length, &size, &type, name.data());
        // The length excludes the terminator. Holding it at 0 or more keeps a negative value from
        // turning into a huge size_t.
        std::string uniformName(name.data(), static_cast<size_t>(std::max<GLsizei>(length, 0)));
        // Arrays are reported as "name[0]"; uniforms are known by their plain name.
        const std::string::size_type bracket = uniformName.find('[');
        // For example, "bones[0]" becomes "bones", and GL gives the location of the first element
        // for that plain name.
        if (bracket != std::string::npos) uniformName.erase(bracket);
        const GLint location = _extensions->glGetUniformLocation(_glProgramHandle, uniformName.c_str());
        // Built-in uniforms such as gl_ModelViewMatrix are listed as active but have location -1,
        // so they are dropped here.
        if (location >= 0) _uniformInfoMap[uniformName] = ActiveUniform{ location, type, size, false };
    }

    GLint numAttribs = 0;
    maxLength = 0;
    _extensions->glGetProgramiv(_glProgramHandle, GL_ACTIVE_ATTRIBUTES, &numAttribs);
    _extensions->glGetProgramiv(_glProgramHandle, GL_ACTIVE_ATTRIBUTE_MAX_LENGTH, &maxLength);
    name.assign(static_cast<size_t>(std::max(maxLength, 1)) + 1, '\0');
    for (GLint i = 0; i < numAttribs; ++i)
    {
        GLint size = 0;
        GLenum type = 0;
        GLsizei length = 0;
        _extensions->glGetActiveAttrib(_glProgramHandle, static_cast<GLuint>(i), static_cast<GLsizei>(name.size()),
                                       &length, &size, &type, name.data());
        const std::string attribName(name.data(), static_cast<size_t>(std::max<GLsizei>(length, 0)));
        // Built-in attributes such as gl_Vertex stay in the map with -1, which getAttribLocation()
        // also returns for unknown names.
        _attribInfoMap[attribName] = _extensions->glGetAttribLocation(_glProgramHandle, attribName.c_str());
    }
}

bool Program::PerContextProgram::getInfoLog(std::string& infoLog) const
{
    infoLog.clear();
    if (!_glProgramHandle || !_extensions->glGetProgramInfoLog) return false;
    GLint length = 0;
    _extensions->glGetProgramiv(_glProgramHandle, GL_INFO_LOG_LENGTH, &length);
    // The reported length includes the terminator, so 1 means an empty log.
    if (length <= 1) return false;
    std::string buffer(static_cast<size_t>(length), '\0');
    GLsizei written = 0;
    _extensions->glGetProgramInfoLog(_glProgramHandle, length, &written, &buffer[0]);
    // Cuts off the terminator: a reported length of 21 normally leaves 20 characters.
    buffer.resize(static_cast<size_t>(std::max<GLsizei>(written, 0)));
    infoLog = buffer;
    return !infoLog.empty();
}

void Program::PerContextProgram::useProgram() const
{
    if (!_extensions->glUseProgram) return;
    _extensions->glUseProgram(_isLinked ? _glProgramHandle : 0);
}

GLint Program::PerContextProgram::getUniformLocation(const std::string& name) const
{
    auto itr = _uniformInfoMap.find(name);
    return itr != _uniformInfoMap.end() ? itr->second.location : -1;
}

GLint Program::PerContextProgram::getAttribLocation(const std::string& name) const
{
    auto itr = _attribInfoMap.find(name);
    return itr != _attribInfoMap.end() ? itr->second : -1;
}

void Program::PerContextProgram::apply(const Uniform& uniform) const
{
    // This program must be the one in use, because no program handle is passed on and GL sets
    // uniforms on the current program.
    if (!_isLinked) return;
    auto info = _uniformInfoMap.find(uniform.getName());
    // Not an error: a uniform the shaders don't declare, or that the linker removed as unused, is
    // quietly passed over.
    if (info == _uniformInfoMap.end()) return;

    if (!uniformTypeMatches(uniform.getType(), info->second.type))
    {
        if (!info->second.typeWarned)
        {
            // Limits the warning to one per uniform and link, since linkProgram() rebuilds the map
            // with the flag cleared.
            info->second.typeWarned = true;
            notify(WARN) << "Warning: uniform \"" << uniform.getName() << "\" is a " << Uniform::getTypename(uniform.getType())
                         << " but program \"" << _program->getName() << "\" declares another type; it is not sent." << std::endl;
        }
        return;
    }

    // Send only values this program has not received yet.
    auto& last = _lastAppliedUniformList[uniform.getName()];
    // Both parts are needed, as two Uniform objects of the same name can have equal counts. A new
    // entry holds a null pointer and so never matches. A uniform sent at count 3 is skipped until
    // its count becomes 4 or another object takes its place.
    if (last.first == &uniform && last.second == uniform.getModifiedCount()) return;
    uniform.apply(*_extensions, info->second.location);
    last = std::make_pair(&uniform, uniform.getModifiedCount());
}

// ---- Program --------------------------------------------------------------------------------

Program::Program() {}

Program::Program(const Program& rhs, const CopyOp& copyop)
    : StateAttribute(rhs, copyop), _attribBindingList(rhs._attribBindingList),
      _fragDataBindingList(rhs._fragDataBindingList)
{
    // Without the flag, both programs share the same Shader objects; with it, each shader is
    // cloned. The per-context objects are not copied, so the new program links its own.
    const bool deep = (copyop.getCopyFlags() & CopyOp::DEEP_COPY_STATEATTRIBUTES) != 0;
    for (const auto& shader : rhs._shaderList)
    {
        if (!shader.valid()) continue;
        // Going through addShader() also registers this program with the shader.
        addShader(deep ? kiv::clone(shader.get(), copyop) : shader.get());
    }
}

Program::~Program()
{
    for (auto& shader : _shaderList) if (shader.valid()) shader->removeProgramRef(this);
    // Only this program's objects: the shaders may be shared with other programs.
    std::lock_guard<std::mutex> lock(_pcpMutex);
    // getPCP() hands out counted references, so an object may outlive this list. Releasing it here
    // queues the GL program without waiting for the last reference.
    _pcpList.forEach([](unsigned int, ref_ptr<PerContextProgram>& pcp) { if (pcp.valid()) pcp->release(); });
}

int Program::compare(const StateAttribute& sa) const
{
    // Sizes are compared first, which makes each index in the loop valid for both lists.
    COMPARE_StateAttribute_Types(Program, sa)
    if (_shaderList.size() < rhs._shaderList.size()) return -1;
    if (rhs._shaderList.size() < _shaderList.size()) return 1;
    for (size_t i = 0; i < _shaderList.size(); ++i)
    {
        const Shader* lhsShader = _shaderList[i].get();
        const Shader* rhsShader = rhs._shaderList[i].get();
        // The same pointer, or null on both sides, needs no closer look. Otherwise null sorts
        // first and contents decide, so separate shaders with equal contents compare as equal.
        if (lhsShader == rhsShader) continue;
        if (!lhsShader) return -1;
        if (!rhsShader) return 1;
        const int result = lhsShader->compare(*rhsShader);
        if (result != 0) return result;
    }
    COMPARE_StateAttribute_Parameter(_attribBindingList)
    COMPARE_StateAttribute_Parameter(_fragDataBindingList)
    return 0;
}

bool Program::addShader(Shader* shader)
{
    if (!shader)
    {
        notify(WARN) << "Warning: Program::addShader(): null shader ignored." << std::endl;
        return false;
    }
    // Duplicates are recognised by address, not by source. False here means nothing changed, and
    // no relink is requested.
    for (const auto& existing : _shaderList)
        if (existing.get() == shader) return false;
    _shaderList.push_back(shader);
    shader->addProgramRef(this);
    dirtyProgram();
    return true;
}

bool Program::removeShader(Shader* shader)
{
    for (auto itr = _shaderList.begin(); itr != _shaderList.end(); ++itr)
    {
        if (itr->get() != shader) continue;
        // Must come before the erase, which may drop the last reference and destroy the shader.
        shader->removeProgramRef(this);
        _shaderList.erase(itr);
        dirtyProgram();
        return true;
    }
    return false;
}

void Program::addBindAttribLocation(const std::string& name, GLuint index)
{
    _attribBindingList[name] = index;
    dirtyProgram();
}

void Program::removeBindAttribLocation(const std::string& name)
{
    if (_attribBindingList.erase(name)) dirtyProgram();
}

void Program::addBindFragDataLocation(const std::string& name, GLuint index)
{
    _fragDataBindingList[name] = index;
    dirtyProgram();
}

void Program::removeBindFragDataLocation(const std::string& name)
{
    if (_fragDataBindingList.erase(name)) dirtyProgram();
}

void Program::dirtyProgram()
{
    std::lock_guard<std::mutex> lock(_pcpMutex);
    // Raises a request and makes no GL call, so no context need be current. The link itself
    // happens at that context's next linkProgram().
    _pcpList.forEach([](unsigned int, ref_ptr<PerContextProgram>& pcp) { if (pcp.valid()) pcp->requestLink(); });
}

ref_ptr<Program::PerContextProgram> Program::getPCP(unsigned int contextID) const
{
    // An object may remain from before the last shader was removed; an empty list still means
    // fixed function.
    if (_shaderList.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(_pcpMutex);
    // find() creates no slot, unlike the [] used in getOrCreatePCP(), so asking leaves the list as
    // it was.
    ref_ptr<PerContextProgram>* pcp = _pcpList.find(contextID);
    // A released object is kept for the state's sake but is no program object any more.
    return (pcp && pcp->valid() && (*pcp)->getHandle() != 0) ? *pcp : nullptr;
}

Program::PerContextProgram* Program::getOrCreatePCP(State& state) const
{
    if (_shaderList.empty()) return nullptr;
    const unsigned int contextID = state.getContextID();

    // Applied on every state change of the draw: an object made already is found without a
    // lock (the slot is only ever filled by the thread the context is current on).
    if (ref_ptr<PerContextProgram>* made = _pcpList.find(contextID))
        if (made->valid() && (*made)->getHandle() != 0) return made->get();

    // Filling or reviving a slot takes the lock because dirtyProgram() and releaseGLObjects() walk
    // the same list.
    std::lock_guard<std::mutex> lock(_pcpMutex);
    ref_ptr<PerContextProgram>& pcp = _pcpList[contextID];
    if (!pcp.valid())
    {
        const GLExtensions* ext = state.getGLExtensions();
        if (!ext || !ext->isGlslSupported || !ext->glCreateProgram || !ext->glLinkProgram || !ext->glUseProgram)
        {
            notify(WARN) << "Warning: Program \"" << getName() << "\": the context has no shader support." << std::endl;
            // The slot stays empty, so a later call checks the context again.
            return nullptr;
        }
        pcp = new PerContextProgram(this, contextID, ext);
    }
    else if (pcp->getHandle() == 0) pcp->recreate();
    // A plain pointer: the list keeps the reference that owns the object.
    return pcp.get();
}

void Program::apply(State& state) const
{
    PerContextProgram* pcp = getOrCreatePCP(state);
    if (pcp)
    {
        // Does nothing unless a link is pending, so shader or binding changes take effect at this
        // point.
        pcp->linkProgram();
        if (pcp->isLinked())
        {
            pcp->useProgram();
            state.setLastAppliedProgramObject(pcp);
            return;
        }
    }

    // No shaders, no shader support or a failed link: the fixed-function pipeline.
    const GLExtensions* ext = state.getGLExtensions();
    if (ext && ext->glUseProgram) ext->glUseProgram(0);
    // Both ways out must tell the state which program is in use; otherwise it would go on naming
    // one that has been switched off.
    state.setLastAppliedProgramObject(nullptr);
}

void Program::compileGLObjects(State& state) const
{
    PerContextProgram* pcp = getOrCreatePCP(state);
    // Does the compiling and linking early without making the program current, which spares the
    // first apply() the delay.
    if (pcp) pcp->linkProgram();
}

void Program::resizeGLObjectBuffers(unsigned int /*maxSize*/)
{
    // The per-context storage has room for every context id already.
}

void Program::releaseGLObjects(State* state) const
{
    {
        // The inner block drops the lock before the shaders are released. The mutex is not
        // recursive, so a call back into dirtyProgram() with it held would deadlock.
        std::lock_guard<std::mutex> lock(_pcpMutex);
        _pcpList.forEach([state](unsigned int contextID, ref_ptr<PerContextProgram>& pcp)
        {
            // A null state releases the objects of all contexts. They stay in the list with handle
            // 0, ready for recreate().
            if (state && state->getContextID() != contextID) return;
            if (pcp.valid()) pcp->release();
        });
    }
    // Unlike the destructor, this also releases the shaders' GL objects, including those of
    // shaders shared with other programs.
    for (const auto& shader : _shaderList) if (shader.valid()) shader->releaseGLObjects(state);
}

bool Program::getGlProgramInfoLog(unsigned int contextID, std::string& log) const
{
    // Only looks up and never creates, so a context where the program was not yet applied or
    // compiled gives false and an empty log.
    ref_ptr<PerContextProgram> pcp = getPCP(contextID);
    if (!pcp.valid())
    {
        log.clear();
        return false;
    }
    return pcp->getInfoLog(log);
}
