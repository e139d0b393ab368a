#ifndef KIVUTIL_TOOL_RENDEROPTIONS_H
#define KIVUTIL_TOOL_RENDEROPTIONS_H

#include <string>

namespace kivutil {

/** The options of `kivutil render`. */
struct RenderOptions
{
    std::string output = "kivutil-render.png";
    int width = 640;
    int height = 480;
    bool stereo = false;
    int stereoMode = 0;   ///< kiv::DisplaySettings::StereoMode
    std::string model;    ///< empty: the built-in scene
    int frames = 1;
    bool stats = false;
    bool statsJson = false;
};

/** Parses the arguments after "render". On failure returns false with a one-line reason. */
bool parseRenderOptions(int argc, const char* const* argv, RenderOptions& options, std::string& error);

/** The stereo mode of a name ("anaglyphic", "HORIZONTAL_SPLIT", "horizontal-split"...), or -1. */
int stereoModeFromName(const std::string& name);

/** The names accepted by --stereo, comma separated. */
const char* stereoModeNames();

}

#endif
