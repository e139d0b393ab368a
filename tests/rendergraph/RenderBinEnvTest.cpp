// The default sort mode comes from KIV_DEFAULT_BIN_SORT_MODE, read once when the library is
// loaded. ctest runs this binary several times with different values of the variable and
// tells it, through KIVTEST_EXPECTED_SORT_MODE, which mode the value must give.

#include <kivUtil/RenderBin>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using kiv::ref_ptr;
using kivUtil::RenderBin;

namespace {

int expectedMode()
{
    const char* value = std::getenv("KIVTEST_EXPECTED_SORT_MODE");
    return value ? std::atoi(value) : 0;
}

}

TEST(RenderBinEnvironment, ModeFoundAtLoadIsTheDefault)
{
    const char* value = std::getenv("KIV_DEFAULT_BIN_SORT_MODE");
    SCOPED_TRACE(std::string("KIV_DEFAULT_BIN_SORT_MODE=") + (value ? value : "(unset)"));

    EXPECT_EQ(int(RenderBin::getDefaultRenderBinSortMode()), expectedMode());

    RenderBin* prototype = RenderBin::getRenderBinPrototype("RenderBin");
    ASSERT_NE(prototype, nullptr);
    EXPECT_EQ(int(prototype->getSortMode()), expectedMode()) << "the prototype was built at load with that mode";

    ref_ptr<RenderBin> created = RenderBin::createRenderBin("RenderBin");
    ASSERT_TRUE(created.valid());
    EXPECT_EQ(int(created->getSortMode()), expectedMode());

    ref_ptr<RenderBin> byDefault = new RenderBin;
    EXPECT_EQ(int(byDefault->getSortMode()), expectedMode());
}

TEST(RenderBinEnvironment, VariableIsNotReadAgain)
{
    // Whatever the variable says now, the value settled at load stays.
    const int before = RenderBin::getDefaultRenderBinSortMode();
    const std::string other = before == RenderBin::SORT_BACK_TO_FRONT ? "SORT_BY_STATE" : "SORT_BACK_TO_FRONT";
    setenv("KIV_DEFAULT_BIN_SORT_MODE", other.c_str(), 1);
    EXPECT_EQ(int(RenderBin::getDefaultRenderBinSortMode()), before);
    ref_ptr<RenderBin> byDefault = new RenderBin;
    EXPECT_EQ(int(byDefault->getSortMode()), before);
}
