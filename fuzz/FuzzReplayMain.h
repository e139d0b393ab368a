// Replay driver for compilers without libFuzzer: runs the fuzz entry point once on every
// file named on the command line (the seed corpus, when run by ctest). Included at the end
// of each fuzz target; compiled only with KIV_FUZZ_REPLAY_MAIN.

#ifndef KIV_FUZZ_FUZZREPLAYMAIN_H
#define KIV_FUZZ_FUZZREPLAYMAIN_H

#ifdef KIV_FUZZ_REPLAY_MAIN

#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        std::FILE* f = std::fopen(argv[i], "rb");
        if (!f)
        {
            std::fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[i]);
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

#endif
