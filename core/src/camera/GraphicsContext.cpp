// Graphics contexts: the common part (ids, registry, state, operation thread) and the
// headless back-end, an EGL context on Mesa's surfaceless platform with a pbuffer surface.
#include <kiv/GraphicsContext>

#include <kiv/ContextData>
#include <kiv/Notify>
#include <kiv/State>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <typeinfo>

namespace kiv {

// The window back-end, which createGraphicsContext() uses when the traits do not ask for a
// pbuffer.
GraphicsContext* createGLXGraphicsContext(GraphicsContext::Traits* traits);

namespace {

// ---------------------------------------------------------------------------------------
// Context ids and the registry of live contexts.

struct Registry
{
    // Guards the list below. It is not recursive, so code holding it must not call isRegistered()
    // or the other registry functions.
    std::mutex mutex;
    // Plain pointers that keep no context alive; a context adds itself in its constructor and
    // removes itself in its destructor.
    std::vector<GraphicsContext*> contexts;
};

Registry& registry()
{
    static Registry* r = new Registry;   // never destroyed: contexts may outlive statics
    return *r;
}

// The context made current on this thread through this class. It may have been destroyed
// since (on another thread), so it is looked up in the registry before it is used.
thread_local GraphicsContext* t_currentContext = nullptr;

// Only compares addresses and never follows the pointer, so it can be asked about a context that
// has already been destroyed.
bool isRegistered(const GraphicsContext* context)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return std::find(r.contexts.begin(), r.contexts.end(), context) != r.contexts.end();
}

// A thread can have only one current context across EGL and GLX: before a context of one
// kind is made current, a current context of the other kind is released.
void releaseOtherKindOfContext(GraphicsContext* next)
{
    GraphicsContext* previous = t_currentContext;
    if (!previous || previous == next) return;
    // A destroyed context can't be asked for its type, so the stale pointer is dropped before the
    // typeid below looks at the object.
    if (!isRegistered(previous))
    {
        t_currentContext = nullptr;
        return;
    }
    // Two contexts of the same kind need no release, because making the second one current
    // replaces the first within the same API.
    if (typeid(*previous) == typeid(*next)) return;
    // The thread may have lost the context through direct EGL or GLX calls, so the real state is
    // asked first. On success releaseContext() also clears t_currentContext.
    if (previous->isCurrent()) previous->releaseContext();
}

// ---------------------------------------------------------------------------------------
// The process-wide EGL display of the surfaceless platform, initialised once.

struct EGLDisplayHolder
{
    std::once_flag once;
    // Stays EGL_NO_DISPLAY until open() has fully succeeded, so the rest of the code uses it as
    // the test for a usable display. If it is unset after open(), failure holds the reason.
    EGLDisplay display = EGL_NO_DISPLAY;
    int major = 0;
    int minor = 0;
    std::string failure;

    void open()
    {
        // Asking without a display returns the client extensions, or null if the EGL library does
        // not support that query.
        const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        if (!clientExtensions || !std::strstr(clientExtensions, "EGL_MESA_platform_surfaceless"))
        {
            failure = "EGL has no surfaceless platform (EGL_MESA_platform_surfaceless)";
            return;
        }
        typedef EGLDisplay (*GetPlatformDisplayEXT)(EGLenum, void*, const EGLint*);
        // This is an extension function, so its address is looked up at run time instead of being
        // linked.
        GetPlatformDisplayEXT getPlatformDisplay =
            reinterpret_cast<GetPlatformDisplayEXT>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!getPlatformDisplay)
        {
            failure = "eglGetPlatformDisplayEXT is not available";
            return;
        }
        EGLDisplay dpy = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (dpy == EGL_NO_DISPLAY)
        {
            failure = "eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA) failed";
            return;
        }
        EGLint maj = 0, min = 0;
        // The display is initialised through locals and published only afterwards, so a failed
        // attempt leaves the holder's display unset.
        if (!eglInitialize(dpy, &maj, &min))
        {
            char text[64];
            std::snprintf(text, sizeof(text), "eglInitialize failed (0x%x)", unsigned(eglGetError()));
            failure = text;
            return;
        }
        display = dpy;
        major = maj;
        minor = min;
    }
};

EGLDisplayHolder& eglDisplayHolder()
{
    static EGLDisplayHolder* holder = new EGLDisplayHolder;   // the display stays open
    // Threads that arrive together wait for the one that runs open(). A failure is final for the
    // process too: open() returns normally, so it is not tried again.
    std::call_once(holder->once, [h = holder]() { h->open(); });
    return *holder;
}

// EGL errors are usually listed in hexadecimal, so 12297 becomes "0x3009".
std::string eglErrorText(EGLint error)
{
    char text[32];
    std::snprintf(text, sizeof(text), "0x%x", unsigned(error));
    return text;
}

bool parseGLVersion(const std::string& text, int& major, int& minor)
{
    if (text.empty()) return false;
    int ma = 0, mi = 0;
    // One number is enough: "3.3" gives 3 and 3, and "4" gives 4 and 0, since mi keeps its initial
    // value. Text without a leading number, or with a major version of 0, is refused and leaves
    // the outputs untouched.
    if (std::sscanf(text.c_str(), "%d.%d", &ma, &mi) < 1 || ma <= 0) return false;
    major = ma;
    minor = mi < 0 ? 0 : mi;
    return true;
}

// ---------------------------------------------------------------------------------------
// Headless EGL context with an optional pbuffer surface.

class EGLGraphicsContext : public GraphicsContext
{
    public:
        explicit EGLGraphicsContext(Traits* traits) : GraphicsContext(traits) {}

        bool valid() const override { return eglDisplayHolder().display != EGL_NO_DISPLAY; }

        // Works on local handles and stores them in the members only once everything has
        // succeeded. A failure therefore leaves the context unrealized, and realize() can be
        // called again.
        bool realizeImplementation() override
        {
            EGLDisplay dpy = eglDisplayHolder().display;
            if (dpy == EGL_NO_DISPLAY)
            {
                notify(WARN) << "GraphicsContext::realize(): no EGL display: " << eglDisplayHolder().failure << std::endl;
                return false;
            }
            const Traits& t = *_traits;

            // EGL treats the colour, depth, stencil and sample values as minimums, so the
            // configuration found may have more bits than the traits ask for. A surface type of 0
            // puts no condition on the surface.
            EGLint configAttributes[] = {
                EGL_SURFACE_TYPE, t.pbuffer ? EGL_PBUFFER_BIT : 0,
                EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                EGL_RED_SIZE, EGLint(t.red),
                EGL_GREEN_SIZE, EGLint(t.green),
                EGL_BLUE_SIZE, EGLint(t.blue),
                EGL_ALPHA_SIZE, EGLint(t.alpha),
                EGL_DEPTH_SIZE, EGLint(t.depth),
                EGL_STENCIL_SIZE, EGLint(t.stencil),
                EGL_SAMPLE_BUFFERS, EGLint(t.sampleBuffers),
                EGL_SAMPLES, EGLint(t.samples),
                EGL_NONE};
            EGLConfig config = nullptr;
            EGLint numConfigs = 0;
            // EGL sorts the matches by its own preference rules and only the first is taken. The
            // call can succeed with no match at all, hence the test of the count.
            if (!eglChooseConfig(dpy, configAttributes, &config, 1, &numConfigs) || numConfigs < 1)
            {
                notify(WARN) << "GraphicsContext::realize(): no EGL configuration matches the traits (rgba "
                             << t.red << "/" << t.green << "/" << t.blue << "/" << t.alpha << ", depth " << t.depth
                             << ", stencil " << t.stencil << ", samples " << t.samples << ")" << std::endl;
                return false;
            }

            // The bound API is a per-thread setting that starts as OpenGL ES, and
            // eglCreateContext() creates a context for whichever API is bound.
            if (!eglBindAPI(EGL_OPENGL_API))
            {
                notify(WARN) << "GraphicsContext::realize(): eglBindAPI(EGL_OPENGL_API) failed" << std::endl;
                return false;
            }

            // Always the compatibility profile: the fixed-function pipeline is needed.
            EGLint contextAttributes[16];
            int n = 0;
            int major = 0, minor = 0;
            // A version is requested only if the text can be read; unreadable text brings a
            // warning and no version attributes, and empty text is passed over silently. At most
            // seven of the sixteen entries are filled, including the closing EGL_NONE.
            if (parseGLVersion(t.glContextVersion, major, minor))
            {
                contextAttributes[n++] = EGL_CONTEXT_MAJOR_VERSION;
                contextAttributes[n++] = major;
                contextAttributes[n++] = EGL_CONTEXT_MINOR_VERSION;
                contextAttributes[n++] = minor;
            }
            else if (!t.glContextVersion.empty())
            {
                notify(WARN) << "GraphicsContext::realize(): ignoring unreadable GL version \""
                             << t.glContextVersion << "\"" << std::endl;
            }
            contextAttributes[n++] = EGL_CONTEXT_OPENGL_PROFILE_MASK;
            contextAttributes[n++] = EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT;
            contextAttributes[n++] = EGL_NONE;

            EGLContext share = EGL_NO_CONTEXT;
            if (t.sharedContext)
            {
                EGLGraphicsContext* other = dynamic_cast<EGLGraphicsContext*>(t.sharedContext);
                // Sharing needs a handle that already exists, so the other context has to be
                // realized first. Otherwise this one is still created, but without sharing.
                if (other && other->_context != EGL_NO_CONTEXT) share = other->_context;
                else notify(WARN) << "GraphicsContext::realize(): the shared context is not a realized headless context; "
                                     "GL objects are not shared" << std::endl;
            }

            EGLContext ctx = eglCreateContext(dpy, config, share, contextAttributes);
            if (ctx == EGL_NO_CONTEXT)
            {
                notify(WARN) << "GraphicsContext::realize(): eglCreateContext failed ("
                             << eglErrorText(eglGetError()) << ")" << std::endl;
                return false;
            }

            EGLSurface surface = EGL_NO_SURFACE;
            if (t.pbuffer)
            {
                EGLint width = t.width, height = t.height;
                if (width <= 0 || height <= 0)
                {
                    notify(WARN) << "GraphicsContext::realize(): pbuffer size " << t.width << " x " << t.height
                                 << " is not positive; using at least 1 x 1" << std::endl;
                    // Each side is raised by itself, so 0 x 480 becomes 1 x 480. The traits keep
                    // the size that was asked for.
                    width = std::max(width, EGLint(1));
                    height = std::max(height, EGLint(1));
                }
                EGLint surfaceAttributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
                surface = eglCreatePbufferSurface(dpy, config, surfaceAttributes);
                if (surface == EGL_NO_SURFACE)
                {
                    notify(WARN) << "GraphicsContext::realize(): eglCreatePbufferSurface(" << width << " x " << height
                                 << ") failed (" << eglErrorText(eglGetError()) << ")" << std::endl;
                    // The new context is not stored in a member yet, so closeImplementation()
                    // could not find it and it would leak.
                    eglDestroyContext(dpy, ctx);
                    return false;
                }
            }

            _config = config;
            _context = ctx;
            _surface = surface;
            return true;
        }

        bool isRealizedImplementation() const override { return _context != EGL_NO_CONTEXT; }

        void closeImplementation() override
        {
            EGLDisplay dpy = eglDisplayHolder().display;
            // Makes a repeated close harmless, as the handles are reset at the end.
            if (_context == EGL_NO_CONTEXT) return;
            // eglGetCurrentContext() answers for the API bound on this thread, so OpenGL has to be
            // bound before asking.
            eglBindAPI(EGL_OPENGL_API);
            if (eglGetCurrentContext() == _context)
            {
                // Unbinding comes before destruction, because EGL puts off destroying a context or
                // surface that is still current.
                eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
                if (t_currentContext == this) t_currentContext = nullptr;
            }
            if (_surface != EGL_NO_SURFACE) eglDestroySurface(dpy, _surface);
            // A context still current on another thread is destroyed when released there.
            eglDestroyContext(dpy, _context);
            _surface = EGL_NO_SURFACE;
            // isRealizedImplementation() reads this handle, so from here on the context counts as
            // unrealized and could be realized again.
            _context = EGL_NO_CONTEXT;
            _config = nullptr;
        }

        bool makeCurrentImplementation() override
        {
            return makeContextCurrentImplementation(nullptr);
        }

        bool makeContextCurrentImplementation(GraphicsContext* readContext) override
        {
            if (_context == EGL_NO_CONTEXT)
            {
                notify(WARN) << "GraphicsContext::makeCurrent(): the context is not realized" << std::endl;
                return false;
            }
            // Reads come from this context's own surface unless another headless context with a
            // surface is given. An unsuitable read context brings a warning but does not make the
            // call fail.
            EGLSurface readSurface = _surface;
            if (readContext && readContext != this)
            {
                EGLGraphicsContext* other = dynamic_cast<EGLGraphicsContext*>(readContext);
                if (other && other->_surface != EGL_NO_SURFACE) readSurface = other->_surface;
                else notify(WARN) << "GraphicsContext::makeContextCurrent(): the read context has no headless surface; "
                                     "reading from this context's own surface" << std::endl;
            }
            eglBindAPI(EGL_OPENGL_API);
            if (!eglMakeCurrent(eglDisplayHolder().display, _surface, readSurface, _context))
            {
                EGLint error = eglGetError();
                notify(WARN) << "GraphicsContext::makeCurrent(): eglMakeCurrent failed (" << eglErrorText(error)
                             << (error == EGL_BAD_ACCESS ? ", the context is current on another thread" : "")
                             << ")" << std::endl;
                return false;
            }
            return true;
        }

        bool releaseContextImplementation() override
        {
            eglBindAPI(EGL_OPENGL_API);
            // Releasing unbinds whatever is current on the thread, so it is refused unless that is
            // this context; otherwise another context would be dropped.
            if (_context == EGL_NO_CONTEXT || eglGetCurrentContext() != _context) return false;
            return eglMakeCurrent(eglDisplayHolder().display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) == EGL_TRUE;
        }

        void swapBuffersImplementation() override
        {
            // EGL defines swapping as having no effect on a pbuffer, so this presents nothing.
            if (_surface != EGL_NO_SURFACE) eglSwapBuffers(eglDisplayHolder().display, _surface);
        }

        void* getProcAddress(const char* name) override
        {
            if (!name || !*name) return nullptr;
            return reinterpret_cast<void*>(eglGetProcAddress(name));
        }

        // Asks EGL instead of the thread's remembered pointer, so a change made by direct EGL
        // calls is noticed.
        bool isCurrentImplementation() const override
        {
            if (_context == EGL_NO_CONTEXT) return false;
            eglBindAPI(EGL_OPENGL_API);
            return eglGetCurrentContext() == _context;
        }

    protected:
        ~EGLGraphicsContext() override
        {
            // Closed here, while the object is still complete: the operation thread calls
            // back into this class as it stops.
            close();
        }

        EGLConfig _config = nullptr;
        EGLContext _context = EGL_NO_CONTEXT;
        EGLSurface _surface = EGL_NO_SURFACE;
};

}

// ---------------------------------------------------------------------------------------
// Traits

GraphicsContext::Traits::Traits()
    : x(0), y(0), width(0), height(0),
      windowDecoration(false), supportsResize(false),
      red(0), green(0), blue(0), alpha(0), depth(0), stencil(0),
      sampleBuffers(0), samples(0),
      pbuffer(false), quadBufferStereo(false), doubleBuffer(false),
      target(0), format(0), level(0), face(0), mipMapGeneration(false),
      vsync(false), useMultiThreadedOpenGLEngine(false), useCursor(false),
      sharedContext(nullptr),
      displayNum(0), screenNum(0)
{
    // The X display of window contexts defaults to the one DISPLAY names: [host]:display[.screen]
    if (const char* display = std::getenv("DISPLAY"))
    {
        // The variable is parsed in steps and the fields are set only if a display number is
        // found; otherwise the host name stays empty and both numbers stay 0.
        const std::string text = display;
        // The last colon is used because the host part may contain colons itself.
        const std::string::size_type colon = text.rfind(':');
        if (colon != std::string::npos)
        {
            int number = -1, screen = 0;
            const int fields = std::sscanf(text.c_str() + colon + 1, "%d.%d", &number, &screen);
            // The screen is optional: "host:1.2" gives host, 1 and 2, while ":0" gives an empty
            // host, display 0 and screen 0.
            if (fields >= 1 && number >= 0)
            {
                hostName = text.substr(0, colon);
                displayNum = number;
                screenNum = fields == 2 && screen >= 0 ? screen : 0;
            }
        }
    }
}

std::string GraphicsContext::Traits::displayName() const
{
    // Both numbers are written out even if DISPLAY left the screen out, so ":0" comes back as
    // ":0.0".
    return hostName + ":" + std::to_string(displayNum) + "." + std::to_string(screenNum);
}

// ---------------------------------------------------------------------------------------
// GraphicsContext

GraphicsContext* GraphicsContext::createGraphicsContext(Traits* traits)
{
    // Picks the back-end from the pbuffer trait. A headless context comes back unrealized: the
    // caller has to hold it in a reference and call realize() before making it current.
    if (!traits)
    {
        notify(WARN) << "GraphicsContext::createGraphicsContext(): null traits" << std::endl;
        return nullptr;
    }
    if (traits->sharedContext)
    {
        // EGL and GLX contexts cannot share GL objects; a context that only took the other's
        // context id would use object names that do not exist in it.
        const bool sharedIsHeadless = dynamic_cast<EGLGraphicsContext*>(traits->sharedContext) != nullptr;
        if (sharedIsHeadless != traits->pbuffer)
        {
            notify(NOTICE) << "GraphicsContext::createGraphicsContext(): a " << (traits->pbuffer ? "pixel-buffer" : "window")
                           << " context cannot share GL objects with a " << (sharedIsHeadless ? "pixel-buffer" : "window")
                           << " context; the new context has GL objects of its own" << std::endl;
            // This changes the caller's traits object. It has to happen before construction,
            // because the constructor takes the shared context's id from the traits.
            traits->sharedContext = nullptr;
        }
    }
    if (traits->pbuffer)
    {
        if (eglDisplayHolder().display == EGL_NO_DISPLAY)
        {
            notify(WARN) << "GraphicsContext::createGraphicsContext(): cannot open a headless EGL display: "
                         << eglDisplayHolder().failure << std::endl;
            return nullptr;
        }
        return new EGLGraphicsContext(traits);
    }
    return createGLXGraphicsContext(traits);
}

unsigned int GraphicsContext::createNewContextID()
{
    return createContextID();
}

unsigned int GraphicsContext::getMaxContextID()
{
    return getMaxContextIDCreated();
}

GraphicsContext::GraphicsContexts GraphicsContext::getRegisteredGraphicsContexts(unsigned int contextID)
{
    GraphicsContexts result;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Contexts without a State are skipped. Several can match, since contexts that share GL
    // objects have the same id.
    for (GraphicsContext* gc : r.contexts)
        if (gc->getState() && gc->getState()->getContextID() == contextID) result.push_back(gc);
    return result;
}

GraphicsContext::GraphicsContexts GraphicsContext::getAllRegisteredGraphicsContexts()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The list is copied while the lock is held, so callers can loop over the result without it.
    // The pointers in it keep no context alive.
    return r.contexts;
}

GraphicsContext* GraphicsContext::getCurrentContext()
{
    // A context destroyed elsewhere is forgotten here, so the caller gets null instead of a
    // dangling pointer.
    if (t_currentContext && !isRegistered(t_currentContext)) t_currentContext = nullptr;
    return t_currentContext;
}

GraphicsContext::GraphicsContext(Traits* traits)
    : Object(true), _traits(traits ? traits : new Traits), _clearMask(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT)
{
    _clearColor[0] = _clearColor[1] = _clearColor[2] = 0.1f;
    _clearColor[3] = 1.0f;

    // Contexts that share GL objects share the id under which those objects are kept.
    unsigned int contextID = 0;
    GraphicsContext* shared = _traits->sharedContext;
    if (shared && shared->getState())
    {
        contextID = shared->getState()->getContextID();
        // Each context holds one use of its id, whether newly created or shared, and the
        // destructor gives it back with releaseContextID().
        retainContextID(contextID);
    }
    else contextID = createNewContextID();
    // Kept apart from the State, because setState() may replace that and the destructor still has
    // to release the id taken here.
    _contextID = contextID;

    _state = new State;
    _state->setContextID(contextID);
    _state->setGraphicsContext(this);

    // Registered only after the id and the State are set, since lookups by id read both.
    registerContext();
}

GraphicsContext::~GraphicsContext()
{
    // False, because the derived part is already gone and its closeImplementation() can no longer
    // be reached. Derived classes therefore close in their own destructor, and this call only
    // stops the thread.
    close(false);
    unregisterContext();
    // The State is reference counted and may outlive the context, so its back pointer is cleared,
    // unless it already belongs to another context.
    if (_state.valid() && _state->getGraphicsContext() == this) _state->setGraphicsContext(nullptr);
    // Once no context uses the id any more, its GL data goes and the id is free again.
    releaseContextID(_contextID);
}

void GraphicsContext::registerContext()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.contexts.push_back(this);
}

void GraphicsContext::unregisterContext()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.contexts.erase(std::remove(r.contexts.begin(), r.contexts.end(), this), r.contexts.end());
}

void GraphicsContext::setState(State* state)
{
    if (_state.get() == state) return;
    // The old State is detached only if it still points here, so one that was handed to another
    // context keeps its new owner.
    if (_state.valid() && _state->getGraphicsContext() == this) _state->setGraphicsContext(nullptr);
    _state = state;
    if (_state.valid()) _state->setGraphicsContext(this);
}

bool GraphicsContext::realize()
{
    // Realizing twice is harmless and reports success.
    if (isRealized()) return true;
    if (!realizeImplementation()) return false;
    // The thread makes the context current on itself, so it may start only once the GL context
    // exists.
    if (_graphicsThread.valid() && !_graphicsThread->isRunning()) _graphicsThread->startThread();
    return true;
}

void GraphicsContext::close(bool callCloseImplementation)
{
    if (_graphicsThread.valid())
    {
        // The thread is stopped first, because it uses the context and may have it current.
        _graphicsThread->cancel();
        if (_graphicsThread->isCurrentThread())
        {
            // Closed from an operation on the context's own thread: the thread stops after
            // this operation, and it still has the context current, so the GL context
            // itself is destroyed once the thread has released it (on destruction).
            notify(NOTICE) << "GraphicsContext::close(): called on the context's own thread; "
                              "the context is destroyed when that thread has stopped" << std::endl;
            return;
        }
    }
    if (callCloseImplementation && isRealized())
    {
        // Cleared before the back-end runs; the pointer of another thread is not reached from
        // here, as it is thread-local.
        if (t_currentContext == this) t_currentContext = nullptr;
        closeImplementation();
        // Has to follow closeImplementation(), which leaves this context unrealized and its GL
        // objects gone with it.
        discardGLDataUnlessShared();
    }
}

void GraphicsContext::discardGLDataUnlessShared()
{
    // The GL objects made under the id went with the GL context, unless another realized
    // context still shares them.
    for (GraphicsContext* gc : getRegisteredGraphicsContexts(_contextID))
        if (gc != this && gc->isRealized()) return;
    discardContextGLData(_contextID);
    // The State survives the close, but its extension data and last applied program belong to the
    // old GL context and must not carry over if the context is realized again.
    if (_state.valid())
    {
        _state->releaseGLExtensions();
        _state->setLastAppliedProgramObject(nullptr);
    }
}

bool GraphicsContext::makeCurrent()
{
    if (!isRealized())
    {
        notify(WARN) << "GraphicsContext::makeCurrent(): the context is not realized" << std::endl;
        return false;
    }
    // Has to come before the switch, since EGL and GLX can't both have a context current on one
    // thread.
    releaseOtherKindOfContext(this);
    if (!makeCurrentImplementation()) return false;
    // Recorded only after success, so a failed switch does not name a context that is not current.
    t_currentContext = this;
    return true;
}

bool GraphicsContext::makeContextCurrent(GraphicsContext* readContext)
{
    if (!isRealized())
    {
        notify(WARN) << "GraphicsContext::makeContextCurrent(): the context is not realized" << std::endl;
        return false;
    }
    // Passing null or this context itself as the read context is allowed and means reading from
    // its own surface.
    if (readContext && readContext != this && !readContext->isRealized())
    {
        notify(WARN) << "GraphicsContext::makeContextCurrent(): the read context is not realized" << std::endl;
        return false;
    }
    releaseOtherKindOfContext(this);
    if (!makeContextCurrentImplementation(readContext)) return false;
    t_currentContext = this;
    return true;
}

bool GraphicsContext::releaseContext()
{
    if (!isRealized()) return false;
    bool released = releaseContextImplementation();
    // The pointer is kept if the back-end released nothing, as when the context is not current on
    // this thread.
    if (released && t_currentContext == this) t_currentContext = nullptr;
    return released;
}

bool GraphicsContext::isCurrent() const
{
    return isRealized() && isCurrentImplementation();
}

bool GraphicsContext::isCurrentImplementation() const
{
    // The default for back-ends that do not ask their window system; it only knows about switches
    // made through this class.
    return t_currentContext == this;
}

void GraphicsContext::swapBuffers()
{
    if (!isRealized())
    {
        notify(WARN) << "GraphicsContext::swapBuffers(): the context is not realized" << std::endl;
        return;
    }
    swapBuffersImplementation();
}

void* GraphicsContext::getProcAddress(const char* name)
{
    if (!name || !*name) return nullptr;
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

void GraphicsContext::setGraphicsThread(OperationThread* thread)
{
    if (_graphicsThread.get() == thread) return;
    if (_graphicsThread.valid())
    {
        // The old thread is stopped before it loses its parent, since its operations use the
        // context.
        _graphicsThread->cancel();
        _graphicsThread->setParent(nullptr);
    }
    _graphicsThread = thread;
    if (_graphicsThread.valid())
    {
        // The parent is set before the start, because the running thread needs to know which
        // context to make current. If the context is not realized yet, realize() starts the thread
        // later.
        _graphicsThread->setParent(this);
        if (isRealized() && !_graphicsThread->isRunning())
        {
            // The thread makes the context current on itself; a context can only be
            // current on one thread.
            if (isCurrent()) releaseContext();
            _graphicsThread->startThread();
        }
    }
}

void GraphicsContext::createGraphicsThread()
{
    // An existing thread is kept, so calling this again does not replace it or lose its queued
    // operations.
    if (_graphicsThread.valid()) return;
    setGraphicsThread(new OperationThread);
}

void GraphicsContext::add(Operation* operation)
{
    if (!operation)
    {
        notify(WARN) << "GraphicsContext::add(): null operation ignored" << std::endl;
        return;
    }
    // With a thread the operation is handed over to it and this call does not run it; without one
    // it runs at once on the caller's thread.
    if (_graphicsThread.valid())
    {
        _graphicsThread->add(operation);
        return;
    }
    // Holds a reference during the call, so an operation passed straight from new stays alive
    // while it runs and is freed afterwards if nobody else keeps it.
    ref_ptr<Operation> keep(operation);
    (*operation)(this);
}

void GraphicsContext::addCamera(Camera* camera)
{
    if (!camera) return;
    // A camera is listed once however often it is added.
    if (std::find(_cameras.begin(), _cameras.end(), camera) == _cameras.end()) _cameras.push_back(camera);
}

void GraphicsContext::removeCamera(Camera* camera)
{
    // Removing a camera that is not listed does nothing.
    _cameras.remove(camera);
}

GraphicsContext::GraphicsContexts GraphicsContext::getSharedContexts()
{
    GraphicsContexts result;
    if (!_state.valid()) return result;
    // Sharing is recognised by the common id alone, so contexts that are not realized are
    // included.
    for (GraphicsContext* gc : getRegisteredGraphicsContexts(_state->getContextID()))
        if (gc != this) result.push_back(gc);
    return result;
}

// Only stores the values; clear() passes them to GL.
void GraphicsContext::setClearColor(float r, float g, float b, float a)
{
    _clearColor[0] = r;
    _clearColor[1] = g;
    _clearColor[2] = b;
    _clearColor[3] = a;
}

void GraphicsContext::clear()
{
    // GL calls act on whichever context the thread has current, so without this test another
    // context's buffers could be cleared.
    if (!isCurrent())
    {
        notify(WARN) << "GraphicsContext::clear(): the context is not current on this thread" << std::endl;
        return;
    }
    // Uses at least 1 in each direction, so traits of 0 x 480 give a viewport of 1 x 480, matching
    // the smallest pbuffer realizeImplementation() creates.
    const int width = _traits->width > 0 ? _traits->width : 1;
    const int height = _traits->height > 0 ? _traits->height : 1;
    glViewport(0, 0, width, height);
    glClearColor(_clearColor[0], _clearColor[1], _clearColor[2], _clearColor[3]);
    glClear(_clearMask);
}

}
