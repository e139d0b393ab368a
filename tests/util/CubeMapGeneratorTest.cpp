/*
 * Checks the cube map generators by the directions they ask colours for and by the bytes that end
 * up in the face images. A recording subclass logs each direction passed to compute_color, so the
 * face layout can be checked without any colour arithmetic; the highlight and half-way generators
 * are then checked through texels alone. Pixels and directions are looked at after generateMap,
 * which fills them in. Warnings are read through a NotifyCapture that has to exist before the call
 * that reports.
 */
#include <kivUtil/CubeMapGenerator>

#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

/** Records every direction asked for, in call order, and answers with a fixed colour. */
class RecordingGenerator : public kivUtil::CubeMapGenerator
{
    public:
        explicit RecordingGenerator(int size, kiv::Vec4f colour = kiv::Vec4f(0, 0, 0, 1))
            : kivUtil::CubeMapGenerator(size), _colour(colour) {}

        // Mutable because compute_color is const and still has to append here.
        mutable std::vector<kiv::Vec3f> directions;

        // Calls set_pixel directly, so a test can pass a face index outside 0 to 5.
        void writeTo(int index) { set_pixel(index, 0, 0, _colour); }

    protected:
        kiv::Vec4f compute_color(const kiv::Vec3f& R) const override
        {
            directions.push_back(R);
            return _colour;
        }

        kiv::Vec4f _colour;
};

void expectNear(const kiv::Vec3f& actual, const kiv::Vec3f& expected)
{
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(actual[k], expected[k], 1e-6f) << "component " << k;
}

// Reads one texel as four ints, which a failed comparison prints as numbers rather than
// characters. The face must exist, because the image pointer is used without a check.
std::array<int, 4> texel(const kivUtil::CubeMapGenerator& g, int face, int c, int r)
{
    const unsigned char* p = g.getImage(static_cast<kiv::TextureCubeMap::Face>(face))->data(c, r);
    return { { p[0], p[1], p[2], p[3] } };
}

TEST(CubeMapGenerator, FacesAreRgbaImagesAndOnlySixExist)
{
    kiv::ref_ptr<RecordingGenerator> g = new RecordingGenerator(4);
    for (int face = 0; face < 6; ++face)
    {
        const kiv::Image* image = g->getImage(static_cast<kiv::TextureCubeMap::Face>(face));
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->s(), 4);
        EXPECT_EQ(image->t(), 4);
        EXPECT_EQ(image->getPixelFormat(), static_cast<GLenum>(GL_RGBA));
        EXPECT_EQ(image->getDataType(), static_cast<GLenum>(GL_UNSIGNED_BYTE));
    }
    // The two values just outside the valid range 0 to 5 give null rather than some other face.
    EXPECT_EQ(g->getImage(static_cast<kiv::TextureCubeMap::Face>(6)), nullptr);
    EXPECT_EQ(g->getImage(static_cast<kiv::TextureCubeMap::Face>(-1)), nullptr);
}

TEST(CubeMapGenerator, EachFaceLooksAlongItsAxisAtItsCentreAndReachesTheCubeCorners)
{
    // Size 3: u and v take -1, 0 and 1; the middle texel is the face centre.
    kiv::ref_ptr<RecordingGenerator> g = new RecordingGenerator(3);
    g->generateMap(false);
    // Six faces of 3 x 3 texels; the count is asserted first because the lookups below index the
    // vector unchecked.
    ASSERT_EQ(g->directions.size(), 6u * 9u);
    // The face varies fastest, then the column, then the row. The centre of face 4 is therefore
    // entry 6 * (3 * 1 + 1) + 4 = 28.
    auto at = [&](int face, int row, int column) { return g->directions[6 * (3 * row + column) + face]; };
    const kiv::Vec3f centres[6] = { kiv::Vec3f(1, 0, 0), kiv::Vec3f(-1, 0, 0), kiv::Vec3f(0, 1, 0),
                                    kiv::Vec3f(0, -1, 0), kiv::Vec3f(0, 0, 1), kiv::Vec3f(0, 0, -1) };
    // Row 0, column 0 is u = v = -1.
    const kiv::Vec3f firstCorners[6] = { kiv::Vec3f(1, 1, 1), kiv::Vec3f(-1, 1, -1), kiv::Vec3f(-1, 1, -1),
                                         kiv::Vec3f(-1, -1, 1), kiv::Vec3f(-1, 1, 1), kiv::Vec3f(1, 1, -1) };
    // Row 2, column 2 is u = v = 1.
    const kiv::Vec3f lastCorners[6] = { kiv::Vec3f(1, -1, -1), kiv::Vec3f(-1, -1, 1), kiv::Vec3f(1, 1, 1),
                                        kiv::Vec3f(1, -1, -1), kiv::Vec3f(1, -1, 1), kiv::Vec3f(-1, -1, -1) };
    for (int face = 0; face < 6; ++face)
    {
        SCOPED_TRACE(face);
        expectNear(at(face, 1, 1), centres[face]);
        expectNear(at(face, 0, 0), firstCorners[face]);
        expectNear(at(face, 2, 2), lastCorners[face]);
        // Column 2 of row 0: u = 1, v = -1.
        const kiv::Vec3f d = at(face, 0, 2);
        // The direction is not normalised: at a cube corner each component is 1 or -1, so the
        // absolute values add up to 3. A unit vector would give about 1.73.
        EXPECT_NEAR(std::fabs(d.x()) + std::fabs(d.y()) + std::fabs(d.z()), 3.0f, 1e-6f);
    }

    // Size 2: a step of 2, so the four texels are the corners.
    kiv::ref_ptr<RecordingGenerator> corners = new RecordingGenerator(2);
    corners->generateMap(false);
    ASSERT_EQ(corners->directions.size(), 24u);
    // Entry 4 is face 4 at its first texel, row 0 and column 0.
    expectNear(corners->directions[4], kiv::Vec3f(-1, 1, 1));
    // Texel 3 is row 1, column 1, the opposite corner of the same face.
    expectNear(corners->directions[6 * 3 + 4], kiv::Vec3f(1, -1, 1));
}

TEST(CubeMapGenerator, RotatedAxesTurnTheDirectionsAQuarterTurnAboutX)
{
    kiv::ref_ptr<RecordingGenerator> plain = new RecordingGenerator(3);
    kiv::ref_ptr<RecordingGenerator> rotated = new RecordingGenerator(3);
    plain->generateMap(false);
    rotated->generateMap(true);
    // Both runs visit faces and texels in the same order, so equal indices can be compared
    // pairwise.
    ASSERT_EQ(plain->directions.size(), rotated->directions.size());
    for (std::size_t i = 0; i < plain->directions.size(); ++i)
    {
        const kiv::Vec3f& p = plain->directions[i];
        const kiv::Vec3f& r = rotated->directions[i];
        EXPECT_NEAR(r.x(), p.x(), 1e-6f);
        // (y, z) turned by 90 degrees: same length, perpendicular.
        EXPECT_NEAR(r.y() * r.y() + r.z() * r.z(), p.y() * p.y() + p.z() * p.z(), 1e-5f);
        // A zero dot product accepts a turn either way, so the test does not fix the sign of the
        // rotation.
        EXPECT_NEAR(r.y() * p.y() + r.z() * p.z(), 0.0f, 1e-5f);
    }
    // The +y face centre now looks along z.
    EXPECT_NEAR(std::fabs(rotated->directions[6 * 4 + 2].z()), 1.0f, 1e-6f);
}

TEST(CubeMapGenerator, ColoursAreClampedScaledAndTruncated)
{
    kiv::ref_ptr<RecordingGenerator> g = new RecordingGenerator(2, kiv::Vec4f(1.2f, -0.5f, 0.5f, 1.0f));
    g->generateMap(false);
    // 1.2 is clamped to 1 and gives 255, -0.5 is clamped to 0, and 0.5 * 255 = 127.5 is cut to 127
    // where rounding would give 128.
    for (int face = 0; face < 6; ++face) EXPECT_EQ(texel(*g, face, 1, 1), (std::array<int, 4>{ { 255, 0, 127, 255 } }));

    // Created only now, so that the count covers just the two calls below, one past each end of
    // the face range.
    kivtest::NotifyCapture capture;
    g->writeTo(6);
    g->writeTo(-1);
    EXPECT_EQ(capture.count(kiv::WARN, "Warning: CubeMapGenerator::set_pixel(): invalid image index"), 2);
}

TEST(CubeMapGenerator, HighlightMapIsTheLightColourWhereTheViewFacesTheLight)
{
    // Light shining along -z: the +z direction looks straight into it.
    kiv::ref_ptr<kivUtil::HighlightMapGenerator> g =
        new kivUtil::HighlightMapGenerator(kiv::Vec3f(0, 0, -2), kiv::Vec4f(1.0f, 0.5f, 0.25f, 0.3f), 8.0f, 3);
    g->generateMap(false);
    // 0.5 * 255 = 127.5 becomes 127 and 0.25 * 255 = 63.75 becomes 63. Alpha is 255 although the
    // light colour has 0.3, and the light direction of length 2 does not brighten the result.
    EXPECT_EQ(texel(*g, 4, 1, 1), (std::array<int, 4>{ { 255, 127, 63, 255 } }));
    // Facing away, and side on: nothing but alpha.
    EXPECT_EQ(texel(*g, 5, 1, 1), (std::array<int, 4>{ { 0, 0, 0, 255 } }));
    // At the centre of +x the direction is perpendicular to the light, so the cosine is 0.
    EXPECT_EQ(texel(*g, 0, 1, 1), (std::array<int, 4>{ { 0, 0, 0, 255 } }));
    // A corner of the +z face: cos = 1/sqrt(3), to the 8th power = 1/81.
    const float c = std::pow(1.0f / std::sqrt(3.0f), 8.0f);
    // 255 / 81 is about 3.15, so the red byte is 3.
    EXPECT_EQ(texel(*g, 4, 0, 0)[0], static_cast<int>(c * 255.0f));
    EXPECT_EQ(texel(*g, 4, 0, 0)[3], 255);
}

TEST(CubeMapGenerator, HalfWayMapEncodesTheHalfWayVector)
{
    kiv::ref_ptr<kivUtil::HalfWayMapGenerator> g = new kivUtil::HalfWayMapGenerator(kiv::Vec3f(0, 0, -1), 3);
    g->generateMap(false);
    // +x: H = (1, 0, 0) - (0, 0, -1) = (1, 0, 1), unit (0.707, 0, 0.707).
    const int high = static_cast<int>((0.70710678f / 2 + 0.5f) * 255.0f);
    // Each component is mapped from -1..1 to 0..1 and then to a byte: 0.707 gives 0.854 * 255 =
    // 217.7, so 217, and 0 gives 127.
    EXPECT_EQ(texel(*g, 0, 1, 1), (std::array<int, 4>{ { high, 127, high, 255 } }));
    // +z: H = (0, 0, 2), unit (0, 0, 1).
    EXPECT_EQ(texel(*g, 4, 1, 1), (std::array<int, 4>{ { 127, 127, 255, 255 } }));
    // -z is the light direction itself: no half-way vector; the light direction stands in.
    EXPECT_EQ(texel(*g, 5, 1, 1), (std::array<int, 4>{ { 127, 127, 0, 255 } }));
}

TEST(CubeMapGenerator, CopiesShareOrDuplicateTheImagesAsTheCopyOperationSays)
{
    kiv::ref_ptr<kivUtil::HalfWayMapGenerator> g = new kivUtil::HalfWayMapGenerator(kiv::Vec3f(1, 0, 0), 2);
    kiv::ref_ptr<kivUtil::HalfWayMapGenerator> shallow = new kivUtil::HalfWayMapGenerator(*g);
    kiv::ref_ptr<kivUtil::HalfWayMapGenerator> deep = new kivUtil::HalfWayMapGenerator(*g, kiv::CopyOp::DEEP_COPY_ALL);
    const kiv::TextureCubeMap::Face face = kiv::TextureCubeMap::POSITIVE_X;
    // Without a copy operation the copy points at the very same image objects.
    EXPECT_EQ(shallow->getImage(face), g->getImage(face));
    // Checked first, since a null image would also differ from the original and let the next line
    // pass.
    ASSERT_NE(deep->getImage(face), nullptr);
    EXPECT_NE(deep->getImage(face), g->getImage(face));
}

TEST(CubeMapGenerator, NonPositiveSizeIsReportedAndMadeOne)
{
    // Has to be in place before the constructor runs, because the warning is issued there.
    kivtest::NotifyCapture capture;
    kiv::ref_ptr<RecordingGenerator> g = new RecordingGenerator(-3);
    EXPECT_EQ(capture.count(kiv::WARN, "texture size -3 is not positive"), 1);
    g->generateMap(true);
    EXPECT_EQ(g->getImage(kiv::TextureCubeMap::POSITIVE_X)->s(), 1);
    // One texel on each of the six faces.
    EXPECT_EQ(g->directions.size(), 6u);
}

}
