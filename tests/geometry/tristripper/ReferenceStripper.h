/*
 * Cuts a triangle list into strips and returns them, followed by one plain list of the triangles
 * no strip took. The constructor links the triangles by their shared edges; run then seeds from
 * the triangle with the fewest untaken neighbours, tries strips from it without committing, and
 * builds the best one. Taking a triangle lowers its neighbours' degrees in the heap and, with a
 * cache, makes them the next candidates. Trials and builds walk the same links in the same order,
 * so a build retraces its trial. The output depends on how ties are broken, both in the heap and
 * among the trials.
 */
#ifndef KIVUTIL_TESTS_REFERENCESTRIPPER_H
#define KIVUTIL_TESTS_REFERENCESTRIPPER_H

// A plain, slow transcription of the stripping algorithm for the tests: a node per triangle
// with a vector of neighbours, a binary heap addressable by triangle, a double-ended queue
// as the simulated cache, and every triangle holding an edge reversed linked, however many
// there are. The library's stripper must give exactly its output wherever it links every
// edge. Inputs must not use the index 0xFFFFFFFF (the empty cache slot here) and cache sizes
// must stay small (the queue is allocated in full).

#include "tri_stripper.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <tuple>
#include <utility>
#include <vector>

namespace tristrippertest {

namespace reference {

using kivUtil::triangle_stripper::output_primitive;
using kivUtil::triangle_stripper::primitives_vector;

// A binary min-heap on degree in which triangles are named by the order of their push. All pushes
// must come before the first removal: a removed triangle is recognised by a position past the end,
// and growing the heap again would make that position look live.
class DegreeHeap
{
    public:
        void push(std::size_t degree)
        {
            _finder.push_back(_heap.size());
            _heap.push_back({degree, _finder.size() - 1});
            adjust(_heap.size() - 1);
        }
        bool empty() const { return _heap.empty(); }
        std::size_t topTriangle() const { return _heap.front().second; }
        std::size_t topDegree() const { return _heap.front().first; }
        // Removal leaves the old last position in _finder, and the heap only shrinks from then on,
        // so the test stays true. degree, erase and update need this to be false, as they use the
        // position unchecked.
        bool removed(std::size_t i) const { return _finder[i] >= _heap.size(); }
        std::size_t degree(std::size_t i) const { return _heap[_finder[i]].first; }
        void pop()
        {
            // The swap records the last position for the removed entry, which lies just past the
            // end after pop_back. With one entry it swaps with itself.
            swapAt(0, _heap.size() - 1);
            _heap.pop_back();
            adjust(0);
        }
        void erase(std::size_t i)
        {
            const std::size_t pos = _finder[i];
            // The last entry needs no swap, and adjusting at pos would then reach past the end.
            if (pos == _heap.size() - 1)
            {
                _heap.pop_back();
                return;
            }
            swapAt(pos, _heap.size() - 1);
            _heap.pop_back();
            // The entry moved in comes from another branch, so it may have to rise as well as
            // sink.
            adjust(pos);
        }
        void update(std::size_t i, std::size_t degree)
        {
            _heap[_finder[i]].first = degree;
            adjust(_finder[i]);
        }

    private:
        void swapAt(std::size_t a, std::size_t b)
        {
            std::swap(_heap[a], _heap[b]);
            _finder[_heap[a].second] = a;
            _finder[_heap[b].second] = b;
        }
        void adjust(std::size_t pos)
        {
            const std::size_t n = _heap.size();
            if (n < 2) return;
            // Rising needs a strictly larger parent. An entry that has risen has strictly larger
            // children, so the loop below then leaves it in place.
            while (pos != 0 && _heap[(pos - 1) / 2].first > _heap[pos].first)
            {
                swapAt(pos, (pos - 1) / 2);
                pos = (pos - 1) / 2;
            }
            for (;;)
            {
                std::size_t child = 2 * pos + 1;
                if (child >= n) break;
                if (child + 1 < n && _heap[child].first > _heap[child + 1].first) ++child;
                // Only a strictly larger child stops the sinking, so an entry also sinks past
                // equal ones, to the left child when both are equal. With three entries of degree
                // 1, pushed as 0, 1, 2, a pop moves 2 to the root and then below 1, leaving 1 on
                // top. Stopping at equal degrees would change the seeds and so the strips.
                if (_heap[child].first > _heap[pos].first) break;
                swapAt(pos, child);
                pos = child;
            }
        }

        std::vector<std::pair<std::size_t, std::size_t>> _heap;  // (degree, triangle)
        std::vector<std::size_t> _finder;
};

class Stripper
{
    public:
        Stripper(const std::vector<unsigned>& indices, unsigned cacheSize, unsigned minStripSize)
            : _cacheSize(cacheSize), _minStripSize(minStripSize)
        {
            // One or two indices left over after the last full triangle are ignored.
            const std::size_t n = indices.size() / 3;
            for (std::size_t i = 0; i < n; ++i)
                _tris.push_back(Tri{{indices[3 * i], indices[3 * i + 1], indices[3 * i + 2]}, 0, false, {}});

            std::vector<std::tuple<unsigned, unsigned, std::size_t>> edges;
            for (std::size_t i = 0; i < n; ++i)
                for (int k = 0; k < 3; ++k) edges.emplace_back(_tris[i].v[k], _tris[i].v[(k + 1) % 3], i);
            std::sort(edges.begin(), edges.end());
            for (std::size_t i = 0; i < n; ++i)
            {
                const unsigned* v = _tris[i].v;
                const std::pair<unsigned, unsigned> reversed[3] = {{v[1], v[0]}, {v[2], v[1]}, {v[0], v[2]}};
                for (const auto& r : reversed)
                {
                    // Triangle number 0 is the smallest third key, so the search lands on the
                    // first holder of the edge. Links therefore come edge by edge, and by
                    // ascending triangle within an edge, and findNext takes the first that fits. A
                    // triangle with a repeated vertex can link to itself.
                    auto it = std::lower_bound(edges.begin(), edges.end(), std::make_tuple(r.first, r.second, std::size_t(0)));
                    for (; it != edges.end() && std::get<0>(*it) == r.first && std::get<1>(*it) == r.second; ++it)
                        _tris[i].arcs.push_back(std::get<2>(*it));
                }
            }
        }

        primitives_vector run()
        {
            // Pushing in input order makes the heap's numbers equal the triangle numbers.
            for (const Tri& t : _tris) _heap.push(t.arcs.size());
            popIsolated();
            _cache.assign(_cacheSize, kEmpty);

            while (!_heap.empty())
            {
                const std::size_t initial = _heap.topTriangle();
                _candidates.push_back(initial);
                // findBest empties the candidates and only build adds new ones, so the loop ends
                // once no trial is good enough. Without a cache nothing is added, and each seed
                // gives at most one strip.
                while (!_candidates.empty())
                {
                    const Candidate best = findBest();
                    if (best.size > 0 && best.size >= _minStripSize) build(best);
                }
                // A seed that gave no strip must still leave the heap, or it would stay on top
                // forever. It stays unmarked, so a later strip may take it, or else it ends in the
                // final list.
                if (!_heap.removed(initial)) _heap.erase(initial);
                popIsolated();
            }

            output_primitive left;
            left.type = kivUtil::triangle_stripper::TRIANGLES;
            for (const Tri& t : _tris)
                if (!t.marked) left.indices.insert(left.indices.end(), {t.v[0], t.v[1], t.v[2]});
            if (!left.indices.empty()) _out.push_back(left);
            return _out;
        }

    private:
        static constexpr unsigned kEmpty = 0xFFFFFFFFu;

        struct Tri
        {
            unsigned v[3];
            unsigned stripId;
            bool marked;
            std::vector<std::size_t> arcs;
        };
        struct Candidate
        {
            std::size_t start = 0;
            int order = 0;
            std::size_t size = 0;
        };

        void popIsolated()
        {
            while (!_heap.empty() && _heap.topDegree() == 0) _heap.pop();
        }

        void cachePush(unsigned index, bool countHit)
        {
            // With no cache the deque is empty, and pop_back below would be undefined.
            if (_cacheSize == 0) return;
            if (countHit && std::find(_cache.begin(), _cache.end(), index) != _cache.end()) ++_hits;
            // The index goes in even when it is already present, and a hit does not move the older
            // copy. The length stays fixed.
            _cache.pop_back();
            _cache.push_front(index);
        }

        // Latest edge (first, second) of t entered in order: (B,C), (C,A), (A,B).
        bool findNext(std::size_t t, int order, bool clockwise, bool checkStripId, std::size_t& next, int& nextOrder,
                      unsigned& nextIndex) const
        {
            const unsigned* v = _tris[t].v;
            const unsigned first = v[(order + 1) % 3], second = v[(order + 2) % 3];
            // The neighbour must hold the shared edge in reverse. From triangle (0,1,2) with order
            // 0 the edge is 1, 2, so (2,1,3) fits: it adds index 3 and gets order 1, whose edge 3,
            // 2 joins the last two strip indices. The turn flips at each step, so clockwise
            // selects the other order next time.
            for (std::size_t u : _tris[t].arcs)
            {
                const Tri& n = _tris[u];
                if (n.marked || (checkStripId && n.stripId == _stripId)) continue;
                if (second == n.v[0] && first == n.v[1]) { nextOrder = clockwise ? 0 : 1; nextIndex = n.v[2]; }
                else if (second == n.v[1] && first == n.v[2]) { nextOrder = clockwise ? 1 : 2; nextIndex = n.v[0]; }
                else if (second == n.v[2] && first == n.v[0]) { nextOrder = clockwise ? 2 : 0; nextIndex = n.v[1]; }
                else continue;
                next = u;
                return true;
            }
            return false;
        }

        Candidate extend(std::size_t s, int order)
        {
            // A fresh number for each trial keeps the walk from entering a triangle twice without
            // marking it, and there is nothing to undo afterwards.
            ++_stripId;
            _tris[s].stripId = _stripId;
            for (int k = 0; k < 3; ++k) cachePush(_tris[s].v[(order + k) % 3], true);
            std::size_t size = 1, t = s;
            int o = order;
            bool clockwise = false;
            // A strip of size triangles has size + 2 indices, so this keeps it within the cache:
            // with 10 slots it stops at 8 triangles. Without a cache it runs until no neighbour
            // fits.
            while (_cacheSize == 0 || size + 2 < _cacheSize)
            {
                std::size_t next = 0;
                int nextOrder = 0;
                unsigned nextIndex = 0;
                if (!findNext(t, o, clockwise, true, next, nextOrder, nextIndex)) break;
                cachePush(nextIndex, true);
                t = next;
                _tris[t].stripId = _stripId;
                o = nextOrder;
                clockwise = !clockwise;
                ++size;
            }
            return Candidate{s, order, size};
        }

        Candidate findBest()
        {
            Candidate best;
            unsigned bestHits = 0;
            std::size_t bestDegree = 0;
            const std::deque<unsigned> saved = _cache;
            while (!_candidates.empty())
            {
                const std::size_t c = _candidates.back();
                _candidates.pop_back();
                // The removed test must come before degree, which would read a stale position.
                // Candidates can be listed twice or be taken since they were added, and are
                // filtered here.
                if (_tris[c].marked || _heap.removed(c) || _heap.degree(c) == 0) continue;
                for (int o = 0; o < 3; ++o)
                {
                    _hits = 0;
                    const Candidate trial = extend(c, o);
                    // A trial pushes its indices into the cache, so every trial has to start again
                    // from the same saved state.
                    _cache = saved;
                    if (trial.size < _minStripSize) continue;
                    if (_cacheSize == 0)
                    {
                        if (trial.size > best.size) best = trial;
                        continue;
                    }
                    const std::size_t degree = _heap.degree(trial.start);
                    // More hits win outright. At equal hits a lower degree wins, even with a
                    // shorter strip; otherwise a longer strip wins, even from a higher degree. At
                    // 0 hits the first trial enters through the length test, as best.size is still
                    // 0.
                    if (_hits > bestHits)
                    {
                        best = trial;
                        bestDegree = degree;
                        bestHits = _hits;
                    }
                    else if (_hits == bestHits)
                    {
                        if (best.size != 0 && degree < bestDegree) { best = trial; bestDegree = degree; }
                        else if (trial.size > best.size) { best = trial; bestDegree = degree; }
                    }
                }
            }
            return best;
        }

        void take(std::size_t i)
        {
            _tris[i].marked = true;
            // The triangle may already be gone from the heap, as an earlier seed that gave no
            // strip.
            if (!_heap.removed(i)) _heap.erase(i);
            for (std::size_t j : _tris[i].arcs)
            {
                if (_tris[j].marked || _heap.removed(j)) continue;
                const std::size_t degree = _heap.degree(j);
                // Subtracting from a degree of 0 would wrap to a huge value.
                if (degree == 0) continue;
                _heap.update(j, degree - 1);
                if (_cacheSize > 0 && degree - 1 > 0) _candidates.push_back(j);
            }
        }

        void emit(unsigned index)
        {
            _out.back().indices.push_back(index);
            // Hits are not counted here, but the cache carries over, so the next trials are scored
            // against the indices just emitted.
            cachePush(index, false);
        }

        void build(const Candidate& c)
        {
            output_primitive strip;
            strip.type = kivUtil::triangle_stripper::TRIANGLE_STRIP;
            _out.push_back(strip);
            for (int k = 0; k < 3; ++k) emit(_tris[c.start].v[(c.order + k) % 3]);
            take(c.start);
            std::size_t t = c.start;
            int o = c.order;
            bool clockwise = false;
            for (std::size_t k = 1; k < c.size; ++k)
            {
                std::size_t next = 0;
                int nextOrder = 0;
                unsigned nextIndex = 0;
                // The strip number is not checked, because later trials may have stamped these
                // triangles with the current one. The marks set by take exclude the strip's own
                // triangles instead.
                if (!findNext(t, o, clockwise, false, next, nextOrder, nextIndex)) throw "reference: next triangle not found";
                emit(nextIndex);
                t = next;
                o = nextOrder;
                take(t);
                clockwise = !clockwise;
            }
        }

        unsigned _cacheSize;
        unsigned _minStripSize;
        std::vector<Tri> _tris;
        DegreeHeap _heap;
        // Used as a stack: the neighbour added last is tried first, which matters when trials tie.
        std::vector<std::size_t> _candidates;
        std::deque<unsigned> _cache;
        unsigned _stripId = 0;
        unsigned _hits = 0;
        primitives_vector _out;
};

}

/** The reference stripper's output for the input. */
inline kivUtil::triangle_stripper::primitives_vector referenceStrips(const std::vector<unsigned>& indices, unsigned cacheSize, unsigned minStripSize)
{
    return reference::Stripper(indices, cacheSize, minStripSize).run();
}

}

#endif
