// Shader: GLSL source of one stage and its compiled shader object per context. Shader
// objects are created when a program links, with the context current, and queued for
// deletion when released.

#include <kiv/Shader>

#include <kiv/ContextData>
#include <kiv/GLExtensions>
#include <kiv/GLObjects>
#include <kiv/Notify>
#include <kiv/Program>
#include <kiv/State>

#include <algorithm>

using namespace kiv;

// ---- PerContextShader -----------------------------------------------------------------------

Shader::PerContextShader::PerContextShader(const Shader* shader, unsigned int contextID, const GLExtensions* extensions)
    : _shader(shader), _contextID(contextID), _contextGeneration(getContextGeneration(contextID)),
      _extensions(extensions), _glShaderHandle(0),
      _needsCompile(true), _isCompiled(false)
{
    // The handle is created once, here. After release() has zeroed it, this object stays without
    // one, so getPCS() must build a new object before the shader can compile again in that
    // context.
    _glShaderHandle = _extensions->glCreateShader(static_cast<GLenum>(_shader->getType()));
}

Shader::PerContextShader::~PerContextShader()
{
    release();
}

// Hands the GL object to the deletion queue rather than deleting it directly, since the context
// need not be current here. Calling it twice is harmless because the handle is zeroed.
void Shader::PerContextShader::release()
{
    // If the context id has a newer generation than at construction, the handle belongs to a
    // context that is gone, so it is dropped without being queued. Queuing it could delete an
    // unrelated shader that got the same number.
    if (_glShaderHandle && _contextGeneration == getContextGeneration(_contextID))
        scheduleGLObjectForDeletion(_contextID, kiv::GLObjectKind::SHADER, _glShaderHandle);
    _glShaderHandle = 0;
    _isCompiled = false;
    _needsCompile = true;
}

void Shader::PerContextShader::compileShader()
{
    if (!_needsCompile || !_glShaderHandle) return;
    // Cleared before compiling, so a source that fails is not retried on each link; it waits for
    // requestCompile().
    _needsCompile = false;

    const std::string& source = _shader->getShaderSource();
    const GLchar* text = source.c_str();
    _extensions->glShaderSource(_glShaderHandle, 1, &text, nullptr);
    _extensions->glCompileShader(_glShaderHandle);

    GLint status = GL_FALSE;
    _extensions->glGetShaderiv(_glShaderHandle, GL_COMPILE_STATUS, &status);
    _isCompiled = status == GL_TRUE;
    if (!_isCompiled)
    {
        std::string log;
        getInfoLog(log);
        notify(WARN) << "Warning: " << _shader->getTypename() << " shader \"" << _shader->getName()
                     << "\" failed to compile: " << log << std::endl;
    }
}

// Leaves infoLog empty and returns false when there is no handle, no entry point or no text.
bool Shader::PerContextShader::getInfoLog(std::string& infoLog) const
{
    infoLog.clear();
    if (!_glShaderHandle || !_extensions->glGetShaderInfoLog) return false;
    GLint length = 0;
    _extensions->glGetShaderiv(_glShaderHandle, GL_INFO_LOG_LENGTH, &length);
    // GL counts the terminating null, so a length of 1 means an empty log.
    if (length <= 1) return false;
    std::string buffer(static_cast<size_t>(length), '\0');
    GLsizei written = 0;
    _extensions->glGetShaderInfoLog(_glShaderHandle, length, &written, &buffer[0]);
    // Cuts off the terminator: a log "abc" reports length 4, written comes back as 3, and the
    // string ends up 3 long.
    buffer.resize(static_cast<size_t>(std::max<GLsizei>(written, 0)));
    infoLog = buffer;
    return !infoLog.empty();
}

void Shader::PerContextShader::attachShader(GLuint program) const
{
    if (_glShaderHandle && program) _extensions->glAttachShader(program, _glShaderHandle);
}

void Shader::PerContextShader::detachShader(GLuint program) const
{
    if (_glShaderHandle && program) _extensions->glDetachShader(program, _glShaderHandle);
}

// ---- Shader ---------------------------------------------------------------------------------

Shader::Shader(Type type) : _type(type) {}

Shader::Shader(Type type, const std::string& source) : _type(type), _shaderSource(source) {}

// The copy starts with no per-context shaders and no programs; those belong to the original.
Shader::Shader(const Shader& rhs, const CopyOp& copyop)
    : Object(rhs, copyop), _type(rhs._type), _shaderSource(rhs._shaderSource) {}

Shader::~Shader()
{
    releaseGLObjects(nullptr);
}

// Orders by type first and source second, so two separate shaders with equal type and text compare
// as 0.
int Shader::compare(const Shader& rhs) const
{
    if (this == &rhs) return 0;
    if (_type < rhs._type) return -1;
    if (rhs._type < _type) return 1;
    const int result = _shaderSource.compare(rhs._shaderSource);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// The type can be chosen once, from UNDEFINED. Setting the same type again succeeds, and a
// different one is refused with false.
bool Shader::setType(Type type)
{
    if (_type == type) return true;
    if (_type != UNDEFINED)
    {
        notify(WARN) << "Warning: Shader::setType(): \"" << getName() << "\" is already a " << getTypename(_type)
                     << " shader; its type cannot change." << std::endl;
        return false;
    }
    _type = type;
    return true;
}

const char* Shader::getTypename(Type type)
{
    switch (type)
    {
        case VERTEX: return "VERTEX";
        case FRAGMENT: return "FRAGMENT";
        case GEOMETRY: return "GEOMETRY";
        default: return "UNDEFINED";
    }
}

void Shader::setShaderSource(const std::string& source)
{
    if (source == _shaderSource) return;
    _shaderSource = source;
    dirtyShader();
}

void Shader::dirtyShader()
{
    {
        std::lock_guard<std::mutex> lock(_pcsMutex);
        _pcsList.forEach([](unsigned int, ref_ptr<PerContextShader>& pcs) { if (pcs.valid()) pcs->requestCompile(); });
    }
    // Runs after the lock is released, so a program that calls back into getPCS() does not block
    // on the same mutex.
    for (Program* program : _programSet) program->dirtyProgram();
}

// Finds or creates the context's shader under the lock. Returns null without a type, without
// source, or when GLSL entry points are lacking; a later call then tries again.
ref_ptr<Shader::PerContextShader> Shader::getPCS(unsigned int contextID) const
{
    if (_type == UNDEFINED || _shaderSource.empty()) return nullptr;

    std::lock_guard<std::mutex> lock(_pcsMutex);
    ref_ptr<PerContextShader>& pcs = _pcsList[contextID];
    if (!pcs.valid())
    {
        const GLExtensions* ext = GLExtensions::Get(contextID, true);
        if (!ext || !ext->isGlslSupported || !ext->glCreateShader || !ext->glShaderSource || !ext->glCompileShader)
            return nullptr;
        pcs = new PerContextShader(this, contextID, ext);
    }
    return pcs;
}

void Shader::compileShader(State& state) const
{
    ref_ptr<PerContextShader> pcs = getPCS(state.getContextID());
    if (pcs.valid()) pcs->compileShader();
}

void Shader::resizeGLObjectBuffers(unsigned int /*maxSize*/)
{
    // The per-context storage has room for every context id already.
}

void Shader::releaseGLObjects(State* state) const
{
    std::lock_guard<std::mutex> lock(_pcsMutex);
    _pcsList.forEach([state](unsigned int contextID, ref_ptr<PerContextShader>& pcs)
    {
        if (state && state->getContextID() != contextID) return;
        // Released explicitly, since a caller of getPCS() may still hold a reference and dropping
        // ours would not free the GL object.
        if (pcs.valid()) pcs->release();
        pcs = nullptr;
    });
}

void Shader::addProgramRef(Program* program)
{
    // Each program is listed once, so one removeProgramRef() is enough to forget it.
    if (program && std::find(_programSet.begin(), _programSet.end(), program) == _programSet.end())
        _programSet.push_back(program);
}

void Shader::removeProgramRef(Program* program)
{
    auto itr = std::find(_programSet.begin(), _programSet.end(), program);
    if (itr != _programSet.end()) _programSet.erase(itr);
}
