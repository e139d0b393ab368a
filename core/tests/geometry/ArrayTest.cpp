// Array kinds: element comparison, visiting, index access, cloning and GL descriptions.
#include <kiv/Array>

#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Exercises the array kinds both through the common base class and through their own types.
// Elements are compared, read and appended by position, and a position out of range must give a
// neutral result instead of a read. Visitors reach the concrete kind through accept(), which
// selects the matching apply() overload; the small recorders declared here keep what they were
// given so that the tests can check the selection. The remaining tests cover the layout reported
// to OpenGL, reading as indices, and copying.
TEST(Array, CompareIsLexicographicPerComponent)
{
    kiv::ref_ptr<kiv::Vec3Array> a = new kiv::Vec3Array;
    a->push_back(kiv::Vec3(1, 2, 3));
    a->push_back(kiv::Vec3(1, 2, 4));
    a->push_back(kiv::Vec3(0, 9, 9));
    a->push_back(kiv::Vec3(1, 2, 3));
    EXPECT_EQ(a->compare(0, 1), -1);
    EXPECT_EQ(a->compare(1, 0), 1);
    EXPECT_EQ(a->compare(2, 0), -1);
    EXPECT_EQ(a->compare(0, 3), 0);

    kiv::ref_ptr<kiv::UByteArray> b = new kiv::UByteArray;
    b->push_back(7);
    b->push_back(200);
    // The values compare as unsigned. Taken as signed bytes, 200 would be -56 and sort before 7.
    EXPECT_EQ(b->compare(0, 1), -1);
}

TEST(Array, CompareOutOfRangeWarnsAndReadsNothing)
{
    kivtest::NotifyCapture capture;
    kiv::ref_ptr<kiv::Vec4Array> a = new kiv::Vec4Array(2);
    // Position 2 is one past the end of two elements, and the next call has its bad position
    // first. Either way the answer is 0, the same as for equal elements, so only the warning tells
    // them apart.
    EXPECT_EQ(a->compare(0, 2), 0);
    EXPECT_EQ(a->compare(5, 1), 0);
    EXPECT_EQ(capture.count(kiv::WARN, "Vec4Array::compare"), 2);
}

/** Names the kind an ArrayVisitor sees. */
struct KindVisitor : public kiv::ArrayVisitor
{
    std::string seen;
    using kiv::ArrayVisitor::apply;
    // The kinds without an override do not end up here: a FloatArray leaves the string empty.
    void apply(kiv::Array&) override { seen = "Array"; }
    void apply(kiv::ShortArray&) override { seen = "ShortArray"; }
    // The added element lets the test see that the visitor works on the array itself, as its count
    // goes from 1 to 2.
    void apply(kiv::Vec3Array& a) override { seen = "Vec3Array"; a.push_back(kiv::Vec3(5, 5, 5)); }
    void apply(kiv::Vec4ubArray&) override { seen = "Vec4ubArray"; }
    void apply(kiv::Vec2dArray&) override { seen = "Vec2dArray"; }
};

struct ConstKindVisitor : public kiv::ConstArrayVisitor
{
    std::string seen;
    using kiv::ConstArrayVisitor::apply;
    void apply(const kiv::FloatArray&) override { seen = "FloatArray"; }
    void apply(const kiv::Vec3sArray&) override { seen = "Vec3sArray"; }
};

TEST(Array, VisitorsSeeTheConcreteKind)
{
    KindVisitor v;
    kiv::ref_ptr<kiv::Array> a = new kiv::Vec3Array(1);
    a->accept(v);
    EXPECT_EQ(v.seen, "Vec3Array");
    EXPECT_EQ(a->getNumElements(), 2u) << "the visitor edits the array itself";
    kiv::ref_ptr<kiv::Array> s = new kiv::ShortArray;
    s->accept(v);
    EXPECT_EQ(v.seen, "ShortArray");
    kiv::ref_ptr<kiv::Array> c = new kiv::Vec4ubArray;
    c->accept(v);
    EXPECT_EQ(v.seen, "Vec4ubArray");
    v.seen.clear();
    kiv::ref_ptr<kiv::Array> f = new kiv::FloatArray;
    f->accept(v);
    EXPECT_EQ(v.seen, "") << "kinds not overridden keep the empty default";

    ConstKindVisitor cv;
    // The cast selects the const accept(), which takes a ConstArrayVisitor; through the plain
    // pointer the array is not const.
    static_cast<const kiv::Array&>(*f).accept(cv);
    EXPECT_EQ(cv.seen, "FloatArray");
    kiv::ref_ptr<const kiv::Array> vs = new kiv::Vec3sArray;
    vs->accept(cv);
    EXPECT_EQ(cv.seen, "Vec3sArray");
}

struct SumValues : public kiv::ConstValueVisitor
{
    double sum = 0;
    using kiv::ConstValueVisitor::apply;
    void apply(const kiv::Vec2& v) override { sum += v.x() + v.y(); }
    // GLint values are added to the same total as the vectors, so the test can follow one running
    // sum over both kinds.
    void apply(const GLint& v) override { sum += v; }
};

TEST(Array, ValueVisitorSeesOneElementAndIgnoresBadPositions)
{
    kiv::ref_ptr<kiv::Vec2Array> a = new kiv::Vec2Array;
    a->push_back(kiv::Vec2(1, 2));
    a->push_back(kiv::Vec2(3, 4));
    SumValues sv;
    a->accept(1u, sv);
    // There are only two elements, so nothing is visited and the sum stays at 3 + 4 = 7. The -3
    // that follows takes it to 4.
    a->accept(7u, sv);
    EXPECT_EQ(sv.sum, 7.0);
    kiv::ref_ptr<kiv::IntArray> i = new kiv::IntArray;
    i->push_back(-3);
    i->accept(0u, sv);
    EXPECT_EQ(sv.sum, 4.0);
}

struct KindCase
{
    kiv::ref_ptr<kiv::Array> array;
    kiv::Array::Type type;
    const char* name;
    // Components per element, not elements in the array.
    GLint size;
    GLenum glType;
    // Bytes of one whole element: four shorts make 8 and four doubles make 32.
    unsigned int elementSize;
};

TEST(Array, KindsDescribeTheirGLLayout)
{
    // Each array has three elements, so the total size must be three times the element size, 96
    // bytes for the Vec4dArray. The ref_ptr members own the new arrays.
    const std::vector<KindCase> cases = {
        { new kiv::ByteArray(3), kiv::Array::ByteArrayType, "ByteArray", 1, GL_BYTE, 1 },
        { new kiv::UShortArray(3), kiv::Array::UShortArrayType, "UShortArray", 1, GL_UNSIGNED_SHORT, 2 },
        { new kiv::UIntArray(3), kiv::Array::UIntArrayType, "UIntArray", 1, GL_UNSIGNED_INT, 4 },
        { new kiv::DoubleArray(3), kiv::Array::DoubleArrayType, "DoubleArray", 1, GL_DOUBLE, 8 },
        { new kiv::Vec3bArray(3), kiv::Array::Vec3bArrayType, "Vec3bArray", 3, GL_BYTE, 3 },
        { new kiv::Vec4sArray(3), kiv::Array::Vec4sArrayType, "Vec4sArray", 4, GL_SHORT, 8 },
        { new kiv::Vec4ubArray(3), kiv::Array::Vec4ubArrayType, "Vec4ubArray", 4, GL_UNSIGNED_BYTE, 4 },
        { new kiv::Vec2Array(3), kiv::Array::Vec2ArrayType, "Vec2Array", 2, GL_FLOAT, 8 },
        { new kiv::Vec3Array(3), kiv::Array::Vec3ArrayType, "Vec3Array", 3, GL_FLOAT, 12 },
        { new kiv::Vec4dArray(3), kiv::Array::Vec4dArrayType, "Vec4dArray", 4, GL_DOUBLE, 32 },
    };
    for (const KindCase& kc : cases)
    {
        SCOPED_TRACE(kc.name);
        EXPECT_EQ(kc.array->getType(), kc.type);
        EXPECT_STREQ(kc.array->className(), kc.name);
        EXPECT_STREQ(kc.array->libraryName(), "kiv");
        EXPECT_EQ(kc.array->getDataSize(), kc.size);
        EXPECT_EQ(kc.array->getDataType(), kc.glType);
        EXPECT_EQ(kc.array->getElementSize(), kc.elementSize);
        EXPECT_EQ(kc.array->getTotalDataSize(), 3 * kc.elementSize);
        EXPECT_NE(kc.array->getDataPointer(), nullptr);
    }
    // An array without elements has no storage to point to, so callers must expect null here.
    EXPECT_EQ(kiv::ref_ptr<kiv::Vec3Array>(new kiv::Vec3Array)->getDataPointer(), nullptr);
}

TEST(Array, IndexArraysReadEveryIntegerKind)
{
    const GLbyte bytes[] = { 4, -1 };
    const GLushort shorts[] = { 65535, 2 };
    kiv::ref_ptr<kiv::IndexArray> b = new kiv::ByteArray(2, bytes);
    kiv::ref_ptr<kiv::IndexArray> s = new kiv::UShortArray(2, shorts);
    EXPECT_EQ(b->index(0), 4u);
    // The signed byte -1 is widened with its sign before it becomes unsigned, which gives the
    // largest index.
    EXPECT_EQ(b->index(1), 0xFFFFFFFFu) << "negative values become indices every user rejects";
    // An unsigned short is widened with zeros, so 65535 stays a usable index and does not turn
    // into -1.
    EXPECT_EQ(s->index(0), 65535u);
    EXPECT_EQ(s->index(1), 2u);
}

TEST(Array, CloneCopiesTheDataAndAppendChecksTheKind)
{
    kiv::ref_ptr<kiv::Vec3Array> a = new kiv::Vec3Array;
    a->push_back(kiv::Vec3(1, 2, 3));
    a->setName("positions");
    // The deep copy has its own storage: changing its first element must leave the original as it
    // was.
    kiv::ref_ptr<kiv::Vec3Array> copy = kiv::clone(a.get(), kiv::CopyOp::DEEP_COPY_ALL);
    ASSERT_TRUE(copy.valid());
    EXPECT_NE(copy.get(), a.get());
    EXPECT_EQ(copy->getName(), "positions");
    (*copy)[0] = kiv::Vec3(7, 7, 7);
    EXPECT_EQ((*a)[0], kiv::Vec3(1, 2, 3));

    EXPECT_TRUE(copy->appendElementOf(*a, 0));
    EXPECT_EQ(copy->back(), kiv::Vec3(1, 2, 3));
    // The source has one element, so position 1 is out of range and nothing is appended.
    EXPECT_FALSE(copy->appendElementOf(*a, 1));
    kiv::ref_ptr<kiv::Vec3dArray> other = new kiv::Vec3dArray(1);
    // Vec3dArray and Vec3Array both have three components but are different kinds, and no
    // conversion is made. The size of 2 below confirms that neither refused call added anything.
    EXPECT_FALSE(copy->appendElementOf(*other, 0));
    EXPECT_EQ(copy->size(), 2u);

    const unsigned int count = copy->getModifiedCount();
    copy->dirty();
    // Users of the array can detect a change by comparing counts, so dirty() must move the count
    // even though the data is the same.
    EXPECT_EQ(copy->getModifiedCount(), count + 1);
}

}
