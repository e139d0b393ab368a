// KIV_OPTIMIZER decides which passes optimize(node) runs. One binary, run once per value of
// the variable (KIVTEST_UNSET_OPTIMIZER=1 removes it first); KIVTEST_EXPECTED_OPTIONS holds
// the mask the value must give.

#include <kivUtil/Optimizer>

#include "../support/NotifyCapture.h"

#include <kiv/ApplicationUsage>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using kivUtil::Optimizer;

namespace {

// Base 0 lets the mask be written in hexadecimal (0x...), octal or decimal. All bits set stands
// for "variable missing" and makes the callers skip, so that one mask cannot be used as an
// expected value.
unsigned int expectedOptions()
{
    const char* text = std::getenv("KIVTEST_EXPECTED_OPTIONS");
    return text ? static_cast<unsigned int>(std::strtoul(text, nullptr, 0)) : 0xFFFFFFFFu;
}

// Both tests that read the mask call this before they create an optimizer, so the variable is gone
// by the time it could be consulted. A second call in the same process does no harm: removing a
// missing variable succeeds.
void unsetIfAsked()
{
    const char* unset = std::getenv("KIVTEST_UNSET_OPTIMIZER");
    if (unset && std::string(unset) == "1") unsetenv("KIV_OPTIMIZER");
}

// Keeps the options optimize(node) hands to the virtual optimize(node, options).
struct RecordingOptimizer : public Optimizer
{
    // A start value that differs from a mask of 0, so an override that was not reached cannot pass
    // for "no passes selected".
    unsigned int options = 0xDEADBEEF;
    int calls = 0;
    using Optimizer::optimize;
    // This override would hide the one-argument optimize(node) by name; the using-declaration
    // keeps that overload callable. No pass runs here, only the mask and the number of calls are
    // kept.
    void optimize(kiv::Node*, unsigned int o) override
    {
        options = o;
        ++calls;
    }
};

// The passes that announce themselves at INFO, with their keyword.
const std::pair<unsigned int, const char*> kAnnounced[] = {
    {Optimizer::TESSELLATE_GEOMETRY, "TESSELLATE_GEOMETRY"},
    {Optimizer::REMOVE_LOADED_PROXY_NODES, "REMOVE_LOADED_PROXY_NODES"},
    {Optimizer::COMBINE_ADJACENT_LODS, "COMBINE_ADJACENT_LODS"},
    {Optimizer::OPTIMIZE_TEXTURE_SETTINGS, "OPTIMIZE_TEXTURE_SETTINGS"},
    {Optimizer::SHARE_DUPLICATE_STATE, "SHARE_DUPLICATE_STATE"},
    {Optimizer::COPY_SHARED_NODES, "COPY_SHARED_NODES"},
    {Optimizer::FLATTEN_STATIC_TRANSFORMS, "FLATTEN_STATIC_TRANSFORMS"},
    {Optimizer::FLATTEN_STATIC_TRANSFORMS_DUPLICATING_SHARED_SUBGRAPHS,
     "FLATTEN_STATIC_TRANSFORMS_DUPLICATING_SHARED_SUBGRAPHS"},
    {Optimizer::CHECK_GEOMETRY, "CHECK_GEOMETRY"},
    {Optimizer::TRISTRIP_GEOMETRY, "TRISTRIP_GEOMETRY"},
    {Optimizer::REMOVE_REDUNDANT_NODES, "REMOVE_REDUNDANT_NODES"}};

}

TEST(OptimizerEnvironment, ValueSelectsItsPasses)
{
    unsetIfAsked();
    const unsigned int expected = expectedOptions();
    if (expected == 0xFFFFFFFFu) GTEST_SKIP() << "run through the optimizer_env_* cases";

    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    RecordingOptimizer optimizer;
    optimizer.optimize(root.get());
    // Exactly one call shows that optimize(node) goes through the virtual overload, and does so
    // even when the mask is 0.
    EXPECT_EQ(optimizer.calls, 1);
    EXPECT_EQ(optimizer.options, expected) << std::hex << "got 0x" << optimizer.options << " expected 0x" << expected;
}

TEST(OptimizerEnvironment, RunsExactlyTheSelectedPassesAndPrintsStatistics)
{
    unsetIfAsked();
    const unsigned int expected = expectedOptions();
    if (expected == 0xFFFFFFFFu) GTEST_SKIP() << "run through the optimizer_env_* cases";

    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    root->addChild(geode.get());

    // The capture has to exist before optimize() runs, and at INFO, since the pass announcements
    // are sent at that level.
    kivtest::NotifyCapture capture(kiv::INFO);
    Optimizer optimizer;
    optimizer.optimize(root.get());

    for (const auto& pass : kAnnounced)
    {
        // The whole line is compared, newline included. A prefix match would count the
        // FLATTEN_STATIC_TRANSFORMS_DUPLICATING_SHARED_SUBGRAPHS line for
        // FLATTEN_STATIC_TRANSFORMS as well.
        const std::string line = std::string("Optimizer::optimize() doing ") + pass.second + "\n";
        int found = 0;
        for (const auto& message : capture.messages())
            if (message.first == kiv::INFO && message.second == line) ++found;
        // A selected pass must announce itself once and an unselected one not at all, so a pass
        // that runs twice fails too.
        EXPECT_EQ(found, (expected & pass.first) ? 1 : 0) << pass.second;
    }
    // The statistics do not depend on the mask: one block before and one after are expected for
    // every value of the variable.
    EXPECT_EQ(capture.count(kiv::NOTICE, "Stats before:"), 1);
    EXPECT_EQ(capture.count(kiv::NOTICE, "Stats after:"), 1);
}

TEST(OptimizerEnvironment, UsageEntryIsRegistered)
{
    // Needs no expected mask, so it does not skip. The map is copied into a local, which keeps
    // found and end() iterators of the same container. Key and text are compared to the letter,
    // with the quotes and double spaces.
    const kiv::ApplicationUsage::UsageMap variables = kiv::ApplicationUsage::instance()->getEnvironmentalVariables();
    const auto found = variables.find("KIV_OPTIMIZER \"<type> [<type>]\"");
    ASSERT_NE(found, variables.end());
    EXPECT_EQ(found->second,
              "OFF | DEFAULT | FLATTEN_STATIC_TRANSFORMS | FLATTEN_STATIC_TRANSFORMS_DUPLICATING_SHARED_SUBGRAPHS | "
              "REMOVE_REDUNDANT_NODES | COMBINE_ADJACENT_LODS | SHARE_DUPLICATE_STATE | MERGE_GEOMETRY | MERGE_GEODES | "
              "SPATIALIZE_GROUPS  | COPY_SHARED_NODES  | TRISTRIP_GEOMETRY | OPTIMIZE_TEXTURE_SETTINGS | "
              "REMOVE_LOADED_PROXY_NODES | TESSELLATE_GEOMETRY | CHECK_GEOMETRY |  FLATTEN_BILLBOARDS | "
              "TEXTURE_ATLAS_BUILDER | STATIC_OBJECT_DETECTION");
}
