// `kivutil pick` end to end: the tool is run as a program and its printed hits read back.
// A cube of known size gives exact points and normals; a glmark2 model is hit inside its own
// bounds; --all lists entry and exit hits nearest first; each bad input exits non-zero with
// its one-line message.

#include "ToolTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kivutiltest::kOutDir;
using kivutiltest::Result;
using kivutiltest::runTool;
using kivutiltest::slurp;

Result run(const std::string& arguments) { return runTool(arguments, "pick"); }

struct Hit
{
    double ratio = -1.0;
    double local[3] = {0, 0, 0};
    double world[3] = {0, 0, 0};
    double normal[3] = {0, 0, 0};
    std::string path;
};

// The hits as the tool prints them, in its order.
std::vector<Hit> parseHits(const std::string& out)
{
    std::vector<Hit> hits;
    std::istringstream lines(out);
    std::string line;
    auto read3 = [](const std::string& text, double* v) {
        std::istringstream in(text.substr(text.find(':') + 1));
        in >> v[0] >> v[1] >> v[2];
    };
    while (std::getline(lines, line))
    {
        if (line.compare(0, 13, "hit at ratio ") == 0)
        {
            hits.emplace_back();
            hits.back().ratio = std::stod(line.substr(13));
        }
        else if (hits.empty()) continue;
        else if (line.find("  node path: ") == 0) hits.back().path = line.substr(13);
        else if (line.find("  local point: ") == 0) read3(line, hits.back().local);
        else if (line.find("  world point: ") == 0) read3(line, hits.back().world);
        else if (line.find("  world normal: ") == 0) read3(line, hits.back().normal);
    }
    return hits;
}

// A 1 x 1 x 1 cube around the origin, as an OBJ file (Y up, as OBJ models are).
std::string writeCube()
{
    const std::string file = kOutDir + "/pick-cube.obj";
    std::ofstream out(file);
    out << "o Cube\n";
    for (int i = 0; i < 8; ++i)
        out << "v " << ((i & 1) ? 0.5 : -0.5) << ' ' << ((i & 2) ? 0.5 : -0.5) << ' ' << ((i & 4) ? 0.5 : -0.5) << '\n';
    // Outward-facing quads (1-based corner numbers).
    out << "f 1 3 4 2\nf 5 6 8 7\nf 1 2 6 5\nf 3 7 8 4\nf 1 5 7 3\nf 2 4 8 6\n";
    return file;
}

TEST(KivutilPick, CubeMiddleAndCorner)
{
    const std::string cube = writeCube();
    // The view of a Y-up model comes from +z and a little above, along (0, 0.35, 1), through
    // the bound's centre: the middle pixel's ray enters the front face at y = 0.175 and leaves
    // through the back face at y = -0.175.
    Result result = run("pick --model '" + cube + "' --at 320,240 --size 640x480");
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<Hit> hits = parseHits(result.out);
    ASSERT_EQ(hits.size(), 1u) << result.out;
    EXPECT_NEAR(hits[0].world[0], 0.0, 0.01);
    EXPECT_NEAR(hits[0].world[1], 0.175, 0.01);
    EXPECT_NEAR(hits[0].world[2], 0.5, 1e-6);
    EXPECT_NEAR(hits[0].normal[2], 1.0, 1e-6);
    EXPECT_NE(hits[0].path.find("Geode"), std::string::npos) << hits[0].path;
    EXPECT_NE(result.out.find("primitive index: "), std::string::npos);

    result = run("pick --model '" + cube + "' --at 320,240 --all");
    ASSERT_EQ(result.status, 0) << result.err;
    hits = parseHits(result.out);
    ASSERT_EQ(hits.size(), 2u) << result.out;
    EXPECT_LT(hits[0].ratio, hits[1].ratio);
    EXPECT_NEAR(hits[0].world[2], 0.5, 1e-6);
    EXPECT_NEAR(hits[1].world[2], -0.5, 1e-6);
    EXPECT_NEAR(hits[1].world[1], -0.175, 0.01);
    EXPECT_NEAR(hits[1].normal[2], -1.0, 1e-6);

    // The corners of the window see only the background around the small cube.
    for (const char* corner : {"0,0", "639,479", "0,479", "639,0"})
    {
        result = run(std::string("pick --model '") + cube + "' --at " + corner);
        EXPECT_EQ(result.status, 0) << corner << ": " << result.err;
        EXPECT_EQ(result.out, "no hit\n") << corner;
    }
}

TEST(KivutilPick, GlmarkModelMiddle)
{
    const std::string model = "/usr/share/glmark2/models/bunny.obj";
    if (!std::ifstream(model).good()) GTEST_SKIP() << model << " missing (Debian package glmark2-data)";
    // The model's own bounds, from its vertex lines.
    double lo[3], hi[3];
    for (int i = 0; i < 3; ++i)
    {
        lo[i] = std::numeric_limits<double>::max();
        hi[i] = -lo[i];
    }
    std::ifstream in(model);
    std::string line;
    while (std::getline(in, line))
    {
        if (line.compare(0, 2, "v ") != 0) continue;
        std::istringstream v(line.substr(2));
        double p[3];
        if (!(v >> p[0] >> p[1] >> p[2])) continue;
        for (int i = 0; i < 3; ++i)
        {
            lo[i] = std::min(lo[i], p[i]);
            hi[i] = std::max(hi[i], p[i]);
        }
    }

    Result result = run("pick --model " + model + " --at 320,240 --all");
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<Hit> hits = parseHits(result.out);
    // A closed body: the ray goes in and comes out again.
    ASSERT_GE(hits.size(), 2u) << result.out;
    for (size_t h = 0; h < hits.size(); ++h)
    {
        EXPECT_GT(hits[h].ratio, 0.0);
        EXPECT_LT(hits[h].ratio, 1.0);
        if (h > 0) { EXPECT_LE(hits[h - 1].ratio, hits[h].ratio); }
        for (int i = 0; i < 3; ++i)
        {
            const double slack = 1e-4 * (hi[i] - lo[i]);
            EXPECT_GE(hits[h].world[i], lo[i] - slack) << "hit " << h << " axis " << i;
            EXPECT_LE(hits[h].world[i], hi[i] + slack) << "hit " << h << " axis " << i;
        }
    }
    // Nearer hits lie nearer the eye, which looks along -(0, 0.35, 1).
    auto towardsEye = [](const Hit& hit) { return 0.35 * hit.world[1] + hit.world[2]; };
    EXPECT_GT(towardsEye(hits.front()), towardsEye(hits.back()));

    // Without --all: the nearest of them alone.
    result = run("pick --model " + model + " --at 320,240");
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<Hit> nearest = parseHits(result.out);
    ASSERT_EQ(nearest.size(), 1u);
    EXPECT_DOUBLE_EQ(nearest[0].ratio, hits[0].ratio);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(nearest[0].world[i], hits[0].world[i]);
}

TEST(KivutilPick, BadInputs)
{
    const std::string cube = writeCube();
    std::ofstream(kOutDir + "/pick-garbage.obj") << "garbage\n";
    struct Case { std::string arguments; std::string message; };
    const Case cases[] = {
        {"--model " + kOutDir + "/no-such-model.obj --at 1,1", "cannot read model"},
        {"--model " + kOutDir + "/pick-garbage.obj --at 1,1", "cannot load model"},
        {"--at 1,1", "--model FILE is required"},
        {"--model " + cube, "--at X,Y is required"},
        {"--model " + cube + " --at 12", "bad pixel '12'"},
        {"--model " + cube + " --at -1,3", "bad pixel '-1,3'"},
        {"--model " + cube + " --at 1,y", "bad pixel '1,y'"},
        {"--model " + cube + " --at 1,1 --size 0x10", "bad size '0x10'"},
        {"--model " + cube + " --at 1,1 --size 640", "bad size '640'"},
        {"--model " + cube + " --at 640,10", "pixel 640,10 is outside the 640x480 window"},
        {"--model " + cube + " --at 10,10 --size 8x8", "pixel 10,10 is outside the 8x8 window"},
        {"--model " + cube + " --at 1,1 --fast", "unknown option '--fast'"},
        {"--model " + cube + " --at", "option --at needs a value"},
    };
    for (const Case& c : cases)
    {
        const Result result = run("pick " + c.arguments);
        EXPECT_NE(result.status, 0) << c.arguments;
        EXPECT_NE(result.err.find("kivutil pick: " + c.message), std::string::npos) << c.arguments << ": " << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.arguments << ": " << result.err;
        EXPECT_EQ(result.out, "") << c.arguments;
    }
}

}
