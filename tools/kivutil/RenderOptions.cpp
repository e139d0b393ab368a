// Option parsing of `kivutil render`. Every option takes its value either as the next
// argument or after '='; anything unknown, missing or malformed is refused with the reason.

#include "RenderOptions.h"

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

const int kMaxSize = 16384;

bool parseInt(const std::string& text, long minimum, long maximum, int& value)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < minimum || parsed > maximum) return false;
    value = static_cast<int>(parsed);
    return true;
}

}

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
    for (int i = 0; i < argc; ++i)
    {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        const size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos)
        {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            hasValue = true;
        }

        if (arg == "--stats")
        {
            if (!hasValue) options.stats = true;
            else if (value == "json") options.statsJson = true;
            else if (value == "text") options.stats = true;
            else
            {
                error = "unknown --stats format '" + value + "' (use --stats or --stats=json)";
                return false;
            }
            continue;
        }

        const bool takesValue = arg == "--output" || arg == "--size" || arg == "--stereo" || arg == "--model" || arg == "--frames";
        if (!takesValue)
        {
            error = "unknown option '" + std::string(argv[i]) + "'";
            return false;
        }
        if (!hasValue)
        {
            if (i + 1 >= argc)
            {
                error = "option " + arg + " needs a value";
                return false;
            }
            value = argv[++i];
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
            const size_t x = value.find_first_of("xX");
            int w = 0, h = 0;
            if (x == std::string::npos || !parseInt(value.substr(0, x), 1, kMaxSize, w) ||
                !parseInt(value.substr(x + 1), 1, kMaxSize, h))
            {
                error = "bad size '" + value + "' (expected WxH, each 1 to " + std::to_string(kMaxSize) + ")";
                return false;
            }
            options.width = w;
            options.height = h;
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
    return true;
}

}
