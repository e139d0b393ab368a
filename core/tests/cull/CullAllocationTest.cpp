// A steady cull stack allocates nothing: culling sets, matrices and masks are reused.
#include <kiv/CullStack>
#include <kiv/Polytope>

#include <gtest/gtest.h>

#include "CountingNew.h"

namespace {

// Warms a cull stack up with one frame, then counts heap allocations over two more identical
// frames and expects none. A frame resets the stack, pushes viewport, projection and an absolute
// model-view, runs twenty nested mask and matrix pushes with cull tests between them, and pops
// everything in reverse order. The second half holds a polytope to the same rule once its target
// has been filled by a first transform.
TEST(CullStackAllocation, SteadyFramesAllocateNothing)
{
    kiv::ref_ptr<kiv::RefMatrixd> projection = new kiv::RefMatrixd;
    projection->makePerspective(60.0, 1.0, 1.0, 100.0);
    kiv::ref_ptr<kiv::RefMatrixd> view = new kiv::RefMatrixd;
    kiv::ref_ptr<kiv::Viewport> viewport = new kiv::Viewport(0, 0, 100, 100);
    kiv::CullStack stack;

    auto frame = [&]() {
        stack.reset();
        stack.pushViewport(viewport.get());
        stack.pushProjectionMatrix(projection.get());
        stack.pushModelViewMatrix(view.get(), kiv::Transform::ABSOLUTE_RF);
        for (int i = 0; i < 20; ++i)
        {
            kiv::RefMatrixd* m = stack.createOrReuseMatrix(kiv::Matrixd::translate(i, 0, -10));
            stack.isCulled(kiv::BoundingSphere(kiv::Vec3(0, 0, -10), 1));
            stack.pushCurrentMask();
            stack.pushModelViewMatrix(m, kiv::Transform::RELATIVE_RF);
            stack.isCulled(kiv::BoundingBox(-1, -1, -1, 1, 1, 1));
            stack.popModelViewMatrix();
            stack.popCurrentMask();
        }
        stack.popModelViewMatrix();
        stack.popProjectionMatrix();
        stack.popViewport();
    };
    // This frame may allocate while the pools grow to the size the workload needs, so the counter
    // is read only after it.
    frame();
    unsigned long long before = kivtest::allocationCount();
    frame();
    frame();
    EXPECT_EQ(kivtest::allocationCount() - before, 0u);

    kiv::Polytope source;
    source.setToUnitFrustum();
    kiv::Polytope target;
    target.setAndTransformProvidingInverse(source, *projection);
    before = kivtest::allocationCount();
    target.setAndTransformProvidingInverse(source, *projection);
    // Source and target are the same object here, so transforming in place must not allocate
    // either, and the six frustum planes must survive it.
    target.setAndTransformProvidingInverse(target, *view);
    EXPECT_EQ(kivtest::allocationCount() - before, 0u);
    EXPECT_EQ(target.getPlaneList().size(), 6u);
}

}
