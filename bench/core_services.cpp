// Costs of the core's always-on services: reading the clock and sending diagnostics
// that are filtered out (the common case in hot paths) or passed to a handler.
#include <kiv/Notify>
#include <kiv/Timer>
#include <kiv/ref_ptr>

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

class CountingHandler : public kiv::NotifyHandler
{
    public:
        void notify(kiv::NotifySeverity, const char*) override { ++lines; }
        std::atomic<long> lines{0};
};

// Installs a counting handler at a given level for the life of one benchmark.
struct HandlerScope
{
    explicit HandlerScope(kiv::NotifySeverity level)
        : handler(new CountingHandler), previous(kiv::getNotifyHandler()), previousLevel(kiv::getNotifyLevel())
    {
        kiv::setNotifyHandler(handler.get());
        kiv::setNotifyLevel(level);
    }
    ~HandlerScope()
    {
        kiv::setNotifyHandler(previous.get());
        kiv::setNotifyLevel(previousLevel);
    }
    kiv::ref_ptr<CountingHandler> handler;
    kiv::ref_ptr<kiv::NotifyHandler> previous;
    kiv::NotifySeverity previousLevel;
};

void BM_TimerTick(benchmark::State& state)
{
    const kiv::Timer* timer = kiv::Timer::instance();
    kiv::Timer::Timer_t previous = timer->tick();
    for (auto _ : state)
    {
        kiv::Timer::Timer_t now = timer->tick();
        if (now < previous) { state.SkipWithError("timer went backwards"); break; }
        previous = now;
        benchmark::DoNotOptimize(now);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerTick);

void BM_NotifyFilteredOut(benchmark::State& state)
{
    HandlerScope scope(kiv::WARN);
    for (auto _ : state)
        kiv::notify(kiv::INFO) << "filtered value " << 42 << std::endl;
    if (scope.handler->lines.load() != 0) state.SkipWithError("a filtered message reached the handler");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotifyFilteredOut);

void BM_NotifyDelivered(benchmark::State& state)
{
    HandlerScope scope(kiv::INFO);
    for (auto _ : state)
        kiv::notify(kiv::INFO) << "delivered value " << 42 << std::endl;
    if (scope.handler->lines.load() != long(state.iterations())) state.SkipWithError("messages were lost");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotifyDelivered);

}
