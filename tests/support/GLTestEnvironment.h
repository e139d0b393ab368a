#ifndef KIV_TESTS_GLTESTENVIRONMENT_H
#define KIV_TESTS_GLTESTENVIRONMENT_H

#include <kiv/GraphicsContext>

#include <array>
#include <string>

namespace kivtest {

/** The one headless GL context of a test binary (linked with kiv_test_gl_main): a 64 x 64
  * pbuffer with 8-bit RGBA, 24-bit depth and 8-bit stencil, compatibility profile (Mesa
  * llvmpipe through EGL). Created and realized on first use; every call makes it current on
  * the calling thread and returns it, or returns null when no context can be made (the
  * reason is in failureReason()). Tests should ASSERT on it:
  *
  *     kiv::GraphicsContext* gc = kivtest::GLTestEnvironment::context();
  *     ASSERT_NE(gc, nullptr) << kivtest::GLTestEnvironment::failureReason();
  *
  * or use KIVTEST_REQUIRE_GL_CONTEXT(gc) below. The context is shared by every test of the
  * binary: tests leave GL state as they found it, or call resetGL(). */
class GLTestEnvironment
{
    public:
        static const int kWidth = 64;
        static const int kHeight = 64;

        /** The shared context, current on the calling thread, or null. */
        static kiv::GraphicsContext* context();

        /** The state tracker of the shared context (null without a context). */
        static kiv::State* state();

        /** Why context() returned null; empty otherwise. */
        static std::string failureReason();

        /** Puts the fixed-function GL state the tests rely on back to the defaults: identity
          * matrices, full viewport, no depth test, lighting, blending, culling or
          * textures, black clear colour, front/back read and draw buffers of the pbuffer,
          * framebuffer 0 bound; drains glGetError. Raw GL only: a test that also uses the
          * state tracker resynchronises it afterwards. Requires context(). */
        static void resetGL();

        /** glReadPixels of one RGBA pixel from the current read buffer (row 0 at bottom). */
        static std::array<unsigned char, 4> readPixel(int x, int y);

        /** glGetError drained: the first error seen since the last call, or 0 (GL_NO_ERROR). */
        static unsigned int takeGLError();
};

}

#define KIVTEST_REQUIRE_GL_CONTEXT(gc) \
    kiv::GraphicsContext* gc = kivtest::GLTestEnvironment::context(); \
    ASSERT_NE(gc, nullptr) << kivtest::GLTestEnvironment::failureReason()

#endif
