#include <kiv/Timer>

#include <chrono>

namespace kiv {

// Ticks are nanoseconds of the steady clock, which never goes backwards.
Timer::Timer() : _startTick(0), _secondsPerTick(1e-9)
{
    setStartTick();
}

Timer* Timer::instance()
{
    // Never destroyed: usable from static initialisers and destructors.
    static Timer* s_timer = new Timer;
    return s_timer;
}

Timer::Timer_t Timer::tick() const
{
    return Timer_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch()).count());
}

}
