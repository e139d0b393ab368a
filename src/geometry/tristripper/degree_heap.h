// -*-c++-*-
#ifndef KIVUTIL_TRISTRIPPER_DEGREE_HEAP_H
#define KIVUTIL_TRISTRIPPER_DEGREE_HEAP_H

// The stripper's heap of triangles by degree: heap_array<degree_entry, degree_ranks_below>
// specialised to 32-bit triangles and degrees, with the triangle position as insertion
// number. It moves elements exactly as heap_array does (same swaps, the same order among
// equal degrees, which decides the strips), in 8-byte entries instead of 32 so that the
// frequent decrease-key steps touch a quarter of the memory.
//
// Cost: push, pop, erase and update O(log n); top, degree and removed O(1); memory 12 bytes
// per triangle. Callers keep to the protocol (no push after a removal, no access to removed
// triangles); this is checked in debug builds only.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kivUtil {
namespace triangle_stripper {
namespace detail {

class degree_heap
{
    public:
        void clear()
        {
            _heap.clear();
            _finder.clear();
        }
        void reserve(std::size_t n)
        {
            _heap.reserve(n);
            _finder.reserve(n);
        }
        bool empty() const { return _heap.empty(); }

        /** Adds the next triangle (positions are given in order 0, 1, 2, ...). */
        void push(std::uint32_t degree)
        {
            const std::uint32_t triangle = static_cast<std::uint32_t>(_finder.size());
            _finder.push_back(static_cast<std::uint32_t>(_heap.size()));
            _heap.push_back(entry{degree, triangle});
            adjust(_heap.size() - 1);
        }

        std::uint32_t topTriangle() const { return _heap.front().triangle; }
        std::uint32_t topDegree() const { return _heap.front().degree; }

        bool removed(std::size_t triangle) const { return _finder[triangle] >= _heap.size(); }
        std::uint32_t degree(std::size_t triangle) const
        {
            assert(!removed(triangle));
            return _heap[_finder[triangle]].degree;
        }

        void pop()
        {
            assert(!_heap.empty());
            swapAt(0, _heap.size() - 1);
            _heap.pop_back();
            adjust(0);
        }

        void erase(std::size_t triangle)
        {
            assert(!removed(triangle));
            const std::size_t pos = _finder[triangle];
            const std::size_t last = _heap.size() - 1;
            if (pos == last)
            {
                _heap.pop_back();
                return;
            }
            swapAt(pos, last);
            _heap.pop_back();
            adjust(pos);
        }

        void update(std::size_t triangle, std::uint32_t degree)
        {
            assert(!removed(triangle));
            const std::size_t pos = _finder[triangle];
            _heap[pos].degree = degree;
            adjust(pos);
        }

    private:
        struct entry
        {
            std::uint32_t degree;
            std::uint32_t triangle;
        };

        void swapAt(std::size_t a, std::size_t b)
        {
            std::swap(_heap[a], _heap[b]);
            _finder[_heap[a].triangle] = static_cast<std::uint32_t>(a);
            _finder[_heap[b].triangle] = static_cast<std::uint32_t>(b);
        }

        // Up past every parent of greater degree, then down: swap with the smaller child
        // (the left one on a tie) unless its degree is greater, so equal degrees sink.
        void adjust(std::size_t pos)
        {
            const std::size_t n = _heap.size();
            if (n < 2) return;
            while (pos != 0)
            {
                const std::size_t parent = (pos - 1) / 2;
                if (!(_heap[parent].degree > _heap[pos].degree)) break;
                swapAt(parent, pos);
                pos = parent;
            }
            for (;;)
            {
                std::size_t child = 2 * pos + 1;
                if (child >= n) break;
                if (child + 1 < n && _heap[child].degree > _heap[child + 1].degree) ++child;
                if (_heap[child].degree > _heap[pos].degree) break;
                swapAt(pos, child);
                pos = child;
            }
        }

        std::vector<entry> _heap;
        std::vector<std::uint32_t> _finder;
};

}
}
}

#endif
