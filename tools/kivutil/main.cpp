// kivutil: small command-line front end of the library.
//   kivutil info     library name and version, and the OpenGL version and renderer of a
//                    headless context (exit status 1 when no context can be made)
//   kivutil render   renders the built-in scene or a model headless into a PNG file
//   kivutil pick     the nearest hit (or every hit) under a window pixel of a framed model
//   kivutil optimize the optimizer run on a model, its scene and frame counts before and after
//   kivutil version  the version text alone
//   kivutil help     this list
#include "OptimizeCommand.h"
#include "PickCommand.h"
#include "RenderCommand.h"

#include <kivUtil/Version>

#include <kiv/GraphicsContext>
#include <kiv/Version>

#include <GL/gl.h>

#include <cstdio>
#include <cstring>

namespace {

const char* glText(GLenum name)
{
    const GLubyte* text = glGetString(name);
    return text ? reinterpret_cast<const char*>(text) : "(unavailable)";
}

int info()
{
    std::printf("%s %s\n", kivUtilGetLibraryName(), kivUtilGetVersion());
    std::printf("core: %s %s\n", kivGetLibraryName(), kivGetVersion());
    std::fflush(stdout);

    kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
    traits->width = 16;
    traits->height = 16;
    traits->red = traits->green = traits->blue = traits->alpha = 8;
    traits->depth = 24;
    traits->pbuffer = true;

    kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
    if (!gc.valid())
    {
        std::fprintf(stderr, "kivutil: cannot create a headless OpenGL context (is Mesa's EGL installed? "
                             "Debian packages libegl1 libegl-mesa0 libgl1-mesa-dri)\n");
        return 1;
    }
    if (!gc->realize())
    {
        std::fprintf(stderr, "kivutil: cannot realize the headless OpenGL context\n");
        return 1;
    }
    if (!gc->makeCurrent())
    {
        std::fprintf(stderr, "kivutil: cannot make the headless OpenGL context current\n");
        gc->close();
        return 1;
    }
    std::printf("GL_VERSION: %s\n", glText(GL_VERSION));
    std::printf("GL_RENDERER: %s\n", glText(GL_RENDERER));
    std::printf("GL_VENDOR: %s\n", glText(GL_VENDOR));
    gc->close();
    return 0;
}

void usage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: kivutil [command]\n"
                 "  info     library name and version, OpenGL version and renderer (default)\n"
                 "%s"
                 "%s"
                 "%s"
                 "  version  the library version\n"
                 "  help     this text\n",
                 kivutil::renderUsage(), kivutil::pickUsage(), kivutil::optimizeUsage());
}

}

int main(int argc, char** argv)
{
    const char* command = argc > 1 ? argv[1] : "info";
    if (std::strcmp(command, "info") == 0) return info();
    if (std::strcmp(command, "render") == 0) return kivutil::renderCommand(argc - 2, argv + 2);
    if (std::strcmp(command, "pick") == 0) return kivutil::pickCommand(argc - 2, argv + 2);
    if (std::strcmp(command, "optimize") == 0) return kivutil::optimizeCommand(argc - 2, argv + 2);
    if (std::strcmp(command, "version") == 0 || std::strcmp(command, "--version") == 0)
    {
        std::printf("%s\n", kivUtilGetVersion());
        return 0;
    }
    if (std::strcmp(command, "help") == 0 || std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0)
    {
        usage(stdout);
        return 0;
    }
    std::fprintf(stderr, "kivutil: unknown command '%s'\n", command);
    usage(stderr);
    return 2;
}
