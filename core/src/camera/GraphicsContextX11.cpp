// Window contexts: an X11 window with a GLX context (compatibility profile), made when the
// library is built with GLX and the X display can be opened.
#include <kiv/GraphicsContext>

#include <kiv/Notify>

#if defined(KIV_HAVE_GLX)
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <mutex>
#include <string>
#endif

namespace kiv {

#if !defined(KIV_HAVE_GLX)

// Built in place of the GLX factory under the same signature, so a caller links either way and
// sees a null result instead of a missing symbol. The message reads the display name through
// traits, which therefore must not be null.
GraphicsContext* createGLXGraphicsContext(GraphicsContext::Traits* traits)
{
    notify(NOTICE) << "GraphicsContext::createGraphicsContext(): window contexts need GLX, which this build "
                      "of the library lacks; no context for display \"" << traits->displayName() << "\"" << std::endl;
    return nullptr;
}

#else

namespace {

// Xlib's default error handler ends the process. While a window or context is being made,
// errors are recorded instead and turned into a failed realize().
std::mutex s_xErrorMutex;
// Written by recordXError() and cleared by XErrorTrap. A plain int is enough because the trap
// holds s_xErrorMutex for its whole life.
int s_xErrorCode = 0;

// Xlib ignores the return value. What matters is that the handler returns at all, so the failed
// call comes back to realizeImplementation(), which can then clean up.
int recordXError(Display*, XErrorEvent* event)
{
    s_xErrorCode = event->error_code;
    return 0;
}

// Scoped swap of the X error handler. The handler belongs to the whole process, not to one
// display, so the mutex lets one trap exist at a time, and a second thread realizing a window
// waits here. The mutex is not recursive: never nest two traps on one thread.
class XErrorTrap
{
    public:
        explicit XErrorTrap(Display* display) : _lock(s_xErrorMutex), _display(display)
        {
            // X requests are buffered and their errors arrive later. This round trip delivers
            // errors of earlier requests to the old handler, so they are not blamed on the work
            // inside the trap.
            XSync(_display, False);
            s_xErrorCode = 0;
            _previous = XSetErrorHandler(recordXError);
        }
        ~XErrorTrap()
        {
            // Errors of the trapped requests must arrive before the old handler returns, or they
            // would reach the one that ends the process. The lock is a member, so it is released
            // only after this body has restored the handler.
            XSync(_display, False);
            XSetErrorHandler(_previous);
        }
        /** The first error since construction (syncing first), or 0. */
        int error()
        {
            XSync(_display, False);
            return s_xErrorCode;
        }

    private:
        std::lock_guard<std::mutex> _lock;
        Display* _display;
        int (*_previous)(Display*, XErrorEvent*);
};

void initXThreadsOnce()
{
    // XInitThreads() has to come before other Xlib calls, so openDisplay() runs this first. The
    // flag makes later calls do nothing.
    static std::once_flag once;
    // Contexts may be used from their operation threads.
    std::call_once(once, []() { XInitThreads(); });
}

std::string displayNameFor(const GraphicsContext::Traits& traits)
{
    return traits.displayName();
}

// The entry point is looked up at run time, since a GL library need not export it; this type gives
// the looked-up address its signature.
typedef GLXContext (*CreateContextAttribsARB)(Display*, GLXFBConfig, GLXContext, Bool, const int*);

// The factory passes in an open display, realizeImplementation() adds window, colormap and
// context, and closeImplementation() gives back all four. A closed object can be realized again,
// because realizing reopens a display that is null. The object owns its display connection.
class GLXGraphicsContext : public GraphicsContext
{
    public:
        GLXGraphicsContext(Traits* traits, Display* display) : GraphicsContext(traits), _display(display) {}

        // Tells only that the connection is open: true before realizing, false after
        // closeImplementation() until the next successful open.
        bool valid() const override { return _display != nullptr; }

        bool realizeImplementation() override
        {
            if (!_display)
            {
                _display = openDisplay(*_traits);
                if (!_display) return false;
            }
            const Traits& t = *_traits;
            // A screen number outside the display's range falls back to the default. With two
            // screens, 0 and 1 are kept, while -1 and 2 select the default.
            const int screen = t.screenNum >= 0 && t.screenNum < ScreenCount(_display) ? t.screenNum : DefaultScreen(_display);

            // Name and value pairs closed by None. The sizes are minimums, so asking for 24 depth
            // bits may give 32, while the double buffer entry must match exactly.
            int attributes[] = {
                GLX_X_RENDERABLE, True,
                GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT,
                GLX_RENDER_TYPE, GLX_RGBA_BIT,
                GLX_DOUBLEBUFFER, t.doubleBuffer ? True : False,
                GLX_RED_SIZE, int(t.red),
                GLX_GREEN_SIZE, int(t.green),
                GLX_BLUE_SIZE, int(t.blue),
                GLX_ALPHA_SIZE, int(t.alpha),
                GLX_DEPTH_SIZE, int(t.depth),
                GLX_STENCIL_SIZE, int(t.stencil),
                GLX_SAMPLE_BUFFERS, int(t.sampleBuffers),
                GLX_SAMPLES, int(t.samples),
                None};
            int count = 0;
            GLXFBConfig* configs = glXChooseFBConfig(_display, screen, attributes, &count);
            if (!configs || count < 1)
            {
                if (configs) XFree(configs);
                notify(WARN) << "GraphicsContext::realize(): no GLX configuration matches the window traits" << std::endl;
                return false;
            }
            // GLX returns the matches sorted by its own preference rules, so the first is taken.
            // XFree() releases only the array; the config handle stays usable.
            GLXFBConfig config = configs[0];
            XFree(configs);

            XVisualInfo* visual = glXGetVisualFromFBConfig(_display, config);
            if (!visual)
            {
                notify(WARN) << "GraphicsContext::realize(): the GLX configuration has no X visual" << std::endl;
                return false;
            }

            // Covers everything down to the return, including the failure paths, so their cleanup
            // requests are trapped as well.
            XErrorTrap trap(_display);
            Window root = RootWindow(_display, screen);
            XSetWindowAttributes windowAttributes;
            // The chosen visual may differ from the root window's. A window then needs its own
            // colormap and an explicit border pixel, as inheriting them from the parent would fail
            // with a BadMatch error.
            windowAttributes.colormap = XCreateColormap(_display, root, visual->visual, AllocNone);
            windowAttributes.border_pixel = 0;
            windowAttributes.background_pixmap = None;
            windowAttributes.event_mask = StructureNotifyMask | ExposureMask;
            // X rejects a zero size, and a negative int cast to unsigned would become huge. A
            // request for 0 x 480 gives 1 x 480.
            const unsigned int width = unsigned(std::max(t.width, 1));
            const unsigned int height = unsigned(std::max(t.height, 1));
            if (t.width <= 0 || t.height <= 0)
                notify(WARN) << "GraphicsContext::realize(): window size " << t.width << " x " << t.height
                             << " is not positive; using at least 1 x 1" << std::endl;
            Window window = XCreateWindow(_display, root, t.x, t.y, width, height, 0, visual->depth, InputOutput,
                                          visual->visual, CWColormap | CWBorderPixel | CWBackPixmap | CWEventMask,
                                          &windowAttributes);
            XFree(visual);
            // The window id is allocated on the client side, so it is normally nonzero even if the
            // server refuses the request. The synced error check is what detects a refusal.
            if (!window || trap.error())
            {
                notify(WARN) << "GraphicsContext::realize(): XCreateWindow failed (X error " << trap.error() << ")" << std::endl;
                XFreeColormap(_display, windowAttributes.colormap);
                return false;
            }
            XStoreName(_display, window, t.windowName.empty() ? "kiv" : t.windowName.c_str());

            GLXContext share = nullptr;
            if (t.sharedContext)
            {
                GLXGraphicsContext* other = dynamic_cast<GLXGraphicsContext*>(t.sharedContext);
                if (other && other->_context) share = other->_context;
                else notify(WARN) << "GraphicsContext::realize(): the shared context is not a realized window context; "
                                     "GL objects are not shared" << std::endl;
            }

            // Always the compatibility profile: the fixed-function pipeline is needed.
            GLXContext context = nullptr;
            CreateContextAttribsARB createContextAttribs = reinterpret_cast<CreateContextAttribsARB>(
                glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
            if (createContextAttribs)
            {
                int contextAttributes[] = {GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_COMPATIBILITY_PROFILE_BIT_ARB, None};
                context = createContextAttribs(_display, config, share, True, contextAttributes);
            }
            if (!context || trap.error())
            {
                // When the ARB entry point is absent, context is still null here and the older GLX
                // call makes the context with the same config and share.
                context = glXCreateNewContext(_display, config, GLX_RGBA_TYPE, share, True);
            }
            if (!context || trap.error())
            {
                notify(WARN) << "GraphicsContext::realize(): cannot create a GLX context (X error " << trap.error() << ")" << std::endl;
                if (context) glXDestroyContext(_display, context);
                XDestroyWindow(_display, window);
                XFreeColormap(_display, windowAttributes.colormap);
                return false;
            }

            XMapWindow(_display, window);
            // Pushes the map request to the server now. It does not wait for the window to become
            // visible.
            XSync(_display, False);

            // The members are set only after every step has succeeded. A failed attempt leaves
            // them at zero and keeps the display open for another try.
            _window = window;
            _colormap = windowAttributes.colormap;
            _context = context;
            return true;
        }

        bool isRealizedImplementation() const override { return _context != nullptr; }

        // Takes things down in reverse order of dependence: context, window, colormap, then the
        // connection they were made on. Each handle is cleared, so a second call returns at the
        // null display.
        void closeImplementation() override
        {
            if (!_display) return;
            if (_context)
            {
                // The current context is a per-thread matter, so this undoes the binding only if
                // the calling thread holds it.
                if (glXGetCurrentContext() == _context) glXMakeContextCurrent(_display, None, None, nullptr);
                glXDestroyContext(_display, _context);
                _context = nullptr;
            }
            if (_window) { XDestroyWindow(_display, _window); _window = 0; }
            if (_colormap) { XFreeColormap(_display, _colormap); _colormap = 0; }
            XCloseDisplay(_display);
            _display = nullptr;
        }

        bool makeCurrentImplementation() override { return makeContextCurrentImplementation(nullptr); }

        bool makeContextCurrentImplementation(GraphicsContext* readContext) override
        {
            if (!_context) return false;
            GLXDrawable read = _window;
            if (readContext && readContext != this)
            {
                GLXGraphicsContext* other = dynamic_cast<GLXGraphicsContext*>(readContext);
                if (other && other->_window && other->_display == _display) read = other->_window;
                else notify(WARN) << "GraphicsContext::makeContextCurrent(): the read context is not a window of the "
                                     "same display; reading from this context's own window" << std::endl;
            }
            if (!glXMakeContextCurrent(_display, _window, read, _context))
            {
                notify(WARN) << "GraphicsContext::makeCurrent(): glXMakeContextCurrent failed (the context may be "
                                "current on another thread)" << std::endl;
                return false;
            }
            return true;
        }

        bool releaseContextImplementation() override
        {
            // Refuses when another context, or none, is current on this thread, so a binding that
            // belongs to someone else is left alone.
            if (!_context || glXGetCurrentContext() != _context) return false;
            return glXMakeContextCurrent(_display, None, None, nullptr) == True;
        }

        void swapBuffersImplementation() override
        {
            // Before realizing or after closing this does nothing. On a single-buffered window
            // glXSwapBuffers() has no effect.
            if (_context && _window) glXSwapBuffers(_display, _window);
        }

        bool isCurrentImplementation() const override
        {
            // The answer depends on the calling thread: the same context can be current on its
            // operation thread and not on the one asking.
            return _context && glXGetCurrentContext() == _context;
        }

        void* getProcAddress(const char* name) override
        {
            if (!name || !*name) return nullptr;
            // GLX may return a non-null address even for a function the driver lacks, so callers
            // should also check the GL version or extension.
            return reinterpret_cast<void*>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
        }

        // Static because the factory needs a display before an object exists;
        // realizeImplementation() uses it again after a close. The caller owns the returned
        // connection. A failed open is silent here, and the factory reports it.
        static Display* openDisplay(const Traits& traits)
        {
            initXThreadsOnce();
            const std::string name = displayNameFor(traits);
            Display* display = XOpenDisplay(name.c_str());
            if (!display) return nullptr;
            int errorBase = 0, eventBase = 0;
            if (!glXQueryExtension(display, &errorBase, &eventBase))
            {
                notify(NOTICE) << "GraphicsContext: the X display \"" << DisplayString(display)
                               << "\" has no GLX extension" << std::endl;
                XCloseDisplay(display);
                return nullptr;
            }
            return display;
        }

    protected:
        ~GLXGraphicsContext() override
        {
            // Closed here, while the object is still complete: the operation thread calls
            // back into this class as it stops.
            close();
            // Catches a display that close() left open. closeImplementation() sets the pointer to
            // null, so the connection is not closed twice.
            if (_display) XCloseDisplay(_display);
        }

        Display* _display = nullptr;
        Window _window = 0;
        Colormap _colormap = 0;
        // Non-null exactly while the context is realized; isRealizedImplementation() tests nothing
        // else.
        GLXContext _context = nullptr;
};

}

// Opens the display before building the object, so an unreachable display or one without GLX shows
// up as null here and not later in realize(). The new object takes over the connection. No window
// is made yet, and traits must not be null.
GraphicsContext* createGLXGraphicsContext(GraphicsContext::Traits* traits)
{
    Display* display = GLXGraphicsContext::openDisplay(*traits);
    if (!display)
    {
        const std::string name = displayNameFor(*traits);
        notify(NOTICE) << "GraphicsContext::createGraphicsContext(): cannot open the X display \""
                       << name << "\"; no window context" << std::endl;
        return nullptr;
    }
    return new GLXGraphicsContext(traits, display);
}

#endif

}
