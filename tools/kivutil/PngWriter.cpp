// PNG files of the render command, through libpng: the picture written as 8-bit RGBA, and
// model textures read as 8-bit RGBA, rows flipped between PNG's top-down and OpenGL's
// bottom-up order. libpng reports errors by longjmp; the jump lands in writePng, which
// closes and removes the file. Cost: O(width * height) plus the compression.

#include "PngWriter.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace kivutil {

namespace {

struct ErrorSink
{
    char message[256];
};

void onPngError(png_structp png, png_const_charp message)
{
    ErrorSink* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof(sink->message), "%s", message);
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

}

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

    ErrorSink sink;
    sink.message[0] = '\0';
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, onPngError, onPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info)
    {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(file);
        std::remove(fileName.c_str());
        error = "cannot set up the PNG encoder";
        return false;
    }

    // Row pointers are made before the jump point, so nothing is lost on a longjmp.
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        rows[static_cast<size_t>(y)] = const_cast<png_bytep>(&pixels[static_cast<size_t>(height - 1 - y) * static_cast<size_t>(width) * 4u]);

    if (setjmp(png_jmpbuf(png)))
    {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        std::remove(fileName.c_str());
        error = std::string("cannot encode '") + fileName + "': " + sink.message;
        return false;
    }

    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);

    if (std::fclose(file) != 0)
    {
        std::remove(fileName.c_str());
        error = "cannot write '" + fileName + "': " + std::strerror(errno);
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
