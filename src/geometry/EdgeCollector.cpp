// Triangle adjacency and boundary loops of a geometry.
//
// Method: vertices are merged into unique points by exact position (a balanced tree of
// points); each triangle links its three points and three undirected edges (a tree of
// edges keyed by their point pair), remembering the order in which its corners were given.
// An edge used by fewer than two triangles is a boundary edge; boundary edges are chained
// into loops by following, from the end point of the current edge, the first remaining
// boundary edge that starts there, so loops run with the triangles' winding.
// Cost: O(t log v) to build for t triangles over v points; O(b log b) to chain b boundary
// edges (an index of edges by start point replaces the scan of the remaining edges).
// Input: any triangles; triangles with two equal corners (by index or position), with
// indices beyond the vertex array or with non-finite positions are not added. Boundaries
// that touch themselves at a point still chain into loops; which continuation is taken
// there follows the edge order.

#include <kivUtil/EdgeCollector>

#include <kiv/Notify>
#include <kiv/TriangleIndexFunctor>

#include <cmath>
#include <deque>
#include <map>

namespace kivUtil {

namespace {

typedef EdgeCollector::Point Point;
typedef EdgeCollector::Edge Edge;
typedef EdgeCollector::Triangle Triangle;

bool pointLess(const kiv::ref_ptr<Point>& lhs, const kiv::ref_ptr<Point>& rhs)
{
    if (lhs.get() == rhs.get()) return false;
    if (!lhs) return true;
    if (!rhs) return false;
    return *lhs < *rhs;
}

bool isFinite(const kiv::Vec3d& v)
{
    return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z());
}

/** Copies vertex positions (2 to 4 components, float or double) into the points; Vec4
  * positions are divided by w. An array of another size than the point list is ignored. */
class CopyVertexArrayToPointsVisitor : public kiv::ArrayVisitor
{
    public:
        explicit CopyVertexArrayToPointsVisitor(EdgeCollector::PointList& pointList) : _pointList(pointList) {}

        using kiv::ArrayVisitor::apply;
        void apply(kiv::Vec2Array& array) override { copy(array, [](const kiv::Vec2& v) { return kiv::Vec3d(v.x(), v.y(), 0.0); }); }
        void apply(kiv::Vec3Array& array) override { copy(array, [](const kiv::Vec3& v) { return kiv::Vec3d(v.x(), v.y(), v.z()); }); }
        void apply(kiv::Vec4Array& array) override
        {
            copy(array, [](const kiv::Vec4& v) { return kiv::Vec3d(double(v.x()) / v.w(), double(v.y()) / v.w(), double(v.z()) / v.w()); });
        }
        void apply(kiv::Vec2dArray& array) override { copy(array, [](const kiv::Vec2d& v) { return kiv::Vec3d(v.x(), v.y(), 0.0); }); }
        void apply(kiv::Vec3dArray& array) override { copy(array, [](const kiv::Vec3d& v) { return v; }); }
        void apply(kiv::Vec4dArray& array) override
        {
            copy(array, [](const kiv::Vec4d& v) { return kiv::Vec3d(v.x() / v.w(), v.y() / v.w(), v.z() / v.w()); });
        }

    private:
        template<class ArrayT, class Convert>
        void copy(const ArrayT& array, Convert convert)
        {
            if (array.size() != _pointList.size()) return;
            for (std::size_t i = 0; i < array.size(); ++i) _pointList[i]->_position = convert(array[i]);
        }

        EdgeCollector::PointList& _pointList;
};

/** Adds every triangle the core's TriangleIndexFunctor delivers; counts those that cannot
  * be used because a corner position is not finite. */
struct CollectTriangleOperator
{
    EdgeCollector* _collector = nullptr;
    unsigned int _nonFinite = 0;

    void operator()(unsigned int p1, unsigned int p2, unsigned int p3)
    {
        if (!_collector) return;
        const EdgeCollector::PointList& points = _collector->_pointList;
        if (p1 < points.size() && p2 < points.size() && p3 < points.size() &&
            (!isFinite(points[p1]->_position) || !isFinite(points[p2]->_position) || !isFinite(points[p3]->_position)))
        {
            ++_nonFinite;
            return;
        }
        _collector->addTriangle(p1, p2, p3);
    }
};

/** Chains boundary edges into loops. Edges are indexed by their first given point, each
  * bucket ordered by position in the edge list, so "the first remaining edge starting at
  * p" costs O(log b). Taken edges are only flagged; compact() removes them from the list,
  * which keeps the order of those remaining. */
class LoopChainer
{
    public:
        explicit LoopChainer(EdgeCollector::EdgeList& edges)
            : _edges(edges), _taken(edges.size(), false), _end(edges.size())
        {
            for (std::size_t i = 0; i < edges.size(); ++i) _byStart[startOf(i)].insert(i);
        }

        bool hasEdges()
        {
            while (_end > 0 && _taken[_end - 1]) --_end;
            return _end > 0;
        }

        /** One loop from the last remaining edge on; false (with the warning) when it
          * cannot be closed. */
        bool extract(EdgeCollector::Edgeloop& edgeloop)
        {
            if (!hasEdges()) return false;
            std::size_t current = _end - 1;
            take(current);
            edgeloop._edgeList.push_back(_edges[current]);
            for (;;)
            {
                const Edge* edge = _edges[current].get();
                std::map<const Point*, std::set<std::size_t>>::iterator bucket =
                    _byStart.find(edge ? edge->_op2.get() : nullptr);
                if (bucket == _byStart.end() || bucket->second.empty())
                {
                    kiv::notify(kiv::WARN) << "extractBoundaryEdgeloop : unable to close edge loop" << std::endl;
                    return false;
                }
                current = *bucket->second.begin();
                take(current);
                edgeloop._edgeList.push_back(_edges[current]);
                if (edgeloop.isClosed()) return true;
            }
        }

        void compact()
        {
            std::size_t out = 0;
            for (std::size_t i = 0; i < _edges.size(); ++i)
            {
                if (!_taken[i]) _edges[out++] = _edges[i];
            }
            _edges.resize(out);
        }

    private:
        const Point* startOf(std::size_t i) const { return _edges[i].valid() ? _edges[i]->_op1.get() : nullptr; }

        void take(std::size_t i)
        {
            _taken[i] = true;
            _byStart[startOf(i)].erase(i);
        }

        EdgeCollector::EdgeList& _edges;
        std::vector<bool> _taken;
        std::size_t _end;
        std::map<const Point*, std::set<std::size_t>> _byStart;
};

}

bool EdgeCollector::Point::isBoundaryPoint() const
{
    if (_isProtected) return true;
    for (const kiv::ref_ptr<Triangle>& triangle : _triangles)
    {
        const Edge* edges[3] = { triangle->_e1.get(), triangle->_e2.get(), triangle->_e3.get() };
        for (const Edge* edge : edges)
        {
            if (edge && edge->isBoundaryEdge() && (edge->_p1.get() == this || edge->_p2.get() == this)) return true;
        }
    }
    return false;
}

bool EdgeCollector::Edge::operator < (const Edge& rhs) const
{
    if (pointLess(_p1, rhs._p1)) return true;
    if (pointLess(rhs._p1, _p1)) return false;
    return pointLess(_p2, rhs._p2);
}

bool EdgeCollector::Edge::operator == (const Edge& rhs) const
{
    if (&rhs == this) return true;
    return !(*this < rhs) && !(rhs < *this);
}

void EdgeCollector::Edge::setOrderedPoints(Point* p1, Point* p2)
{
    _op1 = p1;
    _op2 = p2;
    if (p1 && p2 && *p2 < *p1)
    {
        _p1 = p2;
        _p2 = p1;
    }
    else
    {
        _p1 = p1;
        _p2 = p2;
    }
}

void EdgeCollector::Edge::clear()
{
    _p1 = nullptr;
    _p2 = nullptr;
    _op1 = nullptr;
    _op2 = nullptr;
    _triangles.clear();
}

bool EdgeCollector::Edge::isAdjacentToBoundary() const
{
    return isBoundaryEdge() || (_p1.valid() && _p1->isBoundaryPoint()) || (_p2.valid() && _p2->isBoundaryPoint());
}

bool EdgeCollector::Triangle::operator < (const Triangle& rhs) const
{
    if (pointLess(_p1, rhs._p1)) return true;
    if (pointLess(rhs._p1, _p1)) return false;

    const kiv::ref_ptr<Point>& lhsLower = pointLess(_p2, _p3) ? _p2 : _p3;
    const kiv::ref_ptr<Point>& lhsUpper = pointLess(_p2, _p3) ? _p3 : _p2;
    const kiv::ref_ptr<Point>& rhsLower = pointLess(rhs._p2, rhs._p3) ? rhs._p2 : rhs._p3;
    const kiv::ref_ptr<Point>& rhsUpper = pointLess(rhs._p2, rhs._p3) ? rhs._p3 : rhs._p2;

    if (pointLess(lhsLower, rhsLower)) return true;
    if (pointLess(rhsLower, lhsLower)) return false;
    return pointLess(lhsUpper, rhsUpper);
}

void EdgeCollector::Triangle::setOrderedPoints(Point* p1, Point* p2, Point* p3)
{
    _op1 = p1;
    _op2 = p2;
    _op3 = p3;

    // Rotate (keeping the winding) so that the lowest point comes first; ties keep the
    // earlier point.
    Point* lowest = p1;
    if (p2 && lowest && *p2 < *lowest) lowest = p2;
    if (p3 && lowest && *p3 < *lowest) lowest = p3;
    if (lowest == p1)
    {
        _p1 = p1; _p2 = p2; _p3 = p3;
    }
    else if (lowest == p2)
    {
        _p1 = p2; _p2 = p3; _p3 = p1;
    }
    else
    {
        _p1 = p3; _p2 = p1; _p3 = p2;
    }

    if (p1 && p2 && p3) _plane.set(p1->_position, p2->_position, p3->_position);
}

void EdgeCollector::Triangle::clear()
{
    _p1 = nullptr;
    _p2 = nullptr;
    _p3 = nullptr;
    _op1 = nullptr;
    _op2 = nullptr;
    _op3 = nullptr;
    _e1 = nullptr;
    _e2 = nullptr;
    _e3 = nullptr;
}

bool EdgeCollector::Edgeloop::isClosed() const
{
    if (_edgeList.empty() || !_edgeList.back() || !_edgeList.front()) return false;
    return _edgeList.back()->endConnected(*_edgeList.front());
}

kiv::UIntArray* EdgeCollector::Edgeloop::toIndexArray() const
{
    kiv::UIntArray* indexArray = new kiv::UIntArray;
    indexArray->reserve(_edgeList.size());
    for (const kiv::ref_ptr<Edge>& edge : _edgeList)
    {
        indexArray->push_back(edge.valid() && edge->_op1.valid() ? edge->_op1->_index : 0u);
    }
    return indexArray;
}

EdgeCollector::EdgeCollector()
    : _geometry(nullptr)
{
}

EdgeCollector::EdgeCollector(const EdgeCollector& rhs)
    : _geometry(nullptr)
{
    copyFrom(rhs);
}

EdgeCollector& EdgeCollector::operator=(const EdgeCollector& rhs)
{
    if (&rhs == this) return *this;
    clearAll();
    copyFrom(rhs);
    return *this;
}

EdgeCollector::~EdgeCollector()
{
    clearAll();
}

void EdgeCollector::clearAll()
{
    // Points, edges and triangles reference one another; clearing them breaks the cycles
    // so they are freed with the containers.
    for (const kiv::ref_ptr<Edge>& edge : _edgeSet) edge->clear();
    for (const kiv::ref_ptr<Triangle>& triangle : _triangleSet) triangle->clear();
    for (const kiv::ref_ptr<Point>& point : _pointSet) point->clear();
    for (const kiv::ref_ptr<Point>& point : _pointList)
    {
        if (point.valid()) point->clear();
    }
    _edgeSet.clear();
    _triangleSet.clear();
    _pointSet.clear();
    _pointList.clear();
    _geometry = nullptr;
}

void EdgeCollector::copyFrom(const EdgeCollector& rhs)
{
    // A copy gets its own points, edges and triangles: sharing them would let either
    // collector's destructor clear the other's structure.
    _geometry = rhs._geometry;

    std::map<const Point*, kiv::ref_ptr<Point>> points;
    std::map<const Edge*, kiv::ref_ptr<Edge>> edges;
    std::map<const Triangle*, kiv::ref_ptr<Triangle>> triangles;
    std::deque<std::pair<const Point*, Point*>> pointsToLink;
    std::deque<std::pair<const Edge*, Edge*>> edgesToLink;
    std::deque<std::pair<const Triangle*, Triangle*>> trianglesToLink;

    auto mapPoint = [&](const Point* source) -> Point*
    {
        if (!source) return nullptr;
        kiv::ref_ptr<Point>& slot = points[source];
        if (!slot)
        {
            slot = new Point;
            slot->_isProtected = source->_isProtected;
            slot->_index = source->_index;
            slot->_position = source->_position;
            pointsToLink.emplace_back(source, slot.get());
        }
        return slot.get();
    };
    auto mapEdge = [&](const Edge* source) -> Edge*
    {
        if (!source) return nullptr;
        kiv::ref_ptr<Edge>& slot = edges[source];
        if (!slot)
        {
            slot = new Edge;
            slot->_p1 = mapPoint(source->_p1.get());
            slot->_p2 = mapPoint(source->_p2.get());
            slot->_op1 = mapPoint(source->_op1.get());
            slot->_op2 = mapPoint(source->_op2.get());
            edgesToLink.emplace_back(source, slot.get());
        }
        return slot.get();
    };
    auto mapTriangle = [&](const Triangle* source) -> Triangle*
    {
        if (!source) return nullptr;
        kiv::ref_ptr<Triangle>& slot = triangles[source];
        if (!slot)
        {
            slot = new Triangle;
            slot->_p1 = mapPoint(source->_p1.get());
            slot->_p2 = mapPoint(source->_p2.get());
            slot->_p3 = mapPoint(source->_p3.get());
            slot->_op1 = mapPoint(source->_op1.get());
            slot->_op2 = mapPoint(source->_op2.get());
            slot->_op3 = mapPoint(source->_op3.get());
            slot->_e1 = mapEdge(source->_e1.get());
            slot->_e2 = mapEdge(source->_e2.get());
            slot->_e3 = mapEdge(source->_e3.get());
            slot->_plane = source->_plane;
            trianglesToLink.emplace_back(source, slot.get());
        }
        return slot.get();
    };

    for (const kiv::ref_ptr<Point>& point : rhs._pointList) _pointList.push_back(mapPoint(point.get()));
    for (const kiv::ref_ptr<Point>& point : rhs._pointSet) _pointSet.insert(mapPoint(point.get()));
    for (const kiv::ref_ptr<Edge>& edge : rhs._edgeSet) _edgeSet.insert(mapEdge(edge.get()));
    for (const kiv::ref_ptr<Triangle>& triangle : rhs._triangleSet) _triangleSet.insert(mapTriangle(triangle.get()));

    // The triangle sets of points and edges may name objects met for the first time.
    while (!pointsToLink.empty() || !edgesToLink.empty() || !trianglesToLink.empty())
    {
        if (!pointsToLink.empty())
        {
            std::pair<const Point*, Point*> link = pointsToLink.front();
            pointsToLink.pop_front();
            for (const kiv::ref_ptr<Triangle>& triangle : link.first->_triangles)
                link.second->_triangles.insert(mapTriangle(triangle.get()));
        }
        else if (!edgesToLink.empty())
        {
            std::pair<const Edge*, Edge*> link = edgesToLink.front();
            edgesToLink.pop_front();
            for (const kiv::ref_ptr<Triangle>& triangle : link.first->_triangles)
                link.second->_triangles.insert(mapTriangle(triangle.get()));
        }
        else
        {
            trianglesToLink.pop_front();
        }
    }
}

void EdgeCollector::setGeometry(kiv::Geometry* geometry)
{
    clearAll();
    _geometry = geometry;
    if (!geometry) return;

    if (geometry->suitableForOptimization())
    {
        kiv::notify(kiv::INFO) << "EdgeCollector::setGeometry(..): Removing attribute indices" << std::endl;
        geometry->copyToAndOptimize(*geometry);
    }

    kiv::Array* vertices = geometry->getVertexArray();
    const unsigned int numVertices = vertices ? vertices->getNumElements() : 0;
    // Without vertices there is nothing the primitive sets could refer to.
    if (numVertices == 0) return;
    _pointList.reserve(numVertices);
    for (unsigned int i = 0; i < numVertices; ++i)
    {
        kiv::ref_ptr<Point> point = new Point;
        point->_index = i;
        _pointList.push_back(point);
    }
    if (vertices)
    {
        CopyVertexArrayToPointsVisitor copyPoints(_pointList);
        vertices->accept(copyPoints);
    }

    kiv::TriangleIndexFunctor<CollectTriangleOperator> collectTriangles;
    collectTriangles._collector = this;
    geometry->accept(collectTriangles);

    if (collectTriangles._nonFinite > 0)
    {
        kiv::notify(kiv::WARN) << "EdgeCollector::setGeometry(..): skipped " << collectTriangles._nonFinite
                               << " triangles with non-finite vertex positions" << std::endl;
    }
}

EdgeCollector::Triangle* EdgeCollector::addTriangle(unsigned int p1, unsigned int p2, unsigned int p3)
{
    if (!isValidIndex(p1) || !isValidIndex(p2) || !isValidIndex(p3))
    {
        kiv::notify(kiv::WARN) << "EdgeCollector::addTriangle(" << p1 << ", " << p2 << ", " << p3
                               << "): vertex index beyond the " << _pointList.size() << " points; not added" << std::endl;
        return nullptr;
    }

    // Degenerate triangles have no edges of their own.
    if (p1 == p2 || p2 == p3 || p1 == p3) return nullptr;
    const kiv::Vec3d& v1 = _pointList[p1]->_position;
    const kiv::Vec3d& v2 = _pointList[p2]->_position;
    const kiv::Vec3d& v3 = _pointList[p3]->_position;
    if (v1 == v2 || v2 == v3 || v1 == v3) return nullptr;
    if (!isFinite(v1) || !isFinite(v2) || !isFinite(v3))
    {
        kiv::notify(kiv::WARN) << "EdgeCollector::addTriangle(" << p1 << ", " << p2 << ", " << p3
                               << "): non-finite vertex position; not added" << std::endl;
        return nullptr;
    }

    return linkTriangle(p1, p2, p3);
}

EdgeCollector::Triangle* EdgeCollector::addTriangle(Point* p1, Point* p2, Point* p3)
{
    if (!p1 || !p2 || !p3) return nullptr;
    if (p1 == p2 || p2 == p3 || p1 == p3) return nullptr;
    if (p1->_position == p2->_position || p2->_position == p3->_position || p1->_position == p3->_position) return nullptr;
    if (!isFinite(p1->_position) || !isFinite(p2->_position) || !isFinite(p3->_position))
    {
        kiv::notify(kiv::WARN) << "EdgeCollector::addTriangle(Point*, Point*, Point*): non-finite vertex position; not added"
                               << std::endl;
        return nullptr;
    }

    return linkTriangle(p1, p2, p3);
}

// Shared by both addTriangle forms once their checks have passed: the points (by index or
// object) are taken last to first, then the edges are linked in the ordered points' order.
template<class PointRef>
EdgeCollector::Triangle* EdgeCollector::linkTriangle(PointRef p1, PointRef p2, PointRef p3)
{
    kiv::ref_ptr<Triangle> triangle = new Triangle;

    Point* points[3];
    points[2] = addPoint(triangle.get(), p3);
    points[1] = addPoint(triangle.get(), p2);
    points[0] = addPoint(triangle.get(), p1);

    triangle->setOrderedPoints(points[0], points[1], points[2]);

    triangle->_e1 = addEdge(triangle.get(), triangle->_op1.get(), triangle->_op2.get());
    triangle->_e2 = addEdge(triangle.get(), triangle->_op2.get(), triangle->_op3.get());
    triangle->_e3 = addEdge(triangle.get(), triangle->_op3.get(), triangle->_op1.get());

    _triangleSet.insert(triangle);
    return triangle.get();
}

EdgeCollector::Edge* EdgeCollector::addEdge(Triangle* triangle, Point* p1, Point* p2)
{
    kiv::ref_ptr<Edge> edge = new Edge;
    edge->setOrderedPoints(p1, p2);

    EdgeSet::iterator itr = _edgeSet.find(edge);
    if (itr == _edgeSet.end()) _edgeSet.insert(edge);
    else edge = *itr;

    if (triangle) edge->addTriangle(triangle);
    return edge.get();
}

EdgeCollector::Point* EdgeCollector::addPoint(Triangle* triangle, unsigned int p1)
{
    if (!isValidIndex(p1)) return nullptr;
    return addPoint(triangle, _pointList[p1].get());
}

EdgeCollector::Point* EdgeCollector::addPoint(Triangle* triangle, Point* point)
{
    if (!point) return nullptr;

    kiv::ref_ptr<Point> used = point;
    PointSet::iterator itr = _pointSet.find(used);
    if (itr == _pointSet.end()) _pointSet.insert(used);
    else used = *itr;

    if (triangle) used->_triangles.insert(triangle);
    return used.get();
}

void EdgeCollector::getBoundaryEdgeList(EdgeList& el)
{
    for (const kiv::ref_ptr<Edge>& edge : _edgeSet)
    {
        if (edge->isBoundaryEdge()) el.push_back(edge);
    }
}

bool EdgeCollector::extractBoundaryEdgeloop(EdgeList& el, Edgeloop& edgeloop)
{
    if (el.empty()) return false;
    LoopChainer chainer(el);
    const bool closed = chainer.extract(edgeloop);
    chainer.compact();
    return closed;
}

bool EdgeCollector::extractBoundaryEdgeloopList(EdgeList& el, EdgeloopList& edgeloopList)
{
    LoopChainer chainer(el);
    bool ok = true;
    while (chainer.hasEdges())
    {
        kiv::ref_ptr<Edgeloop> edgeloop = new Edgeloop;
        if (!chainer.extract(*edgeloop))
        {
            ok = false;
            break;
        }
        edgeloopList.push_back(edgeloop);
    }
    chainer.compact();
    return ok;
}

void EdgeCollector::getEdgeloopIndexList(IndexArrayList& ial)
{
    EdgeList edgeList;
    getBoundaryEdgeList(edgeList);

    EdgeloopList edgeloopList;
    if (!extractBoundaryEdgeloopList(edgeList, edgeloopList))
    {
        kiv::notify(kiv::WARN) << "EdgeCollector: fail to collect Edgeloop.\n\n\n" << std::endl;
        return;
    }

    for (const kiv::ref_ptr<Edgeloop>& edgeloop : edgeloopList) ial.push_back(edgeloop->toIndexArray());
}

}
