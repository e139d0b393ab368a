#ifndef KIV_BENCH_HEADLESSFRAME_H
#define KIV_BENCH_HEADLESSFRAME_H

// For the benchmarks that render: one headless pbuffer context for the whole program and a
// SceneView frame (update, cull, draw, glFinish) timed in parts.

#include <kivUtil/SceneView>
#include <kivUtil/Statistics>

#include <kiv/FrameStamp>
#include <kiv/GraphicsContext>
#include <kiv/State>

#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace kivbench {

/** The program's pbuffer context (RGBA8, 24-bit depth), made current; null when none can be
  * made. The size of the first call holds for the program. It is never released, so that no
  * static of the core is torn down before it at exit. */
inline kiv::GraphicsContext* headlessContext(int width, int height)
{
    static kiv::GraphicsContext* gc = [width, height]() -> kiv::GraphicsContext* {
        kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
        traits->width = width;
        traits->height = height;
        traits->red = traits->green = traits->blue = traits->alpha = 8;
        traits->depth = 24;
        traits->pbuffer = true;
        kiv::ref_ptr<kiv::GraphicsContext> made = kiv::GraphicsContext::createGraphicsContext(traits.get());
        if (!made.valid() || !made->realize()) return nullptr;
        made->ref();
        return made.get();
    }();
    if (gc) gc->makeCurrent();
    return gc;
}

/** A SceneView with its defaults (head light, clear, state sorting) drawing scene into the
  * context's state under a fixed view matrix. */
struct SceneViewFrame
{
    kiv::ref_ptr<kivUtil::SceneView> view = new kivUtil::SceneView;
    kiv::ref_ptr<kiv::FrameStamp> frameStamp = new kiv::FrameStamp;
    double cullSeconds = 0.0;  // update and cull, summed over frames
    double drawSeconds = 0.0;  // draw and glFinish, summed over frames

    SceneViewFrame(kiv::GraphicsContext* gc, kiv::Node* scene, int width, int height, const kiv::Matrixd& viewMatrix)
    {
        view->setDefaults();
        view->setState(gc->getState());
        view->setViewport(0, 0, width, height);
        view->setFrameStamp(frameStamp.get());
        view->setSceneData(scene);
        view->setViewMatrix(viewMatrix);
    }
    ~SceneViewFrame()
    {
        view->getState()->popAllStateSets();
        view->getState()->reset();
    }
    SceneViewFrame(const SceneViewFrame&) = delete;
    SceneViewFrame& operator=(const SceneViewFrame&) = delete;

    /** One frame under projection (set again each frame, since the cull clamps it to the
      * scene's depth range); returns its seconds, glFinish included. */
    double frame(const kiv::Matrixd& projection)
    {
        frameStamp->setFrameNumber(frameStamp->getFrameNumber() + 1);
        view->setProjectionMatrix(projection);
        const auto t0 = std::chrono::steady_clock::now();
        view->update();
        view->cull();
        const auto t1 = std::chrono::steady_clock::now();
        view->draw();
        glFinish();
        const auto t2 = std::chrono::steady_clock::now();
        cullSeconds += std::chrono::duration<double>(t1 - t0).count();
        drawSeconds += std::chrono::duration<double>(t2 - t1).count();
        return std::chrono::duration<double>(t2 - t0).count();
    }

    /** Draw calls of the last frame, over all primitive modes. */
    unsigned int drawCalls()
    {
        kivUtil::Statistics stats;
        view->getStats(stats);
        unsigned int calls = 0;
        for (const auto& entry : stats._drawCallCounts) calls += entry.second.first;
        return calls;
    }
};

/** Median of a list of frame times (the upper middle one for an even count); 0 when empty. */
inline double median(std::vector<double> values)
{
    if (values.empty()) return 0.0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

}

#endif
