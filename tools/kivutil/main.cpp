#include <kivUtil/Version>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    const char* command = argc > 1 ? argv[1] : "info";
    if (std::strcmp(command, "info") == 0)
    {
        std::printf("%s %s\n", kivUtilGetLibraryName(), kivUtilGetVersion());
        return 0;
    }
    std::fprintf(stderr, "kivutil: unknown command '%s'\n", command);
    return 2;
}
