// Closest-hit segment queries on a mesh of about one million triangles, one thread, random
// incoherent segments: the line-segment intersector through the k-d tree (as applications
// call it: a reused IntersectionVisitor over a geode), the k-d tree's own query, the
// intersector's triangle loop without a tree, and Embree 3's rtcIntersect1
// (KIV_BENCH_HAVE_EMBREE) on the same triangles and segments; also the build times of the
// k-d tree and of Embree's scene (one build thread).
//
// Meshes: a noisy height-field grid (always) and, with Assimp (KIV_BENCH_HAVE_ASSIMP), the
// glmark2 bunny subdivided twice (each triangle into four). Sanitizer builds use smaller
// meshes so that the smoke run stays brief.
//
// Checked: the k-d tree's queries allocate nothing once the hit list has room (counted by a
// replaced global operator new over every segment), else the case fails with an error.
//
// Counters: items_per_second = segments (or builds) per second; hits/seg = segments with a
// hit; agree = fraction of segments whose first hit names the same triangle as the case's
// reference (Embree when present, else the k-d tree).

#include <kivUtil/IntersectionVisitor>
#include <kivUtil/LineSegmentIntersector>

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/KdTree>

#include "CountingNew.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifdef KIV_BENCH_HAVE_ASSIMP
#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#endif

#ifdef KIV_BENCH_HAVE_EMBREE
#include <embree3/rtcore.h>
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer by a macro, Clang through __has_feature, which needs an #if
// of its own because a preprocessor without it could not parse the call. No other sanitizer is
// tested for.
constexpr bool kSmall = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSmall = true;
#else
constexpr bool kSmall = false;
#endif
#else
constexpr bool kSmall = false;
#endif

// Must stay a power of two: runQueries wraps its index with the mask kNumSegments - 1.
constexpr unsigned int kNumSegments = 1 << 14;

// One benchmark input with everything derived from it. Both geometries and the Embree scene take
// the triangles in the order of indices, so triangle t is indices[3t] to indices[3t + 2] for each
// of them and hit numbers can be compared directly.
struct Mesh
{
    std::string name;
    std::vector<kiv::Vec3> vertices;
    std::vector<unsigned int> indices;
    kiv::ref_ptr<kiv::Geometry> geometry;       // with its k-d tree as shape
    kiv::ref_ptr<kiv::Geode> geode;
    kiv::ref_ptr<kiv::Geometry> plainGeometry;  // the same triangles without a tree
    kiv::ref_ptr<kiv::Geode> plainGeode;
    std::vector<std::pair<kiv::Vec3d, kiv::Vec3d>> segments;
    // Empty until ensureReference fills it, then as long as segments.
    std::vector<int> reference;                 // first triangle per segment, -1 for none
    bool referenceFromEmbree = false;
};

// Derives geometries, tree and segments from vertices and indices, which must be complete by now.
// Call it once per mesh, since segments are appended.
void finish(Mesh& mesh)
{
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array(static_cast<unsigned int>(mesh.vertices.size()), mesh.vertices.data());
    // Each call makes a new Geometry over the one shared vertex array. Two are needed because the
    // tree is attached to the geometry as its shape, and the plain one must stay without.
    auto makeGeometry = [&]()
    {
        kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
        geometry->setVertexArray(vertices.get());
        geometry->addPrimitiveSet(new kiv::DrawElementsUInt(GL_TRIANGLES, static_cast<unsigned int>(mesh.indices.size()), mesh.indices.data()));
        return geometry;
    };
    mesh.geometry = makeGeometry();
    mesh.geode = new kiv::Geode;
    mesh.geode->addDrawable(mesh.geometry.get());
    kiv::KdTreeBuilder builder;
    // Only this geode is visited, so only its geometry gets a tree; treeOf reads it back from the
    // shape.
    mesh.geode->accept(builder);
    mesh.plainGeometry = makeGeometry();
    mesh.plainGeode = new kiv::Geode;
    mesh.plainGeode->addDrawable(mesh.plainGeometry.get());

    // Random segments between two points of the box grown by a tenth of its size.
    const kiv::BoundingBox& bb = mesh.geometry->getBound();
    // The margin lets segments start, end or pass outside the mesh, so that misses are measured
    // too. On the grid, x from 0 to 1 becomes -0.1 to 1.1.
    const kiv::Vec3 margin = (bb._max - bb._min) * 0.1f;
    const kiv::Vec3 lo = bb._min - margin, hi = bb._max + margin;
    // The fixed seed repeats the segments from run to run. The order in which the arguments below
    // draw their numbers is left to the compiler, so another compiler may give another list.
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    auto point = [&]() { return kiv::Vec3d(lo.x() + (hi.x() - lo.x()) * u(rng), lo.y() + (hi.y() - lo.y()) * u(rng), lo.z() + (hi.z() - lo.z()) * u(rng)); };
    for (unsigned int i = 0; i < kNumSegments; ++i) mesh.segments.emplace_back(point(), point());
}

// Built on the first call and kept until the program ends, because the benchmark library may enter
// a case several times while it settles the iteration count. The static keeps ownership; callers
// must not delete the result.
Mesh* noisyGrid()
{
    static std::unique_ptr<Mesh> mesh;
    if (mesh) return mesh.get();
    mesh.reset(new Mesh);
    const unsigned int n = kSmall ? 128 : 708;       // 2 n^2 triangles: 1 002 528
    mesh->name = "grid";
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    // Row by row, n + 1 vertices to a row, so vertex (i, j) has index j * (n + 1) + i; the index
    // loop below relies on this.
    for (unsigned int j = 0; j <= n; ++j)
        for (unsigned int i = 0; i <= n; ++i)
        {
            const float x = float(i) / n, y = float(j) / n;
            // The noise reaches 0.01, about seven times the full grid's cell width of 1/708, so
            // neighbouring triangles are steep and jagged rather than nearly flat.
            const float z = 0.1f * std::sin(12.0f * x) * std::cos(9.0f * y) + 0.01f * noise(rng);
            mesh->vertices.push_back(kiv::Vec3(x, y, z));
        }
    for (unsigned int j = 0; j < n; ++j)
        for (unsigned int i = 0; i < n; ++i)
        {
            // Corners of one cell: b is beside a, c one row on, d diagonally opposite. With n =
            // 128 the first cell has a = 0, b = 1, c = 129, d = 130 and gives triangles (0, 1,
            // 130) and (0, 130, 129), which share the diagonal and wind the same way.
            const unsigned int a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            for (unsigned int k : {a, b, d, a, d, c}) mesh->indices.push_back(k);
        }
    finish(*mesh);
    return mesh.get();
}

#ifdef KIV_BENCH_HAVE_ASSIMP
// Returns null when the model cannot be loaded. The separate flag remembers the attempt, so a
// failed import is not repeated for each case.
Mesh* bunny()
{
    static std::unique_ptr<Mesh> mesh;
    static bool tried = false;
    if (tried) return mesh.get();
    tried = true;
    // Joining identical vertices matters for the subdivision: midpoints are shared by vertex
    // index, so unjoined copies of a corner would give one edge several midpoints.
    const aiScene* scene = aiImportFile("/usr/share/glmark2/models/bunny.obj", aiProcess_Triangulate | aiProcess_JoinIdenticalVertices);
    if (!scene) return nullptr;
    std::unique_ptr<Mesh> m(new Mesh);
    m->name = "bunny";
    for (unsigned int k = 0; k < scene->mNumMeshes; ++k)
    {
        const aiMesh* am = scene->mMeshes[k];
        // Indices in each imported mesh count from zero, so they are shifted by the vertices
        // already gathered from earlier meshes.
        const unsigned int base = static_cast<unsigned int>(m->vertices.size());
        for (unsigned int i = 0; i < am->mNumVertices; ++i) m->vertices.push_back(kiv::Vec3(am->mVertices[i].x, am->mVertices[i].y, am->mVertices[i].z));
        // Triangulation leaves points and lines as they are; these are dropped here to keep three
        // indices per triangle.
        for (unsigned int f = 0; f < am->mNumFaces; ++f)
            if (am->mFaces[f].mNumIndices == 3)
                for (unsigned int c = 0; c < 3; ++c) m->indices.push_back(base + am->mFaces[f].mIndices[c]);
    }
    aiReleaseImport(scene);

    // Each pass splits every triangle into four at its edge midpoints (shared per edge).
    const unsigned int passes = kSmall ? 0 : 2;
    for (unsigned int pass = 0; pass < passes; ++pass)
    {
        // Made anew for each pass, as the edges of the finer mesh are different ones. The smaller
        // index goes first in the key, so edge (7, 3) of one triangle finds the midpoint stored
        // for (3, 7) by its neighbour.
        std::map<std::pair<unsigned int, unsigned int>, unsigned int> midpoints;
        auto mid = [&](unsigned int a, unsigned int b)
        {
            const auto key = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
            auto it = midpoints.find(key);
            if (it != midpoints.end()) return it->second;
            const unsigned int index = static_cast<unsigned int>(m->vertices.size());
            m->vertices.push_back((m->vertices[a] + m->vertices[b]) * 0.5f);
            midpoints[key] = index;
            return index;
        };
        std::vector<unsigned int> next;
        next.reserve(m->indices.size() * 4);
        // Written as t + 2 < size because size - 2 would wrap round to a huge value for an empty
        // list.
        for (std::size_t t = 0; t + 2 < m->indices.size(); t += 3)
        {
            const unsigned int a = m->indices[t], b = m->indices[t + 1], c = m->indices[t + 2];
            const unsigned int ab = mid(a, b), bc = mid(b, c), ca = mid(c, a);
            // Three corner triangles, then the middle one, all wound like the original. Two passes
            // multiply the triangle count by 16.
            for (unsigned int k : {a, ab, ca, ab, b, bc, ca, bc, c, ab, bc, ca}) next.push_back(k);
        }
        m->indices.swap(next);
    }
    finish(*m);
    mesh = std::move(m);
    return mesh.get();
}
#endif

// Maps the benchmark argument to a mesh; null means unavailable, which setUp reports as an error.
Mesh* meshFor(int which)
{
#ifdef KIV_BENCH_HAVE_ASSIMP
    if (which == 1) return bunny();
#endif
    return which == 0 ? noisyGrid() : nullptr;
}

// Null when the geometry has no shape or one of another kind; setUp checks this before anything
// dereferences the tree.
const kiv::KdTree* treeOf(const Mesh& mesh)
{
    return dynamic_cast<const kiv::KdTree*>(mesh.geometry->getShape());
}

/** First triangle per segment through the k-d tree's own query. */
int kdFirst(const kiv::KdTree& tree, const std::pair<kiv::Vec3d, kiv::Vec3d>& seg, kiv::KdTree::LineSegmentIntersections& hits)
{
    // Clearing keeps the list's capacity, so a caller's reserve lasts over all its queries.
    hits.clear();
    if (!tree.intersect(seg.first, seg.second, hits)) return -1;
    // Takes the front entry as the first hit, so it depends on intersect putting the nearest hit
    // first.
    return static_cast<int>(hits.front().primitiveIndex);
}

#ifdef KIV_BENCH_HAVE_EMBREE
// Owns both handles and releases the scene before the device it was made from. A copy would
// release them twice, so it is kept behind a unique_ptr.
struct EmbreeScene
{
    RTCDevice device = nullptr;
    RTCScene scene = nullptr;
    ~EmbreeScene()
    {
        if (scene) rtcReleaseScene(scene);
        if (device) rtcReleaseDevice(device);
    }
};

// Copies the mesh into a new scene and builds it. The caller owns the scene and must release it.
void buildEmbree(RTCDevice device, const Mesh& mesh, RTCScene& scene)
{
    scene = rtcNewScene(device);
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    float* v = static_cast<float*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), mesh.vertices.size()));
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i)
        for (unsigned int a = 0; a < 3; ++a) v[3 * i + a] = mesh.vertices[i][a];
    // The buffer length is given in triangles, while the loop below writes single indices, three
    // times as many.
    unsigned int* idx = static_cast<unsigned int*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned int), mesh.indices.size() / 3));
    for (std::size_t i = 0; i < mesh.indices.size(); ++i) idx[i] = mesh.indices[i];
    // The geometry must be committed before the scene. The scene takes its own reference on
    // attaching, so the local one can be released at once.
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(scene, geometry);
    rtcReleaseGeometry(geometry);
    rtcCommitScene(scene);
}

// One scene per mesh, keyed by address, which works because the meshes are statics that are never
// replaced. The reference pass and the query case share it.
EmbreeScene* embreeFor(Mesh& mesh)
{
    static std::map<Mesh*, std::unique_ptr<EmbreeScene>> scenes;
    auto it = scenes.find(&mesh);
    if (it != scenes.end()) return it->second.get();
    std::unique_ptr<EmbreeScene> es(new EmbreeScene);
    es->device = rtcNewDevice("threads=1");
    buildEmbree(es->device, mesh, es->scene);
    EmbreeScene* result = es.get();
    scenes[&mesh] = std::move(es);
    return result;
}

// The direction is the whole segment, not normalized, so the range 0 to 1 covers exactly start to
// end. From z = 1 to z = -1 the direction is -2, and a surface at z = 0 is hit at 0.5.
int embreeFirst(RTCScene scene, const std::pair<kiv::Vec3d, kiv::Vec3d>& seg)
{
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    RTCRayHit rh;
    // The difference is taken in double and only then narrowed to float.
    const kiv::Vec3f s(seg.first), d(seg.second - seg.first);
    rh.ray.org_x = s.x(); rh.ray.org_y = s.y(); rh.ray.org_z = s.z();
    rh.ray.dir_x = d.x(); rh.ray.dir_y = d.y(); rh.ray.dir_z = d.z();
    rh.ray.tnear = 0.0f;
    rh.ray.tfar = 1.0f;
    rh.ray.mask = 0xFFFFFFFFu;
    rh.ray.flags = 0;
    rh.ray.time = 0.0f;
    // Embree leaves the hit fields untouched on a miss, so this value must be set before each
    // query; the return line tests it. The primitive number alone suffices there, as the scene
    // holds a single geometry.
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &context, &rh);
    return rh.hit.geomID == RTC_INVALID_GEOMETRY_ID ? -1 : static_cast<int>(rh.hit.primID);
}
#endif

/** The reference first hits: Embree's when present, else the k-d tree's. */
void ensureReference(Mesh& mesh)
{
    // Runs once per mesh, outside the timed loops.
    if (!mesh.reference.empty()) return;
    mesh.reference.resize(mesh.segments.size());
#ifdef KIV_BENCH_HAVE_EMBREE
    EmbreeScene* es = embreeFor(mesh);
    for (std::size_t i = 0; i < mesh.segments.size(); ++i) mesh.reference[i] = embreeFirst(es->scene, mesh.segments[i]);
    mesh.referenceFromEmbree = true;
#else
    kiv::KdTree::LineSegmentIntersections hits;
    for (std::size_t i = 0; i < mesh.segments.size(); ++i) mesh.reference[i] = kdFirst(*treeOf(mesh), mesh.segments[i], hits);
#endif
}

// On false the error is already reported and the caller must return without entering its loop. The
// tree is checked before the reference is made, since that may query it.
bool setUp(benchmark::State& state, Mesh*& mesh)
{
    mesh = meshFor(static_cast<int>(state.range(0)));
    if (!mesh) { state.SkipWithError("mesh not available (bunny needs Assimp and glmark2-data)"); return false; }
    if (!treeOf(*mesh)) { state.SkipWithError("no k-d tree was built"); return false; }
    ensureReference(*mesh);
    state.SetLabel(mesh->name + " " + std::to_string(mesh->indices.size() / 3) + " triangles");
    return true;
}

// Times first, which returns a triangle number or -1 for a miss. Being a template parameter, the
// lambda can be inlined, sparing a call through a pointer.
template<class First>
void runQueries(benchmark::State& state, Mesh& mesh, First first)
{
    std::size_t i = 0, count = 0, agree = 0, withHit = 0;
    for (auto _ : state)
    {
        // Walks the segments in order and starts over: query 16384 uses segment 0 again. A short
        // run sees only the first part of the list.
        const std::size_t k = i++ & (kNumSegments - 1);
        const int hit = first(mesh.segments[k]);
        benchmark::DoNotOptimize(hit);
        ++count;
        // A miss where the reference also misses (-1 on both sides) counts as agreement. This
        // bookkeeping is timed, equally for every case.
        if (hit == mesh.reference[k]) ++agree;
        if (hit >= 0) ++withHit;
    }
    state.SetItemsProcessed(static_cast<int64_t>(count));
    // The guard avoids dividing by zero. For example, 12288 matches in 16384 queries give 0.75.
    state.counters["agree"] = count ? double(agree) / double(count) : 0.0;
    state.counters["hits/seg"] = count ? double(withHit) / double(count) : 0.0;
}

/** Queries through a reused IntersectionVisitor and LineSegmentIntersector with the given limit. */
void queryThroughIntersector(benchmark::State& state, kivUtil::LineSegmentIntersector::IntersectionLimit limit)
{
    Mesh* mesh;
    if (!setUp(state, mesh)) return;
    // The end points are placeholders; each query sets its own.
    kiv::ref_ptr<kivUtil::LineSegmentIntersector> lsi = new kivUtil::LineSegmentIntersector(kiv::Vec3d(), kiv::Vec3d(0.0, 0.0, 1.0));
    lsi->setIntersectionLimit(limit);
    kiv::ref_ptr<kivUtil::IntersectionVisitor> iv = new kivUtil::IntersectionVisitor(lsi.get());
    runQueries(state, *mesh, [&](const std::pair<kiv::Vec3d, kiv::Vec3d>& seg)
    {
        // Visitor and intersector are reused, so the state of the previous query is reset before
        // the new end points are set.
        iv->reset();
        lsi->setStart(seg.first);
        lsi->setEnd(seg.second);
        mesh->geode->accept(*iv);
        return lsi->getIntersections().empty() ? -1 : static_cast<int>(lsi->getIntersections().begin()->primitiveIndex);
    });
}

void BM_Query_LineSegmentIntersector_KdTree(benchmark::State& state)
{
    queryThroughIntersector(state, kivUtil::LineSegmentIntersector::NO_LIMIT);
}

/** With the nearest-hit limit: the visitor asks each tree for its nearest hit only. */
void BM_Query_LineSegmentIntersector_KdTree_Nearest(benchmark::State& state)
{
    queryThroughIntersector(state, kivUtil::LineSegmentIntersector::LIMIT_NEAREST);
}

/** The tree's queries allocate nothing once the caller's hit list has room. */
bool queriesAllocateNothing(const kiv::KdTree& tree, const Mesh& mesh)
{
    kiv::KdTree::LineSegmentIntersections hits;
    // Reserved before the counter is read, so this allocation is not counted. A query that outgrew
    // the 1024 places would make the check fail.
    hits.reserve(1024);
    kiv::KdTree::LineSegmentIntersection nearest;
    const unsigned long long before = kivtest::allocationCount();
    for (const auto& seg : mesh.segments)
    {
        hits.clear();
        tree.intersect(seg.first, seg.second, hits);
        tree.intersectNearest(seg.first, seg.second, nearest);
    }
    return kivtest::allocationCount() == before;
}

void BM_Query_KdTree(benchmark::State& state)
{
    Mesh* mesh;
    if (!setUp(state, mesh)) return;
    const kiv::KdTree* tree = treeOf(*mesh);
    // Checked on each entry, before the timed loop, so its cost stays out of the result.
    if (!queriesAllocateNothing(*tree, *mesh)) { state.SkipWithError("a k-d tree query allocated"); return; }
    kiv::KdTree::LineSegmentIntersections hits;
    hits.reserve(1024);
    runQueries(state, *mesh, [&](const std::pair<kiv::Vec3d, kiv::Vec3d>& seg) { return kdFirst(*tree, seg, hits); });
}

void BM_Query_KdTree_Nearest(benchmark::State& state)
{
    Mesh* mesh;
    if (!setUp(state, mesh)) return;
    const kiv::KdTree* tree = treeOf(*mesh);
    runQueries(state, *mesh, [&](const std::pair<kiv::Vec3d, kiv::Vec3d>& seg)
    {
        kiv::KdTree::LineSegmentIntersection hit;
        return tree->intersectNearest(seg.first, seg.second, hit) ? static_cast<int>(hit.primitiveIndex) : -1;
    });
}

// Traverses the geode without a tree and also turns tree use off. No limit is set, so the
// intersector's default applies.
void BM_Query_LineSegmentIntersector_TriangleLoop(benchmark::State& state)
{
    Mesh* mesh;
    if (!setUp(state, mesh)) return;
    kiv::ref_ptr<kivUtil::LineSegmentIntersector> lsi = new kivUtil::LineSegmentIntersector(kiv::Vec3d(), kiv::Vec3d(0.0, 0.0, 1.0));
    kiv::ref_ptr<kivUtil::IntersectionVisitor> iv = new kivUtil::IntersectionVisitor(lsi.get());
    iv->setUseKdTreeWhenAvailable(false);
    runQueries(state, *mesh, [&](const std::pair<kiv::Vec3d, kiv::Vec3d>& seg)
    {
        iv->reset();
        lsi->setStart(seg.first);
        lsi->setEnd(seg.second);
        mesh->plainGeode->accept(*iv);
        return lsi->getIntersections().empty() ? -1 : static_cast<int>(lsi->getIntersections().begin()->primitiveIndex);
    });
}

// Builds over the plain geometry, leaving the mesh's own tree alone. Each tree is freed at the end
// of its iteration, so the time includes its destruction.
void BM_Build_KdTree(benchmark::State& state)
{
    Mesh* mesh;
    if (!setUp(state, mesh)) return;
    for (auto _ : state)
    {
        kiv::ref_ptr<kiv::KdTree> tree = new kiv::KdTree;
        kiv::KdTree::BuildOptions options;
        const bool built = tree->build(options, mesh->plainGeometry.get());
        benchmark::DoNotOptimize(built);
        state.counters["nodes"] = double(tree->getNodes().size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

#ifdef KIV_BENCH_HAVE_EMBREE
void BM_Query_Embree_rtcIntersect1(benchmark::State& state)
{
    Mesh* mesh;
    if (!setUp(state, mesh)) return;
    RTCScene scene = embreeFor(*mesh)->scene;
    runQueries(state, *mesh, [&](const std::pair<kiv::Vec3d, kiv::Vec3d>& seg) { return embreeFirst(scene, seg); });
}

// The device is made once, outside the timing. Each iteration covers copying the buffers, building
// the scene and releasing it.
void BM_Build_Embree(benchmark::State& state)
{
    Mesh* mesh;
    if (!setUp(state, mesh)) return;
    RTCDevice device = rtcNewDevice("threads=1");
    for (auto _ : state)
    {
        RTCScene scene = nullptr;
        buildEmbree(device, *mesh, scene);
        rtcReleaseScene(scene);
    }
    rtcReleaseDevice(device);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
#endif

// Argument: 0 the noisy grid, 1 the subdivided bunny.
#ifdef KIV_BENCH_HAVE_ASSIMP
#define KIV_MESHES ->Arg(0)->Arg(1)
#else
// Without Assimp meshFor has no mesh 1, so that argument is not registered.
#define KIV_MESHES ->Arg(0)
#endif

// BENCHMARK yields a pointer to the registered case, which lets the macro append its Arg calls.
BENCHMARK(BM_Query_LineSegmentIntersector_KdTree) KIV_MESHES;
BENCHMARK(BM_Query_LineSegmentIntersector_KdTree_Nearest) KIV_MESHES;
BENCHMARK(BM_Query_KdTree) KIV_MESHES;
BENCHMARK(BM_Query_KdTree_Nearest) KIV_MESHES;
#ifdef KIV_BENCH_HAVE_EMBREE
BENCHMARK(BM_Query_Embree_rtcIntersect1) KIV_MESHES;
#endif
BENCHMARK(BM_Query_LineSegmentIntersector_TriangleLoop) KIV_MESHES;
BENCHMARK(BM_Build_KdTree) KIV_MESHES->Unit(benchmark::kMillisecond);
#ifdef KIV_BENCH_HAVE_EMBREE
BENCHMARK(BM_Build_Embree) KIV_MESHES->Unit(benchmark::kMillisecond);
#endif

}
