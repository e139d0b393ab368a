// Uses both installed libraries through their public headers only: the version queries, and a
// geometry drawn through the core's state tracker on a headless context (the README's example),
// read back to check that it covered the middle of the picture in its colour.
#include <kivUtil/Version>

#include <kiv/Geometry>
#include <kiv/RefMatrix>
#include <kiv/GraphicsContext>
#include <kiv/RenderInfo>
#include <kiv/State>
#include <kiv/Version>
#include <kiv/ref_ptr>

#include <GL/gl.h>

#include <cstdio>
#include <cstring>

namespace {

bool drawTriangle()
{
    kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
    traits->width = 64; traits->height = 64; traits->pbuffer = true;
    traits->red = traits->green = traits->blue = traits->alpha = 8; traits->depth = 24;
    kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
    if (!gc.valid() || !gc->realize() || !gc->makeCurrent())
    {
        std::printf("no headless context\n");
        return false;
    }

    // One triangle in clip coordinates, coloured overall.
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    vertices->push_back(kiv::Vec3(-1.0f, -1.0f, 0.0f));
    vertices->push_back(kiv::Vec3(3.0f, -1.0f, 0.0f));
    vertices->push_back(kiv::Vec3(-1.0f, 3.0f, 0.0f));
    kiv::ref_ptr<kiv::Vec4Array> colours = new kiv::Vec4Array;
    colours->push_back(kiv::Vec4(1.0f, 0.5f, 0.0f, 1.0f));
    geometry->setVertexArray(vertices.get());
    geometry->setColorArray(colours.get(), kiv::Geometry::BIND_OVERALL);
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));

    kiv::State& state = *gc->getState();
    glViewport(0, 0, 64, 64);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    kiv::ref_ptr<kiv::RefMatrixd> identity = new kiv::RefMatrixd;
    state.applyProjectionMatrix(identity.get());
    state.applyModelViewMatrix(identity.get());
    state.apply();
    kiv::RenderInfo renderInfo(&state, nullptr);
    geometry->draw(renderInfo);

    unsigned char pixel[4] = {0, 0, 0, 0};
    glReadPixels(32, 32, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    gc->close();
    if (pixel[0] != 255 || pixel[1] < 126 || pixel[1] > 129 || pixel[2] != 0)
    {
        std::printf("drawn pixel is %d %d %d, not orange\n", pixel[0], pixel[1], pixel[2]);
        return false;
    }
    return true;
}

}

int main()
{
    if (std::strcmp(kivUtilGetVersion(), kivGetVersion()) != 0)
    {
        std::printf("version mismatch: %s vs %s\n", kivUtilGetVersion(), kivGetVersion());
        return 1;
    }
    if (!drawTriangle()) return 1;
    std::printf("%s %s\n", kivUtilGetLibraryName(), kivUtilGetVersion());
    return 0;
}
