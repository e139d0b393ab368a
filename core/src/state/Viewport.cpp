// The viewport rectangle and the matrix mapping normalised device coordinates onto it.

#include <kiv/Viewport>

#include <kiv/Notify>
#include <kiv/State>

#include <cmath>

using namespace kiv;

// Keeps a rectangle in floating point, 800 by 600 at the origin by default, and turns it into a
// matrix or a glViewport call. The constructor with values goes through setViewport, where sizes
// are checked, while the copy constructor takes the fields over unchecked. compare goes through x,
// y, width and height in that order.
Viewport::Viewport() : _x(0.0), _y(0.0), _width(800.0), _height(600.0) {}

Viewport::Viewport(value_type x, value_type y, value_type width, value_type height)
    : _x(0.0), _y(0.0), _width(800.0), _height(600.0)
{
    // The defaults are set first because a refused size leaves the fields untouched.
    setViewport(x, y, width, height);
}

Viewport::Viewport(const Viewport& vp, const CopyOp& copyop)
    : StateAttribute(vp, copyop), _x(vp._x), _y(vp._y), _width(vp._width), _height(vp._height) {}

Viewport::~Viewport() {}

int Viewport::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(Viewport, sa)
    COMPARE_StateAttribute_Parameter(_x)
    COMPARE_StateAttribute_Parameter(_y)
    COMPARE_StateAttribute_Parameter(_width)
    COMPARE_StateAttribute_Parameter(_height)
    return 0;
}

void Viewport::setViewport(value_type x, value_type y, value_type width, value_type height)
{
    // NaN needs its own test, since NaN < 0.0 is false. Zero sizes pass.
    if (width < 0.0 || height < 0.0 || std::isnan(width) || std::isnan(height))
    {
        notify(WARN) << "Warning: Viewport::setViewport(" << x << ", " << y << ", " << width << ", " << height
                     << "): the size must not be negative; the viewport is kept." << std::endl;
        return;
    }
    _x = x; _y = y; _width = width; _height = height;
}

// With the default rectangle, NDC (0, 0, 0) becomes (1, 1, 1), then (400, 300, 0.5).
Matrixd Viewport::computeWindowMatrix() const
{
    // Row-vector form: first shift NDC from [-1, 1] to [0, 2], then halve and scale to the
    // rectangle (depth to [0, 1]), then move to the rectangle's origin.
    return Matrixd::translate(1.0, 1.0, 1.0) *
           Matrixd::scale(0.5 * _width, 0.5 * _height, 0.5) *
           Matrixd::translate(_x, _y, 0.0);
}

void Viewport::apply(State&) const
{
    // Rounds to nearest, where a plain cast would turn 799.9 into 799.
    glViewport(static_cast<GLint>(std::lround(_x)), static_cast<GLint>(std::lround(_y)),
               static_cast<GLsizei>(std::lround(_width)), static_cast<GLsizei>(std::lround(_height)));
}
