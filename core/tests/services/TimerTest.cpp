#include <kiv/Timer>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(Timer, TicksNeverGoBackwards)
{
    const kiv::Timer* timer = kiv::Timer::instance();
    kiv::Timer::Timer_t previous = timer->tick();
    for (int i = 0; i < 100000; ++i)
    {
        kiv::Timer::Timer_t now = timer->tick();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(Timer, DeltaMeasuresASleep)
{
    kiv::Timer* timer = kiv::Timer::instance();
    kiv::Timer::Timer_t start = timer->tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kiv::Timer::Timer_t end = timer->tick();
    // Only a lower bound: a loaded machine may sleep much longer.
    EXPECT_GE(timer->delta_s(start, end), 0.019);
    EXPECT_GE(timer->delta_m(start, end), 19.0);
    EXPECT_NEAR(timer->delta_m(start, end), timer->delta_s(start, end) * 1e3, 1e-6);
    EXPECT_NEAR(timer->delta_u(start, end), timer->delta_s(start, end) * 1e6, 1e-3);
    EXPECT_NEAR(timer->delta_n(start, end), timer->delta_s(start, end) * 1e9, 1.0);
}

TEST(Timer, DeltaOfReversedTicksIsNegative)
{
    kiv::Timer timer;
    EXPECT_DOUBLE_EQ(timer.delta_s(3000000000ull, 1000000000ull), -2.0 * 1e9 * timer.getSecondsPerTick());
    EXPECT_DOUBLE_EQ(timer.delta_s(5, 5), 0.0);
}

TEST(Timer, TimeIsMeasuredFromTheStartTick)
{
    kiv::Timer timer;
    timer.setStartTick(timer.tick() - kiv::Timer::Timer_t(0.5 / timer.getSecondsPerTick()));
    EXPECT_GE(timer.time_s(), 0.5);
    EXPECT_LT(timer.time_s(), 60.0);
    timer.setStartTick();
    EXPECT_LT(timer.time_s(), 0.5);
    EXPECT_GE(timer.time_m(), 0.0);
}

TEST(Timer, InstanceIsOneObject)
{
    EXPECT_EQ(kiv::Timer::instance(), kiv::Timer::instance());
}
