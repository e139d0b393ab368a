// `kivutil optimize`: the model is loaded twice the way `kivutil render` loads it, one copy
// kept as it is and the other run through the Optimizer, so that the "before" column and
// pictures come from a graph no pass has touched. Both copies are measured on the same
// headless context under the same camera: scene counts from the StatsVisitor, draws and
// StateSet changes from the render bins of one culled frame, the median of 50 frame times,
// and with --verify the pictures from several camera positions, compared pixel by pixel.

#include "OptimizeCommand.h"
#include "CommandLine.h"

#include "Framing.h"
#include "SceneBuilders.h"

#include <kivUtil/Optimizer>
#include <kivUtil/RenderStage>
#include <kivUtil/SceneView>
#include <kivUtil/StateGraph>
#include <kivUtil/Statistics>
#include <kivUtil/StatsVisitor>

#include <kiv/FrameStamp>
#include <kiv/Geometry>
#include <kiv/GraphicsContext>
#include <kiv/Group>
#include <kiv/Node>
#include <kiv/State>
#include <kiv/StateSet>

#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kivutil {

namespace {

// The size serves the context, the viewport and the pictures alike; one RGBA picture takes 320 *
// 240 * 4 = 307200 bytes.
const int kWidth = 320;
const int kHeight = 240;
// An even count, so the median is the mean of the 25th and 26th times in sorted order.
const int kTimedFrames = 50;

// hasKeywords tells optimizeCommand whether to parse keywords or take the default passes. An empty
// output means that no file is written.
struct OptimizeOptions
{
    std::string model;
    std::string keywords;
    bool hasKeywords = false;
    bool verify = false;
    std::string output;
};

// The status becomes the exit code: 2 for a bad command line, 1 for a model, context or write
// failure. A mismatch found by --verify returns 3 without passing through here.
int fail(const std::string& message, int status)
{
    std::fprintf(stderr, "kivutil optimize: %s\n", message.c_str());
    return status;
}

// Every word of the keyword text (separated by blanks, '|' or ',') must be one the Optimizer
// knows: "OFF", a keyword or its "~" form. The Optimizer itself ignores unknown words, which
// would let a misspelt pass go unnoticed here.
bool checkKeywords(const std::string& text, std::string& error)
{
    std::string word;
    bool any = false;
    // An empty word passes, so that runs of separators as in "A | B" do no harm. any records
    // whether there was a real word, which catches a text made of separators alone.
    auto check = [&](const std::string& w) {
        if (w.empty()) return true;
        any = true;
        // A result of 0 is taken to mean an unknown word, so "OFF", which asks for no passes, is
        // let through by name.
        if (w == "OFF" || kivUtil::Optimizer::parseOptions(w.c_str()) != 0) return true;
        error = "unknown optimizer keyword '" + w + "'";
        return false;
    };
    for (char c : text)
    {
        if (c == ' ' || c == '\t' || c == '|' || c == ',')
        {
            if (!check(word)) return false;
            word.clear();
        }
        else
        {
            word += c;
        }
    }
    // The last word has no separator behind it, so the loop has not checked it yet.
    if (!check(word)) return false;
    if (!any) error = "--options needs at least one optimizer keyword";
    return any;
}

// error must be empty on entry: the loop ends both after the last argument and on a reading error,
// and the test behind it tells the two apart by the text. A repeated option replaces the earlier
// value.
bool parseOptimizeOptions(int argc, const char* const* argv, OptimizeOptions& options, std::string& error)
{
    OptionReader reader(argc, argv, {"--model", "--options", "--output"});
    Option option;
    while (reader.next(option, error))
    {
        const std::string& arg = option.name;
        const std::string& value = option.value;
        // Given with a value, --verify fails this test and is reported as an unknown option below.
        if (arg == "--verify" && !option.hasValue)
        {
            options.verify = true;
            continue;
        }
        if (arg != "--model" && arg != "--options" && arg != "--output")
        {
            error = unknownOption(option);
            return false;
        }
        if (arg == "--model")
        {
            if (value.empty())
            {
                error = "--model needs a file name";
                return false;
            }
            options.model = value;
        }
        else if (arg == "--output")
        {
            if (exportFormatFor(value).empty())
            {
                error = "no model format for the extension of '" + value + "' (e.g. .glb, .obj, .ply)";
                return false;
            }
            options.output = value;
        }
        else
        {
            if (!checkKeywords(value, error)) return false;
            options.keywords = value;
            options.hasKeywords = true;
        }
    }
    if (!error.empty()) return false;
    if (options.model.empty())
    {
        error = "--model FILE is required";
        return false;
    }
    return true;
}

// Takes a copy because it sorts. {3, 1, 2} gives 2, {1, 2, 4, 9} gives 3, and no values give 0.
// Unlike a mean, the result hardly moves when a few first frames are slow because GL objects are
// still being created.
double median(std::vector<double> values)
{
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// One column of the table: countScene fills in the graph's counts, Renderer::run the draws,
// StateSet changes and frame time. Some counters are added to rather than assigned, so a Measures
// has to start from these zeros and serve one scene.
struct Measures
{
    size_t groups = 0, transforms = 0, lods = 0, switches = 0, geodes = 0;
    size_t geometries = 0, primitiveSets = 0, stateSets = 0, textures = 0;
    unsigned int vertices = 0;
    unsigned int draws = 0;
    unsigned int stateSetChanges = 0;
    double frameMs = 0.0;
};

// Counts distinct objects, not visits: a Geometry shared by three geodes counts once, and so do
// its vertices and primitive sets.
void countScene(kiv::Node& scene, Measures& m)
{
    kivUtil::StatsVisitor stats;
    scene.accept(stats);
    stats.totalUpStats();
    m.groups = stats._uniqueGroups.size();
    m.transforms = stats._uniqueTransforms.size();
    m.lods = stats._uniqueLODs.size();
    m.switches = stats._uniqueSwitches.size();
    m.geodes = stats._uniqueGeodes.size();
    m.geometries = stats._uniqueGeometries.size();
    for (const kiv::Geometry* geometry : stats._uniqueGeometries) m.primitiveSets += geometry->getNumPrimitiveSets();
    m.vertices = stats._uniqueStatistics._vertexTotal;
    m.stateSets = stats._uniqueStateSets.size();
    // A texture may sit in several StateSets or units; the set keeps one pointer for it.
    // Attributes of other types on a texture unit are passed over.
    std::set<const kiv::StateAttribute*> textures;
    for (const kiv::StateSet* stateSet : stats._uniqueStateSets)
        for (const kiv::StateSet::AttributeList& unit : stateSet->getTextureAttributeList())
            for (const auto& entry : unit)
                if (entry.first.first == kiv::StateAttribute::TEXTURE && entry.second.first.valid())
                    textures.insert(entry.second.first.get());
    m.textures = textures.size();
}

// The StateSet changes of a frame: the leaves in the order the bins draw them (bins of
// negative number first, then the bin's own leaves, then the others), one change wherever a
// leaf's state graph differs from the one of the leaf drawn before it.
void countStateChanges(const kivUtil::RenderBin& bin, const kivUtil::StateGraph*& previous, unsigned int& changes)
{
    // previous is shared by the whole recursion, so a change between the last leaf of one bin and
    // the first of the next counts too. It starts as nullptr, which makes the first leaf a change:
    // state graphs A, A, B, A give 3.
    auto leaf = [&](const kivUtil::RenderLeaf* renderLeaf) {
        if (!renderLeaf) return;
        if (renderLeaf->_parent != previous) ++changes;
        previous = renderLeaf->_parent;
    };
    const kivUtil::RenderBin::RenderBinList& children = bin.getRenderBinList();
    auto child = children.begin();
    // Relies on the bins being ordered by number. The same iterator serves the loop at the end,
    // which goes on where the negative numbers stopped.
    for (; child != children.end() && child->first < 0; ++child)
        if (child->second.valid()) countStateChanges(*child->second, previous, changes);
    for (const kivUtil::RenderLeaf* renderLeaf : bin.getRenderLeafList()) leaf(renderLeaf);
    for (const kivUtil::StateGraph* graph : bin.getStateGraphList())
        if (graph)
            for (const auto& renderLeaf : graph->_leaves) leaf(renderLeaf.get());
    for (; child != children.end(); ++child)
        if (child->second.valid()) countStateChanges(*child->second, previous, changes);
}

// Owns the headless context. open() has to succeed before run(), which may then be called for one
// scene after another; close() comes last and does nothing without a context.
struct Renderer
{
    kiv::ref_ptr<kiv::GraphicsContext> gc;

    bool open()
    {
        kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
        traits->width = kWidth;
        traits->height = kHeight;
        traits->red = traits->green = traits->blue = traits->alpha = 8;
        traits->depth = 24;
        traits->pbuffer = true;
        gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
        if (!gc.valid() || !gc->realize() || !gc->makeCurrent())
        {
            // A context that was created but could not be realized or made current is closed and
            // dropped, so gc is set only after a successful open().
            if (gc.valid()) gc->close();
            gc = nullptr;
            return false;
        }
        return true;
    }

    void close()
    {
        if (!gc.valid()) return;
        // Done before close(), while the context that this State belongs to still exists.
        gc->getState()->reset();
        gc->close();
        gc = nullptr;
    }

    // The timed frames, the render-bin counts of the last one, and with verify the pictures
    // from the camera positions, all under the framing of bound (the original scene's).
    void run(kiv::Node* scene, const kiv::BoundingSphere& bound, bool zUp, bool verify, Measures& m,
             std::vector<std::vector<unsigned char> >& pictures)
    {
        kiv::ref_ptr<kivUtil::SceneView> view = new kivUtil::SceneView;
        view->setDefaults();
        view->setState(gc->getState());
        view->setViewport(0, 0, kWidth, kHeight);
        kiv::ref_ptr<kiv::FrameStamp> frameStamp = new kiv::FrameStamp;
        view->setFrameStamp(frameStamp.get());
        view->setSceneData(scene);
        // At 4:3 the height is the tighter side, so the distance is radius / sin(15 degrees) *
        // 1.05, about 4.06 radii. It is kept for the cameras of the verify pass.
        const double distance = frameOnBounds(*view, bound, static_cast<double>(kWidth) / kHeight, zUp);

        // Starts at 0 in each run, so both scenes are drawn at the same simulation times and
        // anything animated is in the same pose when the pictures are compared.
        unsigned int frameNumber = 0;
        auto frame = [&]() {
            frameStamp->setFrameNumber(frameNumber);
            frameStamp->setReferenceTime(frameNumber / 60.0);
            frameStamp->setSimulationTime(frameNumber / 60.0);
            ++frameNumber;
            view->update();
            view->cull();
            view->draw();
            // Waits until GL has carried out the frame; without it the clock would mostly measure
            // how fast commands are handed over.
            glFinish();
        };

        std::vector<double> times;
        for (int i = 0; i < kTimedFrames; ++i)
        {
            const auto start = std::chrono::steady_clock::now();
            frame();
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        m.frameMs = median(times) * 1e3;

        kivUtil::Statistics bins;
        // Read before the verify pass moves the camera, so the counts belong to the last timed
        // frame under the framing's own view.
        view->getStats(bins);
        for (const auto& entry : bins._drawCallCounts) m.draws += entry.second.first;
        const kivUtil::StateGraph* previous = nullptr;
        if (view->getRenderStage()) countStateChanges(*view->getRenderStage(), previous, m.stateSetChanges);

        if (verify)
        {
            // Around the model at the framing distance: the framing's own view, three more
            // turned about the up axis by quarter turns, and one from straight above.
            kiv::Vec3d centre(0.0, 0.0, 0.0);
            // The same fallback as in frameOnBounds: without a usable bound the cameras circle the
            // origin.
            if (bound.valid() && bound.radius() > 0.0f) centre = kiv::Vec3d(bound.center());
            const kiv::Vec3d up = zUp ? kiv::Vec3d(0.0, 0.0, 1.0) : kiv::Vec3d(0.0, 1.0, 0.0);
            std::vector<std::pair<kiv::Vec3d, kiv::Vec3d> > eyes;  // direction, up
            for (int quarter = 0; quarter < 4; ++quarter)
            {
                const double a = quarter * 0.5 * 3.14159265358979323846;
                // Quarter 0 has sine 0 and cosine 1 and gives (0, -1, 0.35) or (0, 0.35, 1), the
                // direction frameOnBounds uses. Quarter 1 gives (-1, 0, 0.35) or (1, 0.35, 0).
                kiv::Vec3d direction = zUp ? kiv::Vec3d(-std::sin(a), -std::cos(a), 0.35)
                                           : kiv::Vec3d(std::sin(a), 0.35, std::cos(a));
                direction.normalize();
                eyes.emplace_back(direction, up);
            }
            // Seen from straight above, the line of sight is parallel to the up axis, which would
            // leave the look-at matrix without a sideways direction; a horizontal axis serves as
            // up instead.
            eyes.emplace_back(up, zUp ? kiv::Vec3d(0.0, 1.0, 0.0) : kiv::Vec3d(0.0, 0.0, -1.0));
            for (const auto& eye : eyes)
            {
                // The distance to the centre stays the same, so the near and far planes set by
                // frameOnBounds still enclose the bounding sphere.
                view->getCamera()->setViewMatrixAsLookAt(centre + eye.first * distance, centre, eye.second);
                frame();
                std::vector<unsigned char> pixels(static_cast<size_t>(kWidth) * kHeight * 4u);
                glPixelStorei(GL_PACK_ALIGNMENT, 1);
                glReadBuffer(GL_BACK);
                glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
                // Alpha is made equal in both pictures, so the comparison covers the colour
                // channels alone.
                for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
                pictures.push_back(std::move(pixels));
            }
        }
        // Has to happen while the context is current, before the view is dropped and the next
        // scene is drawn on the same context.
        view->releaseAllGLObjects();
        view = nullptr;
    }
};

void printRow(const char* name, double before, double after, int precision = 0)
{
    std::printf("  %-22s %12.*f %12.*f\n", name, precision, before, precision, after);
}

}

const char* optimizeUsage()
{
    return "  optimize run the optimizer on a model and print a before/after table; options:\n"
           "             --model FILE       the model file, read as render reads it (required)\n"
           "             --options \"KEYS\"   KIV_OPTIMIZER keywords instead of the default passes\n"
           "             --verify           render before and after from several cameras and fail\n"
           "                                when any channel differs by more than one level\n"
           "             --output FILE      write the optimized scene through Assimp, format by the\n"
           "                                extension (.glb, .gltf, .obj, .ply, .stl...): triangles in\n"
           "                                world coordinates with material colours, no textures\n";
}

// Loads and counts both copies, renders them one after the other, prints the table, then compares
// and writes. Because the file comes last, a mismatch under --verify returns 3 and writes nothing,
// though the table has been printed.
int optimizeCommand(int argc, const char* const* argv)
{
    OptimizeOptions options;
    std::string error;
    if (!parseOptimizeOptions(argc, argv, options, error)) return fail(error, 2);

    bool zUp = true;
    kiv::ref_ptr<kiv::Node> before = loadModel(options.model, zUp, error);
    if (!before) return fail(error, 1);
    kiv::ref_ptr<kiv::Node> after = loadModel(options.model, zUp, error);
    if (!after) return fail(error, 1);
    // Taken once from the untouched copy and used for both runs. A pass that changes the bounds
    // could otherwise move the camera and make equal scenes look different.
    const kiv::BoundingSphere bound = before->getBound();

    const unsigned int passes = options.hasKeywords ? kivUtil::Optimizer::parseOptions(options.keywords.c_str())
                                                    : static_cast<unsigned int>(kivUtil::Optimizer::DEFAULT_OPTIONS);
    // The optimizer may replace the root itself; a group above it keeps the result reachable.
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    root->addChild(after.get());
    kivUtil::Optimizer optimizer;
    const auto optimizeStart = std::chrono::steady_clock::now();
    optimizer.optimize(root.get(), passes);
    const double optimizeMs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - optimizeStart).count() * 1e3;

    Measures mb, ma;
    countScene(*before, mb);
    countScene(*root, ma);
    // The test keeps the unsigned count from wrapping round at 0 - 1.
    ma.groups = ma.groups > 0 ? ma.groups - 1 : 0;  // the holding group is the tool's own

    Renderer renderer;
    if (!renderer.open())
        return fail("cannot create a headless OpenGL context of " + std::to_string(kWidth) + "x" +
                        std::to_string(kHeight) + " (is Mesa's EGL installed?)",
                    1);
    std::vector<std::vector<unsigned char> > picturesBefore, picturesAfter;
    renderer.run(before.get(), bound, zUp, options.verify, mb, picturesBefore);
    renderer.run(root.get(), bound, zUp, options.verify, ma, picturesAfter);
    renderer.close();

    std::printf("kivutil optimize: %s, options 0x%05x, optimized in %.1f ms\n", options.model.c_str(), passes,
                optimizeMs);
    std::printf("  %-22s %12s %12s\n", "", "before", "after");
    printRow("groups", mb.groups, ma.groups);
    printRow("transforms", mb.transforms, ma.transforms);
    printRow("LODs", mb.lods, ma.lods);
    printRow("switches", mb.switches, ma.switches);
    printRow("geodes", mb.geodes, ma.geodes);
    printRow("geometries", mb.geometries, ma.geometries);
    printRow("primitive sets", mb.primitiveSets, ma.primitiveSets);
    printRow("vertices", mb.vertices, ma.vertices);
    printRow("StateSets", mb.stateSets, ma.stateSets);
    printRow("textures", mb.textures, ma.textures);
    printRow("draws per frame", mb.draws, ma.draws);
    printRow("StateSet changes", mb.stateSetChanges, ma.stateSetChanges);
    printRow("median frame ms", mb.frameMs, ma.frameMs, 3);

    if (options.verify)
    {
        int largest = 0;
        // The largest difference in a single channel decides, not a sum: 200 against 203 anywhere
        // gives 3. The pictures of both runs have the same size and order, so the same indices
        // serve both.
        for (size_t p = 0; p < picturesBefore.size() && p < picturesAfter.size(); ++p)
            for (size_t i = 0; i < picturesBefore[p].size(); ++i)
                largest = std::max(largest, std::abs(int(picturesBefore[p][i]) - int(picturesAfter[p][i])));
        std::printf("verify: %zu camera positions, largest pixel difference %d\n", picturesBefore.size(), largest);
        // One level of 255 is let through, since vertices multiplied by a folded transform may
        // round a little differently from those transformed while drawing.
        if (largest > 1)
        {
            std::fprintf(stderr, "kivutil optimize: the optimized scene renders differently (largest pixel "
                                 "difference %d)\n", largest);
            return 3;
        }
    }
    if (!options.output.empty())
    {
        // The holding group is passed rather than the loaded node, which the optimizer may have
        // replaced. It carries no transform, so the written coordinates are not affected.
        if (!writeModel(*root, options.output, error)) return fail(error, 1);
        std::printf("kivutil optimize: wrote %s\n", options.output.c_str());
    }
    return 0;
}

}
