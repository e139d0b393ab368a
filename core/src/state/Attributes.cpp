// The small fixed-function attributes: each holds a few GL parameters, compares them in
// declaration order and sends them with one or two GL calls. Entry points newer than
// OpenGL 1.1 come from the context's extension table and are skipped with a warning (once
// per class) when the context lacks them.

#include <kiv/AlphaFunc>
#include <kiv/BlendColor>
#include <kiv/BlendEquation>
#include <kiv/BlendFunc>
#include <kiv/ColorMask>
#include <kiv/CullFace>
#include <kiv/Depth>
#include <kiv/Fog>
#include <kiv/FrontFace>
#include <kiv/Hint>
#include <kiv/LightModel>
#include <kiv/LineStipple>
#include <kiv/LineWidth>
#include <kiv/LogicOp>
#include <kiv/Point>
#include <kiv/PolygonMode>
#include <kiv/PolygonOffset>
#include <kiv/PolygonStipple>
#include <kiv/Scissor>
#include <kiv/ShadeModel>
#include <kiv/Stencil>
#include <kiv/TexEnv>

#include <kiv/GLExtensions>
#include <kiv/Notify>
#include <kiv/State>

#include <atomic>
#include <cstring>
#include <limits>

using namespace kiv;

namespace {

/** Warns once per call site that an entry point is missing in a context. */
void warnMissingEntryPoint(std::atomic<bool>& warned, const char* what)
{
    // exchange sets the flag and returns its old value in one step, so of several threads arriving
    // together only one writes the message.
    if (!warned.exchange(true))
        notify(WARN) << "Warning: " << what << " is not supported by the OpenGL context; the attribute is not applied." << std::endl;
}

}

// ---- ColorMask ------------------------------------------------------------------------------

ColorMask::ColorMask() : _red(true), _green(true), _blue(true), _alpha(true) {}

ColorMask::ColorMask(bool red, bool green, bool blue, bool alpha)
    : _red(red), _green(green), _blue(blue), _alpha(alpha) {}

// The flags are plain values, so copyop matters only to the base class.
ColorMask::ColorMask(const ColorMask& cm, const CopyOp& copyop)
    : StateAttribute(cm, copyop), _red(cm._red), _green(cm._green), _blue(cm._blue), _alpha(cm._alpha) {}

ColorMask::~ColorMask() {}

// A parameter added to the class needs a line here too; without one, two masks that differ only in
// it would compare as equal.
int ColorMask::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(ColorMask, sa)
    COMPARE_StateAttribute_Parameter(_red)
    COMPARE_StateAttribute_Parameter(_green)
    COMPARE_StateAttribute_Parameter(_blue)
    COMPARE_StateAttribute_Parameter(_alpha)
    return 0;
}

void ColorMask::apply(State&) const
{
    // The mask also applies to glClear: a channel switched off here keeps its old contents through
    // a clear until another mask is set. Unlike most attributes here, it has no GL mode that must
    // be enabled.
    glColorMask(_red ? GL_TRUE : GL_FALSE, _green ? GL_TRUE : GL_FALSE,
                _blue ? GL_TRUE : GL_FALSE, _alpha ? GL_TRUE : GL_FALSE);
}

// ---- AlphaFunc ------------------------------------------------------------------------------

AlphaFunc::AlphaFunc() : _comparisonFunc(ALWAYS), _referenceValue(0.0f) {}

// The reference value is stored as given; OpenGL clamps it to 0..1 when it is applied.
AlphaFunc::AlphaFunc(ComparisonFunction func, float ref) : _comparisonFunc(func), _referenceValue(ref) {}

AlphaFunc::AlphaFunc(const AlphaFunc& af, const CopyOp& copyop)
    : StateAttribute(af, copyop), _comparisonFunc(af._comparisonFunc), _referenceValue(af._referenceValue) {}

AlphaFunc::~AlphaFunc() {}

int AlphaFunc::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(AlphaFunc, sa)
    COMPARE_StateAttribute_Parameter(_comparisonFunc)
    COMPARE_StateAttribute_Parameter(_referenceValue)
    return 0;
}

void AlphaFunc::apply(State&) const
{
    // Sets the test without switching it on. GL_ALPHA_TEST has to be enabled elsewhere before
    // fragments are rejected.
    glAlphaFunc(static_cast<GLenum>(_comparisonFunc), _referenceValue);
}

// ---- BlendFunc ------------------------------------------------------------------------------

BlendFunc::BlendFunc()
    : _sourceFactor(ONE), _destinationFactor(ZERO), _sourceFactorAlpha(ONE), _destinationFactorAlpha(ZERO) {}

// The alpha factors repeat the colour factors, which makes apply take the plain glBlendFunc path.
BlendFunc::BlendFunc(GLenum source, GLenum destination)
    : _sourceFactor(source), _destinationFactor(destination),
      _sourceFactorAlpha(source), _destinationFactorAlpha(destination) {}

BlendFunc::BlendFunc(GLenum source, GLenum destination, GLenum sourceAlpha, GLenum destinationAlpha)
    : _sourceFactor(source), _destinationFactor(destination),
      _sourceFactorAlpha(sourceAlpha), _destinationFactorAlpha(destinationAlpha) {}

BlendFunc::BlendFunc(const BlendFunc& bf, const CopyOp& copyop)
    : StateAttribute(bf, copyop), _sourceFactor(bf._sourceFactor), _destinationFactor(bf._destinationFactor),
      _sourceFactorAlpha(bf._sourceFactorAlpha), _destinationFactorAlpha(bf._destinationFactorAlpha) {}

BlendFunc::~BlendFunc() {}

// The alpha factors are always compared, so an object built from two factors equals one built from
// four when the pairs match.
int BlendFunc::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(BlendFunc, sa)
    COMPARE_StateAttribute_Parameter(_sourceFactor)
    COMPARE_StateAttribute_Parameter(_destinationFactor)
    COMPARE_StateAttribute_Parameter(_sourceFactorAlpha)
    COMPARE_StateAttribute_Parameter(_destinationFactorAlpha)
    return 0;
}

void BlendFunc::apply(State& state) const
{
    // The separate call is needed only if the pairs differ. Factors (GL_SRC_ALPHA,
    // GL_ONE_MINUS_SRC_ALPHA) with alpha (GL_ONE, GL_ONE_MINUS_SRC_ALPHA) differ in the source, so
    // they take this branch; equal pairs go straight to the OpenGL 1.1 call.
    if (_sourceFactor != _sourceFactorAlpha || _destinationFactor != _destinationFactorAlpha)
    {
        const GLExtensions* ext = state.getGLExtensions();
        // The table itself may be null, so it is tested before the entry point.
        if (ext && ext->glBlendFuncSeparate)
        {
            ext->glBlendFuncSeparate(_sourceFactor, _destinationFactor,
                                     _sourceFactorAlpha, _destinationFactorAlpha);
            return;
        }
        // One flag serves all BlendFunc objects and all contexts, so a second context without the
        // entry point adds no message.
        static std::atomic<bool> warned(false);
        warnMissingEntryPoint(warned, "BlendFunc with separate alpha factors (glBlendFuncSeparate); the colour factors are used for");
    }
    // Also the fallback when the separate call is missing: alpha is then blended with the colour
    // factors and the alpha factors have no effect.
    glBlendFunc(_sourceFactor, _destinationFactor);
}

// ---- BlendColor -----------------------------------------------------------------------------

BlendColor::BlendColor() : _constantColor(0.0f, 0.0f, 0.0f, 0.0f) {}

// The colour matters only to blend factors that refer to the constant colour or constant alpha.
BlendColor::BlendColor(const Vec4& color) : _constantColor(color) {}

BlendColor::BlendColor(const BlendColor& bc, const CopyOp& copyop)
    : StateAttribute(bc, copyop), _constantColor(bc._constantColor) {}

BlendColor::~BlendColor() {}

int BlendColor::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(BlendColor, sa)
    COMPARE_StateAttribute_Parameter(_constantColor)
    return 0;
}

void BlendColor::apply(State& state) const
{
    const GLExtensions* ext = state.getGLExtensions();
    // Without the entry point there is nothing to fall back on, so the constant colour already set
    // in the context stays in force.
    if (ext && ext->glBlendColor)
    {
        ext->glBlendColor(_constantColor[0], _constantColor[1], _constantColor[2], _constantColor[3]);
        return;
    }
    // Static, so the warning is given once for the class rather than once per object or frame.
    static std::atomic<bool> warned(false);
    warnMissingEntryPoint(warned, "BlendColor (glBlendColor)");
}

// ---- BlendEquation --------------------------------------------------------------------------

BlendEquation::BlendEquation() : _equation(FUNC_ADD) {}

BlendEquation::BlendEquation(Equation equation) : _equation(equation) {}

BlendEquation::BlendEquation(const BlendEquation& be, const CopyOp& copyop)
    : StateAttribute(be, copyop), _equation(be._equation) {}

BlendEquation::~BlendEquation() {}

int BlendEquation::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(BlendEquation, sa)
    COMPARE_StateAttribute_Parameter(_equation)
    return 0;
}

void BlendEquation::apply(State& state) const
{
    const GLExtensions* ext = state.getGLExtensions();
    // The context keeps the equation it had if the entry point is missing; BlendFunc factors are
    // still applied by their own attribute.
    if (ext && ext->glBlendEquation)
    {
        ext->glBlendEquation(static_cast<GLenum>(_equation));
        return;
    }
    static std::atomic<bool> warned(false);
    warnMissingEntryPoint(warned, "BlendEquation (glBlendEquation)");
}

// ---- Depth ----------------------------------------------------------------------------------

Depth::Depth(Function func, double zNear, double zFar, bool writeMask)
    : _func(func), _zNear(zNear), _zFar(zFar), _depthWriteMask(writeMask) {}

Depth::Depth(const Depth& dp, const CopyOp& copyop)
    : StateAttribute(dp, copyop), _func(dp._func), _zNear(dp._zNear), _zFar(dp._zFar),
      _depthWriteMask(dp._depthWriteMask) {}

Depth::~Depth() {}

// The range ends are compared as exact doubles, so two ranges that differ only by rounding count
// as different state.
int Depth::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(Depth, sa)
    COMPARE_StateAttribute_Parameter(_func)
    COMPARE_StateAttribute_Parameter(_zNear)
    COMPARE_StateAttribute_Parameter(_zFar)
    COMPARE_StateAttribute_Parameter(_depthWriteMask)
    return 0;
}

void Depth::apply(State&) const
{
    glDepthFunc(static_cast<GLenum>(_func));
    // The write mask also governs glClear. After a Depth with writing off has been applied,
    // clearing the depth buffer has no effect until the mask is on again.
    glDepthMask(_depthWriteMask ? GL_TRUE : GL_FALSE);
    // OpenGL clamps both ends to 0..1. zNear may be larger than zFar, which reverses the depth
    // mapping.
    glDepthRange(_zNear, _zFar);
}

// ---- CullFace -------------------------------------------------------------------------------

CullFace::CullFace(Mode mode) : _mode(mode) {}

// Takes a raw GL value, so it is checked before the cast to Mode. BACK is set first and simply
// stays when the check fails, which keeps _mode a valid face.
CullFace::CullFace(GLenum mode) : _mode(BACK)
{
    // The switch back to std::dec matters: notify returns a stream that lives as long as the
    // thread, so hexadecimal output would otherwise carry over into later messages.
    if (mode == GL_FRONT || mode == GL_BACK || mode == GL_FRONT_AND_BACK)
        _mode = static_cast<Mode>(mode);
    else
        notify(WARN) << "Warning: CullFace(0x" << std::hex << mode << std::dec
                     << ") is not a face mode; BACK is used." << std::endl;
}

CullFace::CullFace(const CullFace& cf, const CopyOp& copyop) : StateAttribute(cf, copyop), _mode(cf._mode) {}

CullFace::~CullFace() {}

int CullFace::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(CullFace, sa)
    COMPARE_StateAttribute_Parameter(_mode)
    return 0;
}

void CullFace::apply(State&) const
{
    // Only selects the faces to drop; culling itself depends on GL_CULL_FACE being enabled.
    glCullFace(static_cast<GLenum>(_mode));
}

// ---- FrontFace ------------------------------------------------------------------------------

FrontFace::FrontFace(Mode face) : _mode(face) {}

// Accepts a raw GL value in the same way as CullFace(GLenum): the default is set first and
// replaced only by a value that passes the check.
FrontFace::FrontFace(GLenum face) : _mode(COUNTER_CLOCKWISE)
{
    if (face == GL_CW || face == GL_CCW)
        _mode = static_cast<Mode>(face);
    else
        notify(WARN) << "Warning: FrontFace(0x" << std::hex << face << std::dec
                     << ") is not a winding; COUNTER_CLOCKWISE is used." << std::endl;
}

FrontFace::FrontFace(const FrontFace& ff, const CopyOp& copyop) : StateAttribute(ff, copyop), _mode(ff._mode) {}

FrontFace::~FrontFace() {}

int FrontFace::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(FrontFace, sa)
    COMPARE_StateAttribute_Parameter(_mode)
    return 0;
}

void FrontFace::apply(State&) const
{
    // The winding decides what counts as front for culling and also for two-sided lighting and the
    // per-face polygon modes.
    glFrontFace(static_cast<GLenum>(_mode));
}

// ---- PolygonMode ----------------------------------------------------------------------------

PolygonMode::PolygonMode() : _modeFront(FILL), _modeBack(FILL) {}

// Both faces start as FILL, so naming one face leaves the other filled: (FRONT, LINE) gives lines
// in front and filled backs.
PolygonMode::PolygonMode(Face face, Mode mode) : _modeFront(FILL), _modeBack(FILL)
{
    setMode(face, mode);
}

PolygonMode::PolygonMode(const PolygonMode& pm, const CopyOp& copyop)
    : StateAttribute(pm, copyop), _modeFront(pm._modeFront), _modeBack(pm._modeBack) {}

PolygonMode::~PolygonMode() {}

int PolygonMode::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(PolygonMode, sa)
    COMPARE_StateAttribute_Parameter(_modeFront)
    COMPARE_StateAttribute_Parameter(_modeBack)
    return 0;
}

// Changes only the named face, so two calls can give front and back different modes.
void PolygonMode::setMode(Face face, Mode mode)
{
    switch (face)
    {
        case FRONT: _modeFront = mode; break;
        case BACK: _modeBack = mode; break;
        case FRONT_AND_BACK: _modeFront = mode; _modeBack = mode; break;
    }
}

PolygonMode::Mode PolygonMode::getMode(Face face) const
{
    // FRONT_AND_BACK returns the front mode, which describes both faces only when they are equal.
    return face == BACK ? _modeBack : _modeFront;
}

void PolygonMode::apply(State&) const
{
    // Equal modes go out in one call with GL_FRONT_AND_BACK, the only face value that core
    // profiles accept. Different modes need the two separate calls below.
    if (_modeFront == _modeBack)
    {
        glPolygonMode(GL_FRONT_AND_BACK, static_cast<GLenum>(_modeFront));
    }
    else
    {
        glPolygonMode(GL_FRONT, static_cast<GLenum>(_modeFront));
        glPolygonMode(GL_BACK, static_cast<GLenum>(_modeBack));
    }
}

// ---- PolygonOffset --------------------------------------------------------------------------

PolygonOffset::PolygonOffset() : _factor(0.0f), _units(0.0f) {}

// factor scales with the depth slope of the polygon, while units adds a constant step, so a
// polygon facing the viewer is shifted by units alone.
PolygonOffset::PolygonOffset(float factor, float units) : _factor(factor), _units(units) {}

PolygonOffset::PolygonOffset(const PolygonOffset& po, const CopyOp& copyop)
    : StateAttribute(po, copyop), _factor(po._factor), _units(po._units) {}

PolygonOffset::~PolygonOffset() {}

int PolygonOffset::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(PolygonOffset, sa)
    COMPARE_StateAttribute_Parameter(_factor)
    COMPARE_StateAttribute_Parameter(_units)
    return 0;
}

void PolygonOffset::apply(State&) const
{
    // The offset takes effect only for the polygon modes whose GL_POLYGON_OFFSET_FILL, _LINE or
    // _POINT is enabled.
    glPolygonOffset(_factor, _units);
}

// ---- PolygonStipple -------------------------------------------------------------------------

PolygonStipple::PolygonStipple()
{
    // With every bit set the pattern lets all fragments through, so a default object masks
    // nothing.
    std::memset(_mask, 0xFF, sizeof(_mask));
}

PolygonStipple::PolygonStipple(const GLubyte* mask)
{
    // Filled before setMask is called, because setMask leaves the array untouched for a null
    // pointer; the object then keeps the solid pattern instead of undefined bytes.
    std::memset(_mask, 0xFF, sizeof(_mask));
    setMask(mask);
}

PolygonStipple::PolygonStipple(const PolygonStipple& ps, const CopyOp& copyop) : StateAttribute(ps, copyop)
{
    // The bytes are copied into this object's own array, so later changes to either mask do not
    // reach the other.
    std::memcpy(_mask, ps._mask, sizeof(_mask));
}

PolygonStipple::~PolygonStipple() {}

int PolygonStipple::compare(const StateAttribute& sa) const
{
    // This macro has to come first: it brings rhs into scope, which the memcmp below reads.
    COMPARE_StateAttribute_Types(PolygonStipple, sa)
    int result = std::memcmp(_mask, rhs._mask, sizeof(_mask));
    // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// Copies the pattern, so the caller may free or reuse its buffer afterwards. The buffer must hold
// at least sizeof(_mask) bytes; its length cannot be checked here.
void PolygonStipple::setMask(const GLubyte* mask)
{
    if (!mask)
    {
        notify(WARN) << "Warning: PolygonStipple::setMask(): null mask ignored." << std::endl;
        return;
    }
    std::memcpy(_mask, mask, sizeof(_mask));
}

void PolygonStipple::apply(State&) const
{
    // The pattern is read with the unpack parameters; rows of 4 bytes read alike under every
    // alignment, but a row length or skips set for an image upload would shift the pattern.
    GLint rowLength = 0, skipRows = 0, skipPixels = 0;
    // With a row length of 64 pixels left in force, OpenGL would advance 8 bytes per row of the
    // bitmap, although a row of the pattern takes 4.
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
    glGetIntegerv(GL_UNPACK_SKIP_ROWS, &skipRows);
    glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &skipPixels);
    // When all three are already zero, the six glPixelStorei calls are left out.
    const bool restore = rowLength != 0 || skipRows != 0 || skipPixels != 0;
    if (restore)
    {
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
        glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    }
    glPolygonStipple(_mask);
    if (restore)
    {
        // Puts back the values found on entry, so code that set them for its own image upload
        // still finds them.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
        glPixelStorei(GL_UNPACK_SKIP_ROWS, skipRows);
        glPixelStorei(GL_UNPACK_SKIP_PIXELS, skipPixels);
    }
}

// ---- LineStipple ----------------------------------------------------------------------------

LineStipple::LineStipple() : _factor(1), _pattern(0xFFFF) {}

// _factor starts at 1 and the argument goes through setFactor, so the range check applies to
// construction as well. The pattern needs none, as each 16-bit value is valid.
LineStipple::LineStipple(GLint factor, GLushort pattern) : _factor(1), _pattern(pattern)
{
    setFactor(factor);
}

LineStipple::LineStipple(const LineStipple& ls, const CopyOp& copyop)
    : StateAttribute(ls, copyop), _factor(ls._factor), _pattern(ls._pattern) {}

LineStipple::~LineStipple() {}

int LineStipple::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(LineStipple, sa)
    COMPARE_StateAttribute_Parameter(_factor)
    COMPARE_StateAttribute_Parameter(_pattern)
    return 0;
}

// Keeps _factor within the 1..256 that glLineStipple works with. A value outside is moved to the
// nearer end and not rejected: 0 becomes 1 and 300 becomes 256, each with a warning.
void LineStipple::setFactor(GLint factor)
{
    if (factor < 1 || factor > 256)
    {
        GLint clamped = factor < 1 ? 1 : 256;
        notify(WARN) << "Warning: LineStipple::setFactor(" << factor << "): outside 1..256, "
                     << clamped << " is used." << std::endl;
        factor = clamped;
    }
    _factor = factor;
}

void LineStipple::apply(State&) const
{
    // Each pattern bit covers _factor pixels, so with factor 3 the 16 bits repeat every 48 pixels.
    // GL_LINE_STIPPLE must be enabled for it to show.
    glLineStipple(_factor, _pattern);
}

// ---- LineWidth ------------------------------------------------------------------------------

LineWidth::LineWidth(float width) : _width(1.0f)
{
    setWidth(width);
}

LineWidth::LineWidth(const LineWidth& lw, const CopyOp& copyop) : StateAttribute(lw, copyop), _width(lw._width) {}

LineWidth::~LineWidth() {}

int LineWidth::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(LineWidth, sa)
    COMPARE_StateAttribute_Parameter(_width)
    return 0;
}

void LineWidth::setWidth(float width)
{
    // Written as a negated comparison so that NaN is turned away too, since any comparison with
    // NaN is false. Zero is rejected as well, as glLineWidth takes only positive widths.
    if (!(width > 0.0f))
    {
        notify(WARN) << "Warning: LineWidth::setWidth(" << width << "): the width must be positive; "
                     << _width << " is kept." << std::endl;
        return;
    }
    _width = width;
}

void LineWidth::apply(State&) const
{
    // The width is passed on unclamped; OpenGL limits it to the range the implementation supports.
    glLineWidth(_width);
}

// ---- Point ----------------------------------------------------------------------------------

Point::Point()
    : _size(1.0f), _fadeThresholdSize(1.0f), _distanceAttenuation(1.0f, 0.0f, 0.0f),
      _minSize(0.0f), _maxSize(std::numeric_limits<float>::max()) {}

// All members get their defaults first, so a size that setSize rejects leaves a usable point of
// size 1.
Point::Point(float size)
    : _size(1.0f), _fadeThresholdSize(1.0f), _distanceAttenuation(1.0f, 0.0f, 0.0f),
      _minSize(0.0f), _maxSize(std::numeric_limits<float>::max())
{
    setSize(size);
}

Point::Point(const Point& point, const CopyOp& copyop)
    : StateAttribute(point, copyop), _size(point._size), _fadeThresholdSize(point._fadeThresholdSize),
      _distanceAttenuation(point._distanceAttenuation), _minSize(point._minSize), _maxSize(point._maxSize) {}

Point::~Point() {}

// All five parameters count, so two points of the same size but with different attenuation are
// different state.
int Point::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(Point, sa)
    COMPARE_StateAttribute_Parameter(_size)
    COMPARE_StateAttribute_Parameter(_fadeThresholdSize)
    COMPARE_StateAttribute_Parameter(_distanceAttenuation)
    COMPARE_StateAttribute_Parameter(_minSize)
    COMPARE_StateAttribute_Parameter(_maxSize)
    return 0;
}

void Point::setSize(float size)
{
    // Like the check in LineWidth::setWidth, this form also catches NaN, and the previous size is
    // kept.
    if (!(size > 0.0f))
    {
        notify(WARN) << "Warning: Point::setSize(" << size << "): the size must be positive; "
                     << _size << " is kept." << std::endl;
        return;
    }
    _size = size;
}

void Point::apply(State& state) const
{
    // Sent before the extension check, so the plain size is applied even where the point
    // parameters are not available.
    glPointSize(_size);

    const GLExtensions* ext = state.getGLExtensions();
    // The parameters are sent as a group or not at all; both entry points are needed, one for
    // single values and one for the attenuation vector.
    if (!ext || !ext->glPointParameterf || !ext->glPointParameterfv) return;

    ext->glPointParameterf(GL_POINT_FADE_THRESHOLD_SIZE, _fadeThresholdSize);
    // OpenGL divides the size by the square root of a + b·d + c·d², with d the distance from the
    // eye. The default (1, 0, 0) gives a divisor of 1, so the size does not change with distance.
    ext->glPointParameterfv(GL_POINT_DISTANCE_ATTENUATION, _distanceAttenuation.ptr());
    // The two limits bound the size after attenuation. The defaults, 0 and the largest float,
    // leave it unbounded in practice.
    ext->glPointParameterf(GL_POINT_SIZE_MIN, _minSize);
    ext->glPointParameterf(GL_POINT_SIZE_MAX, _maxSize);
}

// ---- ShadeModel -----------------------------------------------------------------------------

ShadeModel::ShadeModel(Mode mode) : _mode(mode) {}

ShadeModel::ShadeModel(const ShadeModel& sm, const CopyOp& copyop) : StateAttribute(sm, copyop), _mode(sm._mode) {}

ShadeModel::~ShadeModel() {}

int ShadeModel::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(ShadeModel, sa)
    COMPARE_StateAttribute_Parameter(_mode)
    return 0;
}

void ShadeModel::apply(State&) const
{
    // Takes effect for primitives drawn afterwards. With flat shading one vertex supplies the
    // colour of the whole primitive; with smooth shading the colours are interpolated.
    glShadeModel(static_cast<GLenum>(_mode));
}

// ---- Stencil --------------------------------------------------------------------------------

Stencil::Stencil()
    : _func(ALWAYS), _funcRef(0), _funcMask(~0u), _sfail(KEEP), _zfail(KEEP), _zpass(KEEP), _writeMask(~0u) {}

Stencil::Stencil(const Stencil& stencil, const CopyOp& copyop)
    : StateAttribute(stencil, copyop), _func(stencil._func), _funcRef(stencil._funcRef),
      _funcMask(stencil._funcMask), _sfail(stencil._sfail), _zfail(stencil._zfail), _zpass(stencil._zpass),
      _writeMask(stencil._writeMask) {}

Stencil::~Stencil() {}

// The reference value and the masks are compared in full, so two stencils that differ only in bits
// a mask ignores still count as different.
int Stencil::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(Stencil, sa)
    COMPARE_StateAttribute_Parameter(_func)
    COMPARE_StateAttribute_Parameter(_funcRef)
    COMPARE_StateAttribute_Parameter(_funcMask)
    COMPARE_StateAttribute_Parameter(_sfail)
    COMPARE_StateAttribute_Parameter(_zfail)
    COMPARE_StateAttribute_Parameter(_zpass)
    COMPARE_StateAttribute_Parameter(_writeMask)
    return 0;
}

void Stencil::apply(State&) const
{
    // _funcMask is applied to both the reference value and the stored one before they are
    // compared. With mask 0x0F, a reference of 0x13 matches a stored 0x03.
    glStencilFunc(static_cast<GLenum>(_func), _funcRef, _funcMask);
    // The order of the arguments matters: the result for a failed stencil test, then for a passed
    // stencil but failed depth test, then for both passed.
    glStencilOp(static_cast<GLenum>(_sfail), static_cast<GLenum>(_zfail), static_cast<GLenum>(_zpass));
    // Separate from _funcMask: this one limits which bits can be written, and glClear obeys it
    // too, even while the stencil test is disabled.
    glStencilMask(_writeMask);
}

// ---- Scissor --------------------------------------------------------------------------------

Scissor::Scissor() : _x(0), _y(0), _width(800), _height(600) {}

// Starts from the default rectangle, which stays whole when setScissor rejects a negative size:
// Scissor(10, 10, -1, 50) yields 0, 0, 800, 600.
Scissor::Scissor(int x, int y, int width, int height) : _x(0), _y(0), _width(800), _height(600)
{
    setScissor(x, y, width, height);
}

Scissor::Scissor(const Scissor& scissor, const CopyOp& copyop)
    : StateAttribute(scissor, copyop), _x(scissor._x), _y(scissor._y), _width(scissor._width), _height(scissor._height) {}

Scissor::~Scissor() {}

int Scissor::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(Scissor, sa)
    COMPARE_StateAttribute_Parameter(_x)
    COMPARE_StateAttribute_Parameter(_y)
    COMPARE_StateAttribute_Parameter(_width)
    COMPARE_StateAttribute_Parameter(_height)
    return 0;
}

void Scissor::setScissor(int x, int y, int width, int height)
{
    // The call is taken or dropped as a unit, so position and size never come from different
    // calls. Zero is allowed and describes an empty rectangle, while x and y may be negative.
    if (width < 0 || height < 0)
    {
        notify(WARN) << "Warning: Scissor::setScissor(" << x << ", " << y << ", " << width << ", " << height
                     << "): negative size ignored." << std::endl;
        return;
    }
    _x = x; _y = y; _width = width; _height = height;
}

void Scissor::apply(State&) const
{
    // Window coordinates in pixels, counted from the lower left corner. Nothing is clipped unless
    // GL_SCISSOR_TEST is enabled, and then clears are limited to the rectangle as well.
    glScissor(_x, _y, _width, _height);
}

// ---- LogicOp --------------------------------------------------------------------------------

LogicOp::LogicOp(Opcode opcode) : _opcode(opcode) {}

LogicOp::LogicOp(const LogicOp& lo, const CopyOp& copyop) : StateAttribute(lo, copyop), _opcode(lo._opcode) {}

LogicOp::~LogicOp() {}

int LogicOp::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(LogicOp, sa)
    COMPARE_StateAttribute_Parameter(_opcode)
    return 0;
}

void LogicOp::apply(State&) const
{
    // Used for colour buffers only while GL_COLOR_LOGIC_OP is enabled, and blending is then
    // bypassed.
    glLogicOp(static_cast<GLenum>(_opcode));
}

// ---- Hint -----------------------------------------------------------------------------------

Hint::Hint() : _target(GL_NONE), _mode(GL_DONT_CARE) {}

// The target is stored unchecked; only the mode is validated. A rejected mode leaves GL_DONT_CARE,
// which was set before the call.
Hint::Hint(GLenum target, GLenum mode) : _target(target), _mode(GL_DONT_CARE)
{
    setMode(mode);
}

Hint::Hint(const Hint& hint, const CopyOp& copyop) : StateAttribute(hint, copyop), _target(hint._target), _mode(hint._mode) {}

Hint::~Hint() {}

int Hint::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(Hint, sa)
    COMPARE_StateAttribute_Parameter(_target)
    COMPARE_StateAttribute_Parameter(_mode)
    return 0;
}

void Hint::setMode(GLenum mode)
{
    // Rejects unknown modes here, where the caller's mistake is made, instead of letting glHint
    // raise an OpenGL error later during drawing.
    if (mode != GL_FASTEST && mode != GL_NICEST && mode != GL_DONT_CARE)
    {
        notify(WARN) << "Warning: Hint::setMode(0x" << std::hex << mode << std::dec
                     << "): not GL_FASTEST, GL_NICEST or GL_DONT_CARE; ignored." << std::endl;
        return;
    }
    _mode = mode;
}

void Hint::apply(State&) const
{
    // A default-built Hint has no target, so it sends nothing and raises no OpenGL error.
    if (_target == GL_NONE) return;
    glHint(_target, _mode);
}

// ---- Fog ------------------------------------------------------------------------------------

Fog::Fog()
    : _mode(EXP), _density(1.0f), _start(0.0f), _end(1.0f), _color(0.0f, 0.0f, 0.0f, 0.0f),
      _fogCoordinateSource(FRAGMENT_DEPTH) {}

Fog::Fog(const Fog& fog, const CopyOp& copyop)
    : StateAttribute(fog, copyop), _mode(fog._mode), _density(fog._density), _start(fog._start), _end(fog._end),
      _color(fog._color), _fogCoordinateSource(fog._fogCoordinateSource) {}

Fog::~Fog() {}

// All parameters are compared whatever the mode is, so two linear fogs that differ only in density
// still count as different.
int Fog::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(Fog, sa)
    COMPARE_StateAttribute_Parameter(_mode)
    COMPARE_StateAttribute_Parameter(_density)
    COMPARE_StateAttribute_Parameter(_start)
    COMPARE_StateAttribute_Parameter(_end)
    COMPARE_StateAttribute_Parameter(_color)
    COMPARE_StateAttribute_Parameter(_fogCoordinateSource)
    return 0;
}

void Fog::setDensity(float density)
{
    // glFogf reports an error for a negative density, so it is refused here and the old value
    // stays. Zero is allowed and gives no fog in the exponential modes.
    if (density < 0.0f)
    {
        notify(WARN) << "Warning: Fog::setDensity(" << density << "): negative density ignored." << std::endl;
        return;
    }
    _density = density;
}

void Fog::apply(State&) const
{
    // The parameters are sent without looking at the mode. Density is used by the exponential
    // modes, start and end by the linear one, where start 10 and end 50 give half fog at distance
    // 30.
    glFogi(GL_FOG_MODE, static_cast<GLint>(_mode));
    glFogf(GL_FOG_DENSITY, _density);
    glFogf(GL_FOG_START, _start);
    glFogf(GL_FOG_END, _end);
    glFogfv(GL_FOG_COLOR, _color.ptr());
    glFogi(GL_FOG_COORDINATE_SOURCE, _fogCoordinateSource);
}

// ---- LightModel -----------------------------------------------------------------------------

LightModel::LightModel()
    : _ambient(0.2f, 0.2f, 0.2f, 1.0f), _colorControl(SINGLE_COLOR), _localViewer(false), _twoSided(false) {}

LightModel::LightModel(const LightModel& lm, const CopyOp& copyop)
    : StateAttribute(lm, copyop), _ambient(lm._ambient), _colorControl(lm._colorControl),
      _localViewer(lm._localViewer), _twoSided(lm._twoSided) {}

LightModel::~LightModel() {}

int LightModel::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(LightModel, sa)
    COMPARE_StateAttribute_Parameter(_ambient)
    COMPARE_StateAttribute_Parameter(_colorControl)
    COMPARE_StateAttribute_Parameter(_localViewer)
    COMPARE_StateAttribute_Parameter(_twoSided)
    return 0;
}

void LightModel::apply(State&) const
{
    // This ambient light is added for the whole scene, independent of any single light source. The
    // default of 0.2 grey matches OpenGL's initial value.
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, _ambient.ptr());
    glLightModeli(GL_LIGHT_MODEL_COLOR_CONTROL, static_cast<GLint>(_colorControl));
    // A local viewer makes OpenGL compute the view direction for each vertex, which affects
    // specular highlights only.
    glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, _localViewer ? GL_TRUE : GL_FALSE);
    // With two-sided lighting, back faces are lit with reversed normals and the back material.
    glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, _twoSided ? GL_TRUE : GL_FALSE);
}

// ---- TexEnv ---------------------------------------------------------------------------------

TexEnv::TexEnv(Mode mode) : _mode(mode), _color(0.0f, 0.0f, 0.0f, 0.0f) {}

// Mode and colour are held by value, so the copy shares nothing of its own with the source.
TexEnv::TexEnv(const TexEnv& texenv, const CopyOp& copyop)
    : StateAttribute(texenv, copyop), _mode(texenv._mode), _color(texenv._color) {}

TexEnv::~TexEnv() {}

int TexEnv::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(TexEnv, sa)
    COMPARE_StateAttribute_Parameter(_mode)
    COMPARE_StateAttribute_Parameter(_color)
    return 0;
}

void TexEnv::apply(State&) const
{
    // Both calls act on the texture unit that is active at this moment; the State argument is
    // unused, so the right unit must be selected before apply is called.
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, static_cast<GLint>(_mode));
    // The colour is sent in every mode, although OpenGL uses it only in some, such as GL_BLEND. A
    // later change of mode thus finds it already set.
    glTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, _color.ptr());
}
