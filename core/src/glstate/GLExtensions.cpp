// Per-context tables of OpenGL entry points and features, and the per-context cache of
// extension names behind isGLExtensionSupported.
//
// Proc-address lookups through GLVND answer with a dispatch stub for almost any name, so an
// entry point's presence says nothing about support: each pointer is loaded only when the
// context's version or extension list offers the feature, and stays null otherwise.
#include <kiv/GLExtensions>

#include <kiv/Notify>
#include <kiv/ref_ptr>

#include <EGL/egl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace kiv {

namespace {

struct ExtensionCache
{
    bool valid = false;
    std::set<std::string> names;
};

std::mutex& cacheMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<unsigned int, ExtensionCache>& extensionCaches()
{
    static std::map<unsigned int, ExtensionCache> caches;
    return caches;
}

std::mutex& tableMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<unsigned int, ref_ptr<GLExtensions> >& extensionTables()
{
    static std::map<unsigned int, ref_ptr<GLExtensions> > tables;
    return tables;
}

void* defaultLookup(const char* name)
{
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

// "4.5 (Compatibility Profile) Mesa 22.3.6" -> 4.5; "OpenGL ES 3.2 ..." -> 3.2.
float parseVersion(const char* text)
{
    if (!text) return 0.0f;
    while (*text && !std::isdigit(static_cast<unsigned char>(*text))) ++text;
    int major = 0, minor = 0;
    while (std::isdigit(static_cast<unsigned char>(*text))) major = major * 10 + (*text++ - '0');
    if (*text == '.')
    {
        ++text;
        // The minor number as one digit: 4.50 -> 4.5, 1.10 (GLSL) -> 1.1.
        if (std::isdigit(static_cast<unsigned char>(*text))) minor = *text - '0';
    }
    return static_cast<float>(major) + static_cast<float>(minor) / 10.0f;
}

void splitNames(const char* text, std::set<std::string>& names)
{
    if (!text) return;
    std::istringstream stream(text);
    std::string name;
    while (stream >> name) names.insert(name);
}

// Reads the extension names of the current context; false when no context is current.
bool readExtensionNames(std::set<std::string>& names)
{
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    if (!version) return false;

    bool haveList = false;
    if (parseVersion(version) >= 3.0f)
    {
        // Core profiles have no single extension string: query the names one by one.
        PFNGLGETSTRINGIPROC getStringi = reinterpret_cast<PFNGLGETSTRINGIPROC>(defaultLookup("glGetStringi"));
        GLint count = 0;
        glGetIntegerv(GL_NUM_EXTENSIONS, &count);
        if (getStringi && count > 0)
        {
            for (GLint i = 0; i < count; ++i)
            {
                const GLubyte* name = getStringi(GL_EXTENSIONS, static_cast<GLuint>(i));
                if (name) names.insert(reinterpret_cast<const char*>(name));
            }
            haveList = true;
        }
    }
    if (!haveList)
    {
        splitNames(reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS)), names);
    }

    // Window-system extensions of an EGL context count too.
    EGLDisplay display = eglGetCurrentDisplay();
    if (display != EGL_NO_DISPLAY) splitNames(eglQueryString(display, EGL_EXTENSIONS), names);
    return true;
}

template<typename T>
void loadProc(T& pointer, const GLExtensions::ProcAddressLookup& lookup, const char* name,
              const char* alternative = nullptr)
{
    void* address = lookup(name);
    if (!address && alternative) address = lookup(alternative);
    pointer = reinterpret_cast<T>(address);
}

}

bool isGLExtensionSupported(unsigned int contextID, const char* extension)
{
    std::lock_guard<std::mutex> lock(cacheMutex());
    ExtensionCache& cache = extensionCaches()[contextID];
    if (!cache.valid)
    {
        std::set<std::string> names;
        if (!readExtensionNames(names)) return false;
        cache.names.swap(names);
        cache.valid = true;
    }
    if (!extension || !*extension) return false;
    return cache.names.count(extension) != 0;
}

void clearGLExtensionCache(unsigned int contextID)
{
    std::lock_guard<std::mutex> lock(cacheMutex());
    extensionCaches().erase(contextID);
}

float getGLVersionNumber()
{
    return parseVersion(reinterpret_cast<const char*>(glGetString(GL_VERSION)));
}

GLExtensions* GLExtensions::Get(unsigned int contextID, bool createIfNotInitialized)
{
    ref_ptr<GLExtensions> extensions;
    {
        std::lock_guard<std::mutex> lock(tableMutex());
        auto& tables = extensionTables();
        auto itr = tables.find(contextID);
        if (itr != tables.end()) extensions = itr->second;
        else if (createIfNotInitialized)
        {
            extensions = new GLExtensions(contextID);
            tables[contextID] = extensions;
        }
    }
    if (extensions.valid() && createIfNotInitialized && !extensions->isInitialized())
        extensions->setupGLExtensions();
    // The table map keeps the object alive.
    return extensions.get();
}

void GLExtensions::Set(unsigned int contextID, GLExtensions* extensions)
{
    std::lock_guard<std::mutex> lock(tableMutex());
    if (extensions) extensionTables()[contextID] = extensions;
    else extensionTables().erase(contextID);
}

GLExtensions::GLExtensions(unsigned int contextID)
    : _contextID(contextID), _initialized(false), _coreProfile(false)
{
    clearAll();
}

GLExtensions::~GLExtensions()
{
}

void GLExtensions::clearAll()
{
    glVersion = 0.0f;
    glslLanguageVersion = 0.0f;
    maxTextureUnits = 1;
    maxTextureCoords = 1;
    maxTextureImageUnits = 1;
    maxCombinedTextureImageUnits = 1;
    maxVertexAttribs = 0;
    maxTextureSize = 0;
    max3DTextureSize = 0;
    maxSamples = 0;
    maxColorAttachments = 0;
    maxDrawBuffers = 1;

    isMultiTexturingSupported = false;
    isTextureCubeMapSupported = false;
    isTextureRectangleSupported = false;
    isTexture3DSupported = false;
    isTextureCompressionSupported = false;
    isNonPowerOfTwoTextureSupported = false;
    isTextureBorderClampSupported = false;
    isTextureMirroredRepeatSupported = false;
    isTextureEdgeClampSupported = false;
    isTextureFilterAnisotropicSupported = false;
    isShadowSupported = false;
    isDepthTextureSupported = false;
    isGenerateMipmapSupported = false;
    isBufferObjectSupported = false;
    isPixelBufferObjectSupported = false;
    isVertexArrayObjectSupported = false;
    isSecondaryColorSupported = false;
    isFogCoordSupported = false;
    isMultisampleSupported = false;
    isBlendColorSupported = false;
    isBlendEquationSupported = false;
    isBlendEquationSeparateSupported = false;
    isBlendFuncSeparateSupported = false;
    isPointParametersSupported = false;
    isPointSpriteSupported = false;
    isStencilTwoSidedSupported = false;
    isStencilWrapSupported = false;
    isOcclusionQuerySupported = false;
    isGlslSupported = false;
    isDrawBuffersSupported = false;
    isClampColorSupported = false;
    isFrameBufferObjectSupported = false;
    isFrameBufferBlitSupported = false;
    isFrameBufferMultisampleSupported = false;

    glActiveTexture = nullptr;
    glClientActiveTexture = nullptr;
    glMultiTexCoord4fv = nullptr;
    glTexImage3D = nullptr;
    glTexSubImage3D = nullptr;
    glCopyTexSubImage3D = nullptr;
    glCompressedTexImage1D = nullptr;
    glCompressedTexImage2D = nullptr;
    glCompressedTexImage3D = nullptr;
    glCompressedTexSubImage1D = nullptr;
    glCompressedTexSubImage2D = nullptr;
    glCompressedTexSubImage3D = nullptr;
    glGetCompressedTexImage = nullptr;
    glGenerateMipmap = nullptr;

    glGenBuffers = nullptr;
    glBindBuffer = nullptr;
    glBufferData = nullptr;
    glBufferSubData = nullptr;
    glDeleteBuffers = nullptr;
    glIsBuffer = nullptr;
    glGetBufferSubData = nullptr;
    glMapBuffer = nullptr;
    glUnmapBuffer = nullptr;
    glGetBufferParameteriv = nullptr;
    glGenVertexArrays = nullptr;
    glBindVertexArray = nullptr;
    glDeleteVertexArrays = nullptr;

    glDrawRangeElements = nullptr;
    glSecondaryColorPointer = nullptr;
    glSecondaryColor3fv = nullptr;
    glSecondaryColor3ubv = nullptr;
    glFogCoordPointer = nullptr;
    glFogCoordfv = nullptr;
    glVertexAttribPointer = nullptr;
    glEnableVertexAttribArray = nullptr;
    glDisableVertexAttribArray = nullptr;
    glVertexAttrib1f = nullptr;
    glVertexAttrib1fv = nullptr;
    glVertexAttrib2fv = nullptr;
    glVertexAttrib3fv = nullptr;
    glVertexAttrib4fv = nullptr;
    glVertexAttrib4ubv = nullptr;
    glVertexAttrib4Nubv = nullptr;

    glCreateShader = nullptr;
    glDeleteShader = nullptr;
    glShaderSource = nullptr;
    glCompileShader = nullptr;
    glGetShaderiv = nullptr;
    glGetShaderInfoLog = nullptr;
    glGetShaderSource = nullptr;
    glIsShader = nullptr;
    glCreateProgram = nullptr;
    glDeleteProgram = nullptr;
    glAttachShader = nullptr;
    glDetachShader = nullptr;
    glGetAttachedShaders = nullptr;
    glLinkProgram = nullptr;
    glValidateProgram = nullptr;
    glUseProgram = nullptr;
    glIsProgram = nullptr;
    glGetProgramiv = nullptr;
    glGetProgramInfoLog = nullptr;
    glBindAttribLocation = nullptr;
    glGetAttribLocation = nullptr;
    glGetActiveAttrib = nullptr;
    glGetUniformLocation = nullptr;
    glGetActiveUniform = nullptr;
    glBindFragDataLocation = nullptr;
    glUniform1i = nullptr;
    glUniform1f = nullptr;
    glUniform1fv = nullptr;
    glUniform2fv = nullptr;
    glUniform3fv = nullptr;
    glUniform4fv = nullptr;
    glUniform1iv = nullptr;
    glUniform2iv = nullptr;
    glUniform3iv = nullptr;
    glUniform4iv = nullptr;
    glUniformMatrix2fv = nullptr;
    glUniformMatrix3fv = nullptr;
    glUniformMatrix4fv = nullptr;
    glGetUniformfv = nullptr;
    glGetUniformiv = nullptr;

    glGenFramebuffers = nullptr;
    glDeleteFramebuffers = nullptr;
    glBindFramebuffer = nullptr;
    glIsFramebuffer = nullptr;
    glCheckFramebufferStatus = nullptr;
    glFramebufferTexture1D = nullptr;
    glFramebufferTexture2D = nullptr;
    glFramebufferTexture3D = nullptr;
    glFramebufferTextureLayer = nullptr;
    glFramebufferRenderbuffer = nullptr;
    glGenRenderbuffers = nullptr;
    glDeleteRenderbuffers = nullptr;
    glBindRenderbuffer = nullptr;
    glIsRenderbuffer = nullptr;
    glRenderbufferStorage = nullptr;
    glRenderbufferStorageMultisample = nullptr;
    glGetRenderbufferParameteriv = nullptr;
    glBlitFramebuffer = nullptr;
    glDrawBuffers = nullptr;

    glBlendColor = nullptr;
    glBlendEquation = nullptr;
    glBlendEquationSeparate = nullptr;
    glBlendFuncSeparate = nullptr;
    glPointParameterf = nullptr;
    glPointParameterfv = nullptr;
    glPointParameteri = nullptr;
    glStencilOpSeparate = nullptr;
    glStencilFuncSeparate = nullptr;
    glStencilMaskSeparate = nullptr;
    glClampColor = nullptr;
    glSampleCoverage = nullptr;
    glGenQueries = nullptr;
    glDeleteQueries = nullptr;
    glBeginQuery = nullptr;
    glEndQuery = nullptr;
    glGetQueryObjectuiv = nullptr;
    glGetStringi = nullptr;
}

void GLExtensions::setupGLExtensions(const ProcAddressLookup& lookupArg)
{
    clearAll();
    _initialized = false;
    _coreProfile = false;

    const char* versionText = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    if (!versionText)
    {
        notify(INFO) << "GLExtensions: no current context for context id " << _contextID
                     << "; entry points left unset" << std::endl;
        return;
    }

    ProcAddressLookup lookup = lookupArg ? lookupArg : ProcAddressLookup(defaultLookup);

    const float v = parseVersion(versionText);
    glVersion = v;
    auto has = [this](const char* name) { return isGLExtensionSupported(_contextID, name); };

    if (v >= 3.2f)
    {
        GLint mask = 0;
        glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
        _coreProfile = (mask & GL_CONTEXT_CORE_PROFILE_BIT) != 0;
    }

    isMultiTexturingSupported = v >= 1.3f || has("GL_ARB_multitexture");
    isTextureCubeMapSupported = v >= 1.3f || has("GL_ARB_texture_cube_map") || has("GL_EXT_texture_cube_map");
    isTextureRectangleSupported = v >= 3.1f || has("GL_ARB_texture_rectangle") || has("GL_EXT_texture_rectangle") ||
                                  has("GL_NV_texture_rectangle");
    isTexture3DSupported = v >= 1.2f || has("GL_EXT_texture3D");
    isTextureCompressionSupported = v >= 1.3f || has("GL_ARB_texture_compression");
    isNonPowerOfTwoTextureSupported = v >= 2.0f || has("GL_ARB_texture_non_power_of_two");
    isTextureBorderClampSupported = v >= 1.3f || has("GL_ARB_texture_border_clamp");
    isTextureMirroredRepeatSupported = v >= 1.4f || has("GL_ARB_texture_mirrored_repeat");
    isTextureEdgeClampSupported = v >= 1.2f || has("GL_EXT_texture_edge_clamp") || has("GL_SGIS_texture_edge_clamp");
    isTextureFilterAnisotropicSupported = v >= 4.6f || has("GL_EXT_texture_filter_anisotropic") ||
                                          has("GL_ARB_texture_filter_anisotropic");
    isShadowSupported = v >= 1.4f || has("GL_ARB_shadow");
    isDepthTextureSupported = v >= 1.4f || has("GL_ARB_depth_texture");
    isBufferObjectSupported = v >= 1.5f || has("GL_ARB_vertex_buffer_object");
    isPixelBufferObjectSupported = v >= 2.1f || has("GL_ARB_pixel_buffer_object");
    isVertexArrayObjectSupported = v >= 3.0f || has("GL_ARB_vertex_array_object");
    isSecondaryColorSupported = v >= 1.4f || has("GL_EXT_secondary_color");
    isFogCoordSupported = v >= 1.4f || has("GL_EXT_fog_coord");
    isMultisampleSupported = v >= 1.3f || has("GL_ARB_multisample");
    isBlendColorSupported = v >= 1.4f || has("GL_EXT_blend_color");
    isBlendEquationSupported = v >= 1.4f || has("GL_EXT_blend_minmax");
    isBlendEquationSeparateSupported = v >= 2.0f || has("GL_EXT_blend_equation_separate");
    isBlendFuncSeparateSupported = v >= 1.4f || has("GL_EXT_blend_func_separate");
    isPointParametersSupported = v >= 1.4f || has("GL_ARB_point_parameters") || has("GL_EXT_point_parameters");
    isPointSpriteSupported = v >= 2.0f || has("GL_ARB_point_sprite");
    isStencilTwoSidedSupported = v >= 2.0f;
    isStencilWrapSupported = v >= 1.4f || has("GL_EXT_stencil_wrap");
    isOcclusionQuerySupported = v >= 1.5f || has("GL_ARB_occlusion_query");
    isGlslSupported = v >= 2.0f;
    isDrawBuffersSupported = v >= 2.0f || has("GL_ARB_draw_buffers");
    isClampColorSupported = v >= 3.0f || has("GL_ARB_color_buffer_float");
    const bool fboCore = v >= 3.0f || has("GL_ARB_framebuffer_object");
    isFrameBufferObjectSupported = fboCore || has("GL_EXT_framebuffer_object");
    isFrameBufferBlitSupported = fboCore || has("GL_EXT_framebuffer_blit");
    isFrameBufferMultisampleSupported = fboCore || has("GL_EXT_framebuffer_multisample");
    isGenerateMipmapSupported = isFrameBufferObjectSupported;

    if (isGlslSupported)
    {
        glslLanguageVersion = parseVersion(reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION)));
    }

    // Limits, queried only where the context knows the enum (so no GL error is left behind).
    if (isMultiTexturingSupported && !_coreProfile) glGetIntegerv(GL_MAX_TEXTURE_UNITS, &maxTextureUnits);
    if (isGlslSupported)
    {
        if (!_coreProfile) glGetIntegerv(GL_MAX_TEXTURE_COORDS, &maxTextureCoords);
        glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &maxTextureImageUnits);
        glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &maxCombinedTextureImageUnits);
        glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &maxVertexAttribs);
    }
    else
    {
        maxTextureCoords = maxTextureUnits;
        maxTextureImageUnits = maxTextureUnits;
        maxCombinedTextureImageUnits = maxTextureUnits;
    }
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize);
    if (isTexture3DSupported) glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &max3DTextureSize);
    if (isFrameBufferMultisampleSupported) glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
    if (isFrameBufferObjectSupported) glGetIntegerv(GL_MAX_COLOR_ATTACHMENTS, &maxColorAttachments);
    if (isDrawBuffersSupported) glGetIntegerv(GL_MAX_DRAW_BUFFERS, &maxDrawBuffers);

    if (isMultiTexturingSupported)
    {
        loadProc(glActiveTexture, lookup, "glActiveTexture", "glActiveTextureARB");
        if (!_coreProfile)
        {
            loadProc(glClientActiveTexture, lookup, "glClientActiveTexture", "glClientActiveTextureARB");
            loadProc(glMultiTexCoord4fv, lookup, "glMultiTexCoord4fv", "glMultiTexCoord4fvARB");
        }
    }
    if (isTexture3DSupported)
    {
        loadProc(glTexImage3D, lookup, "glTexImage3D", "glTexImage3DEXT");
        loadProc(glTexSubImage3D, lookup, "glTexSubImage3D", "glTexSubImage3DEXT");
        loadProc(glCopyTexSubImage3D, lookup, "glCopyTexSubImage3D", "glCopyTexSubImage3DEXT");
    }
    if (isTextureCompressionSupported)
    {
        loadProc(glCompressedTexImage1D, lookup, "glCompressedTexImage1D", "glCompressedTexImage1DARB");
        loadProc(glCompressedTexImage2D, lookup, "glCompressedTexImage2D", "glCompressedTexImage2DARB");
        loadProc(glCompressedTexImage3D, lookup, "glCompressedTexImage3D", "glCompressedTexImage3DARB");
        loadProc(glCompressedTexSubImage1D, lookup, "glCompressedTexSubImage1D", "glCompressedTexSubImage1DARB");
        loadProc(glCompressedTexSubImage2D, lookup, "glCompressedTexSubImage2D", "glCompressedTexSubImage2DARB");
        loadProc(glCompressedTexSubImage3D, lookup, "glCompressedTexSubImage3D", "glCompressedTexSubImage3DARB");
        loadProc(glGetCompressedTexImage, lookup, "glGetCompressedTexImage", "glGetCompressedTexImageARB");
    }
    if (isGenerateMipmapSupported)
        loadProc(glGenerateMipmap, lookup, fboCore ? "glGenerateMipmap" : "glGenerateMipmapEXT");

    if (isBufferObjectSupported)
    {
        loadProc(glGenBuffers, lookup, "glGenBuffers", "glGenBuffersARB");
        loadProc(glBindBuffer, lookup, "glBindBuffer", "glBindBufferARB");
        loadProc(glBufferData, lookup, "glBufferData", "glBufferDataARB");
        loadProc(glBufferSubData, lookup, "glBufferSubData", "glBufferSubDataARB");
        loadProc(glDeleteBuffers, lookup, "glDeleteBuffers", "glDeleteBuffersARB");
        loadProc(glIsBuffer, lookup, "glIsBuffer", "glIsBufferARB");
        loadProc(glGetBufferSubData, lookup, "glGetBufferSubData", "glGetBufferSubDataARB");
        loadProc(glMapBuffer, lookup, "glMapBuffer", "glMapBufferARB");
        loadProc(glUnmapBuffer, lookup, "glUnmapBuffer", "glUnmapBufferARB");
        loadProc(glGetBufferParameteriv, lookup, "glGetBufferParameteriv", "glGetBufferParameterivARB");
    }
    if (isVertexArrayObjectSupported)
    {
        loadProc(glGenVertexArrays, lookup, "glGenVertexArrays");
        loadProc(glBindVertexArray, lookup, "glBindVertexArray");
        loadProc(glDeleteVertexArrays, lookup, "glDeleteVertexArrays");
    }

    if (v >= 1.2f) loadProc(glDrawRangeElements, lookup, "glDrawRangeElements", "glDrawRangeElementsEXT");
    if (isSecondaryColorSupported && !_coreProfile)
    {
        loadProc(glSecondaryColorPointer, lookup, "glSecondaryColorPointer", "glSecondaryColorPointerEXT");
        loadProc(glSecondaryColor3fv, lookup, "glSecondaryColor3fv", "glSecondaryColor3fvEXT");
        loadProc(glSecondaryColor3ubv, lookup, "glSecondaryColor3ubv", "glSecondaryColor3ubvEXT");
    }
    if (isFogCoordSupported && !_coreProfile)
    {
        loadProc(glFogCoordPointer, lookup, "glFogCoordPointer", "glFogCoordPointerEXT");
        loadProc(glFogCoordfv, lookup, "glFogCoordfv", "glFogCoordfvEXT");
    }

    if (isGlslSupported)
    {
        loadProc(glVertexAttribPointer, lookup, "glVertexAttribPointer");
        loadProc(glEnableVertexAttribArray, lookup, "glEnableVertexAttribArray");
        loadProc(glDisableVertexAttribArray, lookup, "glDisableVertexAttribArray");
        loadProc(glVertexAttrib1f, lookup, "glVertexAttrib1f");
        loadProc(glVertexAttrib1fv, lookup, "glVertexAttrib1fv");
        loadProc(glVertexAttrib2fv, lookup, "glVertexAttrib2fv");
        loadProc(glVertexAttrib3fv, lookup, "glVertexAttrib3fv");
        loadProc(glVertexAttrib4fv, lookup, "glVertexAttrib4fv");
        loadProc(glVertexAttrib4ubv, lookup, "glVertexAttrib4ubv");
        loadProc(glVertexAttrib4Nubv, lookup, "glVertexAttrib4Nubv");

        loadProc(glCreateShader, lookup, "glCreateShader");
        loadProc(glDeleteShader, lookup, "glDeleteShader");
        loadProc(glShaderSource, lookup, "glShaderSource");
        loadProc(glCompileShader, lookup, "glCompileShader");
        loadProc(glGetShaderiv, lookup, "glGetShaderiv");
        loadProc(glGetShaderInfoLog, lookup, "glGetShaderInfoLog");
        loadProc(glGetShaderSource, lookup, "glGetShaderSource");
        loadProc(glIsShader, lookup, "glIsShader");
        loadProc(glCreateProgram, lookup, "glCreateProgram");
        loadProc(glDeleteProgram, lookup, "glDeleteProgram");
        loadProc(glAttachShader, lookup, "glAttachShader");
        loadProc(glDetachShader, lookup, "glDetachShader");
        loadProc(glGetAttachedShaders, lookup, "glGetAttachedShaders");
        loadProc(glLinkProgram, lookup, "glLinkProgram");
        loadProc(glValidateProgram, lookup, "glValidateProgram");
        loadProc(glUseProgram, lookup, "glUseProgram");
        loadProc(glIsProgram, lookup, "glIsProgram");
        loadProc(glGetProgramiv, lookup, "glGetProgramiv");
        loadProc(glGetProgramInfoLog, lookup, "glGetProgramInfoLog");
        loadProc(glBindAttribLocation, lookup, "glBindAttribLocation");
        loadProc(glGetAttribLocation, lookup, "glGetAttribLocation");
        loadProc(glGetActiveAttrib, lookup, "glGetActiveAttrib");
        loadProc(glGetUniformLocation, lookup, "glGetUniformLocation");
        loadProc(glGetActiveUniform, lookup, "glGetActiveUniform");
        if (v >= 3.0f) loadProc(glBindFragDataLocation, lookup, "glBindFragDataLocation");
        loadProc(glUniform1i, lookup, "glUniform1i");
        loadProc(glUniform1f, lookup, "glUniform1f");
        loadProc(glUniform1fv, lookup, "glUniform1fv");
        loadProc(glUniform2fv, lookup, "glUniform2fv");
        loadProc(glUniform3fv, lookup, "glUniform3fv");
        loadProc(glUniform4fv, lookup, "glUniform4fv");
        loadProc(glUniform1iv, lookup, "glUniform1iv");
        loadProc(glUniform2iv, lookup, "glUniform2iv");
        loadProc(glUniform3iv, lookup, "glUniform3iv");
        loadProc(glUniform4iv, lookup, "glUniform4iv");
        loadProc(glUniformMatrix2fv, lookup, "glUniformMatrix2fv");
        loadProc(glUniformMatrix3fv, lookup, "glUniformMatrix3fv");
        loadProc(glUniformMatrix4fv, lookup, "glUniformMatrix4fv");
        loadProc(glGetUniformfv, lookup, "glGetUniformfv");
        loadProc(glGetUniformiv, lookup, "glGetUniformiv");
    }

    if (isFrameBufferObjectSupported)
    {
        // The core names where the context has them, the EXT names otherwise.
        const bool ext = !fboCore;
        loadProc(glGenFramebuffers, lookup, ext ? "glGenFramebuffersEXT" : "glGenFramebuffers");
        loadProc(glDeleteFramebuffers, lookup, ext ? "glDeleteFramebuffersEXT" : "glDeleteFramebuffers");
        loadProc(glBindFramebuffer, lookup, ext ? "glBindFramebufferEXT" : "glBindFramebuffer");
        loadProc(glIsFramebuffer, lookup, ext ? "glIsFramebufferEXT" : "glIsFramebuffer");
        loadProc(glCheckFramebufferStatus, lookup, ext ? "glCheckFramebufferStatusEXT" : "glCheckFramebufferStatus");
        loadProc(glFramebufferTexture1D, lookup, ext ? "glFramebufferTexture1DEXT" : "glFramebufferTexture1D");
        loadProc(glFramebufferTexture2D, lookup, ext ? "glFramebufferTexture2DEXT" : "glFramebufferTexture2D");
        loadProc(glFramebufferTexture3D, lookup, ext ? "glFramebufferTexture3DEXT" : "glFramebufferTexture3D");
        if (fboCore) loadProc(glFramebufferTextureLayer, lookup, "glFramebufferTextureLayer");
        loadProc(glFramebufferRenderbuffer, lookup, ext ? "glFramebufferRenderbufferEXT" : "glFramebufferRenderbuffer");
        loadProc(glGenRenderbuffers, lookup, ext ? "glGenRenderbuffersEXT" : "glGenRenderbuffers");
        loadProc(glDeleteRenderbuffers, lookup, ext ? "glDeleteRenderbuffersEXT" : "glDeleteRenderbuffers");
        loadProc(glBindRenderbuffer, lookup, ext ? "glBindRenderbufferEXT" : "glBindRenderbuffer");
        loadProc(glIsRenderbuffer, lookup, ext ? "glIsRenderbufferEXT" : "glIsRenderbuffer");
        loadProc(glRenderbufferStorage, lookup, ext ? "glRenderbufferStorageEXT" : "glRenderbufferStorage");
        loadProc(glGetRenderbufferParameteriv, lookup, ext ? "glGetRenderbufferParameterivEXT" : "glGetRenderbufferParameteriv");
    }
    if (isFrameBufferMultisampleSupported)
        loadProc(glRenderbufferStorageMultisample, lookup, fboCore ? "glRenderbufferStorageMultisample" : "glRenderbufferStorageMultisampleEXT");
    if (isFrameBufferBlitSupported)
        loadProc(glBlitFramebuffer, lookup, fboCore ? "glBlitFramebuffer" : "glBlitFramebufferEXT");
    if (isDrawBuffersSupported) loadProc(glDrawBuffers, lookup, "glDrawBuffers", "glDrawBuffersARB");

    if (isBlendColorSupported) loadProc(glBlendColor, lookup, "glBlendColor", "glBlendColorEXT");
    if (isBlendEquationSupported) loadProc(glBlendEquation, lookup, "glBlendEquation", "glBlendEquationEXT");
    if (isBlendEquationSeparateSupported)
        loadProc(glBlendEquationSeparate, lookup, "glBlendEquationSeparate", "glBlendEquationSeparateEXT");
    if (isBlendFuncSeparateSupported) loadProc(glBlendFuncSeparate, lookup, "glBlendFuncSeparate", "glBlendFuncSeparateEXT");
    if (isPointParametersSupported)
    {
        loadProc(glPointParameterf, lookup, "glPointParameterf", "glPointParameterfARB");
        loadProc(glPointParameterfv, lookup, "glPointParameterfv", "glPointParameterfvARB");
        if (v >= 1.4f) loadProc(glPointParameteri, lookup, "glPointParameteri");
    }
    if (isStencilTwoSidedSupported)
    {
        loadProc(glStencilOpSeparate, lookup, "glStencilOpSeparate");
        loadProc(glStencilFuncSeparate, lookup, "glStencilFuncSeparate");
        loadProc(glStencilMaskSeparate, lookup, "glStencilMaskSeparate");
    }
    if (isClampColorSupported) loadProc(glClampColor, lookup, "glClampColor", "glClampColorARB");
    if (isMultisampleSupported) loadProc(glSampleCoverage, lookup, "glSampleCoverage", "glSampleCoverageARB");
    if (isOcclusionQuerySupported)
    {
        loadProc(glGenQueries, lookup, "glGenQueries", "glGenQueriesARB");
        loadProc(glDeleteQueries, lookup, "glDeleteQueries", "glDeleteQueriesARB");
        loadProc(glBeginQuery, lookup, "glBeginQuery", "glBeginQueryARB");
        loadProc(glEndQuery, lookup, "glEndQuery", "glEndQueryARB");
        loadProc(glGetQueryObjectuiv, lookup, "glGetQueryObjectuiv", "glGetQueryObjectuivARB");
    }
    if (v >= 3.0f) loadProc(glGetStringi, lookup, "glGetStringi");

    _initialized = true;
}

}
