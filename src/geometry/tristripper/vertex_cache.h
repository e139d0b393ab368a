// -*-c++-*-
#ifndef KIVUTIL_TRISTRIPPER_VERTEX_CACHE_H
#define KIVUTIL_TRISTRIPPER_VERTEX_CACHE_H

// The simulated post-transform vertex cache of the stripper: a first-in first-out queue of
// vertex indices of fixed capacity. Pushing an index puts it at the front and drops the
// oldest entry once the queue is full; a hit is an index found anywhere in the queue. A
// freshly reset cache holds only free slots, which never match any index (all 2^32 values
// are valid vertex indices, so no value can serve as a "no vertex" marker).
//
// Trial strips must leave the cache as they found it. save() records the current state and
// restore() returns to it by undoing the pushes made since, so a trial costs time in
// proportion to its own length, not to the capacity.
//
// Lookups scan the queue while it is small (the usual 16 to 32 entries fit in a few cache
// lines); larger queues keep a count per index so a lookup stays O(1) on average.
//
// Cost: push and restore-per-push O(1); contains O(capacity) up to kLinearScanCapacity, then
// O(1) expected; memory O(capacity).

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace kivUtil {
namespace triangle_stripper {
namespace detail {

class vertex_cache
{
    public:
        static constexpr std::size_t kLinearScanCapacity = 32;

        vertex_cache() : _head(0), _size(0), _useCounts(false), _saving(false) {}

        /** Empties the cache and sets its capacity (0: every push is dropped, nothing hits). */
        void reset(std::size_t capacity)
        {
            _slots.assign(capacity, 0u);
            _head = 0;
            _size = 0;
            _useCounts = capacity > kLinearScanCapacity;
            _counts.clear();
            _saving = false;
            _undo.clear();
        }

        std::size_t capacity() const { return _slots.size(); }

        /** Number of slots holding an index (the others are free). */
        std::size_t size() const { return _size; }

        /** The k-th newest index, k < size(). */
        unsigned entry(std::size_t k) const
        {
            const std::size_t cap = _slots.size();
            return _slots[(_head + cap - 1 - k) % cap];
        }

        bool contains(unsigned index) const
        {
            if (_size == 0) return false;
            if (_useCounts) return _counts.find(index) != _counts.end();

            // The filled slots are the _size positions just before _head, cyclically.
            const std::size_t cap = _slots.size();
            const unsigned* s = _slots.data();
            if (_size == cap) return scan(s, s + cap, index);
            if (_head >= _size) return scan(s + _head - _size, s + _head, index);
            return scan(s, s + _head, index) || scan(s + cap - (_size - _head), s + cap, index);
        }

        void push(unsigned index)
        {
            const std::size_t cap = _slots.size();
            if (cap == 0) return;

            const bool full = _size == cap;
            if (_saving) _undo.push_back(undo_entry{_slots[_head], full});
            if (_useCounts)
            {
                if (full) release(_slots[_head]);
                ++_counts[index];
            }
            _slots[_head] = index;
            _head = _head + 1 == cap ? 0 : _head + 1;
            if (!full) ++_size;
        }

        /** Records the current state; pushes from now on can be undone by restore(). */
        void save()
        {
            _saving = true;
            _undo.clear();
        }

        /** Returns to the state of the last save() (which stays in effect). */
        void restore()
        {
            const std::size_t cap = _slots.size();
            while (!_undo.empty())
            {
                const undo_entry e = _undo.back();
                _undo.pop_back();
                _head = _head == 0 ? cap - 1 : _head - 1;
                if (_useCounts)
                {
                    release(_slots[_head]);
                    if (e._wasFull) ++_counts[e._overwritten];
                }
                _slots[_head] = e._overwritten;
                if (!e._wasFull) --_size;
            }
        }

        /** Stops recording; the current state is kept. */
        void endSave()
        {
            _saving = false;
            _undo.clear();
        }

    private:
        struct undo_entry
        {
            unsigned _overwritten;
            bool _wasFull;
        };

        static bool scan(const unsigned* first, const unsigned* last, unsigned index)
        {
            for (; first != last; ++first)
                if (*first == index) return true;
            return false;
        }

        void release(unsigned index)
        {
            auto it = _counts.find(index);
            if (it != _counts.end() && --it->second == 0) _counts.erase(it);
        }

        std::vector<unsigned> _slots;
        std::size_t _head;   // slot the next push writes; the newest entry sits just before it
        std::size_t _size;
        bool _useCounts;
        std::unordered_map<unsigned, unsigned> _counts;
        bool _saving;
        std::vector<undo_entry> _undo;
};

}
}
}

#endif
