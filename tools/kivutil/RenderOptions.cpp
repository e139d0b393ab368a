// Option parsing of `kivutil render`. Every option takes its value either as the next
// argument or after '='; anything unknown, missing or malformed is refused with the reason.

#include "RenderOptions.h"
#include "CommandLine.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kivutil {

namespace {

// The nine stereo modes in the order of their values.
const char* const kStereoModes[] = {"quad-buffer",      "anaglyphic",           "horizontal-split",
                                    "vertical-split",   "left-eye",             "right-eye",
                                    "horizontal-interlace", "vertical-interlace", "checkerboard"};

// The limit for each side. At 16384 x 16384 an RGBA picture takes 2^30 bytes, which still fits a
// 32-bit signed integer.
const int kMaxSize = 16384;

// Accepts plain decimal digits within [minimum, maximum] and leaves value untouched on failure.
// The check of the first character refuses what strtol would let through: "-3", "+5" and " 7".
bool parseInt(const std::string& text, long minimum, long maximum, int& value)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    // strtol reports overflow through errno but does not clear it on success, so an old error
    // would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // The end pointer must have reached the terminator, which refuses trailing text such as "12x".
    if (errno != 0 || *end != '\0' || parsed < minimum || parsed > maximum) return false;
    value = static_cast<int>(parsed);
    return true;
}

}

// Splits at the first x or X, so "640x480" becomes "640" and "480", while "640x" fails on its
// empty second half and "1x2x3" on "2x3". Both results are stored only after both halves passed.
bool parseSize(const std::string& text, int& width, int& height, std::string& error)
{
    const size_t x = text.find_first_of("xX");
    int w = 0, h = 0;
    if (x == std::string::npos || !parseInt(text.substr(0, x), 1, kMaxSize, w) ||
        !parseInt(text.substr(x + 1), 1, kMaxSize, h))
    {
        error = "bad size '" + text + "' (expected WxH, each 1 to " + std::to_string(kMaxSize) + ")";
        return false;
    }
    width = w;
    height = h;
    return true;
}

// Ignores case and treats '_' as '-': "HORIZONTAL_SPLIT" becomes "horizontal-split" and gives 2.
// renderCommand casts the index to the stereo mode, so reordering kStereoModes would change the
// modes rendered.
int stereoModeFromName(const std::string& name)
{
    std::string normal;
    for (char c : name) normal += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (normal == "anaglyph") normal = "anaglyphic";
    for (int i = 0; i < 9; ++i)
        if (normal == kStereoModes[i]) return i;
    return -1;
}

const char* stereoModeNames()
{
    return "quad-buffer, anaglyphic, horizontal-split, vertical-split, left-eye, right-eye, "
           "horizontal-interlace, vertical-interlace, checkerboard";
}

bool parseRenderOptions(int argc, const char* const* argv, RenderOptions& options, std::string& error)
{
    // The list names the options that take a value. --stats is absent because its value is
    // optional.
    OptionReader reader(argc, argv, {"--output", "--size", "--stereo", "--model", "--frames"});
    Option option;
    while (reader.next(option, error))
    {
        const std::string& arg = option.name;
        const std::string& value = option.value;
        if (arg == "--stats")
        {
            if (!option.hasValue) options.stats = true;
            else if (value == "json") options.statsJson = true;
            else if (value == "text") options.stats = true;
            else
            {
                error = "unknown --stats format '" + value + "' (use --stats or --stats=json)";
                return false;
            }
            continue;
        }

        // Unknown names are turned away before any value is examined. A new option with a value
        // has to be added here, in the reader's list and in the chain below.
        if (arg != "--output" && arg != "--size" && arg != "--stereo" && arg != "--model" && arg != "--frames")
        {
            error = unknownOption(option);
            return false;
        }

        if (arg == "--output")
        {
            if (value.empty())
            {
                error = "--output needs a file name";
                return false;
            }
            options.output = value;
        }
        else if (arg == "--size")
        {
            if (!parseSize(value, options.width, options.height, error)) return false;
        }
        else if (arg == "--stereo")
        {
            const int mode = stereoModeFromName(value);
            if (mode < 0)
            {
                error = "unknown stereo mode '" + value + "' (one of: " + stereoModeNames() + ")";
                return false;
            }
            options.stereo = true;
            options.stereoMode = mode;
        }
        else if (arg == "--model")
        {
            // An empty name must not get through, since an empty model means the built-in scene
            // and would silently render that instead.
            if (value.empty())
            {
                error = "--model needs a file name";
                return false;
            }
            options.model = value;
        }
        else if (arg == "--frames")
        {
            if (!parseInt(value, 1, 1000000, options.frames))
            {
                error = "bad frame count '" + value + "' (expected a whole number from 1 to 1000000)";
                return false;
            }
        }
    }
    // The loop ends both at the last argument and on a reader error; only the error text tells
    // them apart, so the caller must pass it in empty.
    return error.empty();
}

}
