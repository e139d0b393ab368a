// `kivutil pick`: the model framed exactly as `kivutil render` frames it, and a window-frame
// line segment through the centre of one pixel, from the near to the far plane, run through
// the IntersectionVisitor. No OpenGL context is needed: the pick is pure geometry.

#include "PickCommand.h"
#include "CommandLine.h"

#include "Framing.h"
#include "RenderOptions.h"
#include "SceneBuilders.h"

#include <kivUtil/IntersectionVisitor>
#include <kivUtil/LineSegmentIntersector>
#include <kivUtil/SceneView>

#include <kiv/Camera>
#include <kiv/Node>
#include <kiv/Viewport>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kivutil {

namespace {

struct PickOptions
{
    std::string model;
    bool hasAt = false;
    long x = 0, y = 0;
    int width = 640;
    int height = 480;
    bool all = false;
};

int fail(const std::string& message, int status)
{
    std::fprintf(stderr, "kivutil pick: %s\n", message.c_str());
    return status;
}

bool parseCoordinate(const std::string& text, long& value)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

bool parsePickOptions(int argc, const char* const* argv, PickOptions& options, std::string& error)
{
    OptionReader reader(argc, argv, {"--model", "--at", "--size"});
    Option option;
    while (reader.next(option, error))
    {
        const std::string& arg = option.name;
        const std::string& value = option.value;
        if (arg == "--all" && !option.hasValue)
        {
            options.all = true;
            continue;
        }
        if (arg != "--model" && arg != "--at" && arg != "--size")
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
        else if (arg == "--at")
        {
            const size_t comma = value.find(',');
            if (comma == std::string::npos || !parseCoordinate(value.substr(0, comma), options.x) ||
                !parseCoordinate(value.substr(comma + 1), options.y))
            {
                error = "bad pixel '" + value + "' (expected X,Y, whole numbers from 0)";
                return false;
            }
            options.hasAt = true;
        }
        else if (!parseSize(value, options.width, options.height, error))
        {
            return false;
        }
    }
    if (!error.empty()) return false;
    if (options.model.empty())
    {
        error = "--model FILE is required";
        return false;
    }
    if (!options.hasAt)
    {
        error = "--at X,Y is required";
        return false;
    }
    if (options.x >= options.width || options.y >= options.height)
    {
        error = "pixel " + std::to_string(options.x) + "," + std::to_string(options.y) + " is outside the " +
                std::to_string(options.width) + "x" + std::to_string(options.height) + " window";
        return false;
    }
    return true;
}

// A node or drawable by its name, or by its class where it has none.
template <class T>
std::string nodeName(const T& object)
{
    if (!object.getName().empty()) return "'" + object.getName() + "'";
    return std::string("(") + object.className() + ")";
}

// The path is printed from the model's root down: the view's own camera above it is left out.
void printHit(const kivUtil::LineSegmentIntersector::Intersection& hit, const kiv::Node* viewCamera)
{
    std::string path;
    for (const kiv::Node* node : hit.nodePath)
    {
        if (node == viewCamera) continue;
        if (!path.empty()) path += " / ";
        path += nodeName(*node);
    }
    const kiv::Vec3d local = hit.getLocalIntersectPoint();
    const kiv::Vec3d world = hit.getWorldIntersectPoint();
    const kiv::Vec3f localNormal = hit.getLocalIntersectNormal();
    const kiv::Vec3f worldNormal = hit.getWorldIntersectNormal();
    std::printf("hit at ratio %.9g\n", hit.ratio);
    std::printf("  node path: %s\n", path.c_str());
    if (hit.drawable.valid()) std::printf("  drawable: %s\n", nodeName(*hit.drawable).c_str());
    std::printf("  primitive index: %u\n", hit.primitiveIndex);
    std::printf("  local point: %.9g %.9g %.9g\n", local.x(), local.y(), local.z());
    std::printf("  world point: %.9g %.9g %.9g\n", world.x(), world.y(), world.z());
    std::printf("  local normal: %.6g %.6g %.6g\n", localNormal.x(), localNormal.y(), localNormal.z());
    std::printf("  world normal: %.6g %.6g %.6g\n", worldNormal.x(), worldNormal.y(), worldNormal.z());
}

}

const char* pickUsage()
{
    return "  pick     the nearest hit under a window pixel of a model framed as render frames it:\n"
           "             --model FILE    the model file, read through Assimp (required)\n"
           "             --at X,Y        the pixel, from the window's bottom-left corner (required)\n"
           "             --size WxH      window size in pixels (default 640x480)\n"
           "             --all           every hit along the pick ray, nearest first\n";
}

int pickCommand(int argc, const char* const* argv)
{
    PickOptions options;
    std::string error;
    if (!parsePickOptions(argc, argv, options, error)) return fail(error, 2);

    bool zUp = true;
    kiv::ref_ptr<kiv::Node> scene = loadModel(options.model, zUp, error);
    if (!scene) return fail(error, 1);

    // The same view as the render command's, without a context: viewport, projection and
    // view matrix are all the pick needs.
    kiv::ref_ptr<kivUtil::SceneView> view = new kivUtil::SceneView;
    view->setViewport(0, 0, options.width, options.height);
    view->setSceneData(scene.get());
    frameOnBounds(*view, scene->getBound(), static_cast<double>(options.width) / options.height, zUp);

    kiv::ref_ptr<kivUtil::LineSegmentIntersector> picker = new kivUtil::LineSegmentIntersector(
        kivUtil::Intersector::WINDOW, static_cast<double>(options.x) + 0.5, static_cast<double>(options.y) + 0.5);
    kiv::ref_ptr<kivUtil::IntersectionVisitor> visitor = new kivUtil::IntersectionVisitor(picker.get());
    // Through the view's camera, which holds the model as its child: the camera brings its
    // viewport, projection and view into the visitor, so the window-frame segment is carried
    // into the model's frame before any bound is tested.
    view->getCamera()->accept(*visitor);

    const kivUtil::LineSegmentIntersector::Intersections& hits = picker->getIntersections();
    if (hits.empty())
    {
        std::printf("no hit\n");
        return 0;
    }
    if (!options.all)
    {
        printHit(*hits.begin(), view->getCamera());
        return 0;
    }
    for (const kivUtil::LineSegmentIntersector::Intersection& hit : hits) printHit(hit, view->getCamera());
    return 0;
}

}
