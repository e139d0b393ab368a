#ifndef KIVUTIL_TESTS_RENDERSTAGETESTUTIL_H
#define KIVUTIL_TESTS_RENDERSTAGETESTUTIL_H

// Scenes for render-stage tests on real GL: flat-coloured quads and triangles drawn with
// identity matrices (so positions are in normalised device coordinates of the stage's
// viewport), filed under a StateGraph the way a cull would, and helpers to read pixels back
// from the frame buffer, a texture or an image.

#include <kivUtil/RenderLeaf>
#include <kivUtil/RenderStage>
#include <kivUtil/StateGraph>

#include <kiv/Geometry>
#include <kiv/GraphicsContext>
#include <kiv/Image>
#include <kiv/PrimitiveSet>
#include <kiv/RefMatrix>
#include <kiv/State>
#include <kiv/StateSet>
#include <kiv/Texture>
#include <kiv/Viewport>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace kivtest {

typedef std::array<unsigned char, 4> Pixel;

inline kiv::Geometry* makePolygon(const std::vector<kiv::Vec3>& corners, const kiv::Vec4& colour, GLenum mode)
{
    kiv::Geometry* geometry = new kiv::Geometry;
    kiv::Vec3Array* vertices = new kiv::Vec3Array;
    for (const kiv::Vec3& c : corners) vertices->push_back(c);
    kiv::Vec4Array* colours = new kiv::Vec4Array;
    colours->push_back(colour);
    geometry->setVertexArray(vertices);
    geometry->setColorArray(colours, kiv::Geometry::BIND_OVERALL);
    geometry->addPrimitiveSet(new kiv::DrawArrays(mode, 0, static_cast<GLsizei>(corners.size())));
    geometry->setUseDisplayList(false);
    return geometry;
}

/** An axis-aligned quad in normalised device coordinates. */
inline kiv::Geometry* makeQuad(float x0, float y0, float x1, float y1, const kiv::Vec4& colour)
{
    return makePolygon({kiv::Vec3(x0, y0, 0.0f), kiv::Vec3(x1, y0, 0.0f), kiv::Vec3(x1, y1, 0.0f), kiv::Vec3(x0, y1, 0.0f)},
                       colour, GL_QUADS);
}

/** Everything one stage draws, kept alive together: a root StateGraph, optionally a node for a
  * camera's StateSet (as the cull pushes it), and one node per drawable beneath. */
struct StageScene
{
    kiv::ref_ptr<kivUtil::StateGraph> root = new kivUtil::StateGraph;
    kiv::ref_ptr<kiv::RefMatrixd> identity = new kiv::RefMatrixd;
    std::vector<kiv::ref_ptr<kivUtil::RenderLeaf> > leaves;
    std::vector<kiv::ref_ptr<kiv::StateSet> > statesets;

    /** Files drawable into bin under parentSet (null: directly under the root) with a StateSet of
      * its own, as the cull would. */
    kivUtil::RenderLeaf* add(kivUtil::RenderBin* bin, kiv::Drawable* drawable, kiv::StateSet* parentSet = nullptr,
                             float depth = 1.0f)
    {
        kivUtil::StateGraph* parent = parentSet ? root->find_or_insert(parentSet) : root.get();
        kiv::ref_ptr<kiv::StateSet> own = new kiv::StateSet;
        statesets.push_back(own);
        if (parentSet) statesets.push_back(parentSet);
        kivUtil::StateGraph* node = parent->find_or_insert(own.get());
        kiv::ref_ptr<kivUtil::RenderLeaf> leaf = new kivUtil::RenderLeaf(drawable, identity.get(), identity.get(), depth);
        leaves.push_back(leaf);
        if (node->leaves_empty()) bin->addStateGraph(node);
        node->addLeaf(leaf.get());
        return leaf.get();
    }
};

/** The StateSet a pass's drawables hang under, holding the pass's viewport, as the frame
  * driver's local StateSet or a camera's StateSet does: the stage applies its viewport only
  * for the clear, and the first drawable's state would otherwise put back the default. */
inline kiv::StateSet* passStateSet(kiv::Viewport* viewport)
{
    kiv::StateSet* ss = new kiv::StateSet;
    ss->setAttribute(viewport);
    return ss;
}

/** Draws a stage as the frame driver does: sort, draw, then the tracker back to its empty stack. */
inline void drawStage(kivUtil::RenderStage& stage, kiv::State& state)
{
    kiv::RenderInfo renderInfo(&state, nullptr);
    stage.sort();
    kivUtil::RenderLeaf* previous = nullptr;
    stage.draw(renderInfo, previous);
    state.popAllStateSets();
    state.apply();
}

/** The state of a context, synchronised with GL (after raw GL calls of a test). */
inline kiv::State& freshState(kiv::GraphicsContext* gc)
{
    kiv::State& state = *gc->getState();
    state.reset();
    state.dirtyAllVertexArrays();
    state.initializeExtensionProcs();
    return state;
}

/** Level 0 of a 2D texture's object in the given context, as RGBA bytes (row 0 at the bottom);
  * empty when it has none. Binds with raw GL: resynchronise the tracker afterwards. */
inline std::vector<unsigned char> readTexture2D(const kiv::Texture& texture, unsigned int contextID, int& width, int& height)
{
    std::vector<unsigned char> pixels;
    const kiv::Texture::TextureObject* to = texture.getTextureObject(contextID);
    width = height = 0;
    if (!to) return pixels;
    glBindTexture(GL_TEXTURE_2D, to->id());
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (!pixels.empty()) glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    return pixels;
}

inline Pixel pixelOf(const std::vector<unsigned char>& rgba, int width, int x, int y)
{
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
    return Pixel{rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

/** Pixel (x, y) of an RGBA or RGB image of unsigned bytes. */
inline Pixel imagePixel(const kiv::Image& image, int x, int y)
{
    const unsigned char* p = image.data(x, y);
    const bool rgba = image.getPixelFormat() == GL_RGBA;
    return Pixel{p[0], p[1], p[2], static_cast<unsigned char>(rgba ? p[3] : 255)};
}

inline bool near(const Pixel& p, int r, int g, int b, int tolerance = 3)
{
    return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
}

inline std::string str(const Pixel& p)
{
    return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + ", " +
           std::to_string(p[3]) + ")";
}

}

#endif
