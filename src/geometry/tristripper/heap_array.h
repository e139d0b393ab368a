// -*-c++-*-
#ifndef KIVUTIL_TRISTRIPPER_HEAP_ARRAY_H
#define KIVUTIL_TRISTRIPPER_HEAP_ARRAY_H

// A binary heap over a flat array whose elements stay addressable by their insertion number,
// so an element can be read, updated (decrease or increase key) or erased wherever it sits.
// A finder array maps each insertion number to the element's current heap position.
//
// The comparison CmpT(a, b) is true when a ranks below b; the top is an element no other
// ranks above (with std::less this is a max-heap). Sifting moves a node up past every parent
// ranked below it, then down: it swaps with the higher ranked child unless that child ranks
// below it, so elements of equal rank keep sinking.
//
// Once an element has been removed (pop or erase) the heap is locked against pushes: a
// removed element is recognised by its finder entry pointing at or past the end of the heap,
// which only holds while the heap never grows again. clear() lifts the lock.
//
// Cost: push, pop, erase and update O(log n); top, peek and removed O(1); memory O(n).
// Misuse (empty heap, removed element, push while locked) throws a character string.

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace kivUtil {
namespace triangle_stripper {

template <class T, class CmpT = std::less<T> >
class heap_array
{
    public:
        heap_array() : _locked(false) {}
        explicit heap_array(const CmpT& compare) : _compare(compare), _locked(false) {}

        void clear()
        {
            _heap.clear();
            _finder.clear();
            _locked = false;
        }

        void reserve(std::size_t n)
        {
            _heap.reserve(n);
            _finder.reserve(n);
        }

        bool empty() const { return _heap.empty(); }
        std::size_t size() const { return _heap.size(); }
        bool locked() const { return _locked; }

        /** Number of elements ever pushed since the last clear(). */
        std::size_t insertionCount() const { return _finder.size(); }

        const T& top() const
        {
            if (_heap.empty()) throw "heap_array<T, CmpT>::top() error, heap empty";
            return _heap.front()._elem;
        }

        /** True when the element of insertion number i is no longer in the heap (or never was). */
        bool removed(std::size_t i) const
        {
            return i >= _finder.size() || _finder[i] >= _heap.size();
        }

        const T& peek(std::size_t i) const
        {
            if (removed(i)) throw "heap_array<T, CmpT>::peek(size_t i) error";
            return _heap[_finder[i]]._elem;
        }

        /** Adds an element and returns its insertion number. */
        std::size_t push(const T& elem)
        {
            if (_locked) throw "heap_is_locked";
            const std::size_t id = _finder.size();
            _finder.push_back(_heap.size());
            _heap.push_back(linker(elem, id));
            adjust(_heap.size() - 1);
            return id;
        }

        void pop()
        {
            _locked = true;
            if (_heap.empty()) throw "heap_array<T, CmpT>::pop() error, heap empty";
            swapNodes(0, _heap.size() - 1);
            _heap.pop_back();
            adjust(0);
        }

        void erase(std::size_t i)
        {
            _locked = true;
            if (removed(i)) throw "heap_array<T, CmpT>::erase(size_t i) error";
            const std::size_t pos = _finder[i];
            const std::size_t last = _heap.size() - 1;
            if (pos == last)
            {
                _heap.pop_back();
                return;
            }
            swapNodes(pos, last);
            _heap.pop_back();
            adjust(pos);
        }

        void update(std::size_t i, const T& elem)
        {
            if (removed(i)) throw "heap_array<T, CmpT>::update(size_t i, const T & Elem) error";
            const std::size_t pos = _finder[i];
            _heap[pos]._elem = elem;
            adjust(pos);
        }

        /** Checks the heap order and the finder links; for tests and debugging. */
        bool valid() const
        {
            for (std::size_t pos = 0; pos < _heap.size(); ++pos)
            {
                if (_heap[pos]._index >= _finder.size() || _finder[_heap[pos]._index] != pos) return false;
                if (pos > 0 && _compare(_heap[(pos - 1) / 2]._elem, _heap[pos]._elem)) return false;
            }
            return true;
        }

    private:
        struct linker
        {
            linker(const T& elem, std::size_t index) : _elem(elem), _index(index) {}
            T _elem;
            std::size_t _index;
        };

        void swapNodes(std::size_t a, std::size_t b)
        {
            std::swap(_heap[a], _heap[b]);
            _finder[_heap[a]._index] = a;
            _finder[_heap[b]._index] = b;
        }

        // Restores the heap order around position pos: first upward, then downward.
        void adjust(std::size_t pos)
        {
            const std::size_t n = _heap.size();
            if (n < 2) return;

            while (pos != 0)
            {
                const std::size_t parent = (pos - 1) / 2;
                if (!_compare(_heap[parent]._elem, _heap[pos]._elem)) break;
                swapNodes(parent, pos);
                pos = parent;
            }

            for (;;)
            {
                std::size_t child = 2 * pos + 1;
                if (child >= n) break;
                if (child + 1 < n && _compare(_heap[child]._elem, _heap[child + 1]._elem)) ++child;
                if (_compare(_heap[child]._elem, _heap[pos]._elem)) break;
                swapNodes(pos, child);
                pos = child;
            }
        }

        std::vector<linker> _heap;
        std::vector<std::size_t> _finder;
        CmpT _compare;
        bool _locked;
};

}
}

#endif
