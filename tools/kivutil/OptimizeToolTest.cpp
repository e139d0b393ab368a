// `kivutil optimize` end to end: the tool is run as a program on glmark2 models and its
// before/after table read back; --verify must find the optimized pictures the same; each bad
// input exits non-zero with its one-line message, nothing written; --output written and read
// back by `kivutil render` gives the picture of the original model.

#include "PngWriter.h"
#include "ToolTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace {

using kivutiltest::kOutDir;
using kivutiltest::Result;
using kivutiltest::runTool;
using kivutiltest::slurp;

// The trailing slash matters: file names are appended to it directly, here and where the MODELS/
// placeholder is expanded.
const std::string kModels = "/usr/share/glmark2/models/";

// Only the subcommand at the head of the command line changes; the second argument to runTool
// stays "optimize" even when the render command is run.
Result run(const std::string& arguments, const std::string& subcommand = "optimize")
{
    return runTool(subcommand + " " + arguments, "optimize");
}

// The table's rows: name -> (before, after).
std::map<std::string, std::pair<double, double> > parseTable(const std::string& out)
{
    std::map<std::string, std::pair<double, double> > rows;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
    {
        // A row is indented by two spaces, holds its name in columns 2 to 23 and its values from
        // column 24 on. Shorter lines and lines without the indent, such as "verify: ..." or
        // "wrote ...", are passed over.
        if (line.size() < 26 || line.compare(0, 2, "  ") != 0) continue;
        std::string name = line.substr(2, 22);
        // Strips the padding. For an all-blank name the search gives npos, and npos + 1 wraps to
        // 0, so the whole name is erased.
        name.erase(name.find_last_not_of(' ') + 1);
        std::istringstream values(line.substr(24));
        double before = 0, after = 0;
        // Both columns must read as numbers, so an indented heading made of words adds no row. A
        // name that occurs twice keeps its last values.
        if (values >> before >> after) rows[name] = std::make_pair(before, after);
    }
    return rows;
}

// Tests skip themselves when this is false, so a machine without the model data reports no
// failure.
bool haveModel(const std::string& name)
{
    return std::ifstream(kModels + name).good();
}

TEST(OptimizeTool, TableShowsNoMoreDrawsAfterAndPicturesVerify)
{
    if (!haveModel("horse.3ds")) GTEST_SKIP() << "glmark2 models missing (Debian package glmark2-data)";
    const Result r = run("--model " + kModels + "horse.3ds --verify");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const auto rows = parseTable(r.out);
    for (const char* name : {"groups", "transforms", "LODs", "switches", "geodes", "geometries", "primitive sets",
                             "vertices", "StateSets", "textures", "draws per frame", "StateSet changes",
                             "median frame ms"})
        EXPECT_EQ(rows.count(name), 1u) << "no row '" << name << "' in\n" << r.out;
    const auto draws = rows.at("draws per frame");
    // Without these two checks, a frame that drew nothing would pass the comparison below as 0 <=
    // 0.
    EXPECT_GT(draws.first, 0.0);
    EXPECT_GT(draws.second, 0.0);
    EXPECT_LE(draws.second, draws.first);
    EXPECT_EQ(rows.at("vertices").second, rows.at("vertices").first);
    // The file's node matrices are static: flattened into the vertices and the transforms gone.
    EXPECT_GT(rows.at("transforms").first, 0.0);
    EXPECT_EQ(rows.at("transforms").second, 0.0);
    EXPECT_GT(rows.at("median frame ms").first, 0.0);
    // Only the fixed start of the line is matched, since the measured difference may vary; exit
    // status 0 above already shows it was within the tolerance.
    EXPECT_NE(r.out.find("verify: 5 camera positions, largest pixel difference "), std::string::npos) << r.out;
}

TEST(OptimizeTool, ChosenKeywordsKeepEveryVertexAndVerify)
{
    if (!haveModel("asteroid-low.3ds")) GTEST_SKIP() << "glmark2 models missing (Debian package glmark2-data)";
    // The inner quotes keep the | and both keywords within one argument.
    const Result r = run("--model " + kModels + "asteroid-low.3ds --options \"DEFAULT|MERGE_GEODES\" --verify");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const auto rows = parseTable(r.out);
    ASSERT_EQ(rows.count("draws per frame"), 1u) << r.out;
    EXPECT_LE(rows.at("draws per frame").second, rows.at("draws per frame").first);
    EXPECT_LE(rows.at("geodes").second, rows.at("geodes").first);
    EXPECT_EQ(rows.at("vertices").second, rows.at("vertices").first);
}

TEST(OptimizeTool, OffRunsNoPassAndChangesNothing)
{
    if (!haveModel("cube.3ds")) GTEST_SKIP() << "glmark2 models missing (Debian package glmark2-data)";
    const Result r = run("--model " + kModels + "cube.3ds --options OFF");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const auto rows = parseTable(r.out);
    // The median frame time is not compared: it is measured, so it can differ between two runs of
    // an unchanged scene.
    for (const char* name : {"groups", "transforms", "geodes", "geometries", "primitive sets", "vertices",
                             "StateSets", "draws per frame", "StateSet changes"})
    {
        // Must stop the test here, because at() on the next line throws for a missing row.
        ASSERT_EQ(rows.count(name), 1u) << name;
        EXPECT_EQ(rows.at(name).first, rows.at(name).second) << name;
    }
}

TEST(OptimizeTool, BadInputFailsWithOneLine)
{
    // The message is a substring to find in stderr, not the whole line. Both fields may hold the
    // placeholders OUT/ and MODELS/.
    struct Case
    {
        const char* arguments;
        const char* message;
    };
    // The x.obj cases expect a complaint about the options, not about the model, so options have
    // to be checked before the model is loaded. The bad.glb case has a valid extension and so gets
    // as far as the failed load.
    const Case cases[] = {
        {"", "--model FILE is required"},
        {"--model /nonexistent/model.obj", "/nonexistent/model.obj"},
        {"--model", "option --model needs a value"},
        {"--model=", "--model needs a file name"},
        {"--model x.obj --bogus", "unknown option '--bogus'"},
        {"--model x.obj --output", "option --output needs a value"},
        {"--model x.obj --output OUT/bad.xyz", "no model format for the extension of 'OUT/bad.xyz'"},
        {"--model x.obj --output OUT/noextension", "no model format for the extension of 'OUT/noextension'"},
        {"--model /nonexistent/model.obj --output OUT/bad.glb", "/nonexistent/model.obj"},
        {"--model MODELS/horse.3ds --output OUT/no/such/dir/bad.obj", "cannot write 'OUT/no/such/dir/bad.obj'"},
        {"--model x.obj --options NO_SUCH_PASS", "unknown optimizer keyword 'NO_SUCH_PASS'"},
        {"--model x.obj --options \" | \"", "--options needs at least one optimizer keyword"},
        {"--model x.obj --verify=yes", "unknown option '--verify=yes'"},
    };
    // OUT/bad.xyz becomes kOutDir + "/bad.xyz". Each search restarts at the beginning of the text,
    // so a replacement must not contain its own placeholder or the loop would not end.
    auto expand = [](std::string text) {
        for (const auto& name : {std::make_pair(std::string("OUT/"), kOutDir + "/"),
                                 std::make_pair(std::string("MODELS/"), kModels)})
            for (size_t at = text.find(name.first); at != std::string::npos; at = text.find(name.first))
                text.replace(at, name.first.size(), name.second);
        return text;
    };
    // Files left by an earlier run would make the existence checks after the loop fail. A file
    // that isn't there is no problem, as the result of remove is ignored.
    for (const char* stale : {"bad.xyz", "noextension", "bad.glb"}) std::remove((kOutDir + "/" + stale).c_str());
    for (const Case& c : cases)
    {
        // Only the case that needs a real model is dropped when the data is missing; the others
        // still run.
        if (std::string(c.arguments).find("MODELS/") != std::string::npos && !haveModel("horse.3ds")) continue;
        const Result r = run(expand(c.arguments));
        EXPECT_NE(r.status, 0) << c.arguments;
        // 18 is the length of "kivutil optimize: ", trailing space included.
        EXPECT_EQ(r.err.compare(0, 18, "kivutil optimize: "), 0) << c.arguments << ": " << r.err;
        EXPECT_NE(r.err.find(expand(c.message)), std::string::npos) << c.arguments << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.arguments << ": " << r.err;
        EXPECT_EQ(r.out.find("wrote"), std::string::npos) << c.arguments << ": " << r.out;
    }
    for (const char* stale : {"bad.xyz", "noextension", "bad.glb"})
        EXPECT_FALSE(std::ifstream(kOutDir + "/" + stale).good()) << stale << " was written";
    // The tool must not create the missing directories of an output path.
    EXPECT_FALSE(std::ifstream(kOutDir + "/no").good());
}

struct Picture
{
    int width = 0, height = 0;
    // Four bytes per pixel, as coverage() steps through them; empty stands for no picture.
    std::vector<unsigned char> pixels;
};

// The fixed size makes any two results comparable byte by byte. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value, so after a failure callers still
// receive a Picture, possibly an empty one.
Picture render(const std::string& model, const std::string& png)
{
    const Result r = run("--model '" + model + "' --size 160x120 --output '" + png + "'", "render");
    EXPECT_EQ(r.status, 0) << model << ": " << r.err;
    Picture picture;
    std::string error;
    EXPECT_TRUE(kivutil::readPng(png, picture.width, picture.height, picture.pixels, error)) << error;
    return picture;
}

int largestDifference(const Picture& a, const Picture& b)
{
    // 256 is above the 255 that two bytes can differ by, so missing or unequally sized pictures
    // fail any tolerance.
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 256;
    int largest = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) largest = std::max(largest, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
    return largest;
}

// The pixels the model covers: those unlike the background in the corner.
std::vector<bool> coverage(const Picture& p)
{
    // One flag per pixel: 160x120 gives 19200. The first pixel in the buffer serves as background,
    // and alpha is ignored. With a background channel of 51, a value of 52 still counts as
    // background and 53 as covered.
    std::vector<bool> covered(p.pixels.size() / 4);
    for (size_t i = 0; i < covered.size(); ++i)
        for (int c = 0; c < 3; ++c)
            if (std::abs(int(p.pixels[4 * i + c]) - int(p.pixels[c])) > 1) covered[i] = true;
    return covered;
}

TEST(OptimizeTool, WrittenModelRendersAsTheOriginal)
{
    if (!haveModel("horse.3ds")) GTEST_SKIP() << "glmark2 models missing (Debian package glmark2-data)";
    const Picture original = render(kModels + "horse.3ds", kOutDir + "/optimize-original.png");
    // Two empty pictures would have equal coverage, so the reference must hold pixels before
    // anything is compared with it.
    ASSERT_FALSE(original.pixels.empty());
    for (const char* extension : {"obj", "glb", "ply"})
    {
        const std::string file = kOutDir + "/optimize-written." + extension;
        // Ensures that the picture rendered below comes from a file written in this run.
        std::remove(file.c_str());
        const Result r = run("--model " + kModels + "horse.3ds --output " + file);
        ASSERT_EQ(r.status, 0) << extension << ": " << r.err;
        EXPECT_NE(r.out.find("wrote " + file), std::string::npos) << r.out;
        const Picture reloaded = render(file, kOutDir + "/optimize-reloaded-" + extension + ".png");
        // OBJ keeps every material colour: the same picture. glTF has no ambient colour and
        // PLY no material at all, so there only the shape is compared: the covered pixels.
        if (std::string(extension) == "obj")
            EXPECT_LE(largestDifference(original, reloaded), 1) << extension;
        else
            EXPECT_TRUE(coverage(original) == coverage(reloaded)) << extension;
    }
}

}
