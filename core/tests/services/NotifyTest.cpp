/*
 * Tests message filtering and delivery in two ways. The level taken from KIV_NOTIFY_LEVEL is
 * checked by running a small probe program in a new process for each value, so the setting of one
 * case cannot affect another or this process. Everything else runs here, mostly with a
 * NotifyCapture that collects messages as pairs of severity and text. The last tests cover threads
 * and the lifetime of handlers, and those that swap the handler put the previous one back.
 */
#include <kiv/Notify>

#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <string>
#include <thread>

namespace {

// A level of -1 means that no level line was read. It matches no severity, so a probe that failed
// to start fails the comparison too.
struct ProbeResult
{
    int level = -1;
    std::string stderrText;
};

// Runs the probe in a fresh process with KIV_NOTIFY_LEVEL set to value (unset for null),
// collecting the printed level and what the standard handler wrote to stderr.
ProbeResult runProbe(const char* value)
{
    std::string command;
    // The assignment in front of the command sets the variable for the probe alone. The quotes
    // keep blanks and let an empty value count as set.
    if (value) command = "KIV_NOTIFY_LEVEL='" + std::string(value) + "' ";
    else command = "env -u KIV_NOTIFY_LEVEL ";
    // The probe's path is a string literal supplied as a macro and joined to its neighbours.
    // popen() reads standard output only, so 2>&1 is needed to bring in the messages.
    command += "'" KIVTEST_NOTIFY_LEVEL_PROBE "' 2>&1";

    ProbeResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char line[256];
    while (std::fgets(line, sizeof(line), pipe))
    {
        // "level N" comes from stdout; the other lines are messages written to stderr.
        int level = -1;
        if (std::sscanf(line, "level %d", &level) == 1) result.level = level;
        else result.stderrText += line;
    }
    pclose(pipe);
    return result;
}

}

TEST(Notify, DefaultLevelIsNoticeWithoutTheVariable)
{
    ProbeResult probe = runProbe(nullptr);
    EXPECT_EQ(probe.level, int(kiv::NOTICE));
    // A message passes when its number is not above the level. NOTICE is 3, so message 3 appears
    // and message 4 does not.
    EXPECT_NE(probe.stderrText.find("probe message 3"), std::string::npos);
    EXPECT_EQ(probe.stderrText.find("probe message 4"), std::string::npos);
}

TEST(Notify, LevelVariableAcceptsNamesAndNumbers)
{
    const struct { const char* value; kiv::NotifySeverity expected; } cases[] = {
        {"ALWAYS", kiv::ALWAYS},     {"FATAL", kiv::FATAL},     {"WARN", kiv::WARN},
        {"warn", kiv::WARN},         {"WARNING", kiv::WARN},    {"NOTICE", kiv::NOTICE},
        {"INFO", kiv::INFO},         {"info", kiv::INFO},       {"DEBUG_INFO", kiv::DEBUG_INFO},
        {"DEBUG", kiv::DEBUG_INFO},  {"DEBUG_FP", kiv::DEBUG_FP},
        {"0", kiv::ALWAYS},          {"2", kiv::WARN},          {"6", kiv::DEBUG_FP},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runProbe(c.value).level, int(c.expected)) << "KIV_NOTIFY_LEVEL=" << c.value;
}

TEST(Notify, UnreadableLevelVariableKeepsNotice)
{
    // Covers an empty value, the numbers just outside 0 to 6, an unknown name, a digit followed by
    // text, and a number too large for an int.
    for (const char* value : {"", "7", "-1", "LOUD", "3x", "9999999999999"})
        EXPECT_EQ(runProbe(value).level, int(kiv::NOTICE)) << "KIV_NOTIFY_LEVEL='" << value << "'";
}

TEST(Notify, UnreadableLevelVariableIsReportedOnce)
{
    ProbeResult probe = runProbe("LOUD");
    const std::string warning = "KIV_NOTIFY_LEVEL \"LOUD\" is not a severity name or a number from 0 to 6; using NOTICE.";
    size_t first = probe.stderrText.find(warning);
    ASSERT_NE(first, std::string::npos) << probe.stderrText;
    // The search starts one character past the first hit, so it can only find a second report.
    EXPECT_EQ(probe.stderrText.find(warning, first + 1), std::string::npos) << "reported more than once";
    // A readable value must cause no warning. The probe's own messages do not contain the
    // variable's name, so a hit could only come from a report.
    EXPECT_EQ(runProbe("INFO").stderrText.find("KIV_NOTIFY_LEVEL"), std::string::npos);
}

TEST(Notify, LevelVariableToleratesSurroundingBlanks)
{
    EXPECT_EQ(runProbe(" WARN ").level, int(kiv::WARN));
    EXPECT_EQ(runProbe("4 ").level, int(kiv::INFO));
}

TEST(Notify, LevelFromVariableFiltersStandardOutput)
{
    ProbeResult probe = runProbe("WARN");
    ASSERT_EQ(probe.level, int(kiv::WARN));
    EXPECT_NE(probe.stderrText.find("probe message 0"), std::string::npos);
    EXPECT_NE(probe.stderrText.find("probe message 2"), std::string::npos);
    EXPECT_EQ(probe.stderrText.find("probe message 3"), std::string::npos);
}

TEST(Notify, MessagesAboveTheLevelAreDropped)
{
    kivtest::NotifyCapture capture(kiv::WARN);
    EXPECT_TRUE(kiv::isNotifyEnabled(kiv::FATAL));
    EXPECT_TRUE(kiv::isNotifyEnabled(kiv::WARN));
    EXPECT_FALSE(kiv::isNotifyEnabled(kiv::NOTICE));

    kiv::notify(kiv::WARN) << "kept" << std::endl;
    kiv::notify(kiv::NOTICE) << "dropped notice" << std::endl;
    // Without an argument the severity is one that the WARN level drops.
    kiv::notify() << "dropped info" << std::endl;
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, kiv::WARN);
    EXPECT_EQ(messages[0].second, "kept\n");
}

TEST(Notify, OneHandlerCallPerLineWithStreamFormatting)
{
    kivtest::NotifyCapture capture(kiv::DEBUG_FP);
    // The line break inside the text ends the first message, so this one statement delivers two.
    // std::dec has to come before 17, or it would be written in hexadecimal as 11.
    kiv::notify(kiv::INFO) << "value 0x" << std::hex << 255 << std::dec << " then " << 17 << "\nsecond line" << std::endl;
    kiv::notify(kiv::INFO) << std::fixed << std::setprecision(2) << 1.5 << std::endl;
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].second, "value 0xff then 17\n");
    EXPECT_EQ(messages[1].second, "second line\n");
    EXPECT_EQ(messages[2].second, "1.50\n");
}

TEST(Notify, OutOfRangeSeverityGoesNowhere)
{
    // The most talkative level is set so that the level cannot be why 42 and -3 vanish. A plain
    // comparison with the level would even let -3 through.
    kivtest::NotifyCapture capture(kiv::DEBUG_FP);
    kiv::notify(kiv::NotifySeverity(42)) << "nowhere" << std::endl;
    kiv::notify(kiv::NotifySeverity(-3)) << "nowhere" << std::endl;
    EXPECT_TRUE(capture.messages().empty());
}

TEST(Notify, LinesFromTwoThreadsStayWhole)
{
    kivtest::NotifyCapture capture(kiv::DEBUG_FP);
    // Each line begins and ends with its thread's letter, as in "a-17-a", so a line mixed from
    // both threads can be recognised.
    auto writer = [](char tag) {
        for (int i = 0; i < 200; ++i) kiv::notify(kiv::INFO) << tag << "-" << i << "-" << tag << std::endl;
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 400u);
    for (const auto& m : messages)
    {
        ASSERT_GE(m.second.size(), 4u);
        // The text ends with a line break, so the closing letter is the last character but one.
        // The size check above keeps that index in range.
        EXPECT_EQ(m.second.front(), m.second[m.second.size() - 2]) << m.second;
    }
}

TEST(Notify, NullHandlerRestoresTheStandardOne)
{
    // Holding a reference keeps the earlier handler alive while it is not installed, so it can be
    // put back at the end.
    kiv::ref_ptr<kiv::NotifyHandler> previous = kiv::getNotifyHandler();
    kiv::setNotifyHandler(nullptr);
    EXPECT_NE(dynamic_cast<kiv::StandardNotifyHandler*>(kiv::getNotifyHandler()), nullptr);
    kiv::setNotifyHandler(previous.get());
}

TEST(Notify, TextWithoutEndOfLineIsDeliveredWhenItsThreadEnds)
{
    kivtest::NotifyCapture capture;
    // With no std::endl the text stays pending in the writer's thread. The end of that thread
    // delivers it, so the join must come before the count.
    std::thread writer([] { kiv::notify(kiv::WARN) << "unterminated tail"; });
    writer.join();
    EXPECT_EQ(capture.count(kiv::WARN, "unterminated tail"), 1);
}

// A handler replaced by another thread right after getNotifyHandler() returned must stay alive
// for the caller that got it.
TEST(Notify, HandlerGotStaysAliveWhenReplacedMeanwhile)
{
    // Reports its own destruction through a flag that belongs to the test, which can still be read
    // once the handler is gone.
    struct Watched : public kiv::NotifyHandler
    {
        explicit Watched(bool& destroyed) : _destroyed(destroyed) {}
        ~Watched() override { _destroyed = true; }
        void notify(kiv::NotifySeverity, const char*) override { ++calls; }
        bool& _destroyed;
        int calls = 0;
    };
    kiv::ref_ptr<kiv::NotifyHandler> previous = kiv::getNotifyHandler();
    bool destroyed = false;
    // The test keeps no ref_ptr to this handler, so only the notify system's references hold it.
    kiv::setNotifyHandler(new Watched(destroyed));

    // A raw pointer adds no reference of its own. What keeps the handler alive is that this thread
    // was the one to ask for it, and that lasts until it asks again.
    kiv::NotifyHandler* got = kiv::getNotifyHandler();
    std::thread replacer([] { kiv::setNotifyHandler(nullptr); });
    // Joining first makes sure that the replacement has already happened when the flag is checked.
    replacer.join();
    EXPECT_FALSE(destroyed) << "the pointer handed out was freed by the other thread";
    // If the handler was destroyed, got points to freed memory, so the test stops at the failure
    // above and does not use it.
    if (!destroyed)
    {
        got->notify(kiv::WARN, "still here\n");
        EXPECT_EQ(static_cast<Watched*>(got)->calls, 1);
    }

    kiv::setNotifyHandler(previous.get());
    kiv::getNotifyHandler();   // this thread lets the watched handler go
    EXPECT_TRUE(destroyed);
}
