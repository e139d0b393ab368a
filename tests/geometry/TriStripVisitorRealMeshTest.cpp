// TriStripVisitor on the glmark2 models (bunny, horse, cat; read through Assimp in this test
// only), each corner given its own vertex so that welding has real work: every triangle is
// kept with its winding and its corners' attributes, every per-vertex array stays in step
// with the vertices, and the picture drawn through the core's geometry draw into a
// 256 x 256 framebuffer object, with back faces culled and a colour per vertex, is the same
// before and after from two directions: the same pixels covered, colours within one level
// (a strip may enter a triangle at another corner, which rounds the interpolation of a few
// pixels the other way).

#include <kivUtil/TriStripVisitor>

#include "GLTestEnvironment.h"
#include "MeshChecks.h"

#include <kiv/GLExtensions>
#include <kiv/GLObjects>
#include <kiv/Geometry>
#include <kiv/RenderInfo>
#include <kiv/State>

#include <assimp/cimport.h>
#include <assimp/mesh.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char* kModelDir = "/usr/share/glmark2/models/";
const int kSize = 256;

/** Every mesh of a model as a geometry of one GL_TRIANGLES list over unshared corners (3
  * vertices per triangle): positions, a colour per vertex computed from the position, the
  * file's normals and first texture coordinates when it has them. */
std::vector<kiv::ref_ptr<kiv::Geometry>> loadModel(const std::string& file, kiv::BoundingBox& box)
{
    std::vector<kiv::ref_ptr<kiv::Geometry>> out;
    const aiScene* scene = aiImportFile((std::string(kModelDir) + file).c_str(), aiProcess_Triangulate);
    if (!scene) return out;
    for (unsigned int m = 0; m < scene->mNumMeshes; ++m)
    {
        const aiMesh* mesh = scene->mMeshes[m];
        kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
        kiv::ref_ptr<kiv::Vec3Array> normals = mesh->mNormals ? new kiv::Vec3Array : nullptr;
        kiv::ref_ptr<kiv::Vec2Array> uv = mesh->mTextureCoords[0] ? new kiv::Vec2Array : nullptr;
        for (unsigned int f = 0; f < mesh->mNumFaces; ++f)
        {
            if (mesh->mFaces[f].mNumIndices != 3) continue;
            for (unsigned int k = 0; k < 3; ++k)
            {
                const unsigned int i = mesh->mFaces[f].mIndices[k];
                vertices->push_back(kiv::Vec3(mesh->mVertices[i].x, mesh->mVertices[i].y, mesh->mVertices[i].z));
                box.expandBy(vertices->back());
                if (normals) normals->push_back(kiv::Vec3(mesh->mNormals[i].x, mesh->mNormals[i].y, mesh->mNormals[i].z));
                if (uv) uv->push_back(kiv::Vec2(mesh->mTextureCoords[0][i].x, mesh->mTextureCoords[0][i].y));
            }
        }
        if (vertices->empty()) continue;
        kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
        geometry->setVertexArray(vertices.get());
        if (normals) geometry->setNormalArray(normals.get(), kiv::Geometry::BIND_PER_VERTEX);
        if (uv) geometry->setTexCoordArray(0, uv.get());
        geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(vertices->size())));
        out.push_back(geometry);
    }
    aiReleaseImport(scene);

    // Colours vary quickly across the surface, so a corner with the wrong vertex shows.
    for (kiv::ref_ptr<kiv::Geometry>& geometry : out)
    {
        const kiv::Vec3Array& v = *static_cast<kiv::Vec3Array*>(geometry->getVertexArray());
        kiv::ref_ptr<kiv::Vec4Array> colours = new kiv::Vec4Array;
        const float scale = 40.0f / box.radius();
        for (const kiv::Vec3& p : v)
            colours->push_back(kiv::Vec4(0.5f + 0.5f * std::sin(p.x() * scale), 0.5f + 0.5f * std::sin(p.y() * scale + 1.0f),
                                         0.5f + 0.5f * std::sin(p.z() * scale + 2.0f), 1.0f));
        geometry->setColorArray(colours.get(), kiv::Geometry::BIND_PER_VERTEX);
    }
    return out;
}

/** A triangle as the attribute values of its corners (position, normal, texture coordinate,
  * colour), rotated to start at the smallest corner: equal for the same triangle drawn with
  * the same winding, whatever the vertex indices. */
typedef std::array<float, 12> Corner;
typedef std::array<Corner, 3> AttributeTriangle;

Corner cornerOf(const kiv::Geometry& g, unsigned int i)
{
    Corner c{};
    const kiv::Vec3& p = (*static_cast<const kiv::Vec3Array*>(g.getVertexArray()))[i];
    const kiv::Vec4& colour = (*static_cast<const kiv::Vec4Array*>(g.getColorArray()))[i];
    c[0] = p.x(); c[1] = p.y(); c[2] = p.z();
    c[3] = colour.r(); c[4] = colour.g(); c[5] = colour.b();
    if (const kiv::Vec3Array* n = static_cast<const kiv::Vec3Array*>(g.getNormalArray()))
    {
        c[6] = (*n)[i].x(); c[7] = (*n)[i].y(); c[8] = (*n)[i].z();
    }
    if (const kiv::Vec2Array* t = static_cast<const kiv::Vec2Array*>(g.getTexCoordArray(0)))
    {
        c[9] = (*t)[i].x(); c[10] = (*t)[i].y();
    }
    return c;
}

std::vector<AttributeTriangle> attributeTriangles(const kiv::Geometry& g)
{
    std::vector<AttributeTriangle> out;
    for (const kivtest::Tri& t : kivtest::trianglesOf(g))
    {
        const Corner a = cornerOf(g, t[0]), b = cornerOf(g, t[1]), c = cornerOf(g, t[2]);
        const AttributeTriangle r0{{a, b, c}}, r1{{b, c, a}}, r2{{c, a, b}};
        out.push_back(std::min(r0, std::min(r1, r2)));
    }
    std::sort(out.begin(), out.end());
    return out;
}

::testing::AssertionResult arraysInStep(const kiv::Geometry& g)
{
    const unsigned int n = g.getVertexArray()->getNumElements();
    const kiv::Array* arrays[] = {g.getNormalArray(), g.getColorArray(), g.getTexCoordArray(0)};
    for (const kiv::Array* array : arrays)
        if (array && array->getNumElements() != n)
            return ::testing::AssertionFailure() << "an array has " << array->getNumElements() << " elements for " << n
                                                 << " vertices";
    for (unsigned int s = 0; s < g.getNumPrimitiveSets(); ++s)
    {
        const kiv::PrimitiveSet& pset = *g.getPrimitiveSet(s);
        for (unsigned int k = 0; k < pset.getNumIndices(); ++k)
            if (pset.index(k) >= n)
                return ::testing::AssertionFailure() << "set " << s << " holds index " << pset.index(k) << " of " << n;
    }
    return ::testing::AssertionSuccess();
}

typedef std::vector<unsigned char> Image;

/** A 256 x 256 framebuffer object with colour and depth renderbuffers on the shared context;
  * draws geometries into it through the core's draw path and reads the pixels back. */
class OffscreenTarget
{
    public:
        bool create()
        {
            _state = kivtest::GLTestEnvironment::state();
            if (!kivtest::GLTestEnvironment::context() || !_state) return false;
            kivtest::GLTestEnvironment::resetGL();
            _ext = kiv::GLExtensions::Get(_state->getContextID(), true);
            if (!_ext || !_ext->glGenFramebuffers) return false;
            _ext->glGenFramebuffers(1, &_fbo);
            _ext->glGenRenderbuffers(2, _renderbuffers);
            _ext->glBindRenderbuffer(GL_RENDERBUFFER, _renderbuffers[0]);
            _ext->glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kSize, kSize);
            _ext->glBindRenderbuffer(GL_RENDERBUFFER, _renderbuffers[1]);
            _ext->glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, kSize, kSize);
            _ext->glBindFramebuffer(GL_FRAMEBUFFER, _fbo);
            _ext->glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, _renderbuffers[0]);
            _ext->glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, _renderbuffers[1]);
            return _ext->glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        }

        ~OffscreenTarget()
        {
            if (!_ext || !_fbo) return;
            _state->disableAllVertexArrays();
            _state->unbindVertexBufferObject();
            _state->unbindElementBufferObject();
            _ext->glBindFramebuffer(GL_FRAMEBUFFER, 0);
            _ext->glDeleteFramebuffers(1, &_fbo);
            _ext->glDeleteRenderbuffers(2, _renderbuffers);
            kiv::flushAllDeletedGLObjects(_state->getContextID());
            kivtest::GLTestEnvironment::resetGL();
        }

        /** The geometries seen along -z after turning the model by angle degrees about y,
          * framed by its bounding box, back faces culled. */
        Image render(const std::vector<kiv::ref_ptr<kiv::Geometry>>& geometries, const kiv::BoundingBox& box,
                     float angle)
        {
            _ext->glBindFramebuffer(GL_FRAMEBUFFER, _fbo);
            glViewport(0, 0, kSize, kSize);
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            glEnable(GL_DEPTH_TEST);
            glEnable(GL_CULL_FACE);
            glCullFace(GL_BACK);
            glShadeModel(GL_SMOOTH);
            const float r = box.radius();
            glMatrixMode(GL_PROJECTION);
            glLoadIdentity();
            glOrtho(-r, r, -r, r, -2 * r, 2 * r);
            glMatrixMode(GL_MODELVIEW);
            glLoadIdentity();
            glRotatef(angle, 0, 1, 0);
            glTranslatef(-box.center().x(), -box.center().y(), -box.center().z());
            _state->dirtyAllVertexArrays();
            kiv::RenderInfo renderInfo(_state, nullptr);
            for (const kiv::ref_ptr<kiv::Geometry>& g : geometries) g->draw(renderInfo);
            glFinish();
            Image pixels(std::size_t(kSize) * kSize * 4);
            glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            glDisable(GL_DEPTH_TEST);
            glDisable(GL_CULL_FACE);
            glMatrixMode(GL_MODELVIEW);
            glLoadIdentity();
            glMatrixMode(GL_PROJECTION);
            glLoadIdentity();
            glMatrixMode(GL_MODELVIEW);
            return pixels;
        }

    private:
        kiv::State* _state = nullptr;
        kiv::GLExtensions* _ext = nullptr;
        GLuint _fbo = 0;
        GLuint _renderbuffers[2] = {0, 0};
};

std::size_t coveredPixels(const Image& image)
{
    std::size_t n = 0;
    for (std::size_t i = 3; i < image.size(); i += 4)
        if (image[i] != 0) ++n;
    return n;
}

struct ImageDifference
{
    std::size_t pixels = 0;  // pixels that differ at all
    int largest = 0;         // largest difference of one channel
};

ImageDifference compareImages(const Image& a, const Image& b)
{
    ImageDifference d;
    for (std::size_t i = 0; i < a.size(); i += 4)
    {
        int largest = 0;
        for (std::size_t c = 0; c < 4; ++c) largest = std::max(largest, std::abs(int(a[i + c]) - int(b[i + c])));
        if (largest > 0) ++d.pixels;
        d.largest = std::max(d.largest, largest);
    }
    return d;
}

class TriStripVisitorOnModel : public ::testing::TestWithParam<const char*> {};

}

TEST_P(TriStripVisitorOnModel, KeepsEveryTriangleAndThePicture)
{
    if (!std::ifstream(std::string(kModelDir) + GetParam()).good())
        GTEST_SKIP() << "model " << GetParam() << " not installed (Debian package glmark2-data)";
    kiv::BoundingBox box;
    std::vector<kiv::ref_ptr<kiv::Geometry>> geometries = loadModel(GetParam(), box);
    ASSERT_FALSE(geometries.empty()) << aiGetErrorString();

    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    OffscreenTarget target;
    ASSERT_TRUE(target.create());
    const float angles[] = {0.0f, 130.0f};
    std::vector<Image> before;
    for (float angle : angles) before.push_back(target.render(geometries, box, angle));

    std::vector<std::vector<AttributeTriangle>> trianglesBefore;
    std::size_t verticesBefore = 0;
    for (const kiv::ref_ptr<kiv::Geometry>& g : geometries)
    {
        trianglesBefore.push_back(attributeTriangles(*g));
        verticesBefore += g->getVertexArray()->getNumElements();
    }

    kivUtil::TriStripVisitor visitor;
    for (const kiv::ref_ptr<kiv::Geometry>& g : geometries) visitor.stripify(*g);

    std::size_t verticesAfter = 0, strips = 0, lists = 0, triangles = 0;
    for (std::size_t i = 0; i < geometries.size(); ++i)
    {
        const kiv::Geometry& g = *geometries[i];
        EXPECT_TRUE(arraysInStep(g)) << "mesh " << i;
        EXPECT_TRUE(attributeTriangles(g) == trianglesBefore[i]) << "mesh " << i;
        verticesAfter += g.getVertexArray()->getNumElements();
        triangles += trianglesBefore[i].size();
        for (unsigned int s = 0; s < g.getNumPrimitiveSets(); ++s)
        {
            const GLenum mode = g.getPrimitiveSet(s)->getMode();
            EXPECT_TRUE(mode == GL_TRIANGLE_STRIP || mode == GL_TRIANGLES) << "mode " << mode;
            if (mode == GL_TRIANGLE_STRIP) ++strips;
            else ++lists;
        }
    }
    // Welding found the shared corners: about half as many vertices as triangles remain.
    EXPECT_LT(verticesAfter, verticesBefore / 4);
    std::printf("%s: %zu triangles, %zu corner vertices welded to %zu; %zu strip sets + %zu triangle lists = %zu draws\n",
                GetParam(), triangles, verticesBefore, verticesAfter, strips, lists, strips + lists);

    for (std::size_t k = 0; k < before.size(); ++k)
    {
        SCOPED_TRACE("angle " + std::to_string(angles[k]));
        const Image after = target.render(geometries, box, angles[k]);
        EXPECT_GT(coveredPixels(before[k]), std::size_t(kSize) * kSize / 20);
        // The same pixels are covered, and the colours agree within one level: a strip may
        // enter a triangle at another corner (B, C, A instead of A, B, C), and the
        // rasteriser's interpolation then rounds a few pixels the other way.
        const ImageDifference d = compareImages(before[k], after);
        EXPECT_LE(d.largest, 1);
        EXPECT_LT(d.pixels, coveredPixels(before[k]) / 200) << d.pixels << " pixels differ";
    }
}

INSTANTIATE_TEST_SUITE_P(Glmark2, TriStripVisitorOnModel, ::testing::Values("bunny.obj", "horse.3ds", "cat.3ds"),
                         [](const ::testing::TestParamInfo<const char*>& param)
                         {
                             std::string name = param.param;
                             return name.substr(0, name.find('.'));
                         });
