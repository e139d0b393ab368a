// Geode and geometry merging, spatial grouping and the texture atlas, on small scenes built
// for each rule; pictures are checked in OptimizerPictureTest.

#include <kivUtil/Optimizer>

#include <kiv/Billboard>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>
#include <kiv/Image>
#include <kiv/MatrixTransform>
#include <kiv/StateSet>
#include <kiv/TexMat>
#include <kiv/Texture2D>

#include <gtest/gtest.h>

#include "NotifyCapture.h"
#include "OptimizerScenes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

using kiv::ref_ptr;
using kivUtil::Optimizer;

namespace {

typedef Optimizer::MergeGeometryVisitor MGV;

/** n vertices along x from x0, per-vertex normals (0,0,1) and texture coordinates (i, 0.5),
  * drawn as one DrawArrays of the given mode. */
kiv::Geometry* makeStrip(unsigned int n, float x0, GLenum mode = GL_POINTS)
{
    kiv::Geometry* g = new kiv::Geometry;
    kiv::Vec3Array* v = new kiv::Vec3Array;
    kiv::Vec3Array* nrm = new kiv::Vec3Array;
    kiv::Vec2Array* tc = new kiv::Vec2Array;
    for (unsigned int i = 0; i < n; ++i)
    {
        // Different x0 values let a test tell from x alone which geometry a merged vertex came
        // from, and in which order it was appended.
        v->push_back(kiv::Vec3(x0 + float(i), 0.0f, 0.0f));
        nrm->push_back(kiv::Vec3(0.0f, 0.0f, 1.0f));
        tc->push_back(kiv::Vec2(float(i), 0.5f));
    }
    g->setVertexArray(v);
    g->setNormalArray(nrm, kiv::Geometry::BIND_PER_VERTEX);
    g->setTexCoordArray(0, tc);
    g->addPrimitiveSet(new kiv::DrawArrays(mode, 0, GLsizei(n)));
    return g;
}

const kiv::Vec3Array* vertices(const kiv::Drawable* d)
{
    return kivtest::vertexArrayOf(d->asGeometry());
}

// Fills each channel from seed, column, row and channel, reduced modulo 256, so that a shifted or
// swapped texel shows up in a byte comparison. With seed 1, column 2, row 3, channel 1 the byte is
// 1 + 14 + 39 + 51 = 105.
kiv::Image* makeImage(int s, int t, unsigned char seed, GLenum format = GL_RGB)
{
    kiv::Image* image = new kiv::Image;
    image->allocateImage(s, t, 1, format, GL_UNSIGNED_BYTE);
    // 3 bytes for GL_RGB and 4 for GL_RGBA, as each channel is one unsigned byte.
    const unsigned int bytes = image->getPixelSizeInBits() / 8;
    for (int r = 0; r < t; ++r)
        for (int c = 0; c < s; ++c)
        {
            unsigned char* p = image->data(c, r);
            for (unsigned int b = 0; b < bytes; ++b) p[b] = static_cast<unsigned char>(seed + 7 * c + 13 * r + 51 * b);
        }
    return image;
}

// Clamping is the default because the builder takes clamped textures as they are; REPEAT and
// MIRROR ones are turned away (see UnsuitableSourcesStayApart).
kiv::Texture2D* makeTexture(int s, int t, unsigned char seed, kiv::Texture::WrapMode wrap = kiv::Texture::CLAMP)
{
    kiv::Texture2D* texture = new kiv::Texture2D(makeImage(s, t, seed));
    texture->setWrap(kiv::Texture::WRAP_S, wrap);
    texture->setWrap(kiv::Texture::WRAP_T, wrap);
    return texture;
}

/** Two clamped textures (s0 x t0, then s1 x t1) where the first also comes first in address
  * order: the atlas visitor takes its sources in pointer order, and the placements a test
  * expects must not hang on where the heap put the objects. */
std::pair<ref_ptr<kiv::Texture2D>, ref_ptr<kiv::Texture2D>> makeTexturesInAddressOrder(int s0, int t0, int s1, int t1)
{
    ref_ptr<kiv::Texture2D> first = makeTexture(s0, t0, 1);
    ref_ptr<kiv::Texture2D> second = makeTexture(s1, t1, 2);
    // When the second object has the lower address, the images change places first and the
    // pointers after. The object returned first then has both the lower address and the s0 x t0
    // image.
    if (second.get() < first.get())
    {
        // Holds the image while first lets go of it; without this reference the next line could
        // destroy it before second receives it.
        ref_ptr<kiv::Image> image = first->getImage();
        first->setImage(second->getImage());
        second->setImage(image.get());
        std::swap(first, second);
    }
    return std::make_pair(first, second);
}

}

// ---- geometry merging ---------------------------------------------------------------------------

TEST(MergeGeometryTest, CompatibleGeometriesKeepEveryVertexIndexAndAttributeInOrder)
{
    ref_ptr<kiv::Geode> geode = new kiv::Geode;
    kiv::Geometry* a = makeStrip(3, 0.0f, GL_TRIANGLES);
    kiv::Geometry* b = makeStrip(3, 10.0f, GL_TRIANGLES);
    // Drops the DrawArrays that makeStrip added, so b is drawn by the element list alone. Its
    // reversed order 2, 1, 0 shows whether the offset keeps the index order.
    b->setPrimitiveSetList(kiv::Geometry::PrimitiveSetList());
    kiv::DrawElementsUShort* elements = new kiv::DrawElementsUShort(GL_TRIANGLES);
    for (GLushort i : {2, 1, 0}) elements->push_back(i);
    b->addPrimitiveSet(elements);
    kiv::Geometry* c = makeStrip(2, 20.0f, GL_LINES);
    geode->addDrawable(a);
    geode->addDrawable(b);
    geode->addDrawable(c);

    MGV mgv;
    // The result is false although three drawables become one, so the outcome has to be read from
    // the geode and not from the return value.
    EXPECT_FALSE(mgv.mergeGeode(*geode));

    ASSERT_EQ(geode->getNumDrawables(), 1u);
    kiv::Geometry* merged = geode->getDrawable(0)->asGeometry();
    const kiv::Vec3Array* v = vertices(merged);
    ASSERT_NE(v, nullptr);
    // Sorted by the first primitive set's kind and mode: DrawArrays lines (c), DrawArrays
    // triangles (a), then elements (b).
    std::vector<float> xs;
    for (const kiv::Vec3& p : *v) xs.push_back(p.x());
    // c's two vertices come first, then a's three, then b's three, each run in its own order. The
    // drawables had been added as a, b, c.
    EXPECT_EQ(xs, (std::vector<float>{20, 21, 0, 1, 2, 10, 11, 12}));
    const kiv::Vec2Array* tc = dynamic_cast<const kiv::Vec2Array*>(merged->getTexCoordArray(0));
    ASSERT_NE(tc, nullptr);
    std::vector<float> ss;
    for (const kiv::Vec2& t : *tc) ss.push_back(t.x());
    // The coordinates restart at 0 for each source geometry, which shows that this array was
    // appended in the same order as the vertices.
    EXPECT_EQ(ss, (std::vector<float>{0, 1, 0, 1, 2, 0, 1, 2}));
    // 2 + 3 + 3: a per-vertex array must grow to the same length as the vertex array.
    EXPECT_EQ(merged->getNormalArray()->getNumElements(), 8u);

    ASSERT_EQ(merged->getNumPrimitiveSets(), 3u);
    const kiv::DrawArrays* lines = dynamic_cast<const kiv::DrawArrays*>(merged->getPrimitiveSet(0));
    const kiv::DrawArrays* tris = dynamic_cast<const kiv::DrawArrays*>(merged->getPrimitiveSet(1));
    const kiv::DrawElementsUShort* offset = dynamic_cast<const kiv::DrawElementsUShort*>(merged->getPrimitiveSet(2));
    ASSERT_TRUE(lines && tris && offset);
    EXPECT_EQ(lines->getMode(), GLenum(GL_LINES));
    // c leads the merged arrays, so its range is not moved; a's range starts after c's two
    // vertices, at 2.
    EXPECT_EQ(lines->getFirst(), 0);
    EXPECT_EQ(tris->getFirst(), 2);
    EXPECT_EQ(tris->getCount(), 3);
    // b's vertices start at 2 + 3 = 5, so the indices 2, 1, 0 become 7, 6, 5.
    EXPECT_EQ(std::vector<GLushort>(offset->begin(), offset->end()), (std::vector<GLushort>{7, 6, 5}));
}

TEST(MergeGeometryTest, ArraysHeldByBothGeometriesAndSelfMergeStayIntact)
{
    // Two geometries holding one vertex-attribute index array: appending it to itself gives
    // the old entries, then the same offset by the first geometry's attribute count.
    ref_ptr<kiv::Geometry> a = makeStrip(3, 0.0f, GL_TRIANGLES);
    ref_ptr<kiv::Geometry> b = makeStrip(3, 10.0f, GL_TRIANGLES);
    kiv::FloatArray* attrA = new kiv::FloatArray;
    kiv::FloatArray* attrB = new kiv::FloatArray;
    for (float f : {1.0f, 2.0f, 3.0f}) attrA->push_back(f);
    for (float f : {4.0f, 5.0f}) attrB->push_back(f);
    kiv::UShortArray* indices = new kiv::UShortArray;
    for (GLushort i : {0, 2, 1}) indices->push_back(i);
    a->setVertexAttribArray(1, attrA);
    b->setVertexAttribArray(1, attrB);
    a->setVertexAttribIndices(1, indices);
    b->setVertexAttribIndices(1, indices);
    // The second geometry is appended to the first. The arrays of a are extended in place, which
    // is why indices and attrA can be read afterwards through the old pointers.
    EXPECT_TRUE(MGV::mergeGeometry(*a, *b));
    // The offset is the 3 entries attrA had before the merge: 0, 2, 1 give 3, 5, 4. Reading the
    // list while it grows, or offsetting the old half too, would break this.
    EXPECT_EQ(std::vector<GLushort>(indices->begin(), indices->end()), (std::vector<GLushort>{0, 2, 1, 3, 5, 4}));
    EXPECT_EQ(std::vector<float>(attrA->begin(), attrA->end()), (std::vector<float>{1, 2, 3, 4, 5}));

    // A geometry is never merged into itself: it is reported and left as it was.
    ref_ptr<kiv::Geometry> c = makeStrip(3, 0.0f, GL_TRIANGLES);
    // Created just before the self-merge, so the count of 1 covers this call.
    kivtest::NotifyCapture capture(kiv::WARN);
    EXPECT_FALSE(MGV::mergeGeometry(*c, *c));
    EXPECT_EQ(capture.count(kiv::WARN, "cannot merge a geometry with itself"), 1);
    // Still 3 vertices, and below still one range of 3: the refusal comes before anything has been
    // appended.
    EXPECT_EQ(vertices(c.get())->size(), 3u);
    ASSERT_EQ(c->getNumPrimitiveSets(), 1u);
    const kiv::DrawArrays* arrays = dynamic_cast<const kiv::DrawArrays*>(c->getPrimitiveSet(0));
    ASSERT_NE(arrays, nullptr);
    EXPECT_EQ(arrays->getFirst(), 0);
    EXPECT_EQ(arrays->getCount(), 3);

    // A geode listing each of two compatible geometries twice: each is merged once, and the
    // indices of the second are offset once.
    ref_ptr<kiv::Geode> geode = new kiv::Geode;
    // Two vertices and the list 0, 1, 1, where the repeated index gives a third value to check
    // after the offset.
    kiv::Geometry* d = makeStrip(2, 30.0f, GL_TRIANGLES);
    d->setPrimitiveSetList(kiv::Geometry::PrimitiveSetList());
    kiv::DrawElementsUShort* elements = new kiv::DrawElementsUShort(GL_TRIANGLES);
    for (GLushort i : {0, 1, 1}) elements->push_back(i);
    d->addPrimitiveSet(elements);
    // c can be used again because the refused self-merge left it unchanged. The geode now lists c,
    // c, d, d.
    for (kiv::Geometry* g : {c.get(), c.get(), d, d}) geode->addDrawable(g);
    MGV mgv;
    mgv.mergeGeode(*geode);
    ASSERT_EQ(geode->getNumDrawables(), 1u);
    kiv::Geometry* merged = geode->getDrawable(0)->asGeometry();
    std::vector<float> xs;
    for (const kiv::Vec3& p : *vertices(merged)) xs.push_back(p.x());
    // Three vertices from c and two from d; a geometry merged once per listing would add its
    // vertices again.
    EXPECT_EQ(xs, (std::vector<float>{0, 1, 2, 30, 31}));
    ASSERT_EQ(merged->getNumPrimitiveSets(), 2u);
    const kiv::DrawElementsUShort* offset = dynamic_cast<const kiv::DrawElementsUShort*>(merged->getPrimitiveSet(1));
    ASSERT_NE(offset, nullptr);
    // c contributes 3 vertices, so 0, 1, 1 become 3, 4, 4. A second offset would show as larger
    // values.
    EXPECT_EQ(std::vector<GLushort>(offset->begin(), offset->end()), (std::vector<GLushort>{3, 4, 4}));
}

// The merged total has to stay below 10000. 4999 + 5000 = 9999 is merged, while 5000 + 5000 =
// 10000 is not. Of three strips of 4000, two make 8000 and the third, which would bring 12000,
// stays by itself.
TEST(MergeGeometryTest, VertexBudgetIsStrict)
{
    struct Case { std::vector<unsigned int> sizes; std::vector<unsigned int> expected; };
    const std::vector<Case> cases = {
        {{4000, 4000, 4000}, {8000, 4000}},
        {{5000, 5000}, {5000, 5000}},
        {{4999, 5000}, {9999}},
    };
    for (const Case& c : cases)
    {
        ref_ptr<kiv::Geode> geode = new kiv::Geode;
        float x = 0.0f;
        for (unsigned int n : c.sizes)
        {
            // Each strip starts where the last one ended, so x = 0 belongs to the first strip
            // alone and the check after the merge can recognise it.
            geode->addDrawable(makeStrip(n, x));
            x += float(n);
        }
        MGV mgv;
        mgv.mergeGeode(*geode);
        std::vector<unsigned int> counts;
        for (unsigned int i = 0; i < geode->getNumDrawables(); ++i) counts.push_back(vertices(geode->getDrawable(i))->size());
        EXPECT_EQ(counts, c.expected) << c.sizes.size();
        // The first strip's first vertex still leads the first drawable, so merging has not put a
        // later strip in front of it.
        EXPECT_FLOAT_EQ((*vertices(geode->getDrawable(0)))[0].x(), 0.0f);
    }
}

TEST(MergeGeometryTest, IncompatibleGeometriesStayApart)
{
    // Each case changes one property of one of two otherwise alike strips, so a failure names the
    // property that the compatibility test overlooked.
    typedef std::function<void(kiv::Geometry&)> Change;
    const std::vector<std::pair<const char*, Change>> cases = {
        {"state set", [](kiv::Geometry& g) { g.setStateSet(new kiv::StateSet); }},
        {"normal binding", [](kiv::Geometry& g) {
             // One normal for the whole geometry against one per vertex: the joined array could
             // follow neither binding.
             kiv::Vec3Array* n = new kiv::Vec3Array;
             n->push_back(kiv::Vec3(0, 0, 1));
             g.setNormalArray(n, kiv::Geometry::BIND_OVERALL);
         }},
        {"colour binding", [](kiv::Geometry& g) {
             // Only the changed strip has colours, so a merged per-vertex colour array would have
             // no entries for the plain strip's vertices.
             kiv::Vec4Array* col = new kiv::Vec4Array(g.getVertexArray()->getNumElements());
             g.setColorArray(col, kiv::Geometry::BIND_PER_VERTEX);
         }},
        {"texture units", [](kiv::Geometry& g) { g.setTexCoordArray(1, new kiv::Vec2Array(4)); }},
        {"vertex indices", [](kiv::Geometry& g) {
             // The identity list 0 to 3 leaves the drawn result as it was; the presence of indices
             // on one side alone must be enough to refuse.
             kiv::UShortArray* idx = new kiv::UShortArray;
             for (GLushort i = 0; i < 4; ++i) idx->push_back(i);
             g.setVertexIndices(idx);
         }},
        {"vertex attributes", [](kiv::Geometry& g) { g.setVertexAttribArray(0, new kiv::FloatArray(4)); }},
        {"user data", [](kiv::Geometry& g) { g.setUserData(new kiv::Geometry); }},
    };
    for (const auto& c : cases)
    {
        ref_ptr<kiv::Geode> geode = new kiv::Geode;
        // Held here as well as in the geode, so both strips can be examined after the pass
        // whatever it does to the drawable list.
        ref_ptr<kiv::Geometry> plain = makeStrip(4, 0.0f);
        ref_ptr<kiv::Geometry> changed = makeStrip(4, 10.0f);
        c.second(*changed);
        geode->addDrawable(plain.get());
        geode->addDrawable(changed.get());
        Optimizer optimizer;
        MGV mgv(&optimizer);
        mgv.mergeGeode(*geode);
        // Besides two drawables, both vertex counts must still be 4; otherwise a merge given up
        // halfway, with some arrays already appended, would go unnoticed.
        ASSERT_EQ(geode->getNumDrawables(), 2u) << c.first;
        EXPECT_EQ(vertices(plain.get())->size(), 4u) << c.first;
        EXPECT_EQ(vertices(changed.get())->size(), 4u) << c.first;
    }
}

TEST(MergeGeometryTest, OverallColoursMergeOnlyWhenEqual)
{
    for (bool equal : {true, false})
    {
        ref_ptr<kiv::Geode> geode = new kiv::Geode;
        for (int k = 0; k < 2; ++k)
        {
            kiv::Geometry* g = makeStrip(4, 10.0f * k);
            kiv::Vec4Array* col = new kiv::Vec4Array;
            // Red for both strips in the equal case. In the other, the second strip gets green 1
            // instead of 0, so the arrays agree in size and binding and differ in value only.
            col->push_back(kiv::Vec4(1.0f, (equal || k == 0) ? 0.0f : 1.0f, 0.0f, 1.0f));
            g->setColorArray(col, kiv::Geometry::BIND_OVERALL);
            geode->addDrawable(g);
        }
        MGV().mergeGeode(*geode);
        EXPECT_EQ(geode->getNumDrawables(), equal ? 1u : 2u);
        // BIND_OVERALL has a single value for the whole geometry, so equal colours must be kept
        // once and not appended to make two.
        if (equal) { EXPECT_EQ(geode->getDrawable(0)->asGeometry()->getColorArray()->getNumElements(), 1u); }
    }
}

TEST(MergeGeometryTest, SharedArraysAreNeverMergedAndComeFirst)
{
    ref_ptr<kiv::Geode> geode = new kiv::Geode;
    ref_ptr<kiv::Geometry> a = makeStrip(4, 0.0f);
    ref_ptr<kiv::Geometry> b = makeStrip(4, 10.0f);
    ref_ptr<kiv::Geometry> shared = makeStrip(4, 20.0f);
    // Not part of the geode: it is only there to hold a second reference to the vertex array.
    // Appending to that array would change this geometry too.
    ref_ptr<kiv::Geometry> elsewhere = new kiv::Geometry;
    elsewhere->setVertexArray(shared->getVertexArray());
    geode->addDrawable(a.get());
    geode->addDrawable(shared.get());
    geode->addDrawable(b.get());
    MGV().mergeGeode(*geode);
    ASSERT_EQ(geode->getNumDrawables(), 2u);
    // Shared was added between a and b, yet it comes first and unmerged; a follows, holding its
    // own 4 vertices and b's 4.
    EXPECT_EQ(geode->getDrawable(0), shared.get());
    EXPECT_EQ(geode->getDrawable(1), a.get());
    EXPECT_EQ(vertices(a.get())->size(), 8u);
    EXPECT_TRUE(MGV::geometryContainsSharedArrays(*shared));
    // a has been extended by now and is still the sole holder of its arrays, so it would remain
    // open to further merging.
    EXPECT_FALSE(MGV::geometryContainsSharedArrays(*a));
}

// An index type is kept while the largest shifted index fits. 50 + 200 = 250 fits a byte, 100 +
// 200 = 300 needs a short, and 70000 + 200 = 70200 passes 65535 and needs an int.
TEST(MergeGeometryTest, ElementListsWidenWhenOffsetIndicesOverflow)
{
    struct Case { unsigned int lhsVertices; kiv::PrimitiveSet::Type expected; GLuint first; };
    for (const Case& c : {Case{50, kiv::PrimitiveSet::DrawElementsUBytePrimitiveType, 50},
                          Case{100, kiv::PrimitiveSet::DrawElementsUShortPrimitiveType, 100},
                          Case{70000, kiv::PrimitiveSet::DrawElementsUIntPrimitiveType, 70000}})
    {
        ref_ptr<kiv::Geometry> lhs = makeStrip(c.lhsVertices, 0.0f);
        // 201 vertices make 200 the highest valid index, which is then used in the list to force
        // the widening.
        ref_ptr<kiv::Geometry> rhs = makeStrip(201, 0.0f);
        rhs->setPrimitiveSetList(kiv::Geometry::PrimitiveSetList());
        kiv::DrawElementsUByte* ub = new kiv::DrawElementsUByte(GL_POINTS);
        ub->push_back(0);
        ub->push_back(200);
        rhs->addPrimitiveSet(ub);
        // Calls mergeGeometry directly, where the budget of VertexBudgetIsStrict does not apply:
        // the last case makes 70201 vertices.
        ASSERT_TRUE(MGV::mergeGeometry(*lhs, *rhs));
        ASSERT_EQ(lhs->getNumPrimitiveSets(), 2u);
        // Set 0 is the left side's own DrawArrays; the list that was offset, and perhaps replaced
        // by a wider one, follows it.
        const kiv::PrimitiveSet* p = lhs->getPrimitiveSet(1);
        EXPECT_EQ(p->getType(), c.expected) << c.lhsVertices;
        EXPECT_EQ(p->getNumIndices(), 2u);
        // Read through the base class, since the concrete list type differs from case to case.
        EXPECT_EQ(p->index(0), c.first);
        EXPECT_EQ(p->index(1), c.first + 200);
        EXPECT_EQ(vertices(lhs.get())->size(), c.lhsVertices + 201);
    }
}

TEST(MergeGeometryTest, AdjacentPrimitiveSetsJoin)
{
    ref_ptr<kiv::Geode> geode = new kiv::Geode;
    kiv::Geometry* g = makeStrip(16, 0.0f, GL_TRIANGLES);
    g->setPrimitiveSetList(kiv::Geometry::PrimitiveSetList());
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 6));
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 6, 3));   // joins: 0..9
    // The joined range ends at vertex 8, so a range starting at 12 leaves 9 to 11 undrawn; joining
    // it would draw them.
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 12, 3));  // gap: stays
    // A four-sided polygon is the same shape as one quad, so it can be turned into GL_QUADS and
    // joined with the quads added after it.
    kiv::DrawElementsUShort* polygon = new kiv::DrawElementsUShort(GL_POLYGON);
    for (GLushort i : {0, 1, 2, 3}) polygon->push_back(i);
    kiv::DrawElementsUShort* quads = new kiv::DrawElementsUShort(GL_QUADS);
    for (GLushort i : {4, 5, 6, 7}) quads->push_back(i);
    g->addPrimitiveSet(polygon);
    g->addPrimitiveSet(quads);
    // With three indices a polygon is a triangle. It becomes GL_TRIANGLES and, having another mode
    // than the quads, stays a set of its own.
    kiv::DrawElementsUShort* triangle = new kiv::DrawElementsUShort(GL_POLYGON);
    for (GLushort i : {8, 9, 10}) triangle->push_back(i);
    g->addPrimitiveSet(triangle);
    geode->addDrawable(g);

    // The geode holds a single drawable, so there is no geometry to merge with; joining primitive
    // sets happens all the same.
    MGV().mergeGeode(*geode);
    // Six sets become four: arrays 0 to 8, arrays from 12, the quads with 4 + 4 = 8 indices, and
    // the triangle.
    ASSERT_EQ(g->getNumPrimitiveSets(), 4u);
    const kiv::DrawArrays* joined = dynamic_cast<const kiv::DrawArrays*>(g->getPrimitiveSet(0));
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(joined->getCount(), 9);
    EXPECT_EQ(static_cast<const kiv::DrawArrays*>(g->getPrimitiveSet(1))->getFirst(), 12);
    EXPECT_EQ(g->getPrimitiveSet(2)->getMode(), GLenum(GL_QUADS));
    EXPECT_EQ(g->getPrimitiveSet(2)->getNumIndices(), 8u);
    EXPECT_EQ(g->getPrimitiveSet(3)->getMode(), GLenum(GL_TRIANGLES));

    // Per-primitive-set normals keep every set.
    ref_ptr<kiv::Geode> perSet = new kiv::Geode;
    kiv::Geometry* h = makeStrip(9, 0.0f, GL_TRIANGLES);
    h->setPrimitiveSetList(kiv::Geometry::PrimitiveSetList());
    h->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 6));
    h->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 6, 3));
    // These two ranges touch and would otherwise join. With one normal per set, joining them would
    // leave two normals for one set and light the second range with the first normal.
    h->setNormalArray(new kiv::Vec3Array(2), kiv::Geometry::BIND_PER_PRIMITIVE_SET);
    perSet->addDrawable(h);
    MGV().mergeGeode(*perSet);
    EXPECT_EQ(h->getNumPrimitiveSets(), 2u);
}

TEST(MergeGeometryTest, BillboardsAreLeftAlone)
{
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::Billboard> billboard = new kiv::Billboard;
    billboard->addDrawable(makeStrip(3, 0.0f));
    billboard->addDrawable(makeStrip(3, 5.0f));
    root->addChild(billboard.get());
    MGV mgv;
    // The strips would merge in a plain geode, as the tests above show, so the count of two that
    // follows depends on the node being a Billboard.
    root->accept(mgv);
    EXPECT_EQ(billboard->getNumDrawables(), 2u);
}

// ---- geode merging ------------------------------------------------------------------------------

TEST(MergeGeodesTest, GeodesOfOneMaskAndStateMergeAfterTheOtherChildren)
{
    // One StateSet object is given to all three geodes, which leaves the node mask as the
    // difference that keeps r apart.
    ref_ptr<kiv::StateSet> s = new kiv::StateSet;
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::Geode> p = kivtest::makeGeode(kivtest::makeTriangle());
    ref_ptr<kiv::Group> g = new kiv::Group;
    ref_ptr<kiv::Geode> q = kivtest::makeGeode(kivtest::makeTriangle(kiv::Vec3(2, 0, 0)));
    ref_ptr<kiv::Geode> r = kivtest::makeGeode(kivtest::makeTriangle(kiv::Vec3(4, 0, 0)));
    p->setNodeMask(1);
    q->setNodeMask(1);
    r->setNodeMask(2);
    p->setStateSet(s.get());
    q->setStateSet(s.get());
    r->setStateSet(s.get());
    // The casts give the braced list a single element type. The order p, g, q, r puts the group
    // between two mergeable geodes, so they are found although they are not neighbours.
    for (kiv::Node* n : {static_cast<kiv::Node*>(p.get()), static_cast<kiv::Node*>(g.get()),
                         static_cast<kiv::Node*>(q.get()), static_cast<kiv::Node*>(r.get())})
        root->addChild(n);
    // A nested group's geodes merge too; a transform's do not.
    ref_ptr<kiv::Geode> g1 = kivtest::makeGeode(kivtest::makeTriangle());
    ref_ptr<kiv::Geode> g2 = kivtest::makeGeode(kivtest::makeTriangle());
    g->addChild(g1.get());
    g->addChild(g2.get());
    ref_ptr<kiv::MatrixTransform> mt = kivtest::makeTransform(kiv::Matrixd());
    // Two alike geodes below a transform, which would merge under a plain group; they show that
    // the transform's own children are left alone.
    mt->addChild(kivtest::makeGeode(kivtest::makeTriangle()));
    mt->addChild(kivtest::makeGeode(kivtest::makeTriangle()));
    g->addChild(mt.get());

    Optimizer::MergeGeodesVisitor visitor;
    root->accept(visitor);

    // Four children become three: g moves to the front as the one child that is no geode, then p,
    // which has taken over q's drawable, then r.
    ASSERT_EQ(root->getNumChildren(), 3u);
    EXPECT_EQ(root->getChild(0), g.get());
    EXPECT_EQ(root->getChild(1), p.get());
    EXPECT_EQ(root->getChild(2), r.get());
    ASSERT_EQ(p->getNumDrawables(), 2u);
    // q is out of the tree but alive through its ref_ptr, and it still lists its drawable. The
    // same object in both shows that it was passed on and not copied.
    EXPECT_EQ(p->getDrawable(1), q->getDrawable(0));
    ASSERT_EQ(g->getNumChildren(), 2u);
    // mt was added last and now comes first, so the rule that other children precede the merged
    // geodes holds in nested groups too.
    EXPECT_EQ(g->getChild(0), mt.get());
    EXPECT_EQ(g->getChild(1), g1.get());
    EXPECT_EQ(g1->getNumDrawables(), 2u);
    EXPECT_EQ(mt->getNumChildren(), 2u);

    // Refused group: unchanged.
    ref_ptr<kiv::Group> refused = new kiv::Group;
    refused->addChild(kivtest::makeGeode(kivtest::makeTriangle()));
    refused->addChild(kivtest::makeGeode(kivtest::makeTriangle()));
    Optimizer optimizer;
    // An empty mask permits no optimization of this group. The visitor below is built with this
    // optimizer, unlike the one above, so that the setting can reach it.
    optimizer.setPermissibleOptimizationsForObject(refused.get(), 0);
    Optimizer::MergeGeodesVisitor withOptimizer(&optimizer);
    EXPECT_FALSE(withOptimizer.mergeGeodes(*refused));
    EXPECT_EQ(refused->getNumChildren(), 2u);
}

// ---- spatial grouping ---------------------------------------------------------------------------

namespace {

// Walks the tree and gathers every node that is not a group. A multiset keeps a node reached by
// two paths twice, which exposes duplicates. tooMany is set but not cleared here, so callers start
// it at false; the limit applies to the starting group too.
void collectLeaves(kiv::Node* node, std::multiset<kiv::Node*>& leaves, unsigned int max, bool& tooMany)
{
    kiv::Group* group = node->asGroup();
    if (!group)
    {
        leaves.insert(node);
        return;
    }
    if (group->getNumChildren() > max) tooMany = true;
    for (unsigned int i = 0; i < group->getNumChildren(); ++i) collectLeaves(group->getChild(i), leaves, max, tooMany);
}

// Encloses the centres of the leaves and not their extents, since children are assigned to cells
// by centre and a triangle may reach across the dividing plane. The limit ~0u switches off the
// child count check.
kiv::BoundingBox centreBox(kiv::Node* node)
{
    kiv::BoundingBox bb;
    std::multiset<kiv::Node*> leaves;
    bool tooMany = false;
    collectLeaves(node, leaves, ~0u, tooMany);
    for (kiv::Node* leaf : leaves) bb.expandBy(leaf->getBound().center());
    return bb;
}

}

TEST(SpatializeGroupsTest, CubeOfChildrenIsDividedWithNoneLostOrDuplicated)
{
    ref_ptr<kiv::Group> root = new kiv::Group;
    std::multiset<kiv::Node*> before;
    // A fixed seed gives the same 100 positions on each run, so a failure can be repeated.
    unsigned int seed = 12345;
    for (int i = 0; i < 100; ++i)
    {
        float c[3];
        for (float& v : c)
        {
            // Unsigned overflow wraps, which this generator relies on. The low 8 bits are dropped
            // and the rest is reduced to steps of 0.1 from 0.0 to 99.9; the first value comes out
            // as 43.8.
            seed = seed * 1103515245u + 12345u;
            v = float((seed >> 8) % 1000) / 10.0f;
        }
        kiv::Geode* geode = kivtest::makeGeode(kivtest::makeTriangle(kiv::Vec3(c[0], c[1], c[2]), 0.1f));
        root->addChild(geode);
        before.insert(geode);
    }
    Optimizer::SpatializeGroupsVisitor visitor;
    // The traversal has to come first: divide(8) takes no node and works on what the visitor met
    // on the way.
    root->accept(visitor);
    visitor.divide(8);

    std::multiset<kiv::Node*> after;
    bool tooMany = false;
    collectLeaves(root.get(), after, 8, tooMany);
    // Comparing node addresses as multisets catches a lost child, a child placed in two cells, and
    // a replaced one.
    EXPECT_EQ(after, before);
    // No group at any depth may have more than 8 children, so cells that are still too full must
    // have been divided again.
    EXPECT_FALSE(tooMany);
    EXPECT_LE(root->getNumChildren(), 8u);

    // Sibling cells hold disjoint regions of space: for every pair, an axis separates them.
    std::vector<kiv::BoundingBox> cells;
    // Works for a leaf directly below the root as well: its box is then a single point.
    for (unsigned int i = 0; i < root->getNumChildren(); ++i) cells.push_back(centreBox(root->getChild(i)));
    for (size_t i = 0; i < cells.size(); ++i)
        for (size_t j = i + 1; j < cells.size(); ++j)
        {
            const kiv::BoundingBox& a = cells[i];
            const kiv::BoundingBox& b = cells[j];
            // Two boxes are apart if on at least one axis one ends before the other begins. The
            // comparison allows equality, so cells may touch at the dividing plane.
            const bool separated = a.xMax() <= b.xMin() || b.xMax() <= a.xMin() || a.yMax() <= b.yMin() ||
                                   b.yMax() <= a.yMin() || a.zMax() <= b.zMin() || b.zMax() <= a.zMin();
            EXPECT_TRUE(separated) << i << " " << j;
        }
}

TEST(SpatializeGroupsTest, ChildrenAlongXOnly)
{
    // 8 children are just within the limit and must stay as they are; 9 are the smallest number
    // that forces a division.
    for (unsigned int n : {8u, 9u})
    {
        ref_ptr<kiv::Group> root = new kiv::Group;
        for (unsigned int i = 0; i < n; ++i)
            root->addChild(kivtest::makeGeode(kivtest::makeTriangle(kiv::Vec3(float(i) * 100.0f / float(n - 1), 0, 0), 0.01f)));
        Optimizer::SpatializeGroupsVisitor visitor;
        // False is expected in both cases, including the one where the root is divided, so the
        // test goes on to count the children.
        EXPECT_FALSE(visitor.divide(root.get(), 8));
        if (n == 8)
        {
            EXPECT_EQ(root->getNumChildren(), 8u);
            continue;
        }
        // Two cells along x: the lower half holds the centres up to the middle plane.
        ASSERT_EQ(root->getNumChildren(), 2u);
        for (unsigned int i = 0; i < 2; ++i)
        {
            // The root's two children must now be groups that hold the geodes directly, with no
            // further level in between.
            kiv::Group* cell = root->getChild(i)->asGroup();
            ASSERT_NE(cell, nullptr);
            EXPECT_TRUE(cell->getChild(0)->asGeode() != nullptr);
        }
        // The nine centres lie 12.5 apart from 0 to 100. The fifth is on the middle plane at 50
        // and counts as lower, hence 5 and 4.
        EXPECT_EQ(root->getChild(0)->asGroup()->getNumChildren(), 5u);
        EXPECT_EQ(root->getChild(1)->asGroup()->getNumChildren(), 4u);
    }
}

TEST(SpatializeGroupsTest, NoAxisAndRootGeodeAreReported)
{
    ref_ptr<kiv::Group> root = new kiv::Group;
    // Ten triangles in the same place: above the limit of 8, but the centres have no spread on any
    // axis to divide along.
    for (int i = 0; i < 10; ++i) root->addChild(kivtest::makeGeode(kivtest::makeTriangle()));
    ref_ptr<kiv::Geode> rootGeode = new kiv::Geode;
    // These drawables do have spread, 0 to 90 along x. What stops this case is that the geode has
    // no parent in which a group could take its place.
    for (int i = 0; i < 10; ++i) rootGeode->addDrawable(kivtest::makeTriangle(kiv::Vec3(float(i) * 10.0f, 0, 0)));
    kivtest::NotifyCapture capture(kiv::INFO);
    Optimizer::SpatializeGroupsVisitor visitor;
    EXPECT_FALSE(visitor.divide(root.get(), 8));
    EXPECT_EQ(root->getNumChildren(), 10u);
    EXPECT_EQ(capture.count(kiv::INFO, "  No axis to divide, stopping division."), 1);
    EXPECT_FALSE(visitor.divide(rootGeode.get(), 8));
    // The message is checked along with the false result, because divide(root, 8) also returns
    // false where it succeeds.
    EXPECT_EQ(capture.count(kiv::INFO,
                            "  Cannot perform spatialize on root Geode, add a Group above it to allow subdivision."),
              1);
    EXPECT_EQ(rootGeode->getNumDrawables(), 10u);
}

TEST(SpatializeGroupsTest, GeodeWithManyDrawablesBecomesGroupBelowTransform)
{
    ref_ptr<kiv::MatrixTransform> mt = kivtest::makeTransform(kiv::Matrixd::translate(1, 2, 3));
    ref_ptr<kiv::Geode> geode = new kiv::Geode;
    std::multiset<kiv::Drawable*> before;
    for (int i = 0; i < 20; ++i)
    {
        // A grid of 5 columns and 4 rows, 10 apart; i = 7 lands at (20, 10). The integer division
        // i / 5 picks the row.
        kiv::Geometry* g = kivtest::makeTriangle(kiv::Vec3(float(i % 5) * 10.0f, float(i / 5) * 10.0f, 0), 0.5f);
        geode->addDrawable(g);
        before.insert(g);
    }
    mt->addChild(geode.get());
    Optimizer::SpatializeGroupsVisitor visitor;
    mt->accept(visitor);
    // True here, where the whole visitor is run; the calls on a single node in the tests above
    // return false.
    EXPECT_TRUE(visitor.divide(8));

    ASSERT_EQ(mt->getNumChildren(), 1u);
    // The transform keeps one child, now a group in the geode's place, so the matrix still applies
    // to all the drawables.
    kiv::Group* group = mt->getChild(0)->asGroup();
    ASSERT_NE(group, nullptr);
    EXPECT_LE(group->getNumChildren(), 8u);
    std::multiset<kiv::Node*> leaves;
    bool tooMany = false;
    collectLeaves(group, leaves, 8, tooMany);
    EXPECT_FALSE(tooMany);
    std::multiset<kiv::Drawable*> after;
    for (kiv::Node* leaf : leaves)
    {
        // Each drawable gets a geode of its own, as cells are made of nodes and drawables cannot
        // be sorted into them directly.
        ASSERT_EQ(leaf->asGeode()->getNumDrawables(), 1u);
        after.insert(leaf->asGeode()->getDrawable(0));
    }
    // The same 20 objects, each once: the drawables are moved and not cloned.
    EXPECT_EQ(after, before);
}

// ---- texture atlas builder ----------------------------------------------------------------------

TEST(TextureAtlasBuilderTest, TwoTexturesShareOneAtlas)
{
    ref_ptr<kiv::Texture2D> a = makeTexture(256, 256, 1);
    ref_ptr<kiv::Texture2D> b = makeTexture(256, 256, 2);
    Optimizer::TextureAtlasBuilder builder;
    builder.addSource(a.get());
    builder.addSource(b.get());
    // Adding a texture again must not create a second source, hence the count of 2.
    builder.addSource(a.get());
    EXPECT_EQ(builder.getNumSources(), 2u);
    builder.buildAtlas();

    kiv::Image* atlas = builder.getImageAtlas(a.get());
    ASSERT_NE(atlas, nullptr);
    EXPECT_EQ(atlas, builder.getImageAtlas(b.get()));
    EXPECT_EQ(builder.getTextureAtlas(0u), builder.getTextureAtlas(1u));
    // Each texture takes 8 + 256 + 8 = 272 texels with its margins. Two side by side need 544 x
    // 272, rounded up to powers of two: 1024 x 512.
    EXPECT_EQ(atlas->s(), 1024);
    EXPECT_EQ(atlas->t(), 512);
    EXPECT_EQ(atlas->getFileName(), "atlas_0.rgb");
    // Maps the unit square onto the texture's own texels: 256 / 1024 = 0.25 and 256 / 512 = 0.5,
    // moved past the margin of 8 on both axes.
    const kiv::Matrixd expected = kiv::Matrixd::scale(0.25, 0.5, 1.0) * kiv::Matrixd::translate(8.0 / 1024, 8.0 / 512, 0.0);
    const kiv::Matrixd m = builder.getTextureMatrix(a.get());
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(m(r, c), expected(r, c), 1e-7) << r << "," << c;
    // b begins after a's 272 columns and its own margin, 272 + 8 = 280. Row 3, column 0 of the
    // matrix holds the shift along s.
    EXPECT_NEAR(builder.getTextureMatrix(b.get())(3, 0), 280.0 / 1024, 1e-7);

    // First texel of b at (280, 8); its left margin repeats its first column.
    EXPECT_EQ(0, std::memcmp(atlas->data(280, 8), b->getImage()->data(0, 0), 3));
    EXPECT_EQ(0, std::memcmp(atlas->data(272, 8), b->getImage()->data(0, 0), 3));
    // The corner of the margin is filled as well, from b's corner texel, so filtering near a
    // corner does not pick up foreign colours.
    EXPECT_EQ(0, std::memcmp(atlas->data(272, 0), b->getImage()->data(0, 0), 3));
}

TEST(TextureAtlasBuilderTest, RowsMarginsAndPixelsOfManySources)
{
    Optimizer::TextureAtlasBuilder builder;
    // A small atlas and mixed sizes force several rows and more than one atlas, so the checks
    // below cover both kinds of overflow.
    builder.setMaximumAtlasSize(256, 256);
    builder.setMargin(4);
    std::vector<ref_ptr<kiv::Texture2D>> textures;
    const int sizes[][2] = {{60, 20}, {100, 40}, {30, 30}, {120, 90}, {16, 100}, {200, 50}, {50, 50}, {8, 8}, {90, 120}};
    unsigned char seed = 3;
    for (const auto& size : sizes)
    {
        // The seed is raised before each use (20, 37, 54, ...), so the textures carry different
        // patterns and a mix-up between them shows.
        textures.push_back(makeTexture(size[0], size[1], seed += 17));
        builder.addSource(textures.back().get());
    }
    builder.buildAtlas();
    ASSERT_GE(builder.getAtlasList().size(), 2u);

    const unsigned int margin = 4;
    for (const auto& atlas : builder.getAtlasList())
    {
        // An atlas that ended up with a single source is not kept, as it would gain nothing over
        // the original texture.
        ASSERT_GE(atlas->_sourceList.size(), 2u);
        std::vector<std::array<int, 4>> rects;
        for (const auto& source : atlas->_sourceList)
        {
            const kiv::Image* img = source->_image.get();
            const int x = int(source->_x), y = int(source->_y), s = img->s(), t = img->t();
            // _x and _y give the source's first texel, inside its margin, so they are at least 4,
            // and the far edge must leave 4 more texels within the atlas.
            EXPECT_GE(x, int(margin));
            EXPECT_GE(y, int(margin));
            EXPECT_LE(x + s + int(margin), atlas->_image->s());
            EXPECT_LE(y + t + int(margin), atlas->_image->t());
            // Left, bottom, right and top with margins included, right and top exclusive.
            // Overlapping margins count as an error too, as they would overwrite each other.
            rects.push_back({x - int(margin), y - int(margin), x + s + int(margin), y + t + int(margin)});
            // Every texel in place, every margin texel a copy of the nearest edge texel.
            for (int r = -int(margin); r < t + int(margin); ++r)
                for (int c = -int(margin); c < s + int(margin); ++c)
                {
                    // Clamps to the nearest texel of the source. For a width of 60, column -4
                    // reads 0 and column 63 reads 59, while columns inside read themselves.
                    const int sc = std::min(std::max(c, 0), s - 1);
                    const int sr = std::min(std::max(r, 0), t - 1);
                    ASSERT_EQ(0, std::memcmp(atlas->_image->data(x + c, y + r), img->data(sc, sr), 3))
                        << img->s() << "x" << img->t() << " at " << c << "," << r;
                }
        }
        for (size_t i = 0; i < rects.size(); ++i)
            for (size_t j = i + 1; j < rects.size(); ++j)
            {
                const auto& a = rects[i];
                const auto& b = rects[j];
                // Apart on x or on y is enough; equality is allowed because the right and top
                // edges are exclusive.
                EXPECT_TRUE(a[2] <= b[0] || b[2] <= a[0] || a[3] <= b[1] || b[3] <= a[1]) << i << " " << j;
            }
    }
    // Each source was placed in exactly one atlas, or (when alone) in none.
    unsigned int placed = 0;
    for (const auto& atlas : builder.getAtlasList()) placed += atlas->_sourceList.size();
    unsigned int withAtlas = 0;
    for (unsigned int i = 0; i < builder.getNumSources(); ++i) withAtlas += builder.getImageAtlas(i) ? 1 : 0;
    // placed counts entries over all atlases, withAtlas counts sources that report one. A source
    // placed twice, or placed without being reported, would make the two differ.
    EXPECT_EQ(placed, withAtlas);
}

TEST(TextureAtlasBuilderTest, UnsuitableSourcesStayApart)
{
    struct Case { const char* what; std::function<kiv::Texture2D*()> make; };
    // Each case builds a texture that cannot join an atlas. The widest one needs 2040 + 2 * 8 =
    // 2056 columns with its margins.
    const std::vector<Case> cases = {
        {"too wide", [] { return makeTexture(2040, 16, 5); }},
        {"repeat", [] { return makeTexture(16, 16, 5, kiv::Texture::REPEAT); }},
        {"mirror", [] { return makeTexture(16, 16, 5, kiv::Texture::MIRROR); }},
        {"dxt1", [] {
             kiv::Image* image = new kiv::Image;
             // The parentheses after new zero-fill the buffer, and USE_NEW_DELETE tells the image
             // which kind of allocation it was given.
             image->setImage(16, 16, 1, 0x83F0, 0x83F0, GL_UNSIGNED_BYTE, new unsigned char[128](),
                             kiv::Image::USE_NEW_DELETE);
             return new kiv::Texture2D(image);
         }},
        {"no pixels", [] { return new kiv::Texture2D(new kiv::Image); }},
    };
    for (const Case& c : cases)
    {
        // make() builds a fresh texture for each case, held here for as long as the builder is
        // queried.
        ref_ptr<kiv::Texture2D> odd = c.make();
        ref_ptr<kiv::Texture2D> a = makeTexture(16, 16, 1);
        ref_ptr<kiv::Texture2D> b = makeTexture(16, 16, 2);
        Optimizer::TextureAtlasBuilder builder;
        builder.addSource(a.get());
        // Added between two good sources, so the rejected one must not keep a and b from being
        // combined.
        builder.addSource(odd.get());
        builder.addSource(b.get());
        builder.buildAtlas();
        EXPECT_EQ(builder.getTextureAtlas(odd.get()), nullptr) << c.what;
        // An identity matrix leaves coordinates unchanged, so a caller may apply the result
        // without asking first whether the source was placed.
        EXPECT_TRUE(builder.getTextureMatrix(odd.get()).isIdentity()) << c.what;
        EXPECT_NE(builder.getTextureAtlas(a.get()), nullptr) << c.what;
    }

    // A single source, and sources of another pixel format, end up alone: no atlas.
    ref_ptr<kiv::Texture2D> rgb = makeTexture(16, 16, 1);
    // Same size and wrap mode as rgb, so the pixel format alone keeps the two apart.
    ref_ptr<kiv::Texture2D> rgba = new kiv::Texture2D(makeImage(16, 16, 9, GL_RGBA));
    Optimizer::TextureAtlasBuilder builder;
    builder.addSource(rgb.get());
    builder.addSource(rgba.get());
    builder.buildAtlas();
    // Each source would be the only one in its atlas, so both atlases are dropped and the list
    // ends up empty.
    EXPECT_TRUE(builder.getAtlasList().empty());
    EXPECT_EQ(builder.getTextureAtlas(rgb.get()), nullptr);
}

// ---- texture atlas visitor ----------------------------------------------------------------------

namespace {

/** A geode holding one unit quad per texture, each with its own STATIC state set; coordinates
  * span [0, maxCoord]. */
kiv::Group* makeTexturedScene(const std::vector<kiv::Texture2D*>& textures, float maxCoord = 1.0f)
{
    kiv::Group* root = new kiv::Group;
    float x = 0.0f;
    for (kiv::Texture2D* texture : textures)
    {
        kiv::Geometry* g = new kiv::Geometry;
        kiv::Vec3Array* v = new kiv::Vec3Array;
        kiv::Vec2Array* tc = new kiv::Vec2Array;
        const float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        for (const auto& c : corners)
        {
            v->push_back(kiv::Vec3(x + c[0], c[1], 0.0f));
            // With maxCoord 1.5 the coordinates leave [0, 1] and the texture has to repeat; with
            // 1.0 they just reach the edge. Entry 2 is the far corner (maxCoord, maxCoord), which
            // the tests read.
            tc->push_back(kiv::Vec2(c[0] * maxCoord, c[1] * maxCoord));
        }
        g->setVertexArray(v);
        g->setTexCoordArray(0, tc);
        g->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 4));
        kiv::StateSet* ss = g->getOrCreateStateSet();
        ss->setDataVariance(kiv::Object::STATIC);
        ss->setTextureAttribute(0, texture);
        root->addChild(kivtest::makeGeode(g));
        x += 1.5f;
    }
    return root;
}

// Relies on the layout of makeTexturedScene, where child i is a geode with one geometry. Nothing
// is checked for null on the way.
kiv::Geometry* geometryOf(kiv::Group* root, unsigned int i)
{
    return root->getChild(i)->asGeode()->getDrawable(0)->asGeometry();
}

}

TEST(TextureAtlasVisitorTest, RemapsCoordinatesOntoTheAtlas)
{
    ref_ptr<kiv::Texture2D> a, b;
    // Fixes which texture is placed first. Without it a and b could change places, and the offsets
    // of 8 and 40 expected below with them.
    std::tie(a, b) = makeTexturesInAddressOrder(16, 16, 32, 16);
    ref_ptr<kiv::Group> root = makeTexturedScene({a.get(), b.get()});

    Optimizer::TextureAtlasVisitor visitor;
    // The traversal collects textures and their users; the scene is changed by optimize(), which
    // must therefore come after it.
    root->accept(visitor);
    visitor.optimize();

    kiv::StateSet* ssa = geometryOf(root.get(), 0)->getStateSet();
    kiv::StateSet* ssb = geometryOf(root.get(), 1)->getStateSet();
    kiv::Texture2D* atlas = dynamic_cast<kiv::Texture2D*>(ssa->getTextureAttribute(0, kiv::StateAttribute::TEXTURE));
    ASSERT_NE(atlas, nullptr);
    EXPECT_NE(atlas, a.get());
    EXPECT_EQ(atlas, ssb->getTextureAttribute(0, kiv::StateAttribute::TEXTURE));
    // The new positions are written into the coordinate array itself, so no texture matrix is
    // needed; having both would move the coordinates twice.
    EXPECT_EQ(ssa->getTextureAttribute(0, kiv::StateAttribute::TEXMAT), nullptr);

    // The unit square of each source lands on its texels inside the atlas (128 x 32 here:
    // (8, 8) for a, (40, 8) for b).
    const kiv::Image* img = atlas->getImage();
    // With margins the widths are 16 + 16 = 32 and 32 + 16 = 48, together 80, rounded up to 128.
    // The height 16 + 16 = 32 is already a power of two.
    ASSERT_EQ(img->s(), 128);
    ASSERT_EQ(img->t(), 32);
    const kiv::Vec2Array* tca = dynamic_cast<const kiv::Vec2Array*>(geometryOf(root.get(), 0)->getTexCoordArray(0));
    const kiv::Vec2Array* tcb = dynamic_cast<const kiv::Vec2Array*>(geometryOf(root.get(), 1)->getTexCoordArray(0));
    EXPECT_FLOAT_EQ((*tca)[0].x(), 8.0f / 128);
    EXPECT_FLOAT_EQ((*tca)[0].y(), 8.0f / 32);
    // Entry 2 was (1, 1), so it lands at the far edge of a: 8 + 16 = 24 on both axes.
    EXPECT_FLOAT_EQ((*tca)[2].x(), 24.0f / 128);
    EXPECT_FLOAT_EQ((*tca)[2].y(), 24.0f / 32);
    // b starts after a's 32 columns plus a margin of 8, at 40, and ends at 40 + 32 = 72.
    EXPECT_FLOAT_EQ((*tcb)[0].x(), 40.0f / 128);
    EXPECT_FLOAT_EQ((*tcb)[2].x(), 72.0f / 128);
}

TEST(TextureAtlasVisitorTest, RepeatingTexturesAreClampedOnlyWhenCoordinatesStayInside)
{
    for (float maxCoord : {1.0f, 1.5f})
    {
        ref_ptr<kiv::Texture2D> a = makeTexture(16, 16, 1, kiv::Texture::REPEAT);
        ref_ptr<kiv::Texture2D> b = makeTexture(16, 16, 2, kiv::Texture::REPEAT);
        ref_ptr<kiv::Group> root = makeTexturedScene({a.get(), b.get()}, maxCoord);
        Optimizer::TextureAtlasVisitor visitor;
        root->accept(visitor);
        visitor.optimize();
        kiv::StateAttribute* now = geometryOf(root.get(), 0)->getStateSet()->getTextureAttribute(0, kiv::StateAttribute::TEXTURE);
        if (maxCoord == 1.0f)
        {
            // The wrap mode is changed on the source texture itself, which is harmless to the
            // picture only because no coordinate goes past 1.
            EXPECT_EQ(a->getWrap(kiv::Texture::WRAP_S), kiv::Texture::CLAMP);
            EXPECT_NE(now, a.get());
        }
        else
        {
            // Coordinates up to 1.5 need the repetition, which an atlas cannot give, so both the
            // wrap mode and the texture in use stay as they were.
            EXPECT_EQ(a->getWrap(kiv::Texture::WRAP_S), kiv::Texture::REPEAT);
            EXPECT_EQ(now, a.get());
        }
    }
}

TEST(TextureAtlasVisitorTest, MissingCoordinatesGetATextureMatrix)
{
    ref_ptr<kiv::Texture2D> a, b;
    std::tie(a, b) = makeTexturesInAddressOrder(16, 16, 16, 16);
    ref_ptr<kiv::Group> root = makeTexturedScene({a.get(), b.get()});
    // b's quad keeps its texture but loses its coordinates, so there is no array to rewrite and
    // the move has to be expressed in the state set.
    geometryOf(root.get(), 1)->setTexCoordArray(0, nullptr);
    Optimizer::TextureAtlasVisitor visitor;
    root->accept(visitor);
    visitor.optimize();
    kiv::StateSet* ssb = geometryOf(root.get(), 1)->getStateSet();
    const kiv::TexMat* texmat = dynamic_cast<const kiv::TexMat*>(ssb->getTextureAttribute(0, kiv::StateAttribute::TEXMAT));
    ASSERT_NE(texmat, nullptr);
    // a takes 32 columns with its margins, so b starts at 40, in an atlas 64 wide.
    EXPECT_NEAR(texmat->getMatrix()(3, 0), 40.0 / 64, 1e-7);
    EXPECT_EQ(geometryOf(root.get(), 0)->getStateSet()->getTextureAttribute(0, kiv::StateAttribute::TEXMAT), nullptr);
}

TEST(TextureAtlasVisitorTest, SharedCoordinateArrayIsNotMovedTwice)
{
    ref_ptr<kiv::Texture2D> a = makeTexture(16, 16, 1);
    ref_ptr<kiv::Texture2D> b = makeTexture(16, 16, 2);
    ref_ptr<kiv::Group> root = makeTexturedScene({a.get(), b.get()});
    kiv::Array* shared = geometryOf(root.get(), 0)->getTexCoordArray(0);
    // Both quads now read one array but need different places in the atlas. Rewriting it for each
    // texture in turn would move the same coordinates twice.
    geometryOf(root.get(), 1)->setTexCoordArray(0, shared);
    Optimizer::TextureAtlasVisitor visitor;
    root->accept(visitor);
    visitor.optimize();
    // Both state sets use a texture matrix; the coordinates stay as they were.
    for (unsigned int i = 0; i < 2; ++i)
        EXPECT_NE(geometryOf(root.get(), i)->getStateSet()->getTextureAttribute(0, kiv::StateAttribute::TEXMAT), nullptr);
    // The far corner still reads 1, so the move is left entirely to the texture matrices.
    EXPECT_FLOAT_EQ((*static_cast<kiv::Vec2Array*>(shared))[2].x(), 1.0f);
}

TEST(TextureAtlasVisitorTest, FewerThanTwoTexturesChangeNothing)
{
    ref_ptr<kiv::Texture2D> a = makeTexture(16, 16, 1);
    // Two quads but one distinct texture, so the visitor must count textures and not the places
    // where they are used.
    ref_ptr<kiv::Group> root = makeTexturedScene({a.get(), a.get()});
    Optimizer::TextureAtlasVisitor visitor;
    root->accept(visitor);
    visitor.optimize();
    EXPECT_EQ(geometryOf(root.get(), 0)->getStateSet()->getTextureAttribute(0, kiv::StateAttribute::TEXTURE), a.get());
    // The coordinates must be untouched as well: remapped ones on the original texture would show
    // only part of it.
    EXPECT_FLOAT_EQ((*static_cast<kiv::Vec2Array*>(geometryOf(root.get(), 0)->getTexCoordArray(0)))[2].x(), 1.0f);
}
