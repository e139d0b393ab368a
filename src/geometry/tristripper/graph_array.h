// -*-c++-*-
#ifndef KIVUTIL_TRISTRIPPER_GRAPH_ARRAY_H
#define KIVUTIL_TRISTRIPPER_GRAPH_ARRAY_H

// A directed graph stored in two flat arrays: one of nodes, one of arcs. Each node keeps its
// out-arcs as a singly linked list threaded through the arc array, so arcs inserted node by
// node (as the stripper does) lie next to each other in memory and no per-node allocation is
// made. Every node carries an element and a mark flag; every arc an element and its initial
// and terminal node.
//
// Cost: O(1) arc insertion and node access, O(out-degree) arc iteration; memory
// O(nodes + arcs). Accessing a node past the end throws a character string (the class is
// internal and its callers treat that as a broken invariant).

#include <cstddef>
#include <iterator>
#include <vector>

namespace kivUtil {
namespace triangle_stripper {

/** Placeholder element for graphs whose arcs carry nothing. */
struct empty_arc {};

template <class nodetype, class arctype = empty_arc>
class graph_array
{
    public:
        typedef std::size_t nodeid;
        typedef std::size_t arcid;

        static constexpr arcid kNoArc = static_cast<arcid>(-1);

        class arc
        {
            public:
                arc(nodeid initial, nodeid terminal, const arctype& elem)
                    : _initial(initial), _terminal(terminal), _next(kNoArc), _elem(elem) {}

                nodeid initial() const { return _initial; }
                nodeid terminal() const { return _terminal; }

                arctype& operator * () { return _elem; }
                const arctype& operator * () const { return _elem; }

            private:
                friend class graph_array;
                nodeid _initial;
                nodeid _terminal;
                arcid _next;
                arctype _elem;
        };

        class node
        {
            public:
                node() : _elem(), _marked(false), _first(kNoArc), _last(kNoArc), _outCount(0) {}

                nodetype& operator * () { return _elem; }
                const nodetype& operator * () const { return _elem; }
                nodetype* operator -> () { return &_elem; }
                const nodetype* operator -> () const { return &_elem; }

                bool marked() const { return _marked; }
                std::size_t outSize() const { return _outCount; }
                bool outEmpty() const { return _outCount == 0; }

            private:
                friend class graph_array;
                nodetype _elem;
                bool _marked;
                arcid _first;
                arcid _last;
                std::size_t _outCount;
        };

        /** Forward iterator over the out-arcs of one node, in insertion order. */
        class out_arc_iterator
        {
            public:
                typedef std::forward_iterator_tag iterator_category;
                typedef const arc value_type;
                typedef std::ptrdiff_t difference_type;
                typedef const arc* pointer;
                typedef const arc& reference;

                out_arc_iterator() : _arcs(nullptr), _id(kNoArc) {}
                out_arc_iterator(const std::vector<arc>* arcs, arcid id) : _arcs(arcs), _id(id) {}

                reference operator * () const { return (*_arcs)[_id]; }
                pointer operator -> () const { return &(*_arcs)[_id]; }
                out_arc_iterator& operator ++ () { _id = (*_arcs)[_id]._next; return *this; }
                out_arc_iterator operator ++ (int) { out_arc_iterator tmp(*this); ++*this; return tmp; }
                bool operator == (const out_arc_iterator& rhs) const { return _id == rhs._id; }
                bool operator != (const out_arc_iterator& rhs) const { return _id != rhs._id; }

            private:
                const std::vector<arc>* _arcs;
                arcid _id;
        };

        /** The out-arcs of one node, usable in a range-based for loop. */
        class out_arc_range
        {
            public:
                out_arc_range(const std::vector<arc>* arcs, arcid first) : _arcs(arcs), _first(first) {}
                out_arc_iterator begin() const { return out_arc_iterator(_arcs, _first); }
                out_arc_iterator end() const { return out_arc_iterator(_arcs, kNoArc); }

            private:
                const std::vector<arc>* _arcs;
                arcid _first;
        };

        typedef typename std::vector<node>::iterator node_iterator;
        typedef typename std::vector<node>::const_iterator const_node_iterator;

        graph_array() {}
        explicit graph_array(std::size_t nbNodes) : _nodes(nbNodes) {}

        /** Drops every node and arc, then creates nbNodes default nodes without arcs. */
        void setsize(std::size_t nbNodes)
        {
            clear();
            _nodes.resize(nbNodes);
        }

        std::size_t size() const { return _nodes.size(); }
        bool empty() const { return _nodes.empty(); }
        std::size_t arcCount() const { return _arcs.size(); }
        void reserveArcs(std::size_t n) { _arcs.reserve(n); }

        node& operator [] (nodeid i)
        {
            if (i >= _nodes.size()) throw "graph_array<nodetype, arctype>::operator [] out of range";
            return _nodes[i];
        }

        const node& operator [] (nodeid i) const
        {
            if (i >= _nodes.size()) throw "graph_array<nodetype, arctype>::operator [] out of range";
            return _nodes[i];
        }

        node_iterator begin() { return _nodes.begin(); }
        node_iterator end() { return _nodes.end(); }
        const_node_iterator begin() const { return _nodes.begin(); }
        const_node_iterator end() const { return _nodes.end(); }

        /** Appends an arc to the out-arc list of its initial node; returns its id. */
        arcid insertArc(nodeid initial, nodeid terminal, const arctype& elem = arctype())
        {
            node& from = (*this)[initial];
            (*this)[terminal];  // range check only
            const arcid id = _arcs.size();
            _arcs.push_back(arc(initial, terminal, elem));
            if (from._last == kNoArc) from._first = id;
            else _arcs[from._last]._next = id;
            from._last = id;
            ++from._outCount;
            return id;
        }

        out_arc_range outArcs(nodeid i) const { return out_arc_range(&_arcs, (*this)[i]._first); }

        void mark(nodeid i) { (*this)[i]._marked = true; }
        void unmark(nodeid i) { (*this)[i]._marked = false; }
        bool isMarked(nodeid i) const { return (*this)[i]._marked; }

        void unmarkAll()
        {
            for (node& n : _nodes) n._marked = false;
        }

        /** Drops every node and arc and releases their storage. */
        void clear()
        {
            std::vector<node>().swap(_nodes);
            std::vector<arc>().swap(_arcs);
        }

    private:
        std::vector<node> _nodes;
        std::vector<arc> _arcs;
};

}
}

#endif
