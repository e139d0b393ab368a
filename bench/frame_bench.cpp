// Frame overhead of the whole library path against a hand-written OpenGL loop, in the same
// run, on the same headless context (a 256 x 256 pbuffer of Mesa's llvmpipe).
//
// Scene: N small lit quads (N = 1 000 and 10 000) in a grid, each under a MatrixTransform of
// its own, their geodes sharing 250 StateSets that differ by material. Library path, per
// frame: SceneView::update, cull (frustum culling, near/far, state sorting into the render
// graph) and draw (render stage, state tracker moving from leaf to leaf), then glFinish. Raw
// loop, per frame: the same clear, projection, head light, the 250 material changes and, per
// quad, its model-view matrix (view x model, computed each frame as the cull does), its normal
// and the same client-array glDrawArrays, then glFinish.
//
// Reported beside the time: drawables/s (items_per_second); for the library path the mean
// update-and-cull and draw times of a frame (cull_ms, draw_ms) and the operator new calls of a
// steady frame (allocs_per_frame; the frame driver itself makes three). Checked on every run: both paths
// cover the same pixels (the quads against the clear colour) in their first frame.
//
// BM_FrameAlternating draws a library frame and a raw frame in turn and times each with the
// wall clock and the thread's CPU clock, so that both see the same load on a shared machine;
// its counters are the two mean frame times and their ratios (ratio_wall, ratio_cpu). Before
// each library frame the state tracker is told that the raw loop changed GL behind its back.
// Mesa's llvmpipe rasterises on LP_NUM_THREADS threads (by default one per core); run with
// LP_NUM_THREADS=0 to keep the whole frame on the calling thread, so that the CPU time is all
// of it.

#include <kivUtil/SceneView>

#include <kiv/FrameStamp>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/GraphicsContext>
#include <kiv/Material>
#include <kiv/MatrixTransform>
#include <kiv/PrimitiveSet>
#include <kiv/State>
#include <kiv/StateSet>

#include <benchmark/benchmark.h>

#include <GL/gl.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <vector>

#include "CountingNew.h"
#include "HeadlessFrame.h"

namespace {

using kiv::ref_ptr;

const int kSize = 256;
const int kStateSets = 250;

kiv::GraphicsContext* context() { return kivbench::headlessContext(kSize, kSize); }

kiv::Vec4 materialColour(int s)
{
    return kiv::Vec4(0.3f + 0.7f * ((s * 37) % 100) / 100.0f, 0.3f + 0.7f * ((s * 61) % 100) / 100.0f,
                     0.3f + 0.7f * ((s * 13) % 100) / 100.0f, 1.0f);
}

struct FrameScene
{
    int count;
    int columns;
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;  // one quad as two triangles, shared
    std::vector<ref_ptr<kiv::Material>> materials;
    std::vector<kiv::Matrixd> models;                      // per quad, in StateSet order below
    std::vector<std::vector<int>> quadsOfStateSet;
    kiv::Matrixd projection;
    kiv::Matrixd view;

    explicit FrameScene(int n) : count(n), columns(static_cast<int>(std::ceil(std::sqrt(n))))
    {
        const float h = 0.4f;
        for (const kiv::Vec3& v : {kiv::Vec3(-h, -h, 0), kiv::Vec3(h, -h, 0), kiv::Vec3(h, h, 0),
                                   kiv::Vec3(-h, -h, 0), kiv::Vec3(h, h, 0), kiv::Vec3(-h, h, 0)})
            vertices->push_back(v);
        ref_ptr<kiv::Vec3Array> normals = new kiv::Vec3Array;
        normals->push_back(kiv::Vec3(0, 0, 1));

        std::vector<ref_ptr<kiv::StateSet>> statesets;
        for (int s = 0; s < kStateSets; ++s)
        {
            kiv::Material* material = new kiv::Material;
            material->setDiffuse(kiv::Material::FRONT_AND_BACK, materialColour(s));
            materials.push_back(material);
            kiv::StateSet* stateset = new kiv::StateSet;
            stateset->setAttribute(material);
            statesets.push_back(stateset);
        }
        quadsOfStateSet.resize(kStateSets);
        models.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
        {
            kiv::Geometry* geometry = new kiv::Geometry;
            geometry->setVertexArray(vertices.get());
            geometry->setNormalArray(normals.get(), kiv::Geometry::BIND_OVERALL);
            geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 6));
            geometry->setUseDisplayList(false);
            geometry->setUseVertexBufferObjects(false);
            kiv::Geode* geode = new kiv::Geode;
            geode->addDrawable(geometry);
            geode->setStateSet(statesets[static_cast<size_t>(i % kStateSets)].get());
            kiv::MatrixTransform* transform = new kiv::MatrixTransform;
            const kiv::Matrixd model = kiv::Matrixd::translate(i % columns - columns / 2.0 + 0.5, i / columns - columns / 2.0 + 0.5, 0.0);
            transform->setMatrix(model);
            transform->addChild(geode);
            root->addChild(transform);
            models[static_cast<size_t>(i)] = model;
            quadsOfStateSet[static_cast<size_t>(i % kStateSets)].push_back(i);
        }
        projection.makePerspective(40.0, 1.0, 1.0, 10000.0);
        // Far enough that the whole grid fits the 40 degree view.
        view.makeLookAt(kiv::Vec3d(0, 0, columns * 1.5), kiv::Vec3d(0, 0, 0), kiv::Vec3d(0, 1, 0));
    }
};

// Head light 0 as SceneView makes it, materials and matrices straight to GL.
void drawRaw(const FrameScene& scene)
{
    glViewport(0, 0, kSize, kSize);
    glClearColor(0.2f, 0.2f, 0.4f, 1.0f);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixd(scene.projection.ptr());
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    const GLfloat position[] = {0, 0, 1, 0};
    const GLfloat ambient[] = {0, 0, 0, 1};
    const GLfloat diffuse[] = {0.8f, 0.8f, 0.8f, 1};
    const GLfloat specular[] = {1, 1, 1, 1};
    glLightfv(GL_LIGHT0, GL_POSITION, position);
    glLightfv(GL_LIGHT0, GL_AMBIENT, ambient);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
    glLightfv(GL_LIGHT0, GL_SPECULAR, specular);
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glEnable(GL_DEPTH_TEST);
    glEnableClientState(GL_VERTEX_ARRAY);
    for (int s = 0; s < kStateSets; ++s)
    {
        const kiv::Material& m = *scene.materials[static_cast<size_t>(s)];
        glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, m.getAmbient(kiv::Material::FRONT).ptr());
        glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, m.getDiffuse(kiv::Material::FRONT).ptr());
        glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, m.getSpecular(kiv::Material::FRONT).ptr());
        glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, m.getEmission(kiv::Material::FRONT).ptr());
        glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, m.getShininess(kiv::Material::FRONT));
        for (int i : scene.quadsOfStateSet[static_cast<size_t>(s)])
        {
            const kiv::Matrixd modelview = scene.models[static_cast<size_t>(i)] * scene.view;
            glLoadMatrixd(modelview.ptr());
            glNormal3f(0, 0, 1);
            glVertexPointer(3, GL_FLOAT, 0, scene.vertices->getDataPointer());
            glDrawArrays(GL_TRIANGLES, 0, 6);
        }
    }
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisable(GL_LIGHTING);
    glDisable(GL_LIGHT0);
    glDisable(GL_DEPTH_TEST);
    glFinish();
}

std::vector<bool> coverage()
{
    std::vector<unsigned char> pixels(kSize * kSize * 4);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    std::vector<bool> covered(kSize * kSize);
    for (int i = 0; i < kSize * kSize; ++i)
        covered[static_cast<size_t>(i)] = !(pixels[i * 4] == 51 && pixels[i * 4 + 1] == 51 && pixels[i * 4 + 2] == 102);
    return covered;
}

struct LibraryPath : kivbench::SceneViewFrame
{
    LibraryPath(kiv::GraphicsContext* gc, const FrameScene& scene)
        : kivbench::SceneViewFrame(gc, scene.root.get(), kSize, kSize, scene.view)
    {
    }

    void frame(const FrameScene& scene) { SceneViewFrame::frame(scene.projection); }
};

bool sameCoverage(kiv::GraphicsContext* gc, const FrameScene& scene, int& differing)
{
    drawRaw(scene);
    const std::vector<bool> raw = coverage();
    LibraryPath library(gc, scene);
    library.frame(scene);
    const std::vector<bool> drawn = coverage();
    differing = 0;
    for (size_t i = 0; i < raw.size(); ++i)
        if (raw[i] != drawn[i]) ++differing;
    return differing <= kSize;  // edge pixels of the far clamp may differ by a row at most
}

/** sameCoverage(), skipping the benchmark with the count of differing pixels when it fails. */
bool coverageAgrees(benchmark::State& st, kiv::GraphicsContext* gc, const FrameScene& scene)
{
    int differing = 0;
    if (sameCoverage(gc, scene, differing)) return true;
    st.SkipWithError(("library and raw loop cover different pixels: " + std::to_string(differing)).c_str());
    return false;
}

void BM_FrameLibrary(benchmark::State& st)
{
    kiv::GraphicsContext* gc = context();
    if (!gc) { st.SkipWithError("no headless GL context"); return; }
    FrameScene scene(static_cast<int>(st.range(0)));
    if (!coverageAgrees(st, gc, scene)) return;
    LibraryPath library(gc, scene);
    library.frame(scene);  // settles the pools
    const unsigned long long before = kivtest::allocationCount();
    library.frame(scene);
    const unsigned long long allocations = kivtest::allocationCount() - before;
    library.cullSeconds = library.drawSeconds = 0.0;
    for (auto _ : st) library.frame(scene);
    st.SetItemsProcessed(st.iterations() * scene.count);
    st.counters["allocs_per_frame"] = static_cast<double>(allocations);
    const double frames = static_cast<double>(st.iterations());
    st.counters["cull_ms"] = library.cullSeconds * 1e3 / frames;
    st.counters["draw_ms"] = library.drawSeconds * 1e3 / frames;
}

void BM_FrameRawGL(benchmark::State& st)
{
    kiv::GraphicsContext* gc = context();
    if (!gc) { st.SkipWithError("no headless GL context"); return; }
    FrameScene scene(static_cast<int>(st.range(0)));
    for (auto _ : st) drawRaw(scene);
    st.SetItemsProcessed(st.iterations() * scene.count);
}

double threadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_FrameAlternating(benchmark::State& st)
{
    kiv::GraphicsContext* gc = context();
    if (!gc) { st.SkipWithError("no headless GL context"); return; }
    FrameScene scene(static_cast<int>(st.range(0)));
    if (!coverageAgrees(st, gc, scene)) return;
    LibraryPath library(gc, scene);
    kiv::State* state = gc->getState();
    auto forgetRawChanges = [state]()
    {
        state->dirtyAllVertexArrays();
        state->dirtyAllModes();
        state->dirtyAllAttributes();
    };
    // A library frame after a raw one still covers the raw frame's pixels.
    library.frame(scene);
    drawRaw(scene);
    const std::vector<bool> raw = coverage();
    forgetRawChanges();
    library.frame(scene);
    const std::vector<bool> drawn = coverage();
    int differing = 0;
    for (size_t i = 0; i < raw.size(); ++i)
        if (raw[i] != drawn[i]) ++differing;
    if (differing > kSize)
    {
        st.SkipWithError("a library frame after a raw frame covers other pixels");
        return;
    }
    drawRaw(scene);
    double libraryWall = 0.0, libraryCPU = 0.0, rawWall = 0.0, rawCPU = 0.0;
    for (auto _ : st)
    {
        st.PauseTiming();
        forgetRawChanges();
        st.ResumeTiming();
        double w = wallSeconds(), c = threadSeconds();
        library.frame(scene);
        double w2 = wallSeconds(), c2 = threadSeconds();
        libraryWall += w2 - w;
        libraryCPU += c2 - c;
        drawRaw(scene);
        w = wallSeconds();
        c = threadSeconds();
        rawWall += w - w2;
        rawCPU += c - c2;
    }
    st.SetItemsProcessed(st.iterations() * scene.count * 2);
    const double frames = static_cast<double>(st.iterations());
    st.counters["library_ms"] = libraryWall * 1e3 / frames;
    st.counters["raw_ms"] = rawWall * 1e3 / frames;
    st.counters["ratio_wall"] = rawWall > 0.0 ? libraryWall / rawWall : 0.0;
    st.counters["ratio_cpu"] = rawCPU > 0.0 ? libraryCPU / rawCPU : 0.0;
}

BENCHMARK(BM_FrameLibrary)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameRawGL)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameAlternating)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}
