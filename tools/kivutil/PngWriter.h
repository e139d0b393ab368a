#ifndef KIVUTIL_TOOL_PNGWRITER_H
#define KIVUTIL_TOOL_PNGWRITER_H

#include <string>
#include <vector>

namespace kivutil {

/** Writes an 8-bit RGBA image to a PNG file through libpng. pixels holds width * height * 4
  * bytes with the bottom row first (as glReadPixels gives them); the file gets the top row
  * first. On failure returns false and puts the reason in error; a partly written file is
  * removed. */
bool writePng(const std::string& fileName, int width, int height, const std::vector<unsigned char>& pixels,
              std::string& error);

/** Reads a PNG file as 8-bit RGBA, bottom row first (as OpenGL takes texture rows). Returns
  * false with the reason in error. */
bool readPng(const std::string& fileName, int& width, int& height, std::vector<unsigned char>& pixels,
             std::string& error);

}

#endif
