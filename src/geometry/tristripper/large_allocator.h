// -*-c++-*-
#ifndef KIVUTIL_TRISTRIPPER_LARGE_ALLOCATOR_H
#define KIVUTIL_TRISTRIPPER_LARGE_ALLOCATOR_H

// Allocator for the stripper's per-triangle and per-vertex tables. On a mesh of a million
// triangles they take tens of megabytes and are read at scattered places (the degree heap,
// the neighbours of a strip's triangles), so with 4 KiB pages nearly every such read also
// misses the TLB; in a virtual machine each of those misses walks two page tables. Blocks of
// 4 MiB and more are therefore mapped on their own, aligned to 2 MiB, and marked for
// transparent huge pages (Linux, madvise(MADV_HUGEPAGE)); the kernel may still decline, which
// changes nothing but speed. Smaller blocks, other systems and sanitizer builds (whose checks
// only cover the ordinary heap) use operator new. Failure throws std::bad_alloc like
// std::allocator.

#include <cstddef>
#include <new>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KIV_TRISTRIPPER_SANITIZED 1
#endif
#endif
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !defined(KIV_TRISTRIPPER_SANITIZED)
#define KIV_TRISTRIPPER_HUGE_PAGES 1
#include <sys/mman.h>
#include <cstdint>
#endif

namespace kivUtil {
namespace triangle_stripper {

template <class T>
class large_allocator
{
    public:
        typedef T value_type;

        large_allocator() noexcept {}
        template <class U>
        large_allocator(const large_allocator<U>&) noexcept {}

        T* allocate(std::size_t n)
        {
            if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
            const std::size_t bytes = n * sizeof(T);
#ifdef KIV_TRISTRIPPER_HUGE_PAGES
            if (bytes >= kMappedFrom && bytes <= kMappedUpTo)
            {
                // Map one huge page more than needed, then unmap the unaligned head and tail.
                const std::size_t length = roundUp(bytes);
                void* mapped = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (mapped == MAP_FAILED) throw std::bad_alloc();
                const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(mapped);
                const std::uintptr_t aligned = (base + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
                if (aligned > base) munmap(mapped, aligned - base);
                const std::size_t tail = (base + length + kHugePage) - (aligned + length);
                if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
                madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
                return reinterpret_cast<T*>(aligned);
            }
#endif
            return static_cast<T*>(::operator new(bytes));
        }

        void deallocate(T* p, std::size_t n) noexcept
        {
            if (!p) return;
#ifdef KIV_TRISTRIPPER_HUGE_PAGES
            const std::size_t bytes = n * sizeof(T);
            if (bytes >= kMappedFrom && bytes <= kMappedUpTo)
            {
                munmap(p, roundUp(bytes));
                return;
            }
#else
            (void)n;
#endif
            ::operator delete(p);
        }

        template <class U>
        bool operator == (const large_allocator<U>&) const noexcept { return true; }
        template <class U>
        bool operator != (const large_allocator<U>&) const noexcept { return false; }

    private:
        static constexpr std::size_t kHugePage = std::size_t(2) << 20;
        static constexpr std::size_t kMappedFrom = std::size_t(4) << 20;
        static constexpr std::size_t kMappedUpTo = static_cast<std::size_t>(-1) / 4;
        static std::size_t roundUp(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
};

/** A vector whose large blocks go to huge pages where the system offers them. */
template <class T>
using large_vector = std::vector<T, large_allocator<T>>;

}
}

#endif
