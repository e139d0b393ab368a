/*
 * Checks that index lists are rewritten into the smallest element type that holds their largest
 * index, without changing the indices, their order or the draw mode. A table of cases drives one
 * parameterised test, which builds a strip, runs the simplifier and compares the result with the
 * input. Two further tests cover an empty list and the visitor, which reaches geometry only as far
 * as its traversal mode lets it.
 */
#include <kivUtil/DrawElementTypeSimplifier>

#include "MeshChecks.h"

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>

#include <gtest/gtest.h>

#include <string>

namespace {

struct NarrowingCase
{
    const char* name;
    kiv::PrimitiveSet::Type input;
    unsigned int largest;
    kiv::PrimitiveSet::Type expected;
};

// Returns a new set that nobody owns yet, so the caller must hand it to a ref_ptr or a Geometry at
// once. Types other than the 16-bit one give 32-bit elements. The 16-bit branch casts, so an index
// above 65535 would wrap; the table stays within that limit.
kiv::PrimitiveSet* makeElements(kiv::PrimitiveSet::Type type, const std::vector<unsigned int>& indices)
{
    if (type == kiv::PrimitiveSet::DrawElementsUShortPrimitiveType)
    {
        kiv::DrawElementsUShort* de = new kiv::DrawElementsUShort(GL_TRIANGLE_STRIP);
        for (unsigned int i : indices) de->push_back(static_cast<GLushort>(i));
        return de;
    }
    kiv::DrawElementsUInt* de = new kiv::DrawElementsUInt(GL_TRIANGLE_STRIP);
    for (unsigned int i : indices) de->push_back(i);
    return de;
}

class IndexNarrowing : public ::testing::TestWithParam<NarrowingCase> {};

TEST_P(IndexNarrowing, KeepsEveryIndexAndPicksTheSmallestType)
{
    const NarrowingCase& c = GetParam();
    // The largest index sits in the middle, so looking only at the first or last entry would pick
    // the wrong type. For 254 the list is 3, 254, 0, 127, 7, 1.
    const std::vector<unsigned int> indices = { 3, c.largest, 0, c.largest / 2, 7, 1 };
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    geometry->setVertexArray(new kiv::Vec3Array(c.largest + 1));
    // This reference keeps the original set alive if the geometry replaces it, so the pointer
    // comparison at the end cannot be fooled by a reused address.
    kiv::ref_ptr<kiv::PrimitiveSet> before = makeElements(c.input, indices);
    before->setName("strip");
    geometry->addPrimitiveSet(before.get());
    // A set without indices must pass through untouched and stay in slot 1.
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_POINTS, 0, 2));

    kivUtil::DrawElementTypeSimplifier().simplify(*geometry);

    ASSERT_EQ(geometry->getNumPrimitiveSets(), 2u);
    const kiv::PrimitiveSet* after = geometry->getPrimitiveSet(0);
    EXPECT_EQ(after->getType(), c.expected);
    EXPECT_EQ(after->getMode(), static_cast<GLenum>(GL_TRIANGLE_STRIP));
    EXPECT_EQ(kivtest::indicesOf(*after), indices);
    EXPECT_EQ(geometry->getPrimitiveSet(1)->getType(), kiv::PrimitiveSet::DrawArraysPrimitiveType);
    // When no smaller type fits, the set must be the same object and not an equal copy.
    if (c.expected == c.input)
    {
        EXPECT_EQ(after, before.get());
    }
}

// The cases sit on both sides of each limit, and the byte limit depends on the input type: 16-bit
// input turns to bytes at 254 but not at 255, while 32-bit input still does at 255. The names
// become test name suffixes, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(DrawElementTypeSimplifier, IndexNarrowing, ::testing::Values(
    NarrowingCase{ "ushort_254", kiv::PrimitiveSet::DrawElementsUShortPrimitiveType, 254, kiv::PrimitiveSet::DrawElementsUBytePrimitiveType },
    NarrowingCase{ "ushort_255", kiv::PrimitiveSet::DrawElementsUShortPrimitiveType, 255, kiv::PrimitiveSet::DrawElementsUShortPrimitiveType },
    NarrowingCase{ "ushort_65535", kiv::PrimitiveSet::DrawElementsUShortPrimitiveType, 65535, kiv::PrimitiveSet::DrawElementsUShortPrimitiveType },
    NarrowingCase{ "uint_255", kiv::PrimitiveSet::DrawElementsUIntPrimitiveType, 255, kiv::PrimitiveSet::DrawElementsUBytePrimitiveType },
    NarrowingCase{ "uint_256", kiv::PrimitiveSet::DrawElementsUIntPrimitiveType, 256, kiv::PrimitiveSet::DrawElementsUShortPrimitiveType },
    NarrowingCase{ "uint_65535", kiv::PrimitiveSet::DrawElementsUIntPrimitiveType, 65535, kiv::PrimitiveSet::DrawElementsUShortPrimitiveType },
    NarrowingCase{ "uint_70000", kiv::PrimitiveSet::DrawElementsUIntPrimitiveType, 70000, kiv::PrimitiveSet::DrawElementsUIntPrimitiveType }),
    [](const ::testing::TestParamInfo<NarrowingCase>& param) { return std::string(param.param.name); });

TEST(DrawElementTypeSimplifier, EmptyIndexListsBecomeBytes)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    geometry->addPrimitiveSet(new kiv::DrawElementsUInt(GL_TRIANGLES));
    kivUtil::DrawElementTypeSimplifier().simplify(*geometry);
    ASSERT_EQ(geometry->getNumPrimitiveSets(), 1u);
    EXPECT_EQ(geometry->getPrimitiveSet(0)->getType(), kiv::PrimitiveSet::DrawElementsUBytePrimitiveType);
    EXPECT_EQ(geometry->getPrimitiveSet(0)->getNumIndices(), 0u);
}

TEST(DrawElementTypeSimplifierVisitor, NamesAndTraversal)
{
    kivUtil::DrawElementTypeSimplifierVisitor visitor;
    // The quote characters are part of the expected string.
    EXPECT_STREQ(visitor.libraryName(), "\"kivUtil\"");
    EXPECT_STREQ(visitor.className(), "\"DrawElementTypeSimplifierVisitor\"");
    EXPECT_EQ(visitor.getTraversalMode(), kiv::NodeVisitor::TRAVERSE_NONE);

    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    geometry->addPrimitiveSet(makeElements(kiv::PrimitiveSet::DrawElementsUIntPrimitiveType, { 0, 1, 2 }));
    geode->addDrawable(geometry.get());
    root->addChild(geode.get());

    // Without a traversal mode the Geode below the group is not reached...
    root->accept(visitor);
    EXPECT_EQ(geometry->getPrimitiveSet(0)->getType(), kiv::PrimitiveSet::DrawElementsUIntPrimitiveType);
    // ...applied to the Geode itself, or with children traversed, it is.
    visitor.setTraversalMode(kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
    root->accept(visitor);
    EXPECT_EQ(geometry->getPrimitiveSet(0)->getType(), kiv::PrimitiveSet::DrawElementsUBytePrimitiveType);
}

}
