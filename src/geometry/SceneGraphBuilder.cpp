// Immediate-mode style recording of geometry and state into a Geode. Vertices are
// transformed on the CPU as they arrive; each Begin/End becomes one Geometry with a
// DrawArrays, each Sphere one ShapeDrawable; the state set is copied on write once a
// drawable holds it. O(1) per call, O(n) per End for n vertices.

#include <kivUtil/SceneGraphBuilder>

#include <kiv/BlendFunc>
#include <kiv/CullFace>
#include <kiv/Depth>
#include <kiv/FrontFace>
#include <kiv/LineStipple>
#include <kiv/LineWidth>
#include <kiv/Notify>
#include <kiv/Point>
#include <kiv/PolygonMode>
#include <kiv/PolygonOffset>
#include <kiv/PolygonStipple>
#include <kiv/PrimitiveSet>
#include <kiv/Quat>
#include <kiv/ShadeModel>
#include <kiv/ShapeDrawable>

#include <cmath>

namespace kivUtil {

// The starting values stand in for current state until a call changes them: normal along +z,
// opaque white, texture coordinate with w 1, filled quadrics. Geode, geometry and state set are
// created on first need, and with an empty matrix stack vertices pass through unchanged.
SceneGraphBuilder::SceneGraphBuilder()
    : _statesetAssigned(false),
      _normalSet(false),
      _normal(0.0f, 0.0f, 1.0f),
      _colorSet(false),
      _color(1.0f, 1.0f, 1.0f, 1.0f),
      _maxNumTexCoordComponents(0),
      _texCoord(0.0f, 0.0f, 0.0f, 1.0f),
      _primitiveMode(0),
      _quadricDrawStyle(GLU_FILL),
      _quadricNormals(GLU_SMOOTH),
      _quadricOrientation(GLU_OUTSIDE),
      _quadricTexture(GL_FALSE),
      _primitiveOpen(false)
{
}

// Copies the top entry, so later edits can be undone by PopMatrix. The copy has the same value as
// the old top, which is why matrixChanged is not called here.
void SceneGraphBuilder::PushMatrix()
{
    if (_matrixStack.empty()) _matrixStack.push_back(kiv::Matrixd());
    else _matrixStack.push_back(_matrixStack.back());
}

// Removing the last entry is allowed; Vertex3f then stores coordinates untransformed.
void SceneGraphBuilder::PopMatrix()
{
    if (!_matrixStack.empty()) _matrixStack.pop_back();
    else kiv::notify(kiv::WARN) << "SceneGraphBuilder::PopMatrix(): the matrix stack is empty" << std::endl;
    matrixChanged();
}

void SceneGraphBuilder::LoadIdentity()
{
    // The edit below works on back(), which is undefined for an empty stack. The other matrix
    // edits start with the same step.
    if (_matrixStack.empty()) _matrixStack.push_back(kiv::Matrixd());
    _matrixStack.back().makeIdentity();
    matrixChanged();
}

void SceneGraphBuilder::LoadMatrixd(const GLdouble* m)
{
    if (_matrixStack.empty()) _matrixStack.push_back(kiv::Matrixd());
    // A null pointer leaves the top matrix as it is.
    if (m) _matrixStack.back().set(m);
    matrixChanged();
}

void SceneGraphBuilder::MultMatrixd(const GLdouble* m)
{
    if (_matrixStack.empty()) _matrixStack.push_back(kiv::Matrixd());
    // Vertices are multiplied from the left, vertex * matrix, so a factor put in front acts on the
    // vertex before the earlier ones, as in OpenGL. Translated(1, 0, 0) followed by Scaled(2, 2,
    // 2) takes the vertex (1, 0, 0) to (2, 0, 0) and then to (3, 0, 0).
    if (m) _matrixStack.back().preMult(kiv::Matrixd(m));
    matrixChanged();
}

void SceneGraphBuilder::Translated(GLdouble x, GLdouble y, GLdouble z)
{
    if (_matrixStack.empty()) _matrixStack.push_back(kiv::Matrixd());
    _matrixStack.back().preMultTranslate(kiv::Vec3d(x, y, z));
    matrixChanged();
}

void SceneGraphBuilder::Scaled(GLdouble x, GLdouble y, GLdouble z)
{
    if (_matrixStack.empty()) _matrixStack.push_back(kiv::Matrixd());
    _matrixStack.back().preMultScale(kiv::Vec3d(x, y, z));
    matrixChanged();
}

void SceneGraphBuilder::Rotated(GLdouble angle, GLdouble x, GLdouble y, GLdouble z)
{
    if (_matrixStack.empty()) _matrixStack.push_back(kiv::Matrixd());
    // The angle arrives in degrees and the quaternion takes radians: 90 becomes about 1.5708.
    _matrixStack.back().preMultRotate(kiv::Quat(angle * 3.14159265358979323846 / 180.0, kiv::Vec3d(x, y, z)));
    matrixChanged();
}

void SceneGraphBuilder::BlendFunc(GLenum srcFactor, GLenum dstFactor)
{
    addAttribute(new kiv::BlendFunc(srcFactor, dstFactor));
}

void SceneGraphBuilder::CullFace(GLenum mode)
{
    addAttribute(new kiv::CullFace(static_cast<kiv::CullFace::Mode>(mode)));
}

void SceneGraphBuilder::DepthFunc(GLenum mode)
{
    // The attribute also carries the depth range and the write flag, so setting the function sets
    // the full range 0 to 1 and turns depth writes on.
    addAttribute(new kiv::Depth(static_cast<kiv::Depth::Function>(mode), 0.0, 1.0, true));
}

void SceneGraphBuilder::FrontFace(GLenum mode)
{
    addAttribute(new kiv::FrontFace(static_cast<kiv::FrontFace::Mode>(mode)));
}

void SceneGraphBuilder::LineStipple(GLint factor, GLushort pattern)
{
    addAttribute(new kiv::LineStipple(factor, pattern));
}

void SceneGraphBuilder::LineWidth(GLfloat lineWidth)
{
    addAttribute(new kiv::LineWidth(lineWidth));
}

void SceneGraphBuilder::PointSize(GLfloat pointSize)
{
    addAttribute(new kiv::Point(pointSize));
}

void SceneGraphBuilder::PolygonMode(GLenum face, GLenum mode)
{
    // The attribute names its faces by its own enumeration, not by the GL values.
    kiv::PolygonMode::Face which = kiv::PolygonMode::FRONT_AND_BACK;
    // GL_FRONT_AND_BACK, like any other value, keeps the preset for both faces.
    if (face == GL_FRONT) which = kiv::PolygonMode::FRONT;
    else if (face == GL_BACK) which = kiv::PolygonMode::BACK;
    addAttribute(new kiv::PolygonMode(which, static_cast<kiv::PolygonMode::Mode>(mode)));
}

void SceneGraphBuilder::PolygonOffset(GLfloat factor, GLfloat units)
{
    addAttribute(new kiv::PolygonOffset(factor, units));
}

void SceneGraphBuilder::PolygonStipple(const GLubyte* mask)
{
    // Checked before addAttribute, so a refused call neither creates nor copies a state set.
    if (!mask)
    {
        kiv::notify(kiv::WARN) << "SceneGraphBuilder::PolygonStipple(): no mask given; ignored" << std::endl;
        return;
    }
    addAttribute(new kiv::PolygonStipple(mask));
}

void SceneGraphBuilder::ShadeModel(GLenum mode)
{
    addAttribute(new kiv::ShadeModel(static_cast<kiv::ShadeModel::Mode>(mode)));
}

void SceneGraphBuilder::Enable(GLenum mode)
{
    addMode(mode, true);
}

void SceneGraphBuilder::Disable(GLenum mode)
{
    addMode(mode, false);
}

// Sets the colour for the vertices that follow and for later shapes. The flag makes End bind
// colours per vertex, but Begin clears it, so it takes a call inside the primitive to have that
// effect.
void SceneGraphBuilder::Color4f(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha)
{
    _colorSet = true;
    _color.set(red, green, blue, alpha);
}

// As with colours, a call between Begin and End is what makes End attach normals.
void SceneGraphBuilder::Normal3f(GLfloat x, GLfloat y, GLfloat z)
{
    _normalSet = true;
    _normal.set(x, y, z);
}

// The unused components get the defaults 0, 0 and 1. The component count tells End which array
// type to write.
void SceneGraphBuilder::TexCoord1f(GLfloat x)
{
    _maxNumTexCoordComponents = 1;
    _texCoord.set(x, 0.0f, 0.0f, 1.0f);
}

void SceneGraphBuilder::TexCoord2f(GLfloat x, GLfloat y)
{
    _maxNumTexCoordComponents = 2;
    _texCoord.set(x, y, 0.0f, 1.0f);
}

void SceneGraphBuilder::TexCoord3f(GLfloat x, GLfloat y, GLfloat z)
{
    _maxNumTexCoordComponents = 3;
    _texCoord.set(x, y, z, 1.0f);
}

void SceneGraphBuilder::TexCoord4f(GLfloat x, GLfloat y, GLfloat z, GLfloat w)
{
    _maxNumTexCoordComponents = 4;
    _texCoord.set(x, y, z, w);
}

// One accepted vertex adds an entry to all four lists, so they stay equally long, as per-vertex
// binding requires. Normal, colour and texture coordinate are the current values, so they must be
// set before the vertex they belong to.
void SceneGraphBuilder::Vertex3f(GLfloat x, GLfloat y, GLfloat z)
{
    // After End the lists belong to the finished geometry: a stray vertex must not grow them.
    if (!_primitiveOpen)
    {
        kiv::notify(kiv::WARN) << "SceneGraphBuilder::Vertex3f(): vertex outside Begin/End; ignored" << std::endl;
        return;
    }
    kiv::Vec3f vertex(x, y, z);
    // The matrix in force now is baked into the position; later matrix calls do not move vertices
    // already recorded.
    if (!_matrixStack.empty()) vertex = vertex * _matrixStack.back();
    if (_vertices.valid()) _vertices->push_back(vertex);
    // Stored even if no normal has been given yet, since one may follow later in the same
    // primitive. Earlier vertices then hold the value carried over from before.
    if (_normals.valid()) _normals->push_back(_normal);
    if (_colors.valid()) _colors->push_back(_color);
    if (_texCoords.valid()) _texCoords->push_back(_texCoord);
}

// Starts empty lists and clears the flags that record which attributes this primitive sets. The
// current normal, colour and texture coordinate keep their values.
void SceneGraphBuilder::Begin(GLenum mode)
{
    if (_primitiveOpen)
    {
        kiv::notify(kiv::WARN) << "SceneGraphBuilder::Begin(): Begin before End; the open primitive is dropped" << std::endl;
    }
    _primitiveOpen = true;
    _primitiveMode = mode;
    // New arrays rather than cleared ones: a finished geometry still holds the previous arrays,
    // and clearing them would empty it.
    _vertices = new kiv::Vec3Array;
    _normalSet = false;
    _normals = new kiv::Vec3Array;
    _colorSet = false;
    _colors = new kiv::Vec4Array;
    _maxNumTexCoordComponents = 0;
    _texCoords = new kiv::Vec4Array;
}

// Hands the recorded lists to a geometry, chooses the bindings from what was set since Begin, and
// passes the result on through completeGeometry. A primitive without vertices still yields a
// geometry, with a draw count of 0.
void SceneGraphBuilder::End()
{
    if (!_primitiveOpen || !_vertices.valid())
    {
        kiv::notify(kiv::WARN) << "SceneGraphBuilder::End(): End without Begin; ignored" << std::endl;
        return;
    }
    _primitiveOpen = false;

    allocateGeometry();
    _geometry->setVertexArray(_vertices.get());

    if (_colorSet)
    {
        _geometry->setColorArray(_colors.get(), kiv::Geometry::BIND_PER_VERTEX);
    }
    else
    {
        // No colour was given inside the primitive, so the one current since before Begin serves
        // as a single entry for all vertices.
        kiv::Vec4Array* overall = new kiv::Vec4Array;
        overall->push_back(_color);
        _geometry->setColorArray(overall, kiv::Geometry::BIND_OVERALL);
    }

    if (_normalSet)
    {
        _geometry->setNormalArray(_normals.get(), kiv::Geometry::BIND_PER_VERTEX);
    }
    else
    {
        _geometry->setNormalBinding(kiv::Geometry::BIND_OFF);
    }

    // Coordinates are recorded with four components and cut down here to the number in use:
    // TexCoord2f(0.25, 0.5) is held as (0.25, 0.5, 0, 1) and written as (0.25, 0.5). With four the
    // recorded list itself is handed over, and with none unit 0 gets no array.
    switch (_maxNumTexCoordComponents)
    {
        case 1:
        {
            kiv::FloatArray* texCoords = new kiv::FloatArray;
            texCoords->reserve(_texCoords->size());
            for (const kiv::Vec4f& tc : *_texCoords) texCoords->push_back(tc.x());
            _geometry->setTexCoordArray(0, texCoords);
            break;
        }
        case 2:
        {
            kiv::Vec2Array* texCoords = new kiv::Vec2Array;
            texCoords->reserve(_texCoords->size());
            for (const kiv::Vec4f& tc : *_texCoords) texCoords->push_back(kiv::Vec2f(tc.x(), tc.y()));
            _geometry->setTexCoordArray(0, texCoords);
            break;
        }
        case 3:
        {
            kiv::Vec3Array* texCoords = new kiv::Vec3Array;
            texCoords->reserve(_texCoords->size());
            for (const kiv::Vec4f& tc : *_texCoords) texCoords->push_back(kiv::Vec3f(tc.x(), tc.y(), tc.z()));
            _geometry->setTexCoordArray(0, texCoords);
            break;
        }
        case 4:
            _geometry->setTexCoordArray(0, _texCoords.get());
            break;
        default:
            break;
    }

    _geometry->addPrimitiveSet(new kiv::DrawArrays(_primitiveMode, 0, static_cast<GLsizei>(_vertices->size())));
    completeGeometry();
}

// The quadric settings are only stored; they take effect when a later shape call reads them and do
// not alter shapes already built.
void SceneGraphBuilder::QuadricDrawStyle(GLenum aDrawStyle)
{
    _quadricDrawStyle = aDrawStyle;
}

void SceneGraphBuilder::QuadricNormals(GLenum aNormals)
{
    _quadricNormals = aNormals;
}

void SceneGraphBuilder::QuadricOrientation(GLenum aOrientation)
{
    _quadricOrientation = aOrientation;
}

void SceneGraphBuilder::QuadricTexture(GLboolean aTexture)
{
    _quadricTexture = aTexture;
}

void SceneGraphBuilder::Cylinder(GLfloat base, GLfloat top, GLfloat height, GLint slices, GLint stacks)
{
    kiv::notify(kiv::NOTICE) << "SceneGraphBuilder::Cylinder(" << base << ", " << top << ", " << height << ", " << slices
                             << ", " << stacks << ") not implemented yet" << std::endl;
}

// Builds the disk through Begin, Vertex3f and End, so the current matrix, colour and state apply
// as for hand-written primitives. For the same reason an open primitive is dropped by calling
// this.
void SceneGraphBuilder::Disk(GLfloat /*inner*/, GLfloat outer, GLint slices, GLint /*loops*/)
{
    GLenum mode;
    bool centre;
    // Points and the filled fan include the centre, which the fan needs as its hub. The two
    // outline styles consist of the rim alone.
    switch (_quadricDrawStyle)
    {
        case GLU_POINT: mode = GL_POINTS; centre = true; break;
        case GLU_LINE: mode = GL_LINE_LOOP; centre = false; break;
        case GLU_FILL: mode = GL_TRIANGLE_FAN; centre = true; break;
        case GLU_SILHOUETTE: mode = GL_LINE_LOOP; centre = false; break;
        // Returns before Begin, so an unknown style leaves no primitive open.
        default: return;
    }
    const bool texture = _quadricTexture != GL_FALSE;

    Begin(mode);
    // Must come after Begin, which would otherwise clear the flag and leave the disk without
    // normals.
    if (_quadricNormals != GLU_NONE) Normal3f(0.0f, 0.0f, 1.0f);
    if (centre)
    {
        if (texture) TexCoord2f(0.5f, 0.5f);
        Vertex3f(0.0f, 0.0f, 0.0f);
    }
    // With one slice the step is infinite: the one rim vertex lies at angle 0.
    const double step = 2.0 * 3.14159265358979323846 / (static_cast<double>(slices) - 1.0);
    // slices counts rim vertices, including the last one that repeats the first to close the fan.
    // With 5 the step is 90 degrees and the angles are 0, 90, 180, 270 and 360. Zero or fewer
    // gives no rim at all.
    for (GLint i = 0; i < slices; ++i)
    {
        // Zero times an infinite step would be NaN, so the first angle is written out.
        const double angle = (i == 0) ? 0.0 : static_cast<double>(i) * step;
        const float s = static_cast<float>(std::sin(angle));
        const float c = static_cast<float>(std::cos(angle));
        // Maps the unit circle into the 0 to 1 texture square: at angle 0 the sine is 0 and the
        // cosine 1, which gives (0.5, 1).
        if (texture) TexCoord2f(0.5f * s + 0.5f, 0.5f * c + 0.5f);
        Vertex3f(outer * s, outer * c, 0.0f);
    }
    End();
}

void SceneGraphBuilder::PartialDisk(GLfloat inner, GLfloat outer, GLint slices, GLint loops, GLfloat start, GLfloat sweep)
{
    kiv::notify(kiv::NOTICE) << "SceneGraphBuilder::PartialDisk(" << inner << ", " << outer << ", " << slices << ", " << loops
                             << ", " << start << ", " << sweep << ") not implemented yet." << std::endl;
    kiv::notify(kiv::NOTICE) << "   quadric(" << static_cast<unsigned int>(_quadricDrawStyle) << ", "
                             << static_cast<unsigned int>(_quadricNormals) << ", "
                             << static_cast<unsigned int>(_quadricOrientation) << ", "
                             << (_quadricTexture != GL_FALSE ? 1 : 0) << std::endl;
}

void SceneGraphBuilder::Sphere(GLfloat radius, GLint /*slices*/, GLint /*stacks*/)
{
    addShape(new kiv::Sphere(kiv::Vec3(0.0f, 0.0f, 0.0f), radius));
}

// Null until a drawable has been added. The builder keeps its reference, so later drawables appear
// in the same node.
kiv::Node* SceneGraphBuilder::getScene()
{
    if (_geode.valid() && _geode->getNumDrawables() > 0) return _geode.get();
    return nullptr;
}

// Gives the scene away and lets the builder start a new one. The state set and its assigned flag
// are kept, so the next scene begins with the same state, and the first change to it makes a copy.
kiv::Node* SceneGraphBuilder::takeScene()
{
    kiv::Node* scene = nullptr;
    // release() gives up the builder's reference without deleting the node, so the caller has to
    // take ownership. Plain get() would let the reset below destroy it.
    if (_geode.valid() && _geode->getNumDrawables() > 0) scene = _geode.release();
    _geometry = nullptr;
    _geode = nullptr;
    return scene;
}

// An empty hook, called after the top matrix is edited or popped. Nothing is cached from the
// matrix; Vertex3f reads the stack directly.
void SceneGraphBuilder::matrixChanged()
{
}

// allocateStateSet has to run before the write, here and in the three methods below. Otherwise the
// change would reach drawables that already hold this state set.
void SceneGraphBuilder::addAttribute(kiv::StateAttribute* attribute)
{
    allocateStateSet();
    _stateset->setAttribute(attribute, 0);
}

void SceneGraphBuilder::addMode(GLenum mode, bool enabled)
{
    allocateStateSet();
    _stateset->setMode(mode, enabled ? 1u : 0u);
}

void SceneGraphBuilder::addTextureAttribute(unsigned int unit, kiv::StateAttribute* attribute)
{
    allocateStateSet();
    _stateset->setTextureAttribute(unit, attribute, 0);
}

void SceneGraphBuilder::addTextureMode(unsigned int unit, GLenum mode, bool enabled)
{
    allocateStateSet();
    _stateset->setTextureMode(unit, mode, enabled ? 1u : 0u);
}

void SceneGraphBuilder::addShape(kiv::Shape* shape)
{
    kiv::ShapeDrawable* drawable = new kiv::ShapeDrawable(shape);
    // The colour is fixed on the drawable now, so later Color4f calls do not affect it.
    drawable->setColor(_color);
    addDrawable(drawable);
}

// Common last step for geometries and shapes. The geode is made here, so a builder that drew
// nothing has none.
void SceneGraphBuilder::addDrawable(kiv::Drawable* drawable)
{
    if (!_geode.valid()) _geode = new kiv::Geode;
    if (_stateset.valid())
    {
        // Drawables added without a state change in between share one state set. Setting the flag
        // marks it as in use, so the next change goes to a copy.
        drawable->setStateSet(_stateset.get());
        _statesetAssigned = true;
    }
    _geode->addDrawable(drawable);
}

// Makes _stateset present and free to modify. For Enable, Sphere, Sphere, Disable, both spheres
// share the first set and Disable works on a copy. Further changes before the next drawable reuse
// that copy, because the flag is cleared.
void SceneGraphBuilder::allocateStateSet()
{
    if (_statesetAssigned)
    {
        // A shallow copy is enough: the attribute objects are shared, and addAttribute puts a new
        // object in place rather than editing an old one. The clone is not null-checked before use
        // because the flag is set only while a state set exists.
        _stateset = dynamic_cast<kiv::StateSet*>(_stateset->clone(kiv::CopyOp(kiv::CopyOp::SHALLOW_COPY)));
        _statesetAssigned = false;
    }
    if (!_stateset.valid()) _stateset = new kiv::StateSet;
}

void SceneGraphBuilder::allocateGeometry()
{
    if (!_geometry.valid()) _geometry = new kiv::Geometry;
}

// The geode must take its reference before the member is cleared, or the geometry would be
// destroyed. Clearing it makes allocateGeometry create a new one for the next End.
void SceneGraphBuilder::completeGeometry()
{
    if (_geometry.valid()) addDrawable(_geometry.get());
    _geometry = nullptr;
}

}
