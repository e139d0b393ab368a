// `kivutil render`: one headless pbuffer context, a SceneView over the built-in scene or a
// loaded model framed on its bounds, N frames of update, cull and draw timed per phase, the
// last frame read back into a PNG file, and on request the scene and render-bin statistics.
// Every failure is one line on stderr and a non-zero exit, with nothing written.

#include "RenderCommand.h"

#include "PngWriter.h"
#include "RenderOptions.h"
#include "SceneBuilders.h"

#include <kivUtil/SceneView>
#include <kivUtil/Statistics>
#include <kivUtil/StatsVisitor>

#include <kiv/DisplaySettings>
#include <kiv/FrameStamp>
#include <kiv/GraphicsContext>
#include <kiv/Node>
#include <kiv/State>

#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace kivutil {

namespace {

// A monotonic clock, so a change of the system time during a run cannot make a phase time negative
// or stretch it.
typedef std::chrono::steady_clock Clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Phase times in seconds, one entry per frame in frame order. renderCommand appends to all three
// vectors in each pass of its loop, so they have equal length and the same index means the same
// frame.
struct PhaseTimes
{
    std::vector<double> update, cull, draw;
};

// Takes its argument by value because it sorts, and the caller's vector has to keep its frame
// order. An odd count gives the middle value; an even count gives the mean of the middle two, so
// {4, 1, 3, 2} sorts to 1, 2, 3, 4 and yields 0.5 * (2 + 3) = 2.5.
double median(std::vector<double> values)
{
    // Without this return, n / 2 - 1 would wrap around for n = 0 and index far outside the vector.
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Spread as the range between the fastest and the slowest frame.
double spread(const std::vector<double>& values)
{
    // For an empty range minmax_element returns end iterators, which must not be dereferenced. A
    // single frame has a spread of 0.
    if (values.empty()) return 0.0;
    const auto range = std::minmax_element(values.begin(), values.end());
    return *range.second - *range.first;
}

// The camera looks at the bounds from the front and a little from above (from -y with Z up,
// or from +z with Y up, as model files usually are); the distance fits the bounding sphere
// into the field of view. Returns that distance.
double frameOnBounds(kivUtil::SceneView& view, const kiv::BoundingSphere& bound, double aspect, bool zUp)
{
    const double fovy = 30.0;
    // An empty scene has no usable bound; a unit sphere at the origin stands in, so that the
    // distance and both clip planes stay positive.
    kiv::Vec3d centre(0.0, 0.0, 0.0);
    double radius = 1.0;
    if (bound.valid() && bound.radius() > 0.0f)
    {
        centre = kiv::Vec3d(bound.center());
        radius = bound.radius();
    }
    const double halfAngle = 0.5 * fovy * 3.14159265358979323846 / 180.0;
    // fovy is the vertical angle, and the horizontal half-extent is its tangent times the aspect.
    // The narrower of the two decides: at 640x480 the vertical 0.268 beats 0.357, while at 480x640
    // the horizontal 0.268 * 0.75 = 0.201 wins.
    const double fit = std::min(std::tan(halfAngle), std::tan(halfAngle) * aspect);
    // The edge of the view touches the sphere where radius / distance equals the sine of the half
    // angle; using the tangent would put the eye too close and cut the sphere's rim. At 640x480
    // this gives radius / 0.2588 * 1.05, about 4.06 radii, the 1.05 leaving a small margin.
    const double distance = radius / std::sin(std::atan(fit)) * 1.05;
    kiv::Vec3d direction = zUp ? kiv::Vec3d(0.0, -1.0, 0.35) : kiv::Vec3d(0.0, 0.35, 1.0);
    // The raw vector is about 1.06 long, so unnormalised it would move the eye beyond the computed
    // distance and out of step with the clip planes below.
    direction.normalize();
    const kiv::Vec3d eye = centre + direction * distance;
    // The clip planes touch the sphere in front and behind, which spends the depth range on the
    // scene alone: about 3.06 and 5.06 radii at 640x480. A perspective projection needs a near
    // plane above zero, hence the lower limit.
    view.setProjectionMatrixAsPerspective(fovy, aspect, std::max(distance - radius, 1e-3 * radius), distance + radius);
    view.getCamera()->setViewMatrixAsLookAt(eye, centre, zUp ? kiv::Vec3d(0.0, 0.0, 1.0) : kiv::Vec3d(0.0, 1.0, 0.0));
    return distance;
}

// Adds the counts of all keys in the map, giving the one primitive figure that both the JSON and
// the text report show.
unsigned int sumPrimitives(const kivUtil::Statistics& stats)
{
    unsigned int total = 0;
    for (const auto& entry : stats.getPrimitiveCountMap()) total += entry.second;
    return total;
}

void printTimes(std::ostream& out, const char* name, const std::vector<double>& seconds)
{
    out << "  " << name << ": median " << median(seconds) * 1e3 << " ms, spread " << spread(seconds) * 1e3 << " ms\n";
}

std::string jsonTimes(const std::vector<double>& seconds)
{
    std::ostringstream out;
    out << "{\"median_ms\": " << median(seconds) * 1e3 << ", \"spread_ms\": " << spread(seconds) * 1e3 << "}";
    return out.str();
}

// Writes the whole object by hand on one line. Only numbers are inserted, so nothing needs JSON
// escaping; a string member such as the file name would. The scene figures come from the visitor's
// unique sets, the bin figures from the last frame. RenderToolTest compares part of this text
// literally, so key order and spacing matter.
void printJson(std::ostream& out, const kivUtil::StatsVisitor& scene, const kivUtil::Statistics& bins,
               const RenderOptions& options, const PhaseTimes& times)
{
    out << "{\"scene\": {"
        << "\"groups\": " << scene._uniqueGroups.size() << ", \"transforms\": " << scene._uniqueTransforms.size()
        << ", \"lods\": " << scene._uniqueLODs.size() << ", \"switches\": " << scene._uniqueSwitches.size()
        << ", \"geodes\": " << scene._uniqueGeodes.size() << ", \"drawables\": " << scene._uniqueDrawables.size()
        << ", \"geometries\": " << scene._uniqueGeometries.size() << ", \"statesets\": " << scene._uniqueStateSets.size()
        << ", \"vertices\": " << scene._uniqueStatistics._vertexTotal
        << ", \"primitives\": " << sumPrimitives(scene._uniqueStatistics) << "}, "
        << "\"renderbins\": {"
        << "\"bins\": " << bins._binCount << ", \"drawables\": " << bins._drawableCount
        << ", \"matrices\": " << bins._matrixCount << ", \"lights\": " << bins._lightCount
        << ", \"vertices\": " << bins._vertexTotal << ", \"primitives\": " << sumPrimitives(bins) << "}, "
        << "\"frames\": " << options.frames << ", \"size\": [" << options.width << ", " << options.height << "], "
        << "\"update\": " << jsonTimes(times.update) << ", \"cull\": " << jsonTimes(times.cull)
        << ", \"draw\": " << jsonTimes(times.draw) << "}\n";
}

// Returns the status it is given, so that a caller can report and leave in one statement: return
// fail(error, 2).
int fail(const std::string& message, int status = 1)
{
    std::fprintf(stderr, "kivutil render: %s\n", message.c_str());
    return status;
}

}

const char* renderUsage()
{
    return "  render   render a scene headless into a PNG file; options:\n"
           "             --output FILE   the PNG file (default kivutil-render.png)\n"
           "             --size WxH      picture size in pixels (default 640x480)\n"
           "             --stereo MODE   quad-buffer, anaglyphic, horizontal-split, vertical-split,\n"
           "                             left-eye, right-eye, horizontal-interlace,\n"
           "                             vertical-interlace or checkerboard\n"
           "             --model FILE    a model file read through Assimp instead of the built-in scene\n"
           "             --frames N      render N frames; prints median and spread of the phase times\n"
           "             --stats         scene and render-bin statistics (--stats=json: one JSON object)\n";
}

int renderCommand(int argc, const char* const* argv)
{
    RenderOptions options;
    std::string error;
    if (!parseRenderOptions(argc, argv, options, error)) return fail(error, 2);

    kiv::ref_ptr<kiv::Node> scene;
    // The built-in scene is framed with Z up. For a model the flag is handed to loadModel first,
    // and frameOnBounds then picks the viewing side and the up vector by it.
    bool zUp = true;
    if (!options.model.empty())
    {
        scene = loadModel(options.model, zUp, error);
        if (!scene) return fail(error);
    }
    else
    {
        scene = createDefaultScene();
    }

    kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
    traits->width = options.width;
    traits->height = options.height;
    traits->red = traits->green = traits->blue = traits->alpha = 8;
    traits->depth = 24;
    traits->stencil = 8;  // the interlaced stereo modes draw a stencil mask
    traits->pbuffer = true;
    kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
    // The order matters: the null check guards the calls after it, and the context has to be
    // realized before it can be made current. All OpenGL work below relies on it being current.
    if (!gc.valid() || !gc->realize() || !gc->makeCurrent())
    {
        if (gc.valid()) gc->close();
        return fail("cannot create a headless OpenGL context of " + std::to_string(options.width) + "x" +
                    std::to_string(options.height) + " (is Mesa's EGL installed?)");
    }

    kiv::ref_ptr<kivUtil::SceneView> view = new kivUtil::SceneView;
    view->setDefaults();
    view->setState(gc->getState());
    view->setViewport(0, 0, options.width, options.height);
    kiv::ref_ptr<kiv::FrameStamp> frameStamp = new kiv::FrameStamp;
    view->setFrameStamp(frameStamp.get());
    view->setSceneData(scene.get());
    // The cast keeps the aspect from being an integer division, which would turn 640 / 480 into 1.
    const double distance = frameOnBounds(*view, scene->getBound(), static_cast<double>(options.width) / options.height,
                                          zUp);
    if (options.stereo)
    {
        // The screen at the framing distance and the eyes 3% of it apart, whatever the
        // model's units.
        kiv::ref_ptr<kiv::DisplaySettings> ds = new kiv::DisplaySettings;
        ds->setStereo(true);
        // The cast works only while the index of a name in kStereoModes equals the value of the
        // enumerator.
        ds->setStereoMode(static_cast<kiv::DisplaySettings::StereoMode>(options.stereoMode));
        ds->setScreenDistance(static_cast<float>(distance));
        ds->setEyeSeparation(static_cast<float>(distance * 0.03));
        ds->setSplitStereoHorizontalSeparation(0);
        ds->setSplitStereoVerticalSeparation(0);
        view->setDisplaySettings(ds.get());
    }

    PhaseTimes times;
    const Clock::time_point start = Clock::now();
    double lastProgress = 0.0;
    for (int frame = 0; frame < options.frames; ++frame)
    {
        frameStamp->setFrameNumber(static_cast<unsigned int>(frame));
        frameStamp->setReferenceTime(secondsSince(start));
        frameStamp->setSimulationTime(secondsSince(start));

        // Neighbouring phases share a time stamp, t1 ending the update and starting the cull, so
        // the three times add up to t3 - t0 with no gap.
        Clock::time_point t0 = Clock::now();
        view->update();
        Clock::time_point t1 = Clock::now();
        view->cull();
        Clock::time_point t2 = Clock::now();
        view->draw();
        glFinish();  // the draw's cost, not only the queueing of its commands
        Clock::time_point t3 = Clock::now();
        times.update.push_back(std::chrono::duration<double>(t1 - t0).count());
        times.cull.push_back(std::chrono::duration<double>(t2 - t1).count());
        times.draw.push_back(std::chrono::duration<double>(t3 - t2).count());

        // Short runs stay silent. After the first second a line appears at most every quarter
        // second: one at 1.1 s means none before 1.35 s. The carriage return lets each overwrite
        // the one before.
        const double elapsed = secondsSince(start);
        if (elapsed > 1.0 && elapsed - lastProgress > 0.25)
        {
            std::fprintf(stderr, "\rkivutil render: frame %d of %d", frame + 1, options.frames);
            lastProgress = elapsed;
        }
    }
    // lastProgress leaves zero only when a progress line was printed; that line has no newline
    // yet, and a later error message would otherwise be appended to it.
    if (lastProgress > 0.0) std::fprintf(stderr, "\n");

    // writePng refuses any other size than width * height * 4, which is 1,228,800 bytes at
    // 640x480.
    std::vector<unsigned char> pixels(static_cast<size_t>(options.width) * static_cast<size_t>(options.height) * 4u);
    // Rows must follow each other without padding, because writePng steps through them with a
    // stride of exactly one row.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, options.width, options.height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // The picture is opaque whatever alpha the blended objects left in the frame buffer.
    for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;

    // Has to be collected before the view is released below; the figures describe the last frame
    // culled.
    kivUtil::Statistics binStats;
    if (options.stats || options.statsJson) view->getStats(binStats);

    // The state is reset and the view released while the context still exists; closing comes last.
    // The scene stays alive through its own reference, and the statistics further down still
    // traverse it.
    gc->getState()->reset();
    view = nullptr;
    gc->close();

    // The pixels are already in memory, so no context is needed here. Writing comes before any
    // report, which keeps stdout empty when the file cannot be written.
    if (!writePng(options.output, options.width, options.height, pixels, error)) return fail(error);

    if (options.stats || options.statsJson)
    {
        kivUtil::StatsVisitor statsVisitor;
        scene->accept(statsVisitor);
        statsVisitor.totalUpStats();
        // When both forms of --stats were given, JSON wins.
        if (options.statsJson)
        {
            printJson(std::cout, statsVisitor, binStats, options, times);
        }
        else
        {
            statsVisitor.print(std::cout);
            std::cout << "render bins of the last frame: " << binStats._binCount << " bins, " << binStats._drawableCount
                      << " drawables, " << binStats._matrixCount << " matrices, " << binStats._lightCount << " lights, "
                      << binStats._vertexTotal << " vertices, " << sumPrimitives(binStats) << " primitives\n";
        }
    }
    // A single frame has no spread worth showing, and the JSON object already carries the times.
    if (options.frames > 1 && !options.statsJson)
    {
        std::cout << options.frames << " frames:\n";
        printTimes(std::cout, "update", times.update);
        printTimes(std::cout, "cull", times.cull);
        printTimes(std::cout, "draw", times.draw);
    }
    // With --stats=json stdout must hold the object alone, or a program reading it would stumble
    // over the extra line.
    if (!options.statsJson)
        std::cout << "kivutil render: wrote " << options.output << " (" << options.width << "x" << options.height << ")\n";
    return 0;
}

}
