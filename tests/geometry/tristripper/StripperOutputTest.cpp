// The stripper's exact output (every group, every index, in order) on the glmark2 models and
// on random damaged grids, compared with fingerprints recorded from the stripper as it was
// before its data structures were reworked for speed: any change of a strip shows here. Run
// with KIV_PRINT_STRIP_FINGERPRINTS=1 to print the current fingerprints.

#include "tri_stripper.h"

#include "StripValidator.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#ifdef KIV_TEST_HAVE_ASSIMP
#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#endif

using namespace kivUtil::triangle_stripper;

namespace {

// FNV-1a over 32-bit words.
class Fingerprint
{
    public:
        // Bytes are taken low byte first by shifting, not by reading memory, so the value is the
        // same on little- and big-endian hosts: add(1) hashes the bytes 1, 0, 0, 0.
        void add(std::uint32_t word)
        {
            for (int k = 0; k < 4; ++k)
            {
                _hash ^= (word >> (8 * k)) & 0xFFu;
                _hash *= 0x100000001B3ull;
            }
        }
        // The group count, and each group's type and length, go in ahead of its indices. This
        // makes the group borders count: one list of six indices hashes other words than two lists
        // of three with the same indices.
        void add(const primitives_vector& out)
        {
            add(static_cast<std::uint32_t>(out.size()));
            for (const output_primitive& p : out)
            {
                add(static_cast<std::uint32_t>(p.type));
                add(static_cast<std::uint32_t>(p.indices.size()));
                for (unsigned index : p.indices) add(index);
            }
        }
        std::uint64_t value() const { return _hash; }

    private:
        // The state carries over from call to call, so one object can cover many outputs, and the
        // order in which they are added matters.
        std::uint64_t _hash = 0xCBF29CE484222325ull;
};

primitives_vector strip(const std::vector<unsigned>& input, unsigned cacheSize, unsigned minStripSize)
{
    tri_stripper stripper(input);
    stripper.setCacheSize(cacheSize);
    stripper.setMinStripSize(minStripSize);
    primitives_vector out;
    stripper.makeStrips(&out);
    return out;
}

bool printRequested()
{
    // Unset, empty and "0" mean off; any other text, even "no", means on. The null test has to
    // come first, since std::string must not be built from a null pointer.
    const char* value = std::getenv("KIV_PRINT_STRIP_FINGERPRINTS");
    return value && *value && std::string(value) != "0";
}

// A w x h grid of quads with damage drawn from raw generator output only (no library
// distributions, so the meshes are the same with every standard library): random
// diagonals, removed triangles, reversed winding, rotated corners, duplicated and
// degenerate triangles, and optionally a shuffled order.
std::vector<unsigned> damagedGrid(std::mt19937& rng, unsigned w, unsigned h)
{
    const unsigned removePercent = rng() % 50;
    // An odd first draw gives 0 without a second draw, so about half of the meshes have no
    // reversed triangles; otherwise the share is 0 to 29 percent. The number of draws depends on
    // the values drawn, so adding, dropping or reordering a draw changes every later mesh and the
    // recorded fingerprint.
    const unsigned flipPercent = rng() % 2 ? 0 : rng() % 30;
    const unsigned oddPercent = rng() % 2 ? 0 : 5;
    std::vector<std::array<unsigned, 3>> tris;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
        {
            // Each row has w + 1 vertices. For w = 2, the quad at x = 1, y = 0 has v00 = 1, v10 =
            // 2, v01 = 4 and v11 = 5.
            const unsigned v00 = y * (w + 1) + x, v10 = v00 + 1, v01 = v00 + w + 1, v11 = v01 + 1;
            std::array<unsigned, 3> quad[2];
            // Either split winds both halves the same way, so the shared diagonal runs in opposite
            // directions in the two triangles, which is what makes them neighbours for the
            // stripper.
            if (rng() % 2) { quad[0] = {{v00, v10, v11}}; quad[1] = {{v00, v11, v01}}; }
            else { quad[0] = {{v00, v10, v01}}; quad[1] = {{v10, v11, v01}}; }
            for (std::array<unsigned, 3> t : quad)
            {
                // A removed triangle skips the draws below as well.
                if (rng() % 100 < removePercent) continue;
                if (rng() % 100 < flipPercent) std::swap(t[1], t[2]);
                const unsigned r = rng() % 3;
                // Rotating keeps the winding and changes only the starting corner: (5, 6, 9) with
                // r = 1 becomes (6, 9, 5).
                const std::array<unsigned, 3> rotated{{t[r], t[(r + 1) % 3], t[(r + 2) % 3]}};
                tris.push_back(rotated);
                if (rng() % 100 < oddPercent) tris.push_back(rotated);
                if (rng() % 100 < oddPercent) tris.push_back({{rotated[0], rotated[0], rotated[1]}});
            }
        }
    // A Fisher-Yates shuffle written out, because the draws std::shuffle makes differ between
    // standard libraries. An empty or one-triangle list passes through untouched.
    if (rng() % 2)
        for (std::size_t i = tris.size(); i > 1; --i) std::swap(tris[i - 1], tris[rng() % i]);

    std::vector<unsigned> list;
    for (const auto& t : tris) list.insert(list.end(), t.begin(), t.end());
    return list;
}

// 0 turns the cache simulation off and leaves strip length unlimited; 3 allows one triangle per
// strip, 64 allows 62. The entry is picked modulo the table length, so adding a size alters the
// recorded result too.
const unsigned kCacheSizes[] = {0, 3, 4, 5, 8, 16, 24, 32, 33, 64};

}

TEST(StripperOutput, RandomDamagedGridsGiveTheRecordedStrips)
{
    // The C++ standard fixes the output of mt19937 for a given seed. All rounds draw from this one
    // generator, so each round depends on the ones before it.
    std::mt19937 rng(20261221u);
    Fingerprint all;
    for (int round = 0; round < 300; ++round)
    {
        const unsigned w = 1 + rng() % 24, h = 1 + rng() % 24;
        const std::vector<unsigned> input = damagedGrid(rng, w, h);
        const unsigned cacheSize = kCacheSizes[rng() % (sizeof(kCacheSizes) / sizeof(kCacheSizes[0]))];
        const unsigned minStripSize = rng() % 4;
        const primitives_vector out = strip(input, cacheSize, minStripSize);
        // Validating before hashing makes an invalid output fail with its round and reason, while
        // a fingerprint mismatch means valid strips that differ from the recorded ones.
        ASSERT_TRUE(tristrippertest::validateStrips(input, out, cacheSize, minStripSize)) << "round " << round;
        all.add(out);
    }
    if (printRequested()) std::printf("random grids: 0x%016llxull\n", static_cast<unsigned long long>(all.value()));
    EXPECT_EQ(all.value(), 0x0b0b41baef595847ull);
}

#ifdef KIV_TEST_HAVE_ASSIMP
namespace {

// All meshes of a model as one triangle list, identical vertices joined, as the stripper
// benchmark reads them (triangles collapsed to a line or point dropped); empty when the file
// cannot be read.
std::vector<unsigned> loadModel(const std::string& path)
{
    std::vector<unsigned> indices;
    // Joining identical vertices gives adjacent faces common indices; the stripper links triangles
    // by index, so unjoined faces would have no neighbours. Sorting by primitive type puts points
    // and lines into meshes of their own.
    const aiScene* scene =
        aiImportFile(path.c_str(), aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_SortByPType);
    if (!scene) return indices;
    // Face indices start at 0 in each mesh, so they are shifted by the vertices of all earlier
    // meshes: after a mesh of 100 vertices, index 0 of the next becomes 100. Vertices are
    // therefore never shared across meshes.
    unsigned base = 0;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m)
    {
        const aiMesh* mesh = scene->mMeshes[m];
        for (unsigned f = 0; f < mesh->mNumFaces; ++f)
        {
            const aiFace& face = mesh->mFaces[f];
            if (face.mNumIndices != 3) continue;
            const unsigned a = base + face.mIndices[0], b = base + face.mIndices[1], c = base + face.mIndices[2];
            if (a == b || b == c || c == a) continue;
            indices.insert(indices.end(), {a, b, c});
        }
        base += mesh->mNumVertices;
    }
    // The scene owns the meshes and faces read above, so it is released only once the indices are
    // copied out.
    aiReleaseImport(scene);
    return indices;
}

// The two fingerprints are for cache sizes 16 and 0, both with a minimum strip size of 2, in the
// order in which the test prints them.
struct ModelCase
{
    const char* file;
    std::uint64_t cache16;
    std::uint64_t cache0;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ModelCase; without it the parameter would be shown as raw bytes.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.file; }

class StripperOutputOnModels : public ::testing::TestWithParam<ModelCase> {};

}

TEST_P(StripperOutputOnModels, GiveTheRecordedStrips)
{
    const std::string path = std::string("/usr/share/glmark2/models/") + GetParam().file;
    if (!std::ifstream(path).good()) GTEST_SKIP() << path << " not installed (Debian package glmark2-data)";
    const std::vector<unsigned> input = loadModel(path);
    // A missing file skips the test, but one that is present and yields no triangles fails here.
    ASSERT_FALSE(input.empty());

    const primitives_vector out16 = strip(input, 16, 2);
    const primitives_vector out0 = strip(input, 0, 2);
    ASSERT_TRUE(tristrippertest::validateStrips(input, out16, 16, 2));
    ASSERT_TRUE(tristrippertest::validateStrips(input, out0, 0, 2));
    // Separate fingerprints show which cache setting changed.
    Fingerprint f16, f0;
    f16.add(out16);
    f0.add(out0);
    if (printRequested())
        std::printf("{\"%s\", 0x%016llxull, 0x%016llxull},\n", GetParam().file,
                    static_cast<unsigned long long>(f16.value()), static_cast<unsigned long long>(f0.value()));
    EXPECT_EQ(f16.value(), GetParam().cache16);
    EXPECT_EQ(f0.value(), GetParam().cache0);
}

INSTANTIATE_TEST_SUITE_P(Glmark2, StripperOutputOnModels,
                         ::testing::Values(ModelCase{"bunny.obj", 0x8301b2f53361b899ull, 0x0b756467c60402e8ull},
                                           ModelCase{"horse.3ds", 0x500acdc5782afc45ull, 0x7fa6d2917030dce0ull},
                                           ModelCase{"cat.3ds", 0xe1b720524fae7a38ull, 0x889f5f13af56d56full},
                                           ModelCase{"asteroid-high.3ds", 0xfb56b0b8aee9c3f0ull, 0xf2b998cd63deee4bull}),
                         [](const ::testing::TestParamInfo<ModelCase>& param)
                         {
                             // Test names may not contain dots or dashes, so the name is cut at
                             // the first of either: "asteroid-high.3ds" becomes "asteroid". Names
                             // must also be unique, so two files with the same leading part would
                             // clash.
                             std::string name = param.param.file;
                             return name.substr(0, name.find_first_of(".-"));
                         });
#endif

TEST(StripperOutput, GridsInRowAndShuffledOrderGiveTheRecordedStrips)
{
    // The benchmark's two synthetic inputs at a smaller size.
    std::vector<unsigned> rows;
    // 120 x 90 quads give 21 600 triangles.
    const unsigned w = 120, h = 90;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
        {
            const unsigned v00 = y * (w + 1) + x, v10 = v00 + 1, v01 = v00 + w + 1, v11 = v01 + 1;
            rows.insert(rows.end(), {v00, v10, v11, v00, v11, v01});
        }
    std::vector<unsigned> shuffled = rows;
    std::mt19937 random(12345u);
    // Whole index triples are exchanged, so each triangle keeps its winding and first corner and
    // only the order of the triangles changes.
    for (std::size_t i = shuffled.size() / 3; i > 1; --i)
    {
        const std::size_t j = random() % i;
        std::swap_ranges(shuffled.begin() + 3 * (i - 1), shuffled.begin() + 3 * i, shuffled.begin() + 3 * j);
    }

    Fingerprint f;
    // One fingerprint covers four runs in a fixed order: rows with cache 16 and 0, then shuffled
    // with 16 and 0. The list holds pointers so that the vectors are not copied.
    for (const std::vector<unsigned>* input : {&rows, &shuffled})
        for (unsigned cacheSize : {16u, 0u})
        {
            const primitives_vector out = strip(*input, cacheSize, 2);
            ASSERT_TRUE(tristrippertest::validateStrips(*input, out, cacheSize, 2));
            f.add(out);
        }
    if (printRequested()) std::printf("grids: 0x%016llxull\n", static_cast<unsigned long long>(f.value()));
    EXPECT_EQ(f.value(), 0x13727e75e3f72e8dull);
}

TEST(StripperOutput, GridWithTablesOnHugePagesGivesTheRecordedStrips)
{
    // 144 000 triangles: the stripper's per-triangle tables pass 4 MiB, the size from which
    // they are mapped on their own (huge pages on Linux), a path the smaller meshes above
    // never take.
    std::vector<unsigned> rows;
    // 300 x 240 quads of two triangles give the 144 000; a smaller grid could drop below the size
    // this test is meant to pass.
    const unsigned w = 300, h = 240;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
        {
            const unsigned v00 = y * (w + 1) + x, v10 = v00 + 1, v01 = v00 + w + 1, v11 = v01 + 1;
            rows.insert(rows.end(), {v00, v10, v11, v00, v11, v01});
        }
    Fingerprint f;
    for (unsigned cacheSize : {16u, 0u})
    {
        const primitives_vector out = strip(rows, cacheSize, 2);
        ASSERT_TRUE(tristrippertest::validateStrips(rows, out, cacheSize, 2));
        f.add(out);
    }
    // Printed ahead of the comparison, so the new value appears even when it does not match.
    if (printRequested()) std::printf("large grid: 0x%016llxull\n", static_cast<unsigned long long>(f.value()));
    EXPECT_EQ(f.value(), 0xb36053fb9083b6f6ull);
}
