// Contexts opened and closed in a loop, as an application that opens and closes windows does:
// each cycle creates a headless context, realizes it, sets up its extension table, queues a GL
// object for deletion and, every 50th cycle, draws a textured quad through the state tracker
// with buffer objects (so the quad's arrays and its texture hold data for the context id), then
// destroys the context without releasing anything. Context ids are reused and a closed context's GL
// data is dropped, so the heap must stay flat: the benchmark runs 1000 cycles, reports the
// heap growth per cycle after a warm-up (malloc's in-use bytes) and fails when it exceeds 256
// bytes or when a new context id had to be made. Cost: about 2 ms per cycle on llvmpipe
// (20 ms for a drawing cycle), nearly all of it Mesa creating, compiling for and destroying the
// context.
#include <kiv/Array>
#include <kiv/ContextData>
#include <kiv/GLObjects>
#include <kiv/Geometry>
#include <kiv/GraphicsContext>
#include <kiv/Image>
#include <kiv/PrimitiveSet>
#include <kiv/RefMatrix>
#include <kiv/RenderInfo>
#include <kiv/State>
#include <kiv/StateSet>
#include <kiv/TexEnv>
#include <kiv/Texture2D>

#include <benchmark/benchmark.h>

#include <malloc.h>

namespace {

const int kSize = 8;

struct Scene
{
    kiv::ref_ptr<kiv::Geometry> quad;
    kiv::ref_ptr<kiv::StateSet> stateset;

    Scene()
    {
        quad = new kiv::Geometry;
        kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
        vertices->push_back(kiv::Vec3(-1.0f, -1.0f, 0.0f));
        vertices->push_back(kiv::Vec3(1.0f, -1.0f, 0.0f));
        vertices->push_back(kiv::Vec3(1.0f, 1.0f, 0.0f));
        vertices->push_back(kiv::Vec3(-1.0f, 1.0f, 0.0f));
        quad->setVertexArray(vertices.get());
        kiv::ref_ptr<kiv::Vec2Array> texcoords = new kiv::Vec2Array;
        for (int i = 0; i < 4; ++i) texcoords->push_back(kiv::Vec2(0.5f, 0.5f));
        quad->setTexCoordArray(0, texcoords.get());
        quad->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 4));
        quad->setUseDisplayList(false);
        quad->setUseVertexBufferObjects(true);

        kiv::ref_ptr<kiv::Image> image = new kiv::Image;
        image->allocateImage(1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
        image->data()[0] = 0;
        image->data()[1] = 255;
        image->data()[2] = 0;
        image->data()[3] = 255;
        kiv::ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D(image.get());
        texture->setFilter(kiv::Texture::MIN_FILTER, kiv::Texture::NEAREST);
        stateset = new kiv::StateSet;
        stateset->setTextureAttributeAndModes(0, texture.get(), kiv::StateAttribute::ON);
        stateset->setTextureAttribute(0, new kiv::TexEnv(kiv::TexEnv::REPLACE));
    }
};

// One cycle; false when no context could be made or the quad did not come out green.
bool openDrawClose(const Scene& scene, bool draw)
{
    kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
    traits->width = traits->height = kSize;
    traits->red = traits->green = traits->blue = traits->alpha = 8;
    traits->pbuffer = true;
    kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
    if (!gc.valid() || !gc->realize() || !gc->makeCurrent()) return false;

    kiv::State& state = *gc->getState();
    state.initializeExtensionProcs();
    kiv::scheduleGLObjectForDeletion(state.getContextID(), kiv::GLObjectKind::TEXTURE, 4242);
    if (!draw)
    {
        gc->releaseContext();
        return true;
    }
    glViewport(0, 0, kSize, kSize);
    glClear(GL_COLOR_BUFFER_BIT);
    kiv::ref_ptr<kiv::RefMatrixd> identity = new kiv::RefMatrixd;
    state.applyProjectionMatrix(identity.get());
    state.applyModelViewMatrix(identity.get());
    state.pushStateSet(scene.stateset.get());
    state.apply();
    kiv::RenderInfo renderInfo(&state, nullptr);
    scene.quad->draw(renderInfo);
    state.popStateSet();
    state.apply();
    unsigned char pixel[4] = {0, 0, 0, 0};
    glReadPixels(kSize / 2, kSize / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    gc->releaseContext();
    return pixel[1] == 255 && pixel[0] == 0;
}

void BM_ContextOpenDrawClose(benchmark::State& state)
{
    Scene scene;
    // Warm-up: the driver's own first-use allocations, the per-context storage's first slots.
    for (int i = 0; i < 20; ++i)
    {
        if (!openDrawClose(scene, i % 10 == 0))
        {
            state.SkipWithError("no headless context, or the quad was not drawn");
            return;
        }
    }
    const double before = static_cast<double>(mallinfo2().uordblks);
    const unsigned int maxID = kiv::getMaxContextIDCreated();
    long cycle = 0;
    for (auto _ : state)
    {
        if (!openDrawClose(scene, ++cycle % 50 == 0))
        {
            state.SkipWithError("a cycle failed to draw");
            return;
        }
    }
    const double growth = (static_cast<double>(mallinfo2().uordblks) - before) / static_cast<double>(state.iterations());
    state.counters["heap_growth_per_cycle_bytes"] = growth;
    state.SetItemsProcessed(state.iterations());
    if (kiv::getMaxContextIDCreated() != maxID) state.SkipWithError("context ids were not reused");
    else if (growth > 256.0) state.SkipWithError("the heap grows with every context");
}
BENCHMARK(BM_ContextOpenDrawClose)->Iterations(1000)->Unit(benchmark::kMillisecond);

}
