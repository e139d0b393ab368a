/*
 * Checks that the utility library reports the core library's version, that this text agrees with
 * the version macros, and that it is one static string for all threads.
 */
#include <kivUtil/Version>

#include <kiv/Version>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

TEST(Version, UtilVersionIsTheCoreVersion)
{
    ASSERT_NE(kivUtilGetVersion(), nullptr);
    ASSERT_NE(kivGetVersion(), nullptr);
    EXPECT_STREQ(kivUtilGetVersion(), kivGetVersion());
    EXPECT_STREQ(kivGetVersion(), KIV_VERSION_STRING);
}

TEST(Version, VersionHasThreeNumericParts)
{
    int major = -1, minor = -1, patch = -1;
    char tail = 0;
    // The extra %c would match anything after the third number, so a result of exactly 3 also
    // rules out a suffix.
    ASSERT_EQ(std::sscanf(kivUtilGetVersion(), "%d.%d.%d%c", &major, &minor, &patch, &tail), 3) << kivUtilGetVersion();
    EXPECT_EQ(major, KIV_VERSION_MAJOR);
    EXPECT_EQ(minor, KIV_VERSION_MINOR);
    EXPECT_EQ(patch, KIV_VERSION_PATCH);
}

TEST(Version, LibraryName)
{
    EXPECT_STREQ(kivUtilGetLibraryName(), "Tarnwick Util (Utility) Library");
    EXPECT_STRNE(kivUtilGetLibraryName(), kivGetLibraryName());
}

TEST(Version, StaticTextSameFromEveryThread)
{
    const char* text = kivUtilGetVersion();
    // Sized up front, so each thread writes its own element and no lock is needed.
    std::vector<const char*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i]() { seen[i] = kivUtilGetVersion(); });
    for (auto& t : threads) t.join();
    // Compares addresses, not text.
    for (const char* s : seen) EXPECT_EQ(s, text) << "the same static text, not a copy";
}
