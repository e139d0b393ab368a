// Fuzz target for the triangle stripper: arbitrary index lists and settings must give either
// the index-count error (exactly when the count is not a multiple of 3) or an output that
// draws every input triangle exactly once with its winding. Internal errors abort.
//
// Input layout: byte 0 picks the cache size, byte 1 the minimum strip size, byte 2 the index
// width (low bit clear: one byte per index, so vertices are shared a lot; set: four bytes,
// little endian); the rest are the indices.
//
// Built with clang this is a libFuzzer program; otherwise (KIV_FUZZ_REPLAY_MAIN) a driver
// that runs every file named on its command line once.

#include "tri_stripper.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

using namespace kivUtil::triangle_stripper;

namespace {

typedef std::array<unsigned, 3> Triangle;

Triangle canonical(unsigned a, unsigned b, unsigned c)
{
    const Triangle r0{{a, b, c}}, r1{{b, c, a}}, r2{{c, a, b}};
    return std::min(r0, std::min(r1, r2));
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "tristripper_fuzz: %s\n", what);
    std::abort();
}

void checkOutput(const std::vector<unsigned>& input, const primitives_vector& out, unsigned cacheSize)
{
    std::map<Triangle, long> balance;
    for (std::size_t i = 0; i < input.size(); i += 3) ++balance[canonical(input[i], input[i + 1], input[i + 2])];

    for (std::size_t g = 0; g < out.size(); ++g)
    {
        const std::vector<unsigned>& s = out[g].indices;
        if (s.empty()) fail("empty group");
        if (out[g].type == TRIANGLE_STRIP)
        {
            if (s.size() < 3) fail("strip shorter than one triangle");
            if (cacheSize > 3 && s.size() - 2 > cacheSize - 2) fail("strip longer than the cache allows");
            for (std::size_t k = 0; k + 2 < s.size(); ++k)
            {
                if (k % 2 == 0) --balance[canonical(s[k], s[k + 1], s[k + 2])];
                else --balance[canonical(s[k + 1], s[k], s[k + 2])];
            }
        }
        else if (out[g].type == TRIANGLES)
        {
            if (g + 1 != out.size()) fail("triangle list is not last");
            if (s.size() % 3 != 0) fail("triangle list length not a multiple of 3");
            for (std::size_t k = 0; k < s.size(); k += 3) --balance[canonical(s[k], s[k + 1], s[k + 2])];
        }
        else
        {
            fail("unknown group mode");
        }
    }
    for (const auto& entry : balance)
        if (entry.second != 0) fail("a triangle is lost or duplicated");
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) return 0;

    static const unsigned kCacheSizes[] = {0, 1, 2, 3, 4, 5, 8, 16, 24, 32, 33, 64, UINT_MAX};
    const unsigned cacheSize = kCacheSizes[data[0] % (sizeof(kCacheSizes) / sizeof(kCacheSizes[0]))];
    const unsigned minStripSize = data[1] % 8;
    const bool wide = (data[2] & 1) != 0;
    data += 3;
    size -= 3;

    std::vector<unsigned> input;
    if (wide)
    {
        for (std::size_t i = 0; i + 4 <= size; i += 4)
            input.push_back(unsigned(data[i]) | unsigned(data[i + 1]) << 8 | unsigned(data[i + 2]) << 16 |
                            unsigned(data[i + 3]) << 24);
    }
    else
    {
        input.assign(data, data + size);
    }

    tri_stripper stripper(input);
    stripper.setCacheSize(cacheSize);
    stripper.setMinStripSize(minStripSize);
    primitives_vector out;
    try
    {
        stripper.makeStrips(&out);
    }
    catch (const tri_stripper::triangles_indices_error&)
    {
        if (input.size() % 3 == 0) fail("index-count error on a valid count");
        return 0;
    }
    catch (const char* text)
    {
        std::fprintf(stderr, "tristripper_fuzz: internal error: %s\n", text);
        std::abort();
    }
    if (input.size() % 3 != 0) fail("no index-count error on an invalid count");
    checkOutput(input, out, cacheSize);
    return 0;
}

#ifdef KIV_FUZZ_REPLAY_MAIN
int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        std::FILE* f = std::fopen(argv[i], "rb");
        if (!f)
        {
            std::fprintf(stderr, "tristripper_fuzz: cannot open %s\n", argv[i]);
            return 1;
        }
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    return 0;
}
#endif
