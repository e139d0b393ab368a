// -*-c++-*-
#ifndef KIVUTIL_TRISTRIPPER_DEGREE_HEAP_H
#define KIVUTIL_TRISTRIPPER_DEGREE_HEAP_H

// The stripper's heap of triangles by degree: heap_array<degree_entry, degree_ranks_below>
// specialised to 32-bit triangles and degrees, elements named by their triangle rather than
// by insertion number (the stripper numbers triangles its own way but pushes them in input
// order). It moves elements exactly as heap_array does (same swaps, the same order among
// equal degrees, which decides the strips), in 8-byte entries instead of 32 so that the
// frequent decrease-key steps touch a quarter of the memory.
//
// Cost: push, pop, erase and update O(log n); top, degree and removed O(1); memory 12 bytes
// per triangle. Callers keep to the protocol (no push after a removal, no access to removed
// triangles); this is checked in debug builds only.

#include "large_allocator.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivUtil {
namespace triangle_stripper {
namespace detail {

class degree_heap
{
    public:
        /** Makes room for triangles 0 ... n - 1, pushed in any order afterwards. */
        void reset(std::size_t n)
        {
            clear();
            _heap.reserve(n);
            _finder.assign(n, 0);
        }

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

        /** Adds a triangle below the size given to reset(), each once, before any removal. */
        void push(std::uint32_t triangle, std::uint32_t degree)
        {
            _finder[triangle] = static_cast<std::uint32_t>(_heap.size());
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

        /** The triangle's place in the heap, size() or more once removed; with degreeAt() and
          * updateAt() a caller looks a triangle up once for removed, degree and update. */
        std::size_t place(std::size_t triangle) const { return _finder[triangle]; }
        std::size_t size() const { return _heap.size(); }
        std::uint32_t degreeAt(std::size_t pos) const { return _heap[pos].degree; }
        /** Lowers the degree of the entry at pos, strictly. Its children hold at least its
          * old degree, more than the new one, so adjust() would never move it down: only the
          * way up is walked. */
        void decreaseAt(std::size_t pos, std::uint32_t degree)
        {
            assert(pos < _heap.size() && degree < _heap[pos].degree);
            entry moving = _heap[pos];
            moving.degree = degree;
            while (pos != 0)
            {
                const std::size_t parent = (pos - 1) / 2;
                if (!(_heap[parent].degree > degree)) break;
                put(pos, _heap[parent]);
                pos = parent;
            }
            put(pos, moving);
        }

        void pop()
        {
            assert(!_heap.empty());
            removeAt(0);
        }

        void erase(std::size_t triangle)
        {
            assert(!removed(triangle));
            removeAt(_finder[triangle]);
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

        // The last entry takes the place of the one at pos, which ends just past the heap
        // (so removed() sees it), then sifts: heap_array's swap with the last element.
        void removeAt(std::size_t pos)
        {
            const std::size_t last = _heap.size() - 1;
            const entry moved = _heap[last];
            _finder[_heap[pos].triangle] = static_cast<std::uint32_t>(last);
            _heap.pop_back();
            if (pos == last) return;
            _heap[pos] = moved;
            _finder[moved.triangle] = static_cast<std::uint32_t>(pos);
            adjust(pos);
        }

        // Up past every parent of greater degree, then down: past the smaller child (the
        // left one on a tie) unless its degree is greater, so equal degrees sink. The
        // entries passed move one level, the moving one is written once where it stops
        // (the same places as swapping at every level).
        void adjust(std::size_t pos)
        {
            const std::size_t n = _heap.size();
            if (n < 2) return;
            const entry moving = _heap[pos];
            while (pos != 0)
            {
                const std::size_t parent = (pos - 1) / 2;
                if (!(_heap[parent].degree > moving.degree)) break;
                put(pos, _heap[parent]);
                pos = parent;
            }
            for (;;)
            {
                std::size_t child = 2 * pos + 1;
                if (child >= n) break;
                if (child + 1 < n && _heap[child].degree > _heap[child + 1].degree) ++child;
                if (_heap[child].degree > moving.degree) break;
                put(pos, _heap[child]);
                pos = child;
            }
            put(pos, moving);
        }

        void put(std::size_t pos, const entry& e)
        {
            _heap[pos] = e;
            _finder[e.triangle] = static_cast<std::uint32_t>(pos);
        }

        large_vector<entry> _heap;
        large_vector<std::uint32_t> _finder;
};

}
}
}

#endif
