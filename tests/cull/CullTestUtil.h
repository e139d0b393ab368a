/*
 * Supplies the cull tests with box geometry, a single-view rig and readers for what a cull has
 * filed. A test builds a scene, passes it to cull() and then walks the state graph for its leaves
 * or drawables. The rig keeps its visitor, graph and stage from one cull to the next, so culling
 * twice also exercises their reuse. The readers return plain pointers that hold no reference.
 */
#ifndef KIVUTIL_TESTS_CULLTESTUTIL_H
#define KIVUTIL_TESTS_CULLTESTUTIL_H

// Small scenes and a rig that runs one cull the way the frame driver does: reset the stage,
// clean the state graph, reset the visitor, push viewport, projection and view, accept,
// pop.

#include <kivUtil/CullVisitor>
#include <kivUtil/RenderStage>
#include <kivUtil/StateGraph>

#include <kiv/Array>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Matrixd>
#include <kiv/PrimitiveSet>
#include <kiv/Viewport>

#include <functional>
#include <vector>

namespace culltest {

/** A closed box of triangles from min to max. */
inline kiv::Geometry* makeBox(const kiv::Vec3& min, const kiv::Vec3& max)
{
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    // The bits of k pick max or min for x, y and z in turn: corner 5 (binary 101) is max x, min y,
    // max z.
    for (unsigned int k = 0; k < 8; ++k)
        v->push_back(kiv::Vec3((k & 1) ? max.x() : min.x(), (k & 2) ? max.y() : min.y(), (k & 4) ? max.z() : min.z()));
    // Corner indices, two triangles to a side; the first two triangles use corners 0 to 3, the
    // side at min z.
    static const unsigned char faces[12][3] = {
        {0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
        {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    kiv::ref_ptr<kiv::Vec3Array> tri = new kiv::Vec3Array;
    // Corners are written out per triangle, 12 * 3 = 36 vertices, so the box can be drawn without
    // an index array.
    for (const auto& f : faces) for (unsigned char i : f) tri->push_back((*v)[i]);
    kiv::Geometry* g = new kiv::Geometry;
    g->setVertexArray(tri.get());
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, static_cast<int>(tri->size())));
    return g;
}

// The parameter half is half the edge length, so the box's diagonal is about 3.46 times it.
inline kiv::Geometry* makeBoxAt(const kiv::Vec3& centre, float half)
{
    return makeBox(centre - kiv::Vec3(half, half, half), centre + kiv::Vec3(half, half, half));
}

inline kiv::Geode* geodeWith(kiv::Drawable* d)
{
    kiv::Geode* g = new kiv::Geode;
    g->addDrawable(d);
    return g;
}

/** One view: 90 degree perspective (near 1, far 1000), identity view, 100 x 100 viewport. */
struct CullRig
{
    kiv::ref_ptr<kivUtil::CullVisitor> cv = new kivUtil::CullVisitor;
    kiv::ref_ptr<kivUtil::StateGraph> graph = new kivUtil::StateGraph;
    kiv::ref_ptr<kivUtil::RenderStage> stage = new kivUtil::RenderStage;
    kiv::ref_ptr<kiv::Viewport> viewport = new kiv::Viewport(0, 0, 100, 100);
    kiv::ref_ptr<kiv::RefMatrixd> projection = new kiv::RefMatrixd;
    kiv::ref_ptr<kiv::RefMatrixd> view = new kiv::RefMatrixd;

    // Set once, not per cull. Fitting near and far changes this matrix in place, so a later cull
    // on the same rig starts from the fitted projection. Before fitting, a point is in view
    // sideways while |x| and |y| do not exceed its depth.
    CullRig() { projection->makePerspective(90.0, 1.0, 1.0, 1000.0); }

    void cull(kiv::Node* scene)
    {
        stage->reset();
        graph->clean();
        cv->reset();
        cv->setStateGraph(graph.get());
        cv->setRenderStage(stage.get());
        stage->setViewport(viewport.get());
        cv->pushViewport(viewport.get());
        cv->pushProjectionMatrix(projection.get());
        cv->pushModelViewMatrix(view.get(), kiv::Transform::ABSOLUTE_RF);
        // A null scene still runs the whole frame around it, with nothing filed.
        if (scene) scene->accept(*cv);
        cv->popModelViewMatrix();
        cv->popProjectionMatrix();
        cv->popViewport();
    }
};

/** Every leaf under node, depth first, in key order. */
inline void collectLeaves(const kivUtil::StateGraph* node, std::vector<const kivUtil::RenderLeaf*>& out)
{
    // Appends without clearing out, which lets the recursion gather all levels in one list; a
    // caller passes an empty vector.
    for (const auto& leaf : node->_leaves) out.push_back(leaf.get());
    for (const auto& child : node->_children) collectLeaves(child.second.get(), out);
}

inline std::vector<const kiv::Drawable*> drawablesOf(const kivUtil::StateGraph* root)
{
    std::vector<const kivUtil::RenderLeaf*> leaves;
    collectLeaves(root, leaves);
    std::vector<const kiv::Drawable*> out;
    for (const auto* l : leaves) out.push_back(l->getDrawable());
    return out;
}

}

#endif
