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

// One context's extension names. The valid flag tells a list that was read and found empty from
// one not read yet, so an empty set alone never causes a second read.
struct ExtensionCache
{
    bool valid = false;
    std::set<std::string> names;
};

// Guards extensionCaches. The mutex is a function-local static, so it is built on first use and
// also works when a static initialiser in another source file asks for an extension.
std::mutex& cacheMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Keyed by context id, since two contexts in one process can offer different extensions. Hold
// cacheMutex for as long as a reference into the map is in use.
std::map<unsigned int, ExtensionCache>& extensionCaches()
{
    static std::map<unsigned int, ExtensionCache> caches;
    return caches;
}

// Guards extensionTables only. It is separate from cacheMutex because filling a table queries
// extension names, which takes that other lock; no path here holds both at once, so there is no
// lock order to keep.
std::mutex& tableMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The ref_ptr in this map is the owning reference for the plain pointers that Get hands out. Such
// a pointer stays good until Set replaces or erases the entry, unless the caller keeps a ref_ptr
// of its own.
std::map<unsigned int, ref_ptr<GLExtensions> >& extensionTables()
{
    static std::map<unsigned int, ref_ptr<GLExtensions> > tables;
    return tables;
}

// The lookup used when setupGLExtensions is given none. readExtensionNames also calls it directly,
// so a caller's own lookup has no influence on how extension names are read.
void* defaultLookup(const char* name)
{
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

// "4.5 (Compatibility Profile) Mesa 22.3.6" -> 4.5; "OpenGL ES 3.2 ..." -> 3.2.
float parseVersion(const char* text)
{
    // glGetString returns null without a current context. The result 0.0 then fails each "v >= x"
    // test, as does a text that holds no digit at all.
    if (!text) return 0.0f;
    while (*text && !std::isdigit(static_cast<unsigned char>(*text))) ++text;
    // The loop above skips any prefix, so "OpenGL ES 3.2" starts at the 3. Both numbers start at
    // zero, so a text with no point, such as "4", still gives 4.0.
    int major = 0, minor = 0;
    while (std::isdigit(static_cast<unsigned char>(*text))) major = major * 10 + (*text++ - '0');
    if (*text == '.')
    {
        // The point is stepped over only when it directly follows the major number. Whatever comes
        // after the first minor digit is ignored, including a release number and the driver's own
        // version.
        ++text;
        // The minor number as one digit: 4.50 -> 4.5, 1.10 (GLSL) -> 1.1.
        if (std::isdigit(static_cast<unsigned char>(*text))) minor = *text - '0';
    }
    // The minor number is at most 9, so it adds at most 0.9 and cannot spill into the major one.
    // The sum has to round to the same float as the literals in the feature list: 4 and 6 give
    // exactly 4.6f, so "v >= 4.6f" holds on a 4.6 context.
    return static_cast<float>(major) + static_cast<float>(minor) / 10.0f;
}

// Adds whitespace-separated names to the set without clearing it, so the lists of GL and EGL can
// be gathered in one set by two calls. A name found in both is kept once.
void splitNames(const char* text, std::set<std::string>& names)
{
    // A null list counts as empty. Both callers pass query results straight in, and
    // glGetString(GL_EXTENSIONS) gives null on a core profile, as eglQueryString does on failure.
    if (!text) return;
    // Extraction with >> skips runs of blanks and the trailing blank that many drivers leave, so
    // no empty name gets into the set.
    std::istringstream stream(text);
    std::string name;
    while (stream >> name) names.insert(name);
}

// Reads the extension names of the current context; false when no context is current.
bool readExtensionNames(std::set<std::string>& names)
{
    // The version string doubles as the test for a current context: if it is null, no other GL
    // query here would give an answer either.
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    if (!version) return false;

    bool haveList = false;
    // Indexed extension names arrived with OpenGL 3.0; below that the enum GL_NUM_EXTENSIONS is
    // unknown and would raise a GL error. The entry point is looked up locally because the table's
    // glGetStringi is not loaded yet: setupGLExtensions needs these names to work out its features
    // first.
    if (parseVersion(version) >= 3.0f)
    {
        // Core profiles have no single extension string: query the names one by one.
        PFNGLGETSTRINGIPROC getStringi = reinterpret_cast<PFNGLGETSTRINGIPROC>(defaultLookup("glGetStringi"));
        // Starts at zero so that a query that writes nothing leads to the fallback below instead
        // of a loop over an undefined count.
        GLint count = 0;
        glGetIntegerv(GL_NUM_EXTENSIONS, &count);
        if (getStringi && count > 0)
        {
            for (GLint i = 0; i < count; ++i)
            {
                // The index runs from 0 to count - 1. A null entry is skipped, because building a
                // std::string from a null pointer is undefined.
                const GLubyte* name = getStringi(GL_EXTENSIONS, static_cast<GLuint>(i));
                if (name) names.insert(reinterpret_cast<const char*>(name));
            }
            haveList = true;
        }
    }
    // Taken below 3.0, and also when the indexed query had no entry point or reported no names. It
    // never runs after a successful indexed read, so a core profile is not asked for the string it
    // has dropped.
    if (!haveList)
    {
        splitNames(reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS)), names);
    }

    // Window-system extensions of an EGL context count too.
    EGLDisplay display = eglGetCurrentDisplay();
    // There is no current display when the context was not made current through EGL; the GL names
    // are then the whole result. Names added here carry the EGL_ prefix, so they cannot be
    // confused with GL ones.
    if (display != EGL_NO_DISPLAY) splitNames(eglQueryString(display, EGL_EXTENSIONS), names);
    // True means that a context answered, even if it listed nothing; the caller may then cache an
    // empty set.
    return true;
}

// T is deduced from the member passed in, so each entry point is cast to its own function type
// without the lists having to name it.
template<typename T>
void loadProc(T& pointer, const GLExtensions::ProcAddressLookup& lookup, const char* name,
              const char* alternative = nullptr)
{
    void* address = lookup(name);
    // The second name is tried only if the first finds nothing. The pointer is written either way,
    // so it ends up null when both fail. The frame-buffer entries pass no alternative: they pick
    // one name through fboCore beforehand.
    if (!address && alternative) address = lookup(alternative);
    pointer = reinterpret_cast<T>(address);
}

}

// The first query for an id reads the names of whichever context is current on the calling thread
// and files them under that id, so the matching context must be current then. Later queries need
// no context, since they only search the set.
bool isGLExtensionSupported(unsigned int contextID, const char* extension)
{
    std::lock_guard<std::mutex> lock(cacheMutex());
    // Indexing creates the entry for an unknown id with valid false, which leads into the read
    // below. The reference is used under the lock only.
    ExtensionCache& cache = extensionCaches()[contextID];
    if (!cache.valid)
    {
        std::set<std::string> names;
        // Without a context the answer is false but nothing is stored, so a query made too early
        // does not fix that answer: the next call tries again.
        if (!readExtensionNames(names)) return false;
        // The names are collected in a local set and swapped in only after a successful read, so
        // the cache never holds a partial list marked as valid.
        cache.names.swap(names);
        cache.valid = true;
    }
    // This test comes after the read on purpose of effect: a call with a null or empty name still
    // fills the cache, although it returns false.
    if (!extension || !*extension) return false;
    // Whole names are compared, so "GL_EXT_texture" does not match a context that only lists
    // "GL_EXT_texture3D", as a substring search would.
    return cache.names.count(extension) != 0;
}

// Makes the next query for this id read the names afresh, which is needed when an id is used again
// for a new context. Flags and pointers already in a GLExtensions table do not change until
// setupGLExtensions runs again. An unknown id is ignored.
void clearGLExtensionCache(unsigned int contextID)
{
    std::lock_guard<std::mutex> lock(cacheMutex());
    extensionCaches().erase(contextID);
}

// Asks the current context on each call and bypasses both per-context maps; the result is 0.0 when
// none is current.
float getGLVersionNumber()
{
    return parseVersion(reinterpret_cast<const char*>(glGetString(GL_VERSION)));
}

// Returns the table for an id, or null if there is none and creation was not asked for. With
// createIfNotInitialized set, an existing table that is not initialized yet gets another setup on
// each call until one succeeds, so the context should be current. The result can still be an
// uninitialized table, with its entry points null, if no context was.
GLExtensions* GLExtensions::Get(unsigned int contextID, bool createIfNotInitialized)
{
    ref_ptr<GLExtensions> extensions;
    {
        // The lock covers only the search and the insertion. The block ends before
        // setupGLExtensions, so the GL queries and the name cache's lock are not taken while the
        // map is locked.
        std::lock_guard<std::mutex> lock(tableMutex());
        auto& tables = extensionTables();
        auto itr = tables.find(contextID);
        if (itr != tables.end()) extensions = itr->second;
        else if (createIfNotInitialized)
        {
            // The constructor makes no GL call, so a new table can enter the map before anything
            // is known about its context.
            extensions = new GLExtensions(contextID);
            tables[contextID] = extensions;
        }
    }
    if (extensions.valid() && createIfNotInitialized && !extensions->isInitialized())
        extensions->setupGLExtensions();
    // The table map keeps the object alive.
    return extensions.get();
}

// Replaces the table for an id, or erases it when given null. This drops the map's reference to
// the old table, so plain pointers obtained from Get may dangle afterwards. After an erase, Get
// builds a new table if asked to create one. The cached extension names are left alone.
void GLExtensions::Set(unsigned int contextID, GLExtensions* extensions)
{
    std::lock_guard<std::mutex> lock(tableMutex());
    if (extensions) extensionTables()[contextID] = extensions;
    else extensionTables().erase(contextID);
}

GLExtensions::GLExtensions(unsigned int contextID)
    : _contextID(contextID), _initialized(false), _coreProfile(false)
{
    // Gives the limits, flags and entry points defined values before any setup, so code that gets
    // an uninitialized table finds features off and pointers null.
    clearAll();
}

GLExtensions::~GLExtensions()
{
}

// ---- the one table of features and entry points ----------------------------------------------
//
// Both clearAll and setupGLExtensions are generated from the two lists below, so a flag or an
// entry point is added in one place. The conditions and names are expressions evaluated inside
// setupGLExtensions, where v is the context's version, fboCore tells whether frame-buffer
// objects are core (3.0 or GL_ARB_framebuffer_object, with the unsuffixed names), has(name)
// looks an extension up, and _coreProfile is set. Features are computed in list order, so a
// feature may use the ones above it.

#define KIV_GL_FEATURES(X) \
    X(isMultiTexturingSupported, v >= 1.3f || has("GL_ARB_multitexture")) \
    X(isTextureCubeMapSupported, v >= 1.3f || has("GL_ARB_texture_cube_map") || has("GL_EXT_texture_cube_map")) \
    X(isTextureRectangleSupported, v >= 3.1f || has("GL_ARB_texture_rectangle") || has("GL_EXT_texture_rectangle") || \
                                   has("GL_NV_texture_rectangle")) \
    X(isTexture3DSupported, v >= 1.2f || has("GL_EXT_texture3D")) \
    X(isTextureCompressionSupported, v >= 1.3f || has("GL_ARB_texture_compression")) \
    X(isNonPowerOfTwoTextureSupported, v >= 2.0f || has("GL_ARB_texture_non_power_of_two")) \
    X(isTextureBorderClampSupported, v >= 1.3f || has("GL_ARB_texture_border_clamp")) \
    X(isTextureMirroredRepeatSupported, v >= 1.4f || has("GL_ARB_texture_mirrored_repeat")) \
    X(isTextureEdgeClampSupported, v >= 1.2f || has("GL_EXT_texture_edge_clamp") || has("GL_SGIS_texture_edge_clamp")) \
    X(isTextureFilterAnisotropicSupported, v >= 4.6f || has("GL_EXT_texture_filter_anisotropic") || \
                                           has("GL_ARB_texture_filter_anisotropic")) \
    X(isShadowSupported, v >= 1.4f || has("GL_ARB_shadow")) \
    X(isDepthTextureSupported, v >= 1.4f || has("GL_ARB_depth_texture")) \
    X(isBufferObjectSupported, v >= 1.5f || has("GL_ARB_vertex_buffer_object")) \
    X(isPixelBufferObjectSupported, v >= 2.1f || has("GL_ARB_pixel_buffer_object")) \
    X(isVertexArrayObjectSupported, v >= 3.0f || has("GL_ARB_vertex_array_object")) \
    X(isSecondaryColorSupported, v >= 1.4f || has("GL_EXT_secondary_color")) \
    X(isFogCoordSupported, v >= 1.4f || has("GL_EXT_fog_coord")) \
    X(isMultisampleSupported, v >= 1.3f || has("GL_ARB_multisample")) \
    X(isBlendColorSupported, v >= 1.4f || has("GL_EXT_blend_color")) \
    X(isBlendEquationSupported, v >= 1.4f || has("GL_EXT_blend_minmax")) \
    X(isBlendEquationSeparateSupported, v >= 2.0f || has("GL_EXT_blend_equation_separate")) \
    X(isBlendFuncSeparateSupported, v >= 1.4f || has("GL_EXT_blend_func_separate")) \
    X(isPointParametersSupported, v >= 1.4f || has("GL_ARB_point_parameters") || has("GL_EXT_point_parameters")) \
    X(isPointSpriteSupported, v >= 2.0f || has("GL_ARB_point_sprite")) \
    X(isStencilTwoSidedSupported, v >= 2.0f) \
    X(isStencilWrapSupported, v >= 1.4f || has("GL_EXT_stencil_wrap")) \
    X(isOcclusionQuerySupported, v >= 1.5f || has("GL_ARB_occlusion_query")) \
    X(isGlslSupported, v >= 2.0f) \
    X(isDrawBuffersSupported, v >= 2.0f || has("GL_ARB_draw_buffers")) \
    X(isClampColorSupported, v >= 3.0f || has("GL_ARB_color_buffer_float")) \
    X(isFrameBufferObjectSupported, fboCore || has("GL_EXT_framebuffer_object")) \
    X(isFrameBufferBlitSupported, fboCore || has("GL_EXT_framebuffer_blit")) \
    X(isFrameBufferMultisampleSupported, fboCore || has("GL_EXT_framebuffer_multisample")) \
    X(isGenerateMipmapSupported, isFrameBufferObjectSupported)

// X(member, condition, name, alternative name or nullptr). The frame-buffer entries take the
// core names where the context has them and the EXT names otherwise.
#define KIV_GL_ENTRY_POINTS(X) \
    /* multitexturing, texture images */ \
    X(glActiveTexture, isMultiTexturingSupported, "glActiveTexture", "glActiveTextureARB") \
    X(glClientActiveTexture, isMultiTexturingSupported && !_coreProfile, "glClientActiveTexture", "glClientActiveTextureARB") \
    X(glMultiTexCoord4fv, isMultiTexturingSupported && !_coreProfile, "glMultiTexCoord4fv", "glMultiTexCoord4fvARB") \
    X(glTexImage3D, isTexture3DSupported, "glTexImage3D", "glTexImage3DEXT") \
    X(glTexSubImage3D, isTexture3DSupported, "glTexSubImage3D", "glTexSubImage3DEXT") \
    X(glCopyTexSubImage3D, isTexture3DSupported, "glCopyTexSubImage3D", "glCopyTexSubImage3DEXT") \
    X(glCompressedTexImage1D, isTextureCompressionSupported, "glCompressedTexImage1D", "glCompressedTexImage1DARB") \
    X(glCompressedTexImage2D, isTextureCompressionSupported, "glCompressedTexImage2D", "glCompressedTexImage2DARB") \
    X(glCompressedTexImage3D, isTextureCompressionSupported, "glCompressedTexImage3D", "glCompressedTexImage3DARB") \
    X(glCompressedTexSubImage1D, isTextureCompressionSupported, "glCompressedTexSubImage1D", "glCompressedTexSubImage1DARB") \
    X(glCompressedTexSubImage2D, isTextureCompressionSupported, "glCompressedTexSubImage2D", "glCompressedTexSubImage2DARB") \
    X(glCompressedTexSubImage3D, isTextureCompressionSupported, "glCompressedTexSubImage3D", "glCompressedTexSubImage3DARB") \
    X(glGetCompressedTexImage, isTextureCompressionSupported, "glGetCompressedTexImage", "glGetCompressedTexImageARB") \
    X(glGenerateMipmap, isGenerateMipmapSupported, fboCore ? "glGenerateMipmap" : "glGenerateMipmapEXT", nullptr) \
    /* buffer objects */ \
    X(glGenBuffers, isBufferObjectSupported, "glGenBuffers", "glGenBuffersARB") \
    X(glBindBuffer, isBufferObjectSupported, "glBindBuffer", "glBindBufferARB") \
    X(glBufferData, isBufferObjectSupported, "glBufferData", "glBufferDataARB") \
    X(glBufferSubData, isBufferObjectSupported, "glBufferSubData", "glBufferSubDataARB") \
    X(glDeleteBuffers, isBufferObjectSupported, "glDeleteBuffers", "glDeleteBuffersARB") \
    X(glIsBuffer, isBufferObjectSupported, "glIsBuffer", "glIsBufferARB") \
    X(glGetBufferSubData, isBufferObjectSupported, "glGetBufferSubData", "glGetBufferSubDataARB") \
    X(glMapBuffer, isBufferObjectSupported, "glMapBuffer", "glMapBufferARB") \
    X(glUnmapBuffer, isBufferObjectSupported, "glUnmapBuffer", "glUnmapBufferARB") \
    X(glGetBufferParameteriv, isBufferObjectSupported, "glGetBufferParameteriv", "glGetBufferParameterivARB") \
    X(glGenVertexArrays, isVertexArrayObjectSupported, "glGenVertexArrays", nullptr) \
    X(glBindVertexArray, isVertexArrayObjectSupported, "glBindVertexArray", nullptr) \
    X(glDeleteVertexArrays, isVertexArrayObjectSupported, "glDeleteVertexArrays", nullptr) \
    /* vertex arrays and immediate attributes */ \
    X(glDrawRangeElements, v >= 1.2f, "glDrawRangeElements", "glDrawRangeElementsEXT") \
    X(glSecondaryColorPointer, isSecondaryColorSupported && !_coreProfile, "glSecondaryColorPointer", "glSecondaryColorPointerEXT") \
    X(glSecondaryColor3fv, isSecondaryColorSupported && !_coreProfile, "glSecondaryColor3fv", "glSecondaryColor3fvEXT") \
    X(glSecondaryColor3ubv, isSecondaryColorSupported && !_coreProfile, "glSecondaryColor3ubv", "glSecondaryColor3ubvEXT") \
    X(glFogCoordPointer, isFogCoordSupported && !_coreProfile, "glFogCoordPointer", "glFogCoordPointerEXT") \
    X(glFogCoordfv, isFogCoordSupported && !_coreProfile, "glFogCoordfv", "glFogCoordfvEXT") \
    X(glVertexAttribPointer, isGlslSupported, "glVertexAttribPointer", nullptr) \
    X(glEnableVertexAttribArray, isGlslSupported, "glEnableVertexAttribArray", nullptr) \
    X(glDisableVertexAttribArray, isGlslSupported, "glDisableVertexAttribArray", nullptr) \
    X(glVertexAttrib1f, isGlslSupported, "glVertexAttrib1f", nullptr) \
    X(glVertexAttrib1fv, isGlslSupported, "glVertexAttrib1fv", nullptr) \
    X(glVertexAttrib2fv, isGlslSupported, "glVertexAttrib2fv", nullptr) \
    X(glVertexAttrib3fv, isGlslSupported, "glVertexAttrib3fv", nullptr) \
    X(glVertexAttrib4fv, isGlslSupported, "glVertexAttrib4fv", nullptr) \
    X(glVertexAttrib4ubv, isGlslSupported, "glVertexAttrib4ubv", nullptr) \
    X(glVertexAttrib4Nubv, isGlslSupported, "glVertexAttrib4Nubv", nullptr) \
    /* shaders and programs */ \
    X(glCreateShader, isGlslSupported, "glCreateShader", nullptr) \
    X(glDeleteShader, isGlslSupported, "glDeleteShader", nullptr) \
    X(glShaderSource, isGlslSupported, "glShaderSource", nullptr) \
    X(glCompileShader, isGlslSupported, "glCompileShader", nullptr) \
    X(glGetShaderiv, isGlslSupported, "glGetShaderiv", nullptr) \
    X(glGetShaderInfoLog, isGlslSupported, "glGetShaderInfoLog", nullptr) \
    X(glGetShaderSource, isGlslSupported, "glGetShaderSource", nullptr) \
    X(glIsShader, isGlslSupported, "glIsShader", nullptr) \
    X(glCreateProgram, isGlslSupported, "glCreateProgram", nullptr) \
    X(glDeleteProgram, isGlslSupported, "glDeleteProgram", nullptr) \
    X(glAttachShader, isGlslSupported, "glAttachShader", nullptr) \
    X(glDetachShader, isGlslSupported, "glDetachShader", nullptr) \
    X(glGetAttachedShaders, isGlslSupported, "glGetAttachedShaders", nullptr) \
    X(glLinkProgram, isGlslSupported, "glLinkProgram", nullptr) \
    X(glValidateProgram, isGlslSupported, "glValidateProgram", nullptr) \
    X(glUseProgram, isGlslSupported, "glUseProgram", nullptr) \
    X(glIsProgram, isGlslSupported, "glIsProgram", nullptr) \
    X(glGetProgramiv, isGlslSupported, "glGetProgramiv", nullptr) \
    X(glGetProgramInfoLog, isGlslSupported, "glGetProgramInfoLog", nullptr) \
    X(glBindAttribLocation, isGlslSupported, "glBindAttribLocation", nullptr) \
    X(glGetAttribLocation, isGlslSupported, "glGetAttribLocation", nullptr) \
    X(glGetActiveAttrib, isGlslSupported, "glGetActiveAttrib", nullptr) \
    X(glGetUniformLocation, isGlslSupported, "glGetUniformLocation", nullptr) \
    X(glGetActiveUniform, isGlslSupported, "glGetActiveUniform", nullptr) \
    X(glBindFragDataLocation, isGlslSupported && v >= 3.0f, "glBindFragDataLocation", nullptr) \
    X(glUniform1i, isGlslSupported, "glUniform1i", nullptr) \
    X(glUniform1f, isGlslSupported, "glUniform1f", nullptr) \
    X(glUniform1fv, isGlslSupported, "glUniform1fv", nullptr) \
    X(glUniform2fv, isGlslSupported, "glUniform2fv", nullptr) \
    X(glUniform3fv, isGlslSupported, "glUniform3fv", nullptr) \
    X(glUniform4fv, isGlslSupported, "glUniform4fv", nullptr) \
    X(glUniform1iv, isGlslSupported, "glUniform1iv", nullptr) \
    X(glUniform2iv, isGlslSupported, "glUniform2iv", nullptr) \
    X(glUniform3iv, isGlslSupported, "glUniform3iv", nullptr) \
    X(glUniform4iv, isGlslSupported, "glUniform4iv", nullptr) \
    X(glUniformMatrix2fv, isGlslSupported, "glUniformMatrix2fv", nullptr) \
    X(glUniformMatrix3fv, isGlslSupported, "glUniformMatrix3fv", nullptr) \
    X(glUniformMatrix4fv, isGlslSupported, "glUniformMatrix4fv", nullptr) \
    X(glGetUniformfv, isGlslSupported, "glGetUniformfv", nullptr) \
    X(glGetUniformiv, isGlslSupported, "glGetUniformiv", nullptr) \
    /* frame-buffer objects and render buffers */ \
    X(glGenFramebuffers, isFrameBufferObjectSupported, fboCore ? "glGenFramebuffers" : "glGenFramebuffersEXT", nullptr) \
    X(glDeleteFramebuffers, isFrameBufferObjectSupported, fboCore ? "glDeleteFramebuffers" : "glDeleteFramebuffersEXT", nullptr) \
    X(glBindFramebuffer, isFrameBufferObjectSupported, fboCore ? "glBindFramebuffer" : "glBindFramebufferEXT", nullptr) \
    X(glIsFramebuffer, isFrameBufferObjectSupported, fboCore ? "glIsFramebuffer" : "glIsFramebufferEXT", nullptr) \
    X(glCheckFramebufferStatus, isFrameBufferObjectSupported, \
      fboCore ? "glCheckFramebufferStatus" : "glCheckFramebufferStatusEXT", nullptr) \
    X(glFramebufferTexture1D, isFrameBufferObjectSupported, fboCore ? "glFramebufferTexture1D" : "glFramebufferTexture1DEXT", nullptr) \
    X(glFramebufferTexture2D, isFrameBufferObjectSupported, fboCore ? "glFramebufferTexture2D" : "glFramebufferTexture2DEXT", nullptr) \
    X(glFramebufferTexture3D, isFrameBufferObjectSupported, fboCore ? "glFramebufferTexture3D" : "glFramebufferTexture3DEXT", nullptr) \
    X(glFramebufferTextureLayer, isFrameBufferObjectSupported && fboCore, "glFramebufferTextureLayer", nullptr) \
    X(glFramebufferRenderbuffer, isFrameBufferObjectSupported, \
      fboCore ? "glFramebufferRenderbuffer" : "glFramebufferRenderbufferEXT", nullptr) \
    X(glGenRenderbuffers, isFrameBufferObjectSupported, fboCore ? "glGenRenderbuffers" : "glGenRenderbuffersEXT", nullptr) \
    X(glDeleteRenderbuffers, isFrameBufferObjectSupported, fboCore ? "glDeleteRenderbuffers" : "glDeleteRenderbuffersEXT", nullptr) \
    X(glBindRenderbuffer, isFrameBufferObjectSupported, fboCore ? "glBindRenderbuffer" : "glBindRenderbufferEXT", nullptr) \
    X(glIsRenderbuffer, isFrameBufferObjectSupported, fboCore ? "glIsRenderbuffer" : "glIsRenderbufferEXT", nullptr) \
    X(glRenderbufferStorage, isFrameBufferObjectSupported, fboCore ? "glRenderbufferStorage" : "glRenderbufferStorageEXT", nullptr) \
    X(glRenderbufferStorageMultisample, isFrameBufferMultisampleSupported, \
      fboCore ? "glRenderbufferStorageMultisample" : "glRenderbufferStorageMultisampleEXT", nullptr) \
    X(glGetRenderbufferParameteriv, isFrameBufferObjectSupported, \
      fboCore ? "glGetRenderbufferParameteriv" : "glGetRenderbufferParameterivEXT", nullptr) \
    X(glBlitFramebuffer, isFrameBufferBlitSupported, fboCore ? "glBlitFramebuffer" : "glBlitFramebufferEXT", nullptr) \
    X(glDrawBuffers, isDrawBuffersSupported, "glDrawBuffers", "glDrawBuffersARB") \
    /* blending, points, stencil, colour clamping, queries */ \
    X(glBlendColor, isBlendColorSupported, "glBlendColor", "glBlendColorEXT") \
    X(glBlendEquation, isBlendEquationSupported, "glBlendEquation", "glBlendEquationEXT") \
    X(glBlendEquationSeparate, isBlendEquationSeparateSupported, "glBlendEquationSeparate", "glBlendEquationSeparateEXT") \
    X(glBlendFuncSeparate, isBlendFuncSeparateSupported, "glBlendFuncSeparate", "glBlendFuncSeparateEXT") \
    X(glPointParameterf, isPointParametersSupported, "glPointParameterf", "glPointParameterfARB") \
    X(glPointParameterfv, isPointParametersSupported, "glPointParameterfv", "glPointParameterfvARB") \
    X(glPointParameteri, isPointParametersSupported && v >= 1.4f, "glPointParameteri", nullptr) \
    X(glStencilOpSeparate, isStencilTwoSidedSupported, "glStencilOpSeparate", nullptr) \
    X(glStencilFuncSeparate, isStencilTwoSidedSupported, "glStencilFuncSeparate", nullptr) \
    X(glStencilMaskSeparate, isStencilTwoSidedSupported, "glStencilMaskSeparate", nullptr) \
    X(glClampColor, isClampColorSupported, "glClampColor", "glClampColorARB") \
    X(glSampleCoverage, isMultisampleSupported, "glSampleCoverage", "glSampleCoverageARB") \
    X(glGenQueries, isOcclusionQuerySupported, "glGenQueries", "glGenQueriesARB") \
    X(glDeleteQueries, isOcclusionQuerySupported, "glDeleteQueries", "glDeleteQueriesARB") \
    X(glBeginQuery, isOcclusionQuerySupported, "glBeginQuery", "glBeginQueryARB") \
    X(glEndQuery, isOcclusionQuerySupported, "glEndQuery", "glEndQueryARB") \
    X(glGetQueryObjectuiv, isOcclusionQuerySupported, "glGetQueryObjectuiv", "glGetQueryObjectuivARB") \
    X(glGetStringi, v >= 3.0f, "glGetStringi", nullptr)

// Returns limits, flags and entry points to the values for a context that offers nothing. It
// leaves _contextID, _initialized and _coreProfile to the constructor and setupGLExtensions.
void GLExtensions::clearAll()
{
    glVersion = 0.0f;
    glslLanguageVersion = 0.0f;
    // The unit counts start at 1 rather than 0, since fixed-function OpenGL has one texture unit
    // even without multitexturing. They keep this value where the matching query is skipped.
    maxTextureUnits = 1;
    maxTextureCoords = 1;
    maxTextureImageUnits = 1;
    maxCombinedTextureImageUnits = 1;
    // Zero here means that the feature is absent or its limit was not queried.
    maxVertexAttribs = 0;
    maxTextureSize = 0;
    max3DTextureSize = 0;
    maxSamples = 0;
    maxColorAttachments = 0;
    // One draw buffer is what a context without glDrawBuffers can write to.
    maxDrawBuffers = 1;

// The macro drops its condition argument, so v, fboCore and has, which exist only in
// setupGLExtensions, are not needed here. The entry-point macro below drops its condition and
// names in the same way.
#define KIV_CLEAR_FEATURE(flag, condition) flag = false;
    KIV_GL_FEATURES(KIV_CLEAR_FEATURE)
#undef KIV_CLEAR_FEATURE
#define KIV_CLEAR_ENTRY_POINT(member, condition, name, alternative) member = nullptr;
    KIV_GL_ENTRY_POINTS(KIV_CLEAR_ENTRY_POINT)
#undef KIV_CLEAR_ENTRY_POINT
}

// Fills the table from the current context, which must be the one that _contextID stands for. Each
// stage feeds the next: version and profile, then the feature flags, then the limits and pointers
// that depend on those flags. A lookup passed in replaces only the source of the entry points, not
// the version or extension queries. It may be run again.
void GLExtensions::setupGLExtensions(const ProcAddressLookup& lookupArg)
{
    // Needed on a repeated run: the loading step skips entries whose condition is false, so a
    // pointer from an earlier run would otherwise survive.
    clearAll();
    // Reset before the early return below, so a repeated run that finds no context leaves the
    // table marked uninitialized and Get will try again.
    _initialized = false;
    _coreProfile = false;

    const char* versionText = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    if (!versionText)
    {
        notify(INFO) << "GLExtensions: no current context for context id " << _contextID
                     << "; entry points left unset" << std::endl;
        return;
    }

    // An empty function object tests as false and selects the EGL lookup.
    ProcAddressLookup lookup = lookupArg ? lookupArg : ProcAddressLookup(defaultLookup);

    // The name v matters, because the conditions in both lists refer to it once they are expanded
    // below.
    const float v = parseVersion(versionText);
    glVersion = v;
    // Answers come from the name cache of _contextID, filled by the first call if it is still
    // empty. If the id now belongs to a new context, clearGLExtensionCache has to run before this
    // setup, or the old context's names decide the flags.
    auto has = [this](const char* name) { return isGLExtensionSupported(_contextID, name); };

    // The profile mask can be queried from 3.2 on. Older contexts count as non-core, and so does
    // one whose mask comes back as 0, so their fixed-function entry points are loaded.
    if (v >= 3.2f)
    {
        GLint mask = 0;
        glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
        _coreProfile = (mask & GL_CONTEXT_CORE_PROFILE_BIT) != 0;
    }

    // Picks the naming scheme for the frame-buffer functions. A 2.1 context with only
    // GL_EXT_framebuffer_object gets false here: isFrameBufferObjectSupported is still true,
    // glGenFramebuffers is loaded as "glGenFramebuffersEXT", and glFramebufferTextureLayer stays
    // null. With GL_ARB_framebuffer_object the same context gets the unsuffixed names.
    const bool fboCore = v >= 3.0f || has("GL_ARB_framebuffer_object");
#define KIV_SET_FEATURE(flag, condition) flag = (condition);
    // Expands to one assignment per flag. Since clearAll has set them all to false, a condition
    // that used a flag further down the list would quietly read false; isGenerateMipmapSupported
    // therefore has to stay below isFrameBufferObjectSupported. A version test that holds skips
    // the extension lookups after it.
    KIV_GL_FEATURES(KIV_SET_FEATURE)
#undef KIV_SET_FEATURE

    if (isGlslSupported)
    {
        // The text is cut down like the GL version, so "3.30" gives 3.3 and "1.50" gives 1.5.
        // Compare it with such values, not with 330 or 150.
        glslLanguageVersion = parseVersion(reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION)));
    }

    // Limits, queried only where the context knows the enum (so no GL error is left behind).
    if (isMultiTexturingSupported && !_coreProfile) glGetIntegerv(GL_MAX_TEXTURE_UNITS, &maxTextureUnits);
    if (isGlslSupported)
    {
        // Texture coordinate sets belong to the fixed-function pipeline, so a core profile rejects
        // this enum; maxTextureCoords then stays at 1.
        if (!_coreProfile) glGetIntegerv(GL_MAX_TEXTURE_COORDS, &maxTextureCoords);
        // This limit counts the units a fragment shader can sample, while the combined one below
        // is the total over the shader stages of a program.
        glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &maxTextureImageUnits);
        glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &maxCombinedTextureImageUnits);
        glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &maxVertexAttribs);
    }
    else
    {
        // Without shaders a unit is at once image, coordinate set and environment, so one number
        // serves for all. A 1.4 context with 4 units gets 4 in each field; a 1.1 context without
        // multitexturing gets 1.
        maxTextureCoords = maxTextureUnits;
        maxTextureImageUnits = maxTextureUnits;
        maxCombinedTextureImageUnits = maxTextureUnits;
    }
    // Asked without a condition because this limit is as old as OpenGL itself.
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize);
    if (isTexture3DSupported) glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &max3DTextureSize);
    // GL_MAX_SAMPLES came with multisampled render buffers, so the flag for those guards it and
    // not isMultisampleSupported, which is about multisampled rasterization. Without it maxSamples
    // stays 0.
    if (isFrameBufferMultisampleSupported) glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
    if (isFrameBufferObjectSupported) glGetIntegerv(GL_MAX_COLOR_ATTACHMENTS, &maxColorAttachments);
    if (isDrawBuffersSupported) glGetIntegerv(GL_MAX_DRAW_BUFFERS, &maxDrawBuffers);

// The condition is evaluated before any lookup, so an unsupported entry is not even asked for and
// keeps the null from clearAll.
#define KIV_LOAD_ENTRY_POINT(member, condition, name, alternative) \
    if (condition) loadProc(member, lookup, name, alternative);
    // Has to follow the feature list, whose flags the conditions read. On a 4.5 core context
    // glActiveTexture is loaded, but glClientActiveTexture is skipped through _coreProfile; on 2.1
    // glBindFragDataLocation is skipped because it needs 3.0. A lookup that finds nothing leaves a
    // null pointer while its feature flag stays true.
    KIV_GL_ENTRY_POINTS(KIV_LOAD_ENTRY_POINT)
#undef KIV_LOAD_ENTRY_POINT

    _initialized = true;
}

}
