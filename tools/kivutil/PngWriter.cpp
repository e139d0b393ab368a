// PNG files of the render command, through libpng: the picture written as 8-bit RGBA, and
// model textures read as 8-bit RGBA, rows flipped between PNG's top-down and OpenGL's
// bottom-up order, both through libpng's simplified interface. A picture that cannot be
// written leaves no file behind. Cost: O(width * height) plus the compression.

#include "PngWriter.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kivutil {

bool writePng(const std::string& fileName, int width, int height, const std::vector<unsigned char>& pixels,
              std::string& error)
{
    if (width <= 0 || height <= 0 || pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4u)
    {
        error = "image size does not match its pixels";
        return false;
    }

    std::FILE* file = std::fopen(fileName.c_str(), "wb");
    if (!file)
    {
        error = "cannot write '" + fileName + "': " + std::strerror(errno);
        return false;
    }

    // libpng's simplified interface keeps its error jump inside the library.
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    // A negative row stride reads the rows bottom-up, as OpenGL stores them.
    const png_int_32 stride = -static_cast<png_int_32>(PNG_IMAGE_ROW_STRIDE(image));
    const bool encoded = png_image_write_to_stdio(&image, file, 0, pixels.data(), stride, nullptr) != 0;
    const std::string message = encoded ? std::string() : std::string(image.message);
    png_image_free(&image);

    if (std::fclose(file) != 0 || !encoded)
    {
        std::remove(fileName.c_str());
        error = encoded ? "cannot write '" + fileName + "': " + std::strerror(errno)
                        : "cannot encode '" + fileName + "': " + message;
        return false;
    }
    return true;
}

bool readPng(const std::string& fileName, int& width, int& height, std::vector<unsigned char>& pixels,
             std::string& error)
{
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, fileName.c_str()))
    {
        error = "cannot read image '" + fileName + "': " + image.message;
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    pixels.assign(PNG_IMAGE_SIZE(image), 0);
    // A negative row stride stores the rows bottom-up.
    const png_int_32 stride = -static_cast<png_int_32>(PNG_IMAGE_ROW_STRIDE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), stride, nullptr))
    {
        error = "cannot read image '" + fileName + "': " + image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

}
