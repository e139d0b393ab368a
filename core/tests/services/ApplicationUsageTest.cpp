/*
 * Checks the registry of help texts for options, environment variables and key bindings, from
 * registration to the written help. One entry goes into the shared instance before main() to prove
 * that the registry works that early. The other tests fill an ApplicationUsage of their own, so
 * their entries do not mix with the shared ones. They read the entries back as maps, or as text in
 * which categories, defaults and line wrapping can be checked.
 */
#include <kiv/ApplicationUsage>

#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Registered while the test binary is loaded, before main(): the registry must already
// work from a static initialiser.
const bool s_registeredAtLoad = []() {
    kiv::ApplicationUsage::instance()->addUsageExplanation(
        kiv::ApplicationUsage::ENVIRONMENTAL_VARIABLE, "KIVTEST_LOAD_TIME", "registered at load time");
    // The value only gives the constant something to be initialised with; the lambda is run for
    // the registration it makes.
    return true;
}();

}

TEST(ApplicationUsage, TypeValues)
{
    // The three categories are separate bits, so they can be combined: 1 | 2 is 3, which names
    // options and variables together.
    EXPECT_EQ(int(kiv::ApplicationUsage::NO_HELP), 0);
    EXPECT_EQ(int(kiv::ApplicationUsage::COMMAND_LINE_OPTION), 1);
    EXPECT_EQ(int(kiv::ApplicationUsage::ENVIRONMENTAL_VARIABLE), 2);
    EXPECT_EQ(int(kiv::ApplicationUsage::KEYBOARD_MOUSE_BINDING), 4);
}

TEST(ApplicationUsage, StaticInitialiserRegistrationIsVisible)
{
    ASSERT_TRUE(s_registeredAtLoad);
    auto vars = kiv::ApplicationUsage::instance()->getUsageMap(kiv::ApplicationUsage::ENVIRONMENTAL_VARIABLE);
    // Must come before the lookup below, since operator[] on a missing key would insert an empty
    // text and hide that the entry was never there. The map is a local copy, so the lookup cannot
    // change the registry.
    ASSERT_EQ(vars.count("KIVTEST_LOAD_TIME"), 1u);
    EXPECT_EQ(vars["KIVTEST_LOAD_TIME"], "registered at load time");
}

TEST(ApplicationUsage, EachTypeHasItsOwnMap)
{
    kiv::ref_ptr<kiv::ApplicationUsage> usage = new kiv::ApplicationUsage;
    usage->addUsageExplanation(kiv::ApplicationUsage::COMMAND_LINE_OPTION, "--fast", "go fast");
    usage->addUsageExplanation(kiv::ApplicationUsage::ENVIRONMENTAL_VARIABLE, "KIV_X", "an x");
    usage->addUsageExplanation(kiv::ApplicationUsage::KEYBOARD_MOUSE_BINDING, "q", "quit");
    // Registering the same name again replaces its text, so the map still has one entry.
    usage->addUsageExplanation(kiv::ApplicationUsage::ENVIRONMENTAL_VARIABLE, "KIV_X", "replaced");

    auto options = usage->getUsageMap(kiv::ApplicationUsage::COMMAND_LINE_OPTION);
    auto vars = usage->getUsageMap(kiv::ApplicationUsage::ENVIRONMENTAL_VARIABLE);
    auto keys = usage->getUsageMap(kiv::ApplicationUsage::KEYBOARD_MOUSE_BINDING);
    ASSERT_EQ(options.size(), 1u);
    ASSERT_EQ(vars.size(), 1u);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(options["--fast"], "go fast");
    EXPECT_EQ(vars["KIV_X"], "replaced");
    EXPECT_EQ(keys["q"], "quit");
    EXPECT_EQ(usage->getEnvironmentalVariables(), vars);
    EXPECT_TRUE(usage->getUsageMap(kiv::ApplicationUsage::NO_HELP).empty());
}

TEST(ApplicationUsage, BadTypeOrEmptyOptionWarnsAndChangesNothing)
{
    kiv::ref_ptr<kiv::ApplicationUsage> usage = new kiv::ApplicationUsage;
    // Has to exist before the calls below, so that their warnings are captured.
    kivtest::NotifyCapture capture;
    usage->addUsageExplanation(kiv::ApplicationUsage::NO_HELP, "A", "a");
    usage->addUsageExplanation(kiv::ApplicationUsage::HELP_ALL, "B", "b");
    // 3 sets two category bits at once, so it does not name a single map to store into.
    usage->addUsageExplanation(kiv::ApplicationUsage::Type(3), "C", "c");
    usage->addUsageExplanation(kiv::ApplicationUsage::ENVIRONMENTAL_VARIABLE, "", "nameless");
    // One warning for each of the four calls: no category, all categories, a mixture, and a good
    // category with an empty name.
    EXPECT_EQ(capture.count(kiv::WARN, "ApplicationUsage::addUsageExplanation()"), 4);
    for (auto type : {kiv::ApplicationUsage::COMMAND_LINE_OPTION, kiv::ApplicationUsage::ENVIRONMENTAL_VARIABLE,
                      kiv::ApplicationUsage::KEYBOARD_MOUSE_BINDING})
        EXPECT_TRUE(usage->getUsageMap(type).empty());
}

TEST(ApplicationUsage, WriteListsTheSelectedCategoriesWithDefaults)
{
    kiv::ref_ptr<kiv::ApplicationUsage> usage = new kiv::ApplicationUsage("prog [options]");
    usage->addCommandLineOption("--size <n>", "edge length", "64");
    usage->addEnvironmentalVariable("KIV_MODE", "sorting mode of the bins", "SORT_BY_STATE");
    usage->addKeyboardMouseBinding("h", "help");

    std::ostringstream envOnly;
    // 80 is the line width, and true asks for the default values to be shown.
    usage->write(envOnly, kiv::ApplicationUsage::ENVIRONMENTAL_VARIABLE, 80, true);
    EXPECT_NE(envOnly.str().find("KIV_MODE"), std::string::npos);
    EXPECT_NE(envOnly.str().find("(default: SORT_BY_STATE)"), std::string::npos);
    EXPECT_EQ(envOnly.str().find("--size"), std::string::npos);
    // "help" occurs only as the text of the key binding, so finding it would mean that another
    // category had slipped in.
    EXPECT_EQ(envOnly.str().find("help"), std::string::npos);

    std::ostringstream all;
    usage->write(all, kiv::ApplicationUsage::HELP_ALL);
    EXPECT_NE(all.str().find("Usage: prog [options]"), std::string::npos);
    EXPECT_NE(all.str().find("--size <n>"), std::string::npos);
    EXPECT_NE(all.str().find("KIV_MODE"), std::string::npos);
    EXPECT_NE(all.str().find("help"), std::string::npos);
    // The defaults are left out unless asked for, even though two of the entries have one.
    EXPECT_EQ(all.str().find("(default:"), std::string::npos);
}

TEST(ApplicationUsage, FormattedStringWrapsLongExplanations)
{
    kiv::ApplicationUsage::UsageMap map;
    // The text is 80 characters long, so it cannot fit on one line of 40, let alone beside the
    // option name.
    map["OPT"] = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen";
    std::string text = kiv::ApplicationUsage::getFormattedString(map, 40);
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
    {
        ++count;
        EXPECT_LE(line.size(), 40u) << line;
        if (count > 1)
        {
            // Later lines must start under the explanation, not under the name. For OPT that is
            // column 7: two blanks, three letters and two more blanks.
            EXPECT_EQ(line.find_first_not_of(' '), std::string("  OPT  ").size()) << line;
        }
    }
    EXPECT_GT(count, 1);
    // The last word must survive, so wrapping may not cut off the tail.
    EXPECT_NE(text.find("fourteen"), std::string::npos);
}
