#ifndef KIV_TESTS_COUNTINGNEW_H
#define KIV_TESTS_COUNTINGNEW_H

// Replaces the global operator new and delete of the program with versions that count every
// allocation, so tests and benchmarks can prove that a path allocates nothing.
// Include this header in exactly one source file of a program.

#include <atomic>
#include <cstdlib>
#include <new>

namespace kivtest {

inline std::atomic<unsigned long long>& allocationCounter()
{
    static std::atomic<unsigned long long> counter{0};
    return counter;
}

/** Number of operator new calls of the whole process so far. */
inline unsigned long long allocationCount()
{
    return allocationCounter().load(std::memory_order_relaxed);
}

}

// The replacements pair malloc with free themselves; GCC cannot see that through the replaced
// operators and would warn about a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size)
{
    kivtest::allocationCounter().fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    kivtest::allocationCounter().fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif
