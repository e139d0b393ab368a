#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv)
{
    // Line-buffered output survives a sanitizer aborting the process at exit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
