// Window contexts: an X11 window with a GLX context, when the library is built with GLX
// and the X display can be opened.
#include <kiv/GraphicsContext>

#include <kiv/Notify>

namespace kiv {

#if !defined(KIV_HAVE_GLX)

GraphicsContext* createGLXGraphicsContext(GraphicsContext::Traits* traits)
{
    notify(NOTICE) << "GraphicsContext::createGraphicsContext(): window contexts need GLX, which this build "
                      "of the library lacks; no context for display \"" << traits->displayName() << "\"" << std::endl;
    return nullptr;
}

#endif

}
