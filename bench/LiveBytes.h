#pragma once
// Live and peak heap bytes of a benchmark program, counted by its own operator new and
// delete (malloc_usable_size of each block). Include in exactly one source file of a program:
// it defines the replaceable allocation functions.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace kivbench {

inline std::atomic<long long> g_live{0};
inline std::atomic<long long> g_peak{0};

inline void noteAllocation(void* p)
{
    const long long size = static_cast<long long>(malloc_usable_size(p));
    const long long now = g_live.fetch_add(size) + size;
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {}
}

inline void noteRelease(void* p)
{
    if (p) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

/// Bytes the program holds now.
inline long long liveBytes() { return g_live.load(); }
/// The most bytes held since the last resetPeak().
inline long long peakBytes() { return g_peak.load(); }
/// Starts a new peak from what is held now.
inline void resetPeak() { g_peak.store(g_live.load()); }

}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size)
{
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    kivbench::noteAllocation(p);
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    void* p = std::malloc(size ? size : 1);
    if (p) kivbench::noteAllocation(p);
    return p;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept
{
    kivbench::noteRelease(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
