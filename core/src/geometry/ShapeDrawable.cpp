// ShapeDrawable: tessellates spheres, boxes, cylinders and cones into triangles with
// per-corner normals, draws them in immediate mode and feeds them to primitive functors.
//
// Spheres are cut into latitude stacks and longitude slices (the triangles that collapse
// at the poles are left out); cylinders and cones into slices around the z axis with fan
// caps. Cost is linear in the number of triangles, i.e. in detailRatio squared for spheres.
#include <kiv/ShapeDrawable>

#include <kiv/Math>
#include <kiv/Notify>
#include <kiv/PrimitiveFunctor>
#include <kiv/RenderInfo>

#include <algorithm>
#include <cmath>

namespace kiv {

namespace {

// At detail ratio 1 a sphere has 32 slices by 16 stacks: 16 * 32 * 2 = 1024 triangles, less the 64
// that collapse at the poles, which leaves 960.
const unsigned int kSphereSlices = 32;
const unsigned int kSphereStacks = 16;
const unsigned int kRoundSlices = 32;

// Rounds base * ratio to the nearest whole number and then applies the minimum. Base 32 at ratio
// 0.3 gives 9.6, so 10; at ratio 0.05 it gives 1.6, so 2, which a minimum of 3 raises to 3. A
// zero, negative or NaN ratio fails the test and counts as 0, so it ends at the minimum.
unsigned int scaled(unsigned int base, float ratio, unsigned int minimum)
{
    const float n = static_cast<float>(base) * (ratio > 0.0f ? ratio : 0.0f);
    return std::max(minimum, static_cast<unsigned int>(n + 0.5f));
}

/** Collects triangles for the shapes it visits. */
class Tessellator : public ConstShapeVisitor
{
    public:
        // Null hints mean ratio 1 with body, top and bottom all created. The output vector is held
        // by reference and appended to, so it has to outlive the visitor, and the caller decides
        // whether it starts empty.
        Tessellator(const TessellationHints* hints, std::vector<ShapeDrawable::Triangle>& out)
            : _ratio(hints ? hints->getDetailRatio() : 1.0f),
              _body(hints ? hints->getCreateBody() : true),
              _top(hints ? hints->getCreateTop() : true),
              _bottom(hints ? hints->getCreateBottom() : true),
              _triangles(out) {}

        using ConstShapeVisitor::apply;

        void apply(const Sphere& sphere) override
        {
            if (!sphere.valid()) return;
            // Three slices and two stacks are the fewest that still enclose a volume.
            const unsigned int slices = scaled(kSphereSlices, _ratio, 3);
            const unsigned int stacks = scaled(kSphereStacks, _ratio, 2);
            const Vec3& c = sphere.getCenter();
            const float r = sphere.getRadius();
            // Unit direction of grid point (i, j): i runs from the south pole at 0 to the north
            // pole at stacks. As the sphere's radius is scaled from it, the same vector serves as
            // position offset and as normal. Taking j modulo slices makes the last column repeat
            // the first one's exact values, so the seam has no crack.
            auto direction = [slices, stacks](unsigned int i, unsigned int j)
            {
                const double lat = -PI_2 + PI * static_cast<double>(i) / stacks;
                const double lon = 2.0 * PI * static_cast<double>(j % slices) / slices;
                return Vec3(static_cast<float>(std::cos(lat) * std::cos(lon)),
                            static_cast<float>(std::cos(lat) * std::sin(lon)),
                            static_cast<float>(std::sin(lat)));
            };
            for (unsigned int i = 0; i < stacks; ++i)
            {
                for (unsigned int j = 0; j < slices; ++j)
                {
                    // Moving east then north turns counter-clockwise seen from outside.
                    const Vec3 n00 = direction(i, j), n01 = direction(i, j + 1);
                    const Vec3 n11 = direction(i + 1, j + 1), n10 = direction(i + 1, j);
                    // In the lowest stack n00 and n01 meet at the south pole, and in the highest
                    // n10 and n11 meet at the north pole, so one triangle of the pair would have
                    // no area there. With two stacks each cell therefore gives a single triangle.
                    if (i != 0) add(c + n00 * r, c + n01 * r, c + n11 * r, n00, n01, n11);
                    if (i + 1 != stacks) add(c + n00 * r, c + n11 * r, c + n10 * r, n00, n11, n10);
                }
            }
        }

        void apply(const Box& box) override
        {
            if (!box.valid()) return;
            const Vec3& c = box.getCenter();
            const Vec3& h = box.getHalfLengths();
            // Each face: outward normal axis n and in-face axes u, v with u x v = n.
            struct Face { unsigned int n, u, v; float sign; };
            // The negative faces have u and v swapped, which turns the cross product round: y x z
            // = +x for the first entry, z x y = -x for the second. This keeps the winding
            // counter-clockwise from outside on all six.
            const Face faces[6] = {
                { 0, 1, 2, 1.0f }, { 0, 2, 1, -1.0f },
                { 1, 2, 0, 1.0f }, { 1, 0, 2, -1.0f },
                { 2, 0, 1, 1.0f }, { 2, 1, 0, -1.0f } };
            for (const Face& face : faces)
            {
                Vec3 normal(0.0f, 0.0f, 0.0f);
                normal[face.n] = face.sign;
                // Starts at the box centre, moves out to the face along n, then to one of its four
                // corners; su and sv are -1 or 1.
                auto corner = [&](float su, float sv)
                {
                    Vec3 p = c;
                    p[face.n] += face.sign * h[face.n];
                    p[face.u] += su * h[face.u];
                    p[face.v] += sv * h[face.v];
                    return p;
                };
                // The corners run counter-clockwise and the two triangles share the diagonal p0 to
                // p2, giving 12 triangles for a box. All corners of a face carry the face normal,
                // so edges stay sharp instead of being shaded round.
                const Vec3 p0 = corner(-1, -1), p1 = corner(1, -1), p2 = corner(1, 1), p3 = corner(-1, 1);
                add(p0, p1, p2, normal, normal, normal);
                add(p0, p2, p3, normal, normal, normal);
            }
        }

        void apply(const Cylinder& cylinder) override
        {
            if (!cylinder.valid()) return;
            const unsigned int slices = scaled(kRoundSlices, _ratio, 3);
            const Vec3& c = cylinder.getCenter();
            const float r = cylinder.getRadius();
            // The centre is the midpoint of the axis, so the caps lie half a height below and
            // above it.
            const float z0 = c.z() - 0.5f * cylinder.getHeight();
            const float z1 = c.z() + 0.5f * cylinder.getHeight();
            for (unsigned int j = 0; j < slices; ++j)
            {
                // For the last slice j + 1 equals slices, which radial() wraps to 0, so the side
                // closes on exactly the first vertices.
                const Vec3 d0 = radial(j, slices), d1 = radial(j + 1, slices);
                const Vec3 b0(c.x() + d0.x() * r, c.y() + d0.y() * r, z0), b1(c.x() + d1.x() * r, c.y() + d1.y() * r, z0);
                const Vec3 t0(b0.x(), b0.y(), z1), t1(b1.x(), b1.y(), z1);
                // The wall's normals are the radial directions, which have no z part; neighbouring
                // slices share them along their common edge, so the wall shades smoothly.
                if (_body)
                {
                    add(b0, b1, t1, d0, d1, d1);
                    add(b0, t1, t0, d0, d1, d0);
                }
                if (_top) add(Vec3(c.x(), c.y(), z1), t0, t1, Vec3(0, 0, 1), Vec3(0, 0, 1), Vec3(0, 0, 1));
                // The bottom fan takes b1 before b0, the reverse of the top fan's order, because
                // it is seen from below.
                if (_bottom) add(Vec3(c.x(), c.y(), z0), b1, b0, Vec3(0, 0, -1), Vec3(0, 0, -1), Vec3(0, 0, -1));
            }
        }

        void apply(const Cone& cone) override
        {
            if (!cone.valid()) return;
            const unsigned int slices = scaled(kRoundSlices, _ratio, 3);
            const Vec3& c = cone.getCenter();
            const float r = cone.getRadius();
            const float h = cone.getHeight();
            // The base plane is the centre moved by the base offset, and the apex stands a full
            // height above that plane. BoundOfShape uses the same two heights, so a change here
            // has to be made there too.
            const float z0 = c.z() + cone.getBaseOffset();
            const Vec3 apex(c.x(), c.y(), z0 + h);
            // The side normal leans up by the slope: perpendicular to the slant line.
            auto sideNormal = [r, h](const Vec3& d)
            {
                // With r = 3 and h = 4 the slant line runs (-3, 4) inward and up, and the normal
                // is (4, 3) / 5 = (0.8, 0.6); their dot product is -12 + 12 = 0.
                Vec3 n(d.x() * h, d.y() * h, r);
                n.normalize();
                return n;
            };
            for (unsigned int j = 0; j < slices; ++j)
            {
                const Vec3 d0 = radial(j, slices), d1 = radial(j + 1, slices);
                const Vec3 b0(c.x() + d0.x() * r, c.y() + d0.y() * r, z0), b1(c.x() + d1.x() * r, c.y() + d1.y() * r, z0);
                if (_body)
                {
                    // The apex has no single normal, so each slice uses the one for the direction
                    // halfway between its edges. At least three slices keep d0 and d1 at most 120
                    // degrees apart, so their sum is not zero and can be normalized.
                    Vec3 mid = d0 + d1;
                    mid.normalize();
                    add(b0, b1, apex, sideNormal(d0), sideNormal(d1), sideNormal(mid));
                }
                if (_bottom) add(Vec3(c.x(), c.y(), z0), b1, b0, Vec3(0, 0, -1), Vec3(0, 0, -1), Vec3(0, 0, -1));
            }
        }

    private:
        // Unit vector in the xy plane for slice edge j. The modulo makes edge 32 of 32 the same as
        // edge 0 to the last bit, where the cosine and sine of a full turn could round
        // differently.
        static Vec3 radial(unsigned int j, unsigned int slices)
        {
            const double a = 2.0 * PI * static_cast<double>(j % slices) / slices;
            return Vec3(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0.0f);
        }

        // Callers pass the corners counter-clockwise as seen from outside, each with its own
        // normal; tessellate() relies on that order when it derives back faces.
        void add(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& na, const Vec3& nb, const Vec3& nc)
        {
            ShapeDrawable::Triangle t;
            t.v[0] = a; t.v[1] = b; t.v[2] = c;
            t.n[0] = na; t.n[1] = nb; t.n[2] = nc;
            _triangles.push_back(t);
        }

        float _ratio;
        bool _body, _top, _bottom;
        std::vector<ShapeDrawable::Triangle>& _triangles;
};

/** The bound of the shapes ShapeDrawable tessellates. */
class BoundOfShape : public ConstShapeVisitor
{
    public:
        // Stays as constructed when the visited shape is not valid, since the methods below then
        // return before expanding it.
        BoundingBox bb;

        using ConstShapeVisitor::apply;
        void apply(const Sphere& s) override
        {
            if (!s.valid()) return;
            // Two opposite corners are enough to span an axis-aligned box.
            const Vec3 r(s.getRadius(), s.getRadius(), s.getRadius());
            bb.expandBy(s.getCenter() - r);
            bb.expandBy(s.getCenter() + r);
        }
        void apply(const Box& b) override
        {
            if (!b.valid()) return;
            bb.expandBy(b.getCenter() - b.getHalfLengths());
            bb.expandBy(b.getCenter() + b.getHalfLengths());
        }
        void apply(const Cylinder& c) override
        {
            if (!c.valid()) return;
            // Uses the true radius, not the sliced outline. The tessellated vertices lie on the
            // circle, so the box encloses them at any detail ratio.
            const Vec3 e(c.getRadius(), c.getRadius(), 0.5f * c.getHeight());
            bb.expandBy(c.getCenter() - e);
            bb.expandBy(c.getCenter() + e);
        }
        void apply(const Cone& c) override
        {
            if (!c.valid()) return;
            const Vec3& m = c.getCenter();
            const float z0 = m.z() + c.getBaseOffset();
            bb.expandBy(Vec3(m.x() - c.getRadius(), m.y() - c.getRadius(), z0));
            bb.expandBy(Vec3(m.x() + c.getRadius(), m.y() + c.getRadius(), z0 + c.getHeight()));
        }
};

}

ShapeDrawable::ShapeDrawable()
    : _color(1.0f, 1.0f, 1.0f, 1.0f)
{
}

ShapeDrawable::ShapeDrawable(Shape* shape, TessellationHints* hints)
    : _color(1.0f, 1.0f, 1.0f, 1.0f),
      _tessellationHints(hints)
{
    setShape(shape);
}

// The copy shares the hints object with its source, as only the pointer is copied. The cached
// triangles are not taken over, so the copy builds its own.
ShapeDrawable::ShapeDrawable(const ShapeDrawable& pg, const CopyOp& copyop)
    : Drawable(pg, copyop),
      _color(pg._color),
      _tessellationHints(pg._tessellationHints)
{
}

ShapeDrawable::~ShapeDrawable()
{
}

void ShapeDrawable::setColor(const Vec4& color)
{
    if (_color == color) return;
    _color = color;
    dirtyDisplayList();
}

void ShapeDrawable::setTessellationHints(TessellationHints* hints)
{
    // This compares pointers only. Values edited inside the same hints object are noticed through
    // its modified count in computeTessellationStamp().
    if (_tessellationHints == hints) return;
    _tessellationHints = hints;
    dirtyDisplayList();
}

// Builds the front triangles first and derives the back ones from them. Without a shape the result
// is an empty list, not the previous content.
void ShapeDrawable::tessellate(std::vector<Triangle>& triangles) const
{
    triangles.clear();
    if (!_shape.valid()) return;
    std::vector<Triangle> front;
    Tessellator tessellator(_tessellationHints.get(), front);
    _shape->accept(tessellator);

    // Without hints, front faces are made and back faces are not.
    const bool createFront = !_tessellationHints.valid() || _tessellationHints->getCreateFrontFace();
    const bool createBack = _tessellationHints.valid() && _tessellationHints->getCreateBackFace();
    if (createFront) triangles = front;
    if (createBack)
    {
        // Reads from front rather than from triangles, because push_back may reallocate the vector
        // being walked, and because front is filled even when front faces are not wanted.
        for (const Triangle& t : front)
        {
            Triangle back;
            // Swapping corners 1 and 2 reverses the winding. Each normal moves with its corner and
            // is negated to face the other way.
            back.v[0] = t.v[0]; back.v[1] = t.v[2]; back.v[2] = t.v[1];
            back.n[0] = -t.n[0]; back.n[1] = -t.n[2]; back.n[2] = -t.n[1];
            triangles.push_back(back);
        }
    }
}

// Computed from the shape itself, so neither the hints nor the triangle cache affects the bound.
BoundingBox ShapeDrawable::computeBound() const
{
    BoundOfShape bound;
    if (_shape.valid()) _shape->accept(bound);
    return bound.bb;
}

namespace {

void mixInto(std::size_t& stamp, std::size_t value)
{
    // The shifts of the running value make the result depend on order, and equal values do not
    // cancel as they would with a plain exclusive or. Unsigned overflow wraps and is harmless
    // here.
    stamp ^= value + static_cast<std::size_t>(0x9e3779b97f4a7c15ULL) + (stamp << 6) + (stamp >> 2);
}

}

// Identifies the inputs of tessellate() by address and modified count, with 0 for a missing
// object. An edit in place is noticed only if it changes that count.
std::size_t ShapeDrawable::computeTessellationStamp() const
{
    std::size_t stamp = reinterpret_cast<std::size_t>(_shape.get());
    mixInto(stamp, _shape.valid() ? _shape->getModifiedCount() : 0u);
    mixInto(stamp, reinterpret_cast<std::size_t>(_tessellationHints.get()));
    mixInto(stamp, _tessellationHints.valid() ? _tessellationHints->getModifiedCount() : 0u);
    return stamp;
}

// The returned reference is to the cache itself, so its contents change when a later call rebuilds
// it.
const std::vector<ShapeDrawable::Triangle>& ShapeDrawable::getTriangles() const
{
    const std::size_t stamp = computeTessellationStamp();
    if (!_tessellated || stamp != _tessellationStamp)
    {
        tessellate(_triangles);
        _tessellationStamp = stamp;
        _tessellated = true;
    }
    return _triangles;
}

// Extends the tessellation stamp by the colour, which affects what is drawn but is not stored in
// the triangles.
std::size_t ShapeDrawable::computeDrawDataStamp() const
{
    std::size_t stamp = computeTessellationStamp();
    auto mix = [&stamp](std::size_t value) { mixInto(stamp, value); };
    for (unsigned int i = 0; i < 4; ++i)
    {
        const float component = _color[i];
        // Starts at zero because the copy fills just sizeof(float) bytes; where size_t is wider,
        // the remaining bytes would otherwise be indeterminate and the stamp would vary.
        std::size_t bits = 0;
        static_assert(sizeof(float) <= sizeof(std::size_t), "float fits a stamp word");
        std::copy(reinterpret_cast<const unsigned char*>(&component),
                  reinterpret_cast<const unsigned char*>(&component) + sizeof(float),
                  reinterpret_cast<unsigned char*>(&bits));
        mix(bits);
    }
    return stamp;
}

void ShapeDrawable::dirtyDisplayList()
{
    Drawable::dirtyDisplayList();
    // Forces a rebuild at the next getTriangles() even if the stamp is unchanged.
    _tessellated = false;
}

void ShapeDrawable::drawImplementation(RenderInfo&) const
{
    const std::vector<Triangle>& triangles = getTriangles();
    if (triangles.empty()) return;
    // The triangles carry normals in any case; the hint only decides whether they are sent to GL.
    const bool normals = !_tessellationHints.valid() || _tessellationHints->getCreateNormals();
    glColor4fv(_color.ptr());
    glBegin(GL_TRIANGLES);
    for (const Triangle& t : triangles)
    {
        for (unsigned int k = 0; k < 3; ++k)
        {
            // The normal goes first, because glVertex takes the normal that is current at the time
            // of the call.
            if (normals) glNormal3fv(t.n[k].ptr());
            glVertex3fv(t.v[k].ptr());
        }
    }
    glEnd();
}

// Hands over positions only, from the same cached triangles that are drawn, so back faces are
// included when the hints ask for them. For an empty list neither begin nor end is called.
void ShapeDrawable::accept(PrimitiveFunctor& functor) const
{
    const std::vector<Triangle>& triangles = getTriangles();
    if (triangles.empty()) return;
    functor.begin(GL_TRIANGLES);
    for (const Triangle& t : triangles)
    {
        functor.vertex(t.v[0]);
        functor.vertex(t.v[1]);
        functor.vertex(t.v[2]);
    }
    functor.end();
}

}
