// -*-c++-*-
#ifndef KIVUTIL_TRISTRIPPER_DEGREE_HEAP_H
#define KIVUTIL_TRISTRIPPER_DEGREE_HEAP_H

// The stripper's heap of triangles by degree: heap_array<degree_entry, degree_ranks_below>
// specialised to 32-bit triangles and degrees, elements named by their triangle rather than
// by insertion number (the stripper numbers triangles its own way but pushes them in input
// order). It moves elements exactly as heap_array does (same swaps, the same order among
// equal degrees, which decides the strips), in small entries so that the frequent sifts
// touch little memory: 4 bytes (degree in the top 8 bits, triangle in the low 24) while
// there are at most 2^24 triangles and every degree is below 256, as in any ordinary mesh;
// otherwise, or from the first larger degree on, 8 bytes. Comparisons read the degree only,
// so both forms make the same moves.
//
// Removals and decreases by one can also be deferred (eraseLater(), decreaseLater()): they
// are logged, 4 bytes each, and made in the same order, with the same moves, by
// applyDeferred(). A caller that reads the top only now and then (the stripper does so only
// when its chain of strips breaks, on a grid in row order once in all) never makes the moves
// that no later read depends on. While changes are pending, removed() already answers for
// them, and nothing else may be read but the triangles' logged state.
//
// Cost: push, pop, erase and update O(log n); top, degree and removed O(1); a deferred change
// O(1) when logged and O(log n) when applied; memory 8 or 12 bytes per triangle and 4 bytes
// per pending change. Callers keep to the protocol (no push after a removal, no access to
// removed triangles, the top read only with no change pending); this is checked in debug
// builds only.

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
            _isPacked = n <= (std::size_t(1) << kTriangleBits);
            if (_isPacked) _packed.reserve(n);
            else _wide.reserve(n);
            _finder.assign(n, 0);
            // One erasure per triangle and about two decreases: reserved, not touched.
            _deferred.reserve(3 * n);
        }

        void clear()
        {
            _packed.clear();
            _wide.clear();
            _finder.clear();
            _deferred.clear();
            _isPacked = true;
        }
        void reserve(std::size_t n)
        {
            _finder.reserve(n);
        }
        bool empty() const { return size() == 0; }

        /** Adds a triangle below the size given to reset(), each once, before any removal. */
        void push(std::uint32_t triangle, std::uint32_t degree)
        {
            if (_isPacked && degree > kMaxPackedDegree) widen();
            _finder[triangle] = static_cast<std::uint32_t>(size());
            if (_isPacked)
            {
                _packed.push_back(packed::make(degree, triangle));
                adjust<packed>(_packed, _packed.size() - 1);
            }
            else
            {
                _wide.push_back(wide::make(degree, triangle));
                adjust<wide>(_wide, _wide.size() - 1);
            }
        }

        std::uint32_t topTriangle() const
        {
            assert(_deferred.empty());
            return _isPacked ? packed::triangle(_packed.front()) : wide::triangle(_wide.front());
        }
        std::uint32_t topDegree() const { return degreeAt(0); }

        /** True once the triangle was popped or erased, also when its erasure is deferred. */
        bool removed(std::size_t triangle) const { return _finder[triangle] >= size(); }
        std::uint32_t degree(std::size_t triangle) const
        {
            assert(!removed(triangle));
            return degreeAt(place(triangle));
        }

        /** The triangle's place in the heap, size() or more once removed; with degreeAt() and
          * decreaseAt() a caller looks a triangle up once for removed, degree and update. */
        std::size_t place(std::size_t triangle) const { return _finder[triangle] & ~kErasePending; }
        std::size_t size() const { return _isPacked ? _packed.size() : _wide.size(); }
        std::uint32_t degreeAt(std::size_t pos) const
        {
            return _isPacked ? packed::degree(_packed[pos]) : wide::degree(_wide[pos]);
        }
        /** Lowers the degree of the entry at pos, strictly. Its children hold at least its
          * old degree, more than the new one, so adjust() would never move it down: only the
          * way up is walked. */
        void decreaseAt(std::size_t pos, std::uint32_t degree)
        {
            decreaseAt(pos, _isPacked ? packed::triangle(_packed[pos]) : wide::triangle(_wide[pos]), degree);
        }
        /** The same for a caller that knows the entry's triangle: the entry itself is then
          * only written, never read (on a large heap, reading it is a cache miss). */
        void decreaseAt(std::size_t pos, std::uint32_t triangle, std::uint32_t degree)
        {
            assert(pos < size() && degree < degreeAt(pos));
            assert(triangle == (_isPacked ? packed::triangle(_packed[pos]) : wide::triangle(_wide[pos])));
            if (_isPacked) decrease<packed>(_packed, pos, packed::make(degree, triangle));
            else decrease<wide>(_wide, pos, wide::make(degree, triangle));
        }

        void pop()
        {
            assert(!empty());
            removeAt(0);
        }

        void erase(std::size_t triangle)
        {
            assert(!removed(triangle));
            removeAt(place(triangle));
        }

        void update(std::size_t triangle, std::uint32_t degree)
        {
            assert(!removed(triangle));
            if (_isPacked && degree > kMaxPackedDegree) widen();
            const std::size_t pos = place(triangle);
            if (_isPacked)
            {
                _packed[pos] = packed::make(degree, packed::triangle(_packed[pos]));
                adjust<packed>(_packed, pos);
            }
            else
            {
                _wide[pos].degree = degree;
                adjust<wide>(_wide, pos);
            }
        }

        /** erase(triangle), logged to be made by applyDeferred(); removed() is true from now. */
        void eraseLater(std::uint32_t triangle)
        {
            assert(!removed(triangle));
            _deferred.push_back(triangle << 1 | 1u);
            _finder[triangle] |= kErasePending;
        }
        /** Lowers the triangle's degree by one (it must be at least one then), logged to be
          * made by applyDeferred(). */
        void decreaseLater(std::uint32_t triangle)
        {
            assert(!removed(triangle));
            _deferred.push_back(triangle << 1);
        }
        bool hasDeferred() const { return !_deferred.empty(); }

        /** Fetches the triangle's finder into the cache ahead of a push. */
        void prefetchFinder(std::uint32_t triangle) const { prefetch(&_finder[triangle]); }

        /** Makes the logged changes in the order they were logged, each as erase() or
          * decreaseAt() would have made it then. */
        void applyDeferred()
        {
            if (_isPacked) replay<packed>(_packed);
            else replay<wide>(_wide);
            _deferred.clear();
        }

        /** True while the entries are in their 4-byte form; for tests. */
        bool packedEntries() const { return _isPacked; }

    private:
        static constexpr unsigned kTriangleBits = 24;
        static constexpr std::uint32_t kMaxPackedDegree = (1u << (32 - kTriangleBits)) - 1;
        // Set in the finder of a triangle whose erasure is logged: removed() sees it, and the
        // moves made while the log is applied overwrite it with the true place. Places stay
        // below 2^30 (the stripper's triangle limit).
        static constexpr std::uint32_t kErasePending = 0x80000000u;
        // From this many entries (heap and finder then take 1 MiB) the log's replay fetches ahead.
        static constexpr std::size_t kFetchFrom = std::size_t(1) << 17;

        struct wide_entry
        {
            std::uint32_t degree;
            std::uint32_t triangle;
        };
        struct wide
        {
            typedef wide_entry entry;
            static std::uint32_t degree(const entry& e) { return e.degree; }
            static std::uint32_t triangle(const entry& e) { return e.triangle; }
            static entry make(std::uint32_t degree, std::uint32_t triangle) { return entry{degree, triangle}; }
            /** degree(a) > degree(b). */
            static bool above(const entry& a, const entry& b) { return a.degree > b.degree; }
        };
        struct packed
        {
            typedef std::uint32_t entry;
            static std::uint32_t degree(entry e) { return e >> kTriangleBits; }
            static std::uint32_t triangle(entry e) { return e & ((1u << kTriangleBits) - 1); }
            static entry make(std::uint32_t degree, std::uint32_t triangle) { return (degree << kTriangleBits) | triangle; }
            /** degree(a) > degree(b), in one comparison: b with every triangle bit set is the
              * largest entry of its degree. */
            static bool above(entry a, entry b) { return a > (b | ((1u << kTriangleBits) - 1)); }
        };

        // From the 4-byte to the 8-byte form, the entries in the same places.
        void widen()
        {
            _wide.reserve(_packed.capacity());
            for (std::uint32_t e : _packed) _wide.push_back(wide::make(packed::degree(e), packed::triangle(e)));
            large_vector<std::uint32_t>().swap(_packed);
            _isPacked = false;
        }

        void removeAt(std::size_t pos)
        {
            if (_isPacked) removeFrom<packed>(_packed, pos);
            else removeFrom<wide>(_wide, pos);
        }

        template <class P>
        void replay(large_vector<typename P::entry>& heap)
        {
            // The log says which triangles come next: on a heap too large for the caches,
            // their finders are fetched 16 changes ahead, and 8 ahead the entries about their
            // places (the place itself, its first child and two parents, where the sifts
            // start), so that the misses overlap. A place may still move before its turn;
            // that costs a useless fetch.
            const std::uint32_t* const log = _deferred.data();
            const std::size_t count = _deferred.size();
            const bool fetch = heap.size() >= kFetchFrom;
            for (std::size_t c = 0; c < count; ++c)
            {
                if (fetch && c + 16 < count) prefetch(&_finder[log[c + 16] >> 1]);
                if (fetch && c + 8 < count)
                {
                    const std::size_t ahead = _finder[log[c + 8] >> 1] & ~kErasePending;
                    if (ahead < heap.size())
                    {
                        prefetch(&heap[ahead]);
                        if (2 * ahead + 1 < heap.size()) prefetch(&heap[2 * ahead + 1]);
                        if (ahead > 2)
                        {
                            prefetch(&heap[(ahead - 1) / 2]);
                            prefetch(&heap[(ahead - 3) / 4]);
                        }
                    }
                }
                const std::uint32_t change = log[c];
                const std::uint32_t triangle = change >> 1;
                const std::size_t pos = _finder[triangle] & ~kErasePending;
                if (change & 1u)
                {
                    removeFrom<P>(heap, pos);
                }
                else
                {
                    const std::uint32_t degree = P::degree(heap[pos]);
                    assert(degree > 0);
                    decrease<P>(heap, pos, P::make(degree - 1, triangle));
                }
            }
        }

        static void prefetch(const void* address)
        {
#if defined(__GNUC__)
            __builtin_prefetch(address, 1);
#else
            (void)address;
#endif
        }

        template <class P>
        void decrease(large_vector<typename P::entry>& heap, std::size_t pos, typename P::entry moving)
        {
            typename P::entry* const h = heap.data();
            std::uint32_t* const finder = _finder.data();
            pos = riseAbove<P>(h, finder, pos, moving);
            h[pos] = moving;
            finder[P::triangle(moving)] = static_cast<std::uint32_t>(pos);
        }

        // Moves the parents of pos of greater degree than moving down one level each and
        // returns the place where moving belongs (not written).
        template <class P>
        static std::size_t riseAbove(typename P::entry* h, std::uint32_t* finder, std::size_t pos, typename P::entry moving)
        {
            while (pos != 0)
            {
                const std::size_t parent = (pos - 1) / 2;
                const typename P::entry e = h[parent];
                if (!P::above(e, moving)) break;
                h[pos] = e;
                finder[P::triangle(e)] = static_cast<std::uint32_t>(pos);
                pos = parent;
            }
            return pos;
        }

        // The last entry takes the place of the one at pos, which ends just past the heap
        // (so removed() sees it), then sifts: heap_array's swap with the last element.
        template <class P>
        void removeFrom(large_vector<typename P::entry>& heap, std::size_t pos)
        {
            const std::size_t last = heap.size() - 1;
            const typename P::entry moved = heap[last];
            _finder[P::triangle(heap[pos])] = static_cast<std::uint32_t>(last);
            heap.pop_back();
            if (pos == last) return;
            heap[pos] = moved;
            _finder[P::triangle(moved)] = static_cast<std::uint32_t>(pos);
            adjust<P>(heap, pos);
        }

        // Up past every parent of greater degree, then down: past the smaller child (the
        // left one on a tie) unless its degree is greater, so equal degrees sink. The
        // entries passed move one level, the moving one is written once where it stops
        // (the same places as swapping at every level).
        template <class P>
        void adjust(large_vector<typename P::entry>& heap, std::size_t pos)
        {
            const std::size_t n = heap.size();
            if (n < 2) return;
            typename P::entry* const h = heap.data();
            std::uint32_t* const finder = _finder.data();
            const typename P::entry moving = h[pos];
            pos = riseAbove<P>(h, finder, pos, moving);
            for (;;)
            {
                std::size_t child = 2 * pos + 1;
                if (child + 1 < n) child += P::above(h[child], h[child + 1]) ? 1 : 0;
                else if (child >= n) break;
                const typename P::entry e = h[child];
                if (P::above(e, moving)) break;
                h[pos] = e;
                finder[P::triangle(e)] = static_cast<std::uint32_t>(pos);
                pos = child;
            }
            h[pos] = moving;
            finder[P::triangle(moving)] = static_cast<std::uint32_t>(pos);
        }

        large_vector<std::uint32_t> _packed;
        large_vector<wide_entry> _wide;
        large_vector<std::uint32_t> _finder;
        large_vector<std::uint32_t> _deferred;  // (triangle << 1) | 1 erase, (triangle << 1) decrease
        bool _isPacked = true;
};

}
}
}

#endif
