#ifndef KIVUTIL_TOOL_OPTIMIZECOMMAND_H
#define KIVUTIL_TOOL_OPTIMIZECOMMAND_H

namespace kivutil {

/** `kivutil optimize --model FILE [--options "KEYWORDS"] [--verify]
  * [--output FILE]`: loads the model as
  * `kivutil render` does, runs the Optimizer (its default options, or the options the
  * KIV_OPTIMIZER-style keywords select) and prints a before/after table of the scene and of
  * one frame's render bins, with the median frame time over 50 frames. --verify renders both
  * from several camera positions and fails when any channel of any pixel differs by more than
  * one level; --output writes the optimized scene through Assimp's exporter. argv holds the arguments after "optimize". Returns the exit status: 0 on
  * success; a one-line error on stderr and 2 for bad options, 1 for a model that cannot be
  * read or a failed context, 3 when --verify finds the pictures different (nothing
  * is written then). */
int optimizeCommand(int argc, const char* const* argv);

/** The option list, for the tool's usage text. */
const char* optimizeUsage();

}

#endif
