/*
 * Supplies the node tests with scene objects whose bounds the test chooses, and with comparisons
 * of matrices and vectors within a tolerance. The setters store a bound and then call
 * dirtyBound(), so the next getBound() goes back to computeBound() and sees the new value.
 * CountingNode counts those calls, which lets a test tell a recomputed bound from a cached one.
 */
#ifndef KIV_TESTS_NODES_NODESTESTUTIL_H
#define KIV_TESTS_NODES_NODESTESTUTIL_H

#include <kiv/BoundingBox>
#include <kiv/Drawable>
#include <kiv/Matrixd>
#include <kiv/Node>

#include <gtest/gtest.h>

namespace kivtest {

/** A drawable whose bound is a box set by the test; it draws nothing. */
class BoxDrawable : public kiv::Drawable
{
    public:
        BoxDrawable() {}
        explicit BoxDrawable(const kiv::BoundingBox& box) : _box(box) {}
        BoxDrawable(const BoxDrawable& d, const kiv::CopyOp& copyop = kiv::CopyOp::SHALLOW_COPY)
            : kiv::Drawable(d, copyop), _box(d._box) {}

        META_Object(kivtest, BoxDrawable)

        void setBox(const kiv::BoundingBox& box) { _box = box; dirtyBound(); }
        kiv::BoundingBox computeBound() const override { return _box; }
        void drawImplementation(kiv::RenderInfo&) const override {}

    protected:
        ~BoxDrawable() override {}
        kiv::BoundingBox _box;
};

/** A node with a settable bound that counts how often its bound is computed. */
class CountingNode : public kiv::Node
{
    public:
        CountingNode() {}
        CountingNode(const CountingNode& n, const kiv::CopyOp& copyop = kiv::CopyOp::SHALLOW_COPY)
            : kiv::Node(n, copyop), _sphere(n._sphere) {}

        kiv::Object* cloneType() const override { return new CountingNode(); }
        kiv::Object* clone(const kiv::CopyOp& copyop) const override { return new CountingNode(*this, copyop); }
        const char* className() const override { return "CountingNode"; }

        void setSphere(const kiv::BoundingSphere& sphere) { _sphere = sphere; dirtyBound(); }
        kiv::BoundingSphere computeBound() const override { ++_computeCount; return _sphere; }

        /* Mutable because computeBound() is const. The copy constructor does not carry it over, so
           a clone starts counting at 0. */
        mutable int _computeCount = 0;

    protected:
        ~CountingNode() override {}
        kiv::BoundingSphere _sphere;
};

/* Grows a default box around two opposite corners instead of setting its limits directly. */
inline kiv::BoundingBox makeBox(float x0, float y0, float z0, float x1, float y1, float z1)
{
    kiv::BoundingBox box;
    box.expandBy(kiv::Vec3(x0, y0, z0));
    box.expandBy(kiv::Vec3(x1, y1, z1));
    return box;
}

/* Uses EXPECT rather than ASSERT so that one run reports all the differing elements by row and
   column. An eps of 0.0 demands exact equality. */
inline void expectMatrixNear(const kiv::Matrixd& a, const kiv::Matrixd& b, double eps = 1e-9)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(a(r, c), b(r, c), eps) << "element (" << r << ", " << c << ")";
}

inline void expectVecNear(const kiv::Vec3d& a, const kiv::Vec3d& b, double eps = 1e-9)
{
    EXPECT_NEAR(a.x(), b.x(), eps);
    EXPECT_NEAR(a.y(), b.y(), eps);
    EXPECT_NEAR(a.z(), b.z(), eps);
}

}

#endif
