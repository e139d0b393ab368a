// `kivutil render` end to end: the tool is run as a program, its PNG read back. The built-in
// scene has its colours where they belong, a glmark2 model renders (not just the clear
// colour), every stereo mode writes a picture, and each bad input exits non-zero with its
// one-line message and writes nothing.

#include "PngWriter.h"
#include "ToolTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using kivutiltest::kOutDir;
using kivutiltest::Result;
using kivutiltest::runTool;
using kivutiltest::slurp;

Result run(const std::string& arguments) { return runTool(arguments, "render"); }

// A decoded picture as readPng delivers it. at() flips the row: in a 480 high picture y = 215 is
// stored row 480 - 1 - 215 = 264, so (258, 215) starts at byte (264 * 640 + 258) * 4 = 676872. It
// does not check its arguments, so tests assert the picture's size or load first.
struct Picture
{
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;  // bottom row first

    // (x, y) with y counted from the top, as in an image viewer.
    std::array<int, 3> at(int x, int y) const
    {
        const size_t i = (static_cast<size_t>(height - 1 - y) * width + x) * 4;
        return {{pixels[i], pixels[i + 1], pixels[i + 2]}};
    }
};

// Drops readPng's reason; the tests only need to know whether a readable PNG is there.
bool load(const std::string& fileName, Picture& picture)
{
    std::string error;
    return kivutil::readPng(fileName, picture.width, picture.height, picture.pixels, error);
}

std::string str(const std::array<int, 3>& c)
{
    return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ")";
}

// Compares channel by channel, allowing for rounding between a colour given as fractions and its
// 8-bit value, such as 0.2 * 255 = 51 and 0.4 * 255 = 102.
bool near(const std::array<int, 3>& c, int r, int g, int b, int tolerance = 3)
{
    return std::abs(c[0] - r) <= tolerance && std::abs(c[1] - g) <= tolerance && std::abs(c[2] - b) <= tolerance;
}

// The strongest channel: 0 red, 1 green, 2 blue, clearly ahead of the others.
int dominant(const std::array<int, 3>& c)
{
    // The modulo reaches the other two channels from any k. (200, 100, 90) gives 0, while (200,
    // 150, 90) gives -1 because red leads green by only 50.
    for (int k = 0; k < 3; ++k)
        if (c[k] > c[(k + 1) % 3] + 60 && c[k] > c[(k + 2) % 3] + 60) return k;
    return -1;
}

}

TEST(KivutilRender, DefaultSceneColours)
{
    const std::string file = kOutDir + "/default.png";
    // Removes the result of an earlier run, which could otherwise pass for this run's picture.
    std::remove(file.c_str());
    const Result result = run("render --output '" + file + "'");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("wrote " + file), std::string::npos) << result.out;

    Picture picture;
    ASSERT_TRUE(load(file, picture));
    // The size is asserted, not merely expected, because the fixed positions below would read
    // outside a smaller picture.
    ASSERT_EQ(picture.width, 640);
    ASSERT_EQ(picture.height, 480);

    // The clear colour (0.2, 0.2, 0.4) around the scene.
    for (auto corner : {picture.at(0, 0), picture.at(639, 0), picture.at(0, 479), picture.at(639, 479)})
        EXPECT_TRUE(near(corner, 51, 51, 102)) << str(corner);
    // The wall shows the render-to-texture camera's clear colour (orange, unlit) ...
    EXPECT_TRUE(near(picture.at(450, 170), 255, 128, 0)) << str(picture.at(450, 170));
    // ... and its pale triangle.
    EXPECT_TRUE(near(picture.at(338, 235), 230, 230, 255)) << str(picture.at(338, 235));
    // The unlit billboard card.
    EXPECT_TRUE(near(picture.at(258, 215), 191, 140, 255)) << str(picture.at(258, 215));
    // Lit shapes: red box, green sphere, blue cone.
    EXPECT_EQ(dominant(picture.at(258, 285)), 0) << str(picture.at(258, 285));
    EXPECT_EQ(dominant(picture.at(330, 280)), 1) << str(picture.at(330, 280));
    EXPECT_EQ(dominant(picture.at(402, 305)), 2) << str(picture.at(402, 305));
    EXPECT_EQ(dominant(picture.at(432, 305)), 2) << str(picture.at(432, 305));
}

TEST(KivutilRender, GlmarkModelIsNotBlank)
{
    const std::string model = "/usr/share/glmark2/models/bunny.obj";
    // The model comes from a separate package, so its absence skips the test instead of failing
    // it.
    if (!std::ifstream(model).good()) GTEST_SKIP() << model << " missing (Debian package glmark2-data)";
    const std::string file = kOutDir + "/bunny.png";
    const Result result = run("render --model " + model + " --size 200x150 --output '" + file + "' --stats=json");
    ASSERT_EQ(result.status, 0) << result.err;
    // Matches printJson's text literally, including its spacing and the order of its first two bin
    // members: the model must end up as one drawable in one bin.
    EXPECT_NE(result.out.find("\"renderbins\": {\"bins\": 1, \"drawables\": 1"), std::string::npos) << result.out;
    Picture picture;
    ASSERT_TRUE(load(file, picture));
    // Counts the pixels that differ from the clear colour by more than 6 in some channel. Of the
    // 200 * 150 = 30000 pixels more than 3000 must do so, which a blank picture or a tiny speck
    // cannot reach.
    int covered = 0;
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            if (!near(picture.at(x, y), 51, 51, 102, 6)) ++covered;
    EXPECT_GT(covered, picture.width * picture.height / 10);
    // The camera aims at the centre of the bound, so the middle pixel should fall on the model.
    EXPECT_FALSE(near(picture.at(100, 75), 51, 51, 102, 6)) << str(picture.at(100, 75));
}

// A model whose material names a PNG texture: the texture is loaded and shows on the quad.
TEST(KivutilRender, ModelTextureFromTheFile)
{
    // 16 pixels of 4 bytes make the 64 bytes writePng demands for a 4 x 4 image. With a single
    // colour, neither row order nor texture coordinates affect the outcome.
    std::vector<unsigned char> magenta;
    for (int i = 0; i < 4 * 4; ++i)
        for (unsigned char c : {255, 0, 255, 255}) magenta.push_back(c);
    std::string error;
    ASSERT_TRUE(kivutil::writePng(kOutDir + "/magenta.png", 4, 4, magenta, error)) << error;
    // The temporary streams are destroyed at the end of their statements, which flushes and closes
    // both files before the tool reads them.
    std::ofstream(kOutDir + "/quad.mtl") << "newmtl painted\nKd 1 1 1\nKa 0 0 0\nmap_Kd magenta.png\n";
    // The quad lies in the plane z = 0 with its normal along +z, the side from which frameOnBounds
    // views a Y-up model.
    std::ofstream(kOutDir + "/quad.obj") << "mtllib quad.mtl\n"
                                            "v -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\n"
                                            "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\n"
                                            "usemtl painted\nf 1/1/1 2/2/1 3/3/1 4/4/1\n";
    const std::string file = kOutDir + "/textured.png";
    const Result result = run("render --model '" + kOutDir + "/quad.obj' --size 100x100 --output '" + file + "'");
    ASSERT_EQ(result.status, 0) << result.err;
    Picture picture;
    ASSERT_TRUE(load(file, picture));
    const std::array<int, 3> centre = picture.at(50, 50);
    // The limits are loose because lighting may dim the colour. Green is the telling channel: the
    // material itself is white, so without the texture green would be as strong as red and blue.
    EXPECT_GT(centre[0], 100) << str(centre);
    EXPECT_GT(centre[2], 100) << str(centre);
    EXPECT_LT(centre[1], 40) << str(centre);
}

TEST(KivutilRender, EveryStereoModeWritesAPicture)
{
    const char* modes[] = {"quad-buffer", "anaglyphic", "horizontal-split", "vertical-split", "left-eye",
                           "right-eye", "horizontal-interlace", "vertical-interlace", "checkerboard"};
    // One file per mode, removed beforehand, so a picture left by another mode or run cannot hide
    // a failure. The checks are EXPECTs, so one failing mode does not keep the rest from running.
    for (const char* mode : modes)
    {
        const std::string file = kOutDir + "/stereo-" + mode + ".png";
        std::remove(file.c_str());
        const Result result = run(std::string("render --size 160x120 --stereo ") + mode + " --output '" + file + "'");
        EXPECT_EQ(result.status, 0) << mode << ": " << result.err;
        Picture picture;
        EXPECT_TRUE(load(file, picture)) << mode;
    }
}

TEST(KivutilRender, FramesAndStats)
{
    const std::string file = kOutDir + "/frames.png";
    // More than one frame is needed, since renderCommand prints the phase times only then, and the
    // plain --stats selects the text report.
    const Result result = run("render --size 64x48 --frames 5 --stats --output '" + file + "'");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("5 frames:"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("cull: median "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("render bins of the last frame: "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Geode"), std::string::npos) << result.out;
}

TEST(KivutilRender, BadInputs)
{
    // This file exists and can be opened, so it gets past the "cannot read model" case and has to
    // fail in loading.
    std::ofstream(kOutDir + "/garbage.obj") << "garbage\n";
    struct Case { std::string arguments; std::string message; };
    const Case cases[] = {
        {"--model " + kOutDir + "/no-such-model.obj", "cannot read model"},
        {"--model " + kOutDir + "/garbage.obj", "cannot load model"},
        {"--size 0x10", "bad size '0x10'"},
        {"--size 640", "bad size '640'"},
        {"--size 64x-3", "bad size"},
        {"--stereo sideways", "unknown stereo mode 'sideways'"},
        {"--frames many", "bad frame count 'many'"},
        {"--stats=xml", "unknown --stats format 'xml'"},
        {"--fast", "unknown option '--fast'"},
        {"--output", "option --output needs a value"},
        {"--output " + kOutDir + "/no-such-dir/out.png", "cannot write"},
    };
    for (const Case& c : cases)
    {
        const std::string file = kOutDir + "/bad.png";
        std::remove(file.c_str());
        // A case with its own --output gets no second one. The bare "--output" has to stay last on
        // the command line, because anything appended would become its value and the error would
        // not occur.
        const bool hasOutput = c.arguments.find("--output") != std::string::npos;
        const Result result = run("render " + c.arguments + (hasOutput ? "" : " --output '" + file + "'"));
        EXPECT_NE(result.status, 0) << c.arguments;
        EXPECT_NE(result.err.find("kivutil render: " + c.message), std::string::npos) << c.arguments << ": " << result.err;
        // Exactly one newline means the error is a single line, with no usage text or library
        // message beside it.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.arguments << ": " << result.err;
        // The file was removed before the run, so its presence now would mean the failed command
        // had written it.
        EXPECT_FALSE(std::ifstream(file).good()) << c.arguments;
    }

    // No EGL vendor at all: no context can be made.
    const std::string file = kOutDir + "/no-context.png";
    std::remove(file.c_str());
    // The assignment in front of the program sets the variable for this one command only. It
    // points the EGL loader at a vendor file that does not exist, so context creation fails even
    // on a machine with a working driver.
    const std::string command = std::string("__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent/egl_vendor.json '") + KIVUTIL_TOOL +
                                "' render --output '" + file + "' 2>'" + kOutDir + "/stderr.txt'";
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not the exit code; WEXITSTATUS extracts the code, which
    // is 1 when renderCommand cannot create its context.
    EXPECT_NE(WEXITSTATUS(raw), 0);
    EXPECT_NE(slurp(kOutDir + "/stderr.txt").find("kivutil render: cannot create a headless OpenGL context"), std::string::npos);
    EXPECT_FALSE(std::ifstream(file).good());
}
