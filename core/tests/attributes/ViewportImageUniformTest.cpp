// Viewport window matrix, Image allocation and addressing, Uniform values and ordering.

#include <kiv/Image>
#include <kiv/ImageStream>
#include <kiv/StateSet>
#include <kiv/Uniform>
#include <kiv/Viewport>

#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kiv;

// ---- Viewport ---------------------------------------------------------------------------------

TEST(Viewport, DefaultIs800By600AtOrigin)
{
    ref_ptr<Viewport> viewport = new Viewport;
    EXPECT_EQ(viewport->x(), 0.0);
    EXPECT_EQ(viewport->y(), 0.0);
    EXPECT_EQ(viewport->width(), 800.0);
    EXPECT_EQ(viewport->height(), 600.0);
    EXPECT_DOUBLE_EQ(viewport->aspectRatio(), 800.0 / 600.0);
}

// The matrix has to scale by half the size and translate by the origin plus half the size. For the
// rectangle 10, 20, 64, 48, an x of -1 gives -32 + 42 = 10, 0 gives 42 and 1 gives 74. Depth goes
// through 0.5 * z + 0.5, so -1 lands on 0 and 1 on 1.
TEST(Viewport, WindowMatrixMapsTheNdcCubeOntoTheRectangleWithDepthZeroToOne)
{
    struct Case { double x, y, w, h; };
    // An offset origin, a negative origin and odd sizes are included so that a dropped translation
    // or an integer halving would show: for the last case the centre is x = -4.5, y = 8.5.
    for (const Case& c : { Case{ 0, 0, 800, 600 }, Case{ 10, 20, 64, 48 }, Case{ -5, 7, 1, 3 } })
    {
        SCOPED_TRACE(::testing::Message() << c.x << " " << c.y << " " << c.w << " " << c.h);
        ref_ptr<Viewport> viewport = new Viewport(c.x, c.y, c.w, c.h);
        const Matrixd window = viewport->computeWindowMatrix();

        // The vector stands on the left of the matrix. Swapping the operands would apply the
        // transpose and lose the translation.
        const Vec3d low = Vec3d(-1.0, -1.0, -1.0) * window;
        EXPECT_NEAR(low.x(), c.x, 1e-12);
        EXPECT_NEAR(low.y(), c.y, 1e-12);
        EXPECT_NEAR(low.z(), 0.0, 1e-12);

        const Vec3d high = Vec3d(1.0, 1.0, 1.0) * window;
        EXPECT_NEAR(high.x(), c.x + c.w, 1e-12);
        EXPECT_NEAR(high.y(), c.y + c.h, 1e-12);
        EXPECT_NEAR(high.z(), 1.0, 1e-12);

        const Vec3d centre = Vec3d(0.0, 0.0, 0.0) * window;
        EXPECT_NEAR(centre.x(), c.x + 0.5 * c.w, 1e-12);
        EXPECT_NEAR(centre.y(), c.y + 0.5 * c.h, 1e-12);
        EXPECT_NEAR(centre.z(), 0.5, 1e-12);

        // Row-vector form: the translation sits in row 3.
        EXPECT_NEAR(window(3, 0), c.x + 0.5 * c.w, 1e-12);
        EXPECT_NEAR(window(3, 2), 0.5, 1e-12);
    }
}

// ---- Image ------------------------------------------------------------------------------------

namespace {

// One row of the allocation table: the arguments for allocateImage followed by the sizes it must
// report.
struct SizeCase
{
    int s, t, r;
    GLenum format, type;
    // Row alignment in bytes: each row is padded up to a multiple of this value.
    int packing;
    // The pixel size is kept in bits because a block-compressed pixel can take less than a byte.
    // rowBytes includes the padding, and totalBytes covers the rows of all r images.
    unsigned int pixelBits, rowBytes, totalBytes;
};

class ImageSizes : public ::testing::TestWithParam<SizeCase> {};

}

TEST_P(ImageSizes, AllocationFollowsFormatTypeAndPacking)
{
    const SizeCase& c = GetParam();
    ref_ptr<Image> image = new Image;
    image->allocateImage(c.s, c.t, c.r, c.format, c.type, c.packing);
    // Fatal on failure, because the end of the test writes through this pointer.
    ASSERT_NE(image->data(), nullptr);
    EXPECT_EQ(image->s(), c.s);
    EXPECT_EQ(image->t(), c.t);
    EXPECT_EQ(image->r(), c.r);
    EXPECT_EQ(image->getPixelFormat(), c.format);
    EXPECT_EQ(image->getDataType(), c.type);
    EXPECT_EQ(image->getPacking(), static_cast<unsigned int>(c.packing));
    EXPECT_EQ(image->getPixelSizeInBits(), c.pixelBits);
    EXPECT_EQ(image->getRowSizeInBytes(), c.rowBytes);
    EXPECT_EQ(image->getTotalSizeInBytes(), c.totalBytes);
    // The whole block is writable (checked under sanitizers).
    std::memset(image->data(), 0xAB, image->getTotalSizeInBytes());
}

// Uncompressed rows are s * pixelBits / 8 rounded up to the packing. Three RGB bytes pixels make 9
// bytes, which stay 9 at packing 1 but become 12 at packing 4; five luminance bytes at packing 8
// become 8, times 3 rows and 2 images is 48. Three float RGB pixels take 36 bytes, padded to 40.
// Compressed formats count 4x4 blocks, rounding partial ones up: 7x5 in DXT1 is 2 by 2 blocks of 8
// bytes, so 16 per row and 32 in total, while 8x8 in DXT5 uses 16-byte blocks for 32 and 64.
INSTANTIATE_TEST_SUITE_P(Formats, ImageSizes, ::testing::Values(
    SizeCase{ 4, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1, 32, 16, 32 },
    SizeCase{ 3, 2, 1, GL_RGB, GL_UNSIGNED_BYTE, 1, 24, 9, 18 },
    SizeCase{ 3, 2, 1, GL_RGB, GL_UNSIGNED_BYTE, 4, 24, 12, 24 },
    SizeCase{ 5, 3, 2, GL_LUMINANCE, GL_UNSIGNED_BYTE, 8, 8, 8, 48 },
    SizeCase{ 2, 2, 1, GL_LUMINANCE_ALPHA, GL_UNSIGNED_SHORT, 4, 32, 8, 16 },
    SizeCase{ 3, 1, 1, GL_RGB, GL_FLOAT, 8, 96, 40, 40 },
    SizeCase{ 3, 3, 1, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 4, 16, 8, 24 },
    SizeCase{ 2, 2, 1, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, 1, 32, 8, 16 },
    SizeCase{ 7, 5, 1, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, GL_UNSIGNED_BYTE, 1, 4, 16, 32 },
    SizeCase{ 8, 8, 1, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_UNSIGNED_BYTE, 1, 8, 32, 64 }));

// An address is base + r * 48 + t * 12 + s * 3 here: rows advance by the padded size, not by the 9
// bytes of pixels they hold, and an image is 4 such rows. The last pixel, (2, 3, 1), therefore
// starts at byte 48 + 36 + 6 = 90.
TEST(Image, DataAddressesColumnRowAndImage)
{
    ref_ptr<Image> image = new Image;
    image->allocateImage(3, 4, 2, GL_RGB, GL_UNSIGNED_BYTE, 4);
    ASSERT_EQ(image->getRowSizeInBytes(), 12u);
    unsigned char* base = image->data();
    EXPECT_EQ(image->data(0, 0, 0), base);
    EXPECT_EQ(image->data(2, 0, 0), base + 6);
    EXPECT_EQ(image->data(0, 1, 0), base + 12);
    EXPECT_EQ(image->data(1, 3, 0), base + 3 * 12 + 3);
    EXPECT_EQ(image->data(0, 0, 1), base + 4 * 12);
    EXPECT_EQ(image->data(2, 3, 1), base + 48 + 36 + 6);
}

TEST(Image, OutOfRangeAddressesWarnAndAnswerNull)
{
    kivtest::NotifyCapture capture;
    ref_ptr<Image> image = new Image;
    image->allocateImage(2, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    // Valid columns and rows are 0 and 1, so an index equal to the dimension is the first one
    // refused. Each axis is exceeded on its own, then a negative column is tried.
    EXPECT_EQ(image->data(2, 0), nullptr);
    EXPECT_EQ(image->data(0, 2), nullptr);
    EXPECT_EQ(image->data(0, 0, 1), nullptr);
    EXPECT_EQ(image->data(-1, 0), nullptr);
    // Counted before the empty image is queried, so the total covers just the four calls above.
    EXPECT_EQ(capture.count(kiv::WARN, "Image::data"), 4);

    // With no block allocated, even pixel (0, 0) is out of range: the address is null and getColor
    // answers zero in all four components instead of reading through it.
    ref_ptr<Image> empty = new Image;
    EXPECT_EQ(empty->data(0, 0), nullptr);
    EXPECT_EQ(empty->getColor(0, 0), Vec4(0.0f, 0.0f, 0.0f, 0.0f));
}

TEST(Image, BadAllocationsLeaveAnEmptyImageWithAWarning)
{
    kivtest::NotifyCapture capture;
    ref_ptr<Image> image = new Image;
    // Starting from a valid image shows that a refused allocation drops the earlier block rather
    // than leaving stale pixels behind.
    image->allocateImage(4, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    ASSERT_TRUE(image->valid());

    image->allocateImage(0, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    EXPECT_FALSE(image->valid());
    EXPECT_EQ(image->data(), nullptr);
    EXPECT_EQ(image->getTotalSizeInBytes(), 0u);

    image->allocateImage(4, 4, 1, 0x1234, GL_UNSIGNED_BYTE);
    EXPECT_FALSE(image->valid());

    // Each dimension is acceptable alone, but the product is 100000 * 100000 * 100 * 16 = 1.6e13
    // bytes, far beyond 32 bits. The size has to be checked before it can wrap to a small
    // allocation.
    image->allocateImage(100000, 100000, 100, GL_RGBA, GL_FLOAT);
    EXPECT_FALSE(image->valid());
    EXPECT_EQ(capture.count(kiv::WARN, "allocateImage"), 3);
}

// 4x4 and 8x2 RGBA both need 64 bytes, so the block can be reused although the shape changes. The
// modified count must still rise, since the pointer alone would not reveal the new layout.
TEST(Image, ReallocationOfTheSameSizeKeepsTheBlockAndBumpsTheModifiedCount)
{
    ref_ptr<Image> image = new Image;
    image->allocateImage(4, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    unsigned char* block = image->data();
    const unsigned int count = image->getModifiedCount();
    image->allocateImage(8, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    EXPECT_EQ(image->data(), block);
    EXPECT_GT(image->getModifiedCount(), count);
    image->dirty();
    // Pins the exact steps: one for the reallocation and one for dirty().
    EXPECT_EQ(image->getModifiedCount(), count + 2);
}

// The allocation mode decides how the image releases a block it did not allocate itself, so it has
// to match the way the caller obtained the memory.
TEST(Image, SetImageTakesTheBlockAccordingToTheAllocationMode)
{
    // Each mode is exercised for its release path (leaks and mismatches show under sanitizers).
    unsigned char* newBlock = new unsigned char[2 * 2 * 4];
    unsigned char* mallocBlock = static_cast<unsigned char*>(std::malloc(2 * 2 * 3));
    unsigned char external[16] = { 0 };
    {
        // The images go out of scope at the closing brace, which releases the first two blocks.
        // Neither may be freed or used by the test after that.
        ref_ptr<Image> a = new Image;
        a->setImage(2, 2, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, newBlock, Image::USE_NEW_DELETE);
        EXPECT_EQ(a->data(), newBlock);
        EXPECT_EQ(a->getAllocationMode(), Image::USE_NEW_DELETE);
        EXPECT_EQ(a->getInternalTextureFormat(), GL_RGBA8);

        ref_ptr<Image> b = new Image;
        // Packing 1 is passed explicitly because the block holds just 2 * 2 * 3 = 12 bytes. With
        // rows aligned to 4, each would take 8 bytes and the image would claim 16.
        b->setImage(2, 2, 1, GL_RGB, GL_RGB, GL_UNSIGNED_BYTE, mallocBlock, Image::USE_MALLOC_FREE, 1);
        EXPECT_EQ(b->getRowSizeInBytes(), 6u);

        ref_ptr<Image> c = new Image;
        // The array lives on the stack, so the image may use it but must never free it. The array
        // has to outlive the image.
        c->setImage(2, 2, 1, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, external, Image::NO_DELETE);
        c->data()[0] = 42;
    }
    // Read after the image is gone: the write went into the caller's array, not into a private
    // copy, and the array survived.
    EXPECT_EQ(external[0], 42);
}

TEST(Image, InternalTextureFormatFallsBackToThePixelFormat)
{
    ref_ptr<Image> image = new Image;
    image->allocateImage(1, 1, 1, GL_LUMINANCE, GL_UNSIGNED_BYTE);
    // Until an internal format is set explicitly, the getter answers with the pixel format.
    EXPECT_EQ(image->getInternalTextureFormat(), GL_LUMINANCE);
    image->setInternalTextureFormat(GL_LUMINANCE8);
    EXPECT_EQ(image->getInternalTextureFormat(), GL_LUMINANCE8);
}

TEST(Image, CopyDuplicatesThePixels)
{
    ref_ptr<Image> image = new Image;
    image->allocateImage(2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    for (unsigned int i = 0; i < 8; ++i) image->data()[i] = static_cast<unsigned char>(i);
    image->setFileName("atlas_0.rgb");

    // Both flags must yield a separate pixel block; even a shallow copy of an image does not share
    // its data.
    for (CopyOp::CopyFlags flags : { CopyOp::SHALLOW_COPY, CopyOp::DEEP_COPY_ALL })
    {
        ref_ptr<Image> copy = new Image(*image, CopyOp(flags));
        ASSERT_NE(copy->data(), nullptr);
        EXPECT_NE(copy->data(), image->data());
        EXPECT_EQ(std::memcmp(copy->data(), image->data(), 8), 0);
        EXPECT_EQ(copy->getFileName(), "atlas_0.rgb");
        EXPECT_EQ(copy->compare(*image), 0);
        // Changing one byte of the copy from 3 to 200 must leave the original alone and make the
        // two compare unequal.
        copy->data()[3] = 200;
        EXPECT_EQ(image->data()[3], 3);
        EXPECT_NE(copy->compare(*image), 0);
        // Swapping the operands must flip the sign, otherwise the comparison could not serve as a
        // sort order.
        EXPECT_EQ(copy->compare(*image), -image->compare(*copy));
    }
}

TEST(Image, GetColorDecodesCommonFormats)
{
    ref_ptr<Image> rgba = new Image;
    rgba->allocateImage(2, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    unsigned char* p = rgba->data(1, 1);
    // Bytes are normalised by 255, so 51 becomes 0.2 and 102 becomes 0.4. Pixel (1, 1) is used so
    // that a wrong row or column would read other bytes.
    p[0] = 255; p[1] = 0; p[2] = 51; p[3] = 102;
    const Vec4 c = rgba->getColor(1, 1);
    EXPECT_FLOAT_EQ(c.r(), 1.0f);
    EXPECT_FLOAT_EQ(c.g(), 0.0f);
    EXPECT_FLOAT_EQ(c.b(), 0.2f);
    EXPECT_FLOAT_EQ(c.a(), 0.4f);

    ref_ptr<Image> bgr = new Image;
    bgr->allocateImage(1, 1, 1, GL_BGR, GL_FLOAT);
    float values[3] = { 0.25f, 0.5f, 0.75f };
    std::memcpy(bgr->data(), values, sizeof(values));
    // The components are stored blue first and come back as red, green, blue. Float data is not
    // rescaled, and a format without alpha answers 1.
    EXPECT_EQ(bgr->getColor(0, 0), Vec4(0.75f, 0.5f, 0.25f, 1.0f));

    ref_ptr<Image> luminanceAlpha = new Image;
    luminanceAlpha->allocateImage(1, 1, 1, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE);
    luminanceAlpha->data()[0] = 0;
    luminanceAlpha->data()[1] = 255;
    // Luminance fills red, green and blue while the second byte feeds alpha; the opposite values 0
    // and 255 expose a mix-up.
    EXPECT_EQ(luminanceAlpha->getColor(0, 0), Vec4(0.0f, 0.0f, 0.0f, 1.0f));
}

TEST(Image, ImageStreamIsAnImageWithAPlayStatus)
{
    ref_ptr<ImageStream> stream = new ImageStream;
    Image* image = stream.get();
    EXPECT_NE(dynamic_cast<ImageStream*>(image), nullptr);
    EXPECT_STREQ(image->className(), "ImageStream");
    EXPECT_EQ(stream->getStatus(), ImageStream::INVALID);
    stream->play();
    EXPECT_EQ(stream->getStatus(), ImageStream::PLAYING);
    // Cloning through the base pointer must keep the dynamic type, so the result is again an
    // ImageStream and not a sliced Image.
    ref_ptr<Image> clone = kiv::clone(image);
    EXPECT_NE(dynamic_cast<ImageStream*>(clone.get()), nullptr);
}

// ---- Uniform ----------------------------------------------------------------------------------

TEST(Uniform, TypeNumbersAreTheGlOnes)
{
    // The enumerators carry the GL tokens themselves, so they can be compared with GL type values
    // without a lookup table. Renumbering them would also change the order used by compare().
    EXPECT_EQ(static_cast<int>(Uniform::INT), 0x1404);
    EXPECT_EQ(static_cast<int>(Uniform::FLOAT), 0x1406);
    EXPECT_EQ(static_cast<int>(Uniform::FLOAT_VEC4), 0x8B52);
    EXPECT_EQ(static_cast<int>(Uniform::FLOAT_MAT4), 0x8B5C);
    EXPECT_EQ(static_cast<int>(Uniform::SAMPLER_2D), 0x8B5E);
    EXPECT_EQ(Uniform::getTypeNumComponents(Uniform::FLOAT_MAT4), 16u);
    EXPECT_EQ(Uniform::getTypeNumComponents(Uniform::BOOL_VEC3), 3u);
    EXPECT_EQ(Uniform::getTypeId("vec3"), Uniform::FLOAT_VEC3);
    EXPECT_STREQ(Uniform::getTypename(Uniform::SAMPLER_CUBE), "samplerCube");
}

TEST(Uniform, EachSetterIsReadBackByItsGetter)
{
    ref_ptr<Uniform> f = new Uniform("f", 2.5f);
    // get() returns whether the type matched and writes the value through its reference argument,
    // so both are checked. The variables start with values that differ from the expected ones.
    float fv = 0; EXPECT_TRUE(f->get(fv)); EXPECT_EQ(fv, 2.5f);
    EXPECT_EQ(f->getType(), Uniform::FLOAT);
    EXPECT_EQ(f->getName(), "f");

    ref_ptr<Uniform> i = new Uniform("i", 7);
    int iv = 0; EXPECT_TRUE(i->get(iv)); EXPECT_EQ(iv, 7);

    ref_ptr<Uniform> b = new Uniform("b", true);
    bool bv = false; EXPECT_TRUE(b->get(bv)); EXPECT_TRUE(bv);

    ref_ptr<Uniform> v2 = new Uniform("v2", Vec2(1.0f, 2.0f));
    Vec2 v2v; EXPECT_TRUE(v2->get(v2v)); EXPECT_EQ(v2v, Vec2(1.0f, 2.0f));

    ref_ptr<Uniform> v3 = new Uniform("v3", Vec3(1.0f, 2.0f, 3.0f));
    Vec3 v3v; EXPECT_TRUE(v3->get(v3v)); EXPECT_EQ(v3v, Vec3(1.0f, 2.0f, 3.0f));

    ref_ptr<Uniform> v4 = new Uniform("v4", Vec4(1.0f, 2.0f, 3.0f, 4.0f));
    Vec4 v4v; EXPECT_TRUE(v4->get(v4v)); EXPECT_EQ(v4v, Vec4(1.0f, 2.0f, 3.0f, 4.0f));

    ref_ptr<Uniform> iv3 = new Uniform("iv3", 1, 2, 3);
    int a = 0, bb = 0, c = 0; EXPECT_TRUE(iv3->get(a, bb, c));
    EXPECT_EQ(a, 1); EXPECT_EQ(bb, 2); EXPECT_EQ(c, 3);
    EXPECT_EQ(iv3->getType(), Uniform::INT_VEC3);

    // Double-precision matrices are stored as floats, row by row.
    const Matrixd md = Matrixd::translate(1.0, 2.0, 3.0) * Matrixd::scale(2.0, 2.0, 2.0);
    ref_ptr<Uniform> m = new Uniform("m", md);
    EXPECT_EQ(m->getType(), Uniform::FLOAT_MAT4);
    Matrixf mf; EXPECT_TRUE(m->get(mf));
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) EXPECT_FLOAT_EQ(mf(row, col), static_cast<float>(md(row, col)));
    ASSERT_EQ(m->getFloatArray().size(), 16u);
    // Element 12 is row 3, column 0, the x translation. Translating by 1 and then scaling by 2
    // makes it 2; a transposed store would put 0 here.
    EXPECT_FLOAT_EQ(m->getFloatArray()[12], static_cast<float>(md(3, 0)));

    // A sampler holds the number of a texture unit, so it is set and read as an int although its
    // type is not INT.
    ref_ptr<Uniform> sampler = new Uniform(Uniform::SAMPLER_2D, "tex");
    EXPECT_TRUE(sampler->set(3));
    int unit = -1; EXPECT_TRUE(sampler->get(unit)); EXPECT_EQ(unit, 3);
}

TEST(Uniform, MismatchedTypesAreRefusedWithAWarning)
{
    kivtest::NotifyCapture capture;
    ref_ptr<Uniform> u = new Uniform("u", 1.0f);
    const unsigned int count = u->getModifiedCount();
    EXPECT_FALSE(u->set(3));
    EXPECT_FALSE(u->set(Vec3(1.0f, 1.0f, 1.0f)));
    int i = 0;
    EXPECT_FALSE(u->get(i));
    float f = 0; EXPECT_TRUE(u->get(f)); EXPECT_EQ(f, 1.0f);
    // Refused calls must leave the modified count as it was, so that nothing relying on it sees a
    // change that did not happen.
    EXPECT_EQ(u->getModifiedCount(), count);
    // The type is fixed once it has been set, here by the constructor.
    EXPECT_FALSE(u->setType(Uniform::INT));
    EXPECT_EQ(u->getType(), Uniform::FLOAT);
    EXPECT_GE(capture.count(kiv::WARN, "\"u\""), 3);
}

TEST(Uniform, ArrayElementsAreAddressedAndCheckedByIndex)
{
    kivtest::NotifyCapture capture;
    ref_ptr<Uniform> u = new Uniform(Uniform::FLOAT_VEC2, "offsets", 3);
    EXPECT_EQ(u->getNumElements(), 3u);
    // Three elements of two floats each are stored in one flat array of 6.
    EXPECT_EQ(u->getInternalArrayNumElements(), 6u);
    EXPECT_TRUE(u->setElement(2, Vec2(5.0f, 6.0f)));
    Vec2 v; EXPECT_TRUE(u->getElement(2, v)); EXPECT_EQ(v, Vec2(5.0f, 6.0f));
    // Elements that were not set read as zero.
    EXPECT_TRUE(u->getElement(0, v)); EXPECT_EQ(v, Vec2(0.0f, 0.0f));
    EXPECT_FALSE(u->setElement(3, Vec2(1.0f, 1.0f)));
    EXPECT_FALSE(u->getElement(3, v));
    // The array must fill the uniform exactly: 5 floats are refused, 6 are accepted and overwrite
    // all three elements.
    EXPECT_FALSE(u->setArray(Uniform::FloatArray(5, 1.0f)));
    EXPECT_TRUE(u->setArray(Uniform::FloatArray(6, 1.0f)));
    EXPECT_TRUE(u->getElement(0, v)); EXPECT_EQ(v, Vec2(1.0f, 1.0f));
    // Three calls above are refused, yet the expected count of warnings naming the uniform is two.
    EXPECT_EQ(capture.count(kiv::WARN, "offsets"), 2);
}

TEST(Uniform, CompareOrdersByNameThenTypeThenValues)
{
    // Rows in ascending order.
    std::vector<ref_ptr<Uniform>> ordered = {
        new Uniform("a", 1.0f),
        new Uniform("a", 2.0f),
        new Uniform("a", Vec4(0.0f, 0.0f, 0.0f, 0.0f)),
        new Uniform("b", 0),
        new Uniform("b", 1.0f),
    };
    // The row order above rests on the numeric order of the type enumerators: it puts the int "b"
    // before the float "b", and the float "a" values before the vector.
    ASSERT_LT(static_cast<int>(Uniform::INT), static_cast<int>(Uniform::FLOAT));
    ASSERT_LT(static_cast<int>(Uniform::FLOAT), static_cast<int>(Uniform::FLOAT_VEC4));
    for (size_t i = 0; i < ordered.size(); ++i)
        for (size_t j = 0; j < ordered.size(); ++j)
        {
            // Every pair is tried in both directions and against itself, and the result must be
            // exactly -1, 0 or 1, not just the right sign.
            const int expected = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(ordered[i]->compare(*ordered[j]), expected) << i << " vs " << j;
        }

    ref_ptr<Uniform> same = new Uniform("a", 2.0f);
    EXPECT_TRUE(*same == *ordered[1]);
    EXPECT_TRUE(*ordered[0] < *same);

    ref_ptr<Uniform> copy = new Uniform(*ordered[2]);
    EXPECT_EQ(copy->compare(*ordered[2]), 0);
    copy->set(Vec4(0.0f, 0.0f, 0.0f, 1.0f));
    // Only the last component differs, 1 against 0, so the comparison has to reach the end of the
    // values.
    EXPECT_EQ(copy->compare(*ordered[2]), 1);

    // Array length matters too.
    ref_ptr<Uniform> longer = new Uniform(Uniform::FLOAT, "a", 2);
    ref_ptr<Uniform> shorter = new Uniform(Uniform::FLOAT, "a", 1);
    EXPECT_EQ(shorter->compare(*longer), -1);
}

// A state set counts its uniforms that need a traversal, and the uniform updates that count
// through its parent link. Only a change between having a callback and having none may move it; a
// drifting count would skip or repeat traversals.
TEST(Uniform, CallbacksAdjustTheParentStateSetsCounts)
{
    ref_ptr<StateSet> stateset = new StateSet;
    ref_ptr<Uniform> u = new Uniform("time", 0.0f);
    stateset->addUniform(u.get());
    ASSERT_EQ(u->getNumParents(), 1u);
    EXPECT_FALSE(stateset->requiresUpdateTraversal());

    u->setUpdateCallback(new Uniform::Callback);
    EXPECT_TRUE(stateset->requiresUpdateTraversal());
    EXPECT_EQ(stateset->getNumChildrenRequiringUpdateTraversal(), 1u);
    // Replacing one callback with another must not count the uniform twice.
    u->setUpdateCallback(new Uniform::Callback);
    EXPECT_EQ(stateset->getNumChildrenRequiringUpdateTraversal(), 1u);
    u->setUpdateCallback(nullptr);
    EXPECT_FALSE(stateset->requiresUpdateTraversal());

    // Event callbacks are tracked separately from update callbacks and follow the same rule.
    u->setEventCallback(new Uniform::Callback);
    EXPECT_TRUE(stateset->requiresEventTraversal());
    u->setEventCallback(nullptr);
    EXPECT_FALSE(stateset->requiresEventTraversal());

    stateset->removeUniform(u.get());
    EXPECT_EQ(u->getNumParents(), 0u);
}

// The state set finds its uniforms by name, so a rename behind its back would leave the uniform
// filed under the old one. The setter keeps the name and warns instead.
TEST(Uniform, RenamingAUniformHeldByAStateSetIsRefused)
{
    kivtest::NotifyCapture capture;
    ref_ptr<StateSet> stateset = new StateSet;
    ref_ptr<Uniform> u = new Uniform("colour", Vec4(1.0f, 1.0f, 1.0f, 1.0f));
    stateset->addUniform(u.get());
    u->setName("color");
    EXPECT_EQ(u->getName(), "colour");
    EXPECT_EQ(stateset->getUniform("colour"), u.get());
    EXPECT_EQ(capture.count(kiv::WARN, "setName"), 1);
}

TEST(Image, PackingChangesThatWouldReshapeExistingRowsAreRefused)
{
    kivtest::NotifyCapture capture;
    ref_ptr<Image> image = new Image;
    // 3 is not an accepted alignment, so the default of 4 stays.
    image->setPacking(3);
    EXPECT_EQ(image->getPacking(), 4u);
    image->allocateImage(3, 2, 1, GL_RGB, GL_UNSIGNED_BYTE, 1);
    // The existing rows are 9 bytes long; packing 4 would make them 12 and shift the second row
    // away from where its pixels lie, so the change is refused.
    image->setPacking(4);
    EXPECT_EQ(image->getPacking(), 1u);
    // RGBA rows are a multiple of 4 bytes already: the packing may change.
    image->allocateImage(3, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    // Three RGBA pixels take 12 bytes under either packing, so no pixel moves.
    image->setPacking(4);
    EXPECT_EQ(image->getPacking(), 4u);
    // One warning for each of the two refusals, none for the accepted change.
    EXPECT_EQ(capture.count(kiv::WARN, "setPacking"), 2);
}
