#ifndef KIVUTIL_TOOL_PICKCOMMAND_H
#define KIVUTIL_TOOL_PICKCOMMAND_H

namespace kivutil {

/** `kivutil pick --model FILE --at X,Y [--size WxH] [--all]`: frames the model as
  * `kivutil render` does for a window of that size and prints the nearest hit under the
  * window pixel (X, Y), counted from the window's bottom-left corner as OpenGL does, or
  * "no hit"; --all prints every hit, nearest first. argv holds the arguments after "pick".
  * Returns the exit status: 0 when the pick ran (hit or not); on bad input a one-line error
  * on stderr and 2 for bad options, 1 for a model that cannot be read. */
int pickCommand(int argc, const char* const* argv);

/** The option list, for the tool's usage text. */
const char* pickUsage();

}

#endif
