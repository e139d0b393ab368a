// Uses both installed libraries through their public headers only.
#include <kivUtil/Version>

#include <kiv/DisplaySettings>
#include <kiv/Timer>
#include <kiv/Version>
#include <kiv/ref_ptr>

#include <cstdio>
#include <cstring>

int main()
{
    kiv::ref_ptr<kiv::DisplaySettings> settings = new kiv::DisplaySettings;
    const kiv::Timer::Timer_t start = kiv::Timer::instance()->tick();
    if (std::strcmp(kivUtilGetVersion(), kivGetVersion()) != 0)
    {
        std::printf("version mismatch: %s vs %s\n", kivUtilGetVersion(), kivGetVersion());
        return 1;
    }
    if (settings->getSplitStereoHorizontalSeparation() != 42 || kiv::Timer::instance()->tick() < start)
    {
        std::printf("core library misbehaves\n");
        return 1;
    }
    std::printf("%s %s\n", kivUtilGetLibraryName(), kivUtilGetVersion());
    return 0;
}
