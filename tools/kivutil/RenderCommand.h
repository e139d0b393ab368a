#ifndef KIVUTIL_TOOL_RENDERCOMMAND_H
#define KIVUTIL_TOOL_RENDERCOMMAND_H

namespace kivutil {

/** `kivutil render [options]`: renders the built-in scene or a model headless into a PNG file
  * through SceneView. argv holds the arguments after "render". Returns the exit status: 0 on
  * success; on any failure a one-line error on stderr, nothing written, and 1 (2 for bad
  * options). */
int renderCommand(int argc, const char* const* argv);

/** The option list, for the tool's usage text. */
const char* renderUsage();

}

#endif
