// Counts the OpenGL calls of each frame of a program, for comparing what two draw paths issue
// (bench_frame_bench: the library's frames and the raw loop's alternate, each ending in
// glFinish). Preloaded, it stands in for the listed GL 1.x entry points, counts each call and
// forwards it; every glFinish ends a frame and writes one line, "frame N total T name=count
// ...", to $GLCOUNT_OUT (default /tmp/glcount.txt). Entry points reached through
// GetProcAddress (extensions) are not seen.
//
//   cc -O2 -shared -fPIC -o libglcount.so bench/glcount_preload.c -ldl
//   GLCOUNT_OUT=calls.txt LD_PRELOAD=./libglcount.so LP_NUM_THREADS=0 ./build/bench/bench_frame_bench
//       --benchmark_filter='BM_FrameAlternating/1000$' --benchmark_min_time=0.05
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <GL/gl.h>

enum { kMaxFunctions = 128 };
static const char* names[kMaxFunctions];
static unsigned long counts[kMaxFunctions];
static int numFunctions;
static FILE* out;
static long frame;

/* The counter of an entry point, made on its first call (names are string literals). */
static int slot(const char* name)
{
    for (int i = 0; i < numFunctions; ++i)
        if (names[i] == name) return i;
    names[numFunctions] = name;
    return numFunctions++;
}

/* One line for the frame that ends here; the counters start again from zero. */
static void dump(void)
{
    if (!out) { const char* p = getenv("GLCOUNT_OUT"); out = fopen(p ? p : "/tmp/glcount.txt", "w"); }
    unsigned long total = 0; for (int i = 0; i < numFunctions; ++i) total += counts[i];
    fprintf(out, "frame %ld total %lu", frame++, total);
    for (int i = 0; i < numFunctions; ++i) if (counts[i]) fprintf(out, " %s=%lu", names[i], counts[i]);
    fprintf(out, "\n"); fflush(out);
    memset(counts, 0, sizeof counts);
}
/* A counting stand-in for an entry point that returns a value (W) or nothing (WV). */
#define W(ret, name, params, args) \
    ret name params { static ret (*real) params; static int s = -1; if (!real) { real = (ret (*) params)dlsym(RTLD_NEXT, #name); s = slot(#name); } \
    ++counts[s]; return real args; }
#define WV(name, params, args) \
    void name params { static void (*real) params; static int s = -1; if (!real) { real = (void (*) params)dlsym(RTLD_NEXT, #name); s = slot(#name); } \
    ++counts[s]; real args; }
WV(glMatrixMode, (GLenum m), (m))
WV(glLoadMatrixd, (const GLdouble* m), (m))
WV(glLoadMatrixf, (const GLfloat* m), (m))
WV(glLoadIdentity, (void), ())
WV(glMultMatrixd, (const GLdouble* m), (m))
WV(glEnable, (GLenum c), (c))
WV(glDisable, (GLenum c), (c))
WV(glEnableClientState, (GLenum c), (c))
WV(glDisableClientState, (GLenum c), (c))
WV(glVertexPointer, (GLint a, GLenum b, GLsizei c, const void* d), (a, b, c, d))
WV(glNormalPointer, (GLenum b, GLsizei c, const void* d), (b, c, d))
WV(glColorPointer, (GLint a, GLenum b, GLsizei c, const void* d), (a, b, c, d))
WV(glTexCoordPointer, (GLint a, GLenum b, GLsizei c, const void* d), (a, b, c, d))
WV(glDrawArrays, (GLenum a, GLint b, GLsizei c), (a, b, c))
WV(glDrawElements, (GLenum a, GLsizei b, GLenum c, const void* d), (a, b, c, d))
WV(glNormal3f, (GLfloat a, GLfloat b, GLfloat c), (a, b, c))
WV(glNormal3fv, (const GLfloat* v), (v))
WV(glNormal3dv, (const GLdouble* v), (v))
WV(glColor4fv, (const GLfloat* v), (v))
WV(glColor4dv, (const GLdouble* v), (v))
WV(glMaterialf, (GLenum a, GLenum b, GLfloat c), (a, b, c))
WV(glMaterialfv, (GLenum a, GLenum b, const GLfloat* c), (a, b, c))
WV(glLightf, (GLenum a, GLenum b, GLfloat c), (a, b, c))
WV(glLightfv, (GLenum a, GLenum b, const GLfloat* c), (a, b, c))
WV(glLightModelfv, (GLenum a, const GLfloat* c), (a, c))
WV(glLightModeli, (GLenum a, GLint c), (a, c))
WV(glColorMaterial, (GLenum a, GLenum c), (a, c))
WV(glBindTexture, (GLenum a, GLuint c), (a, c))
WV(glClear, (GLbitfield a), (a))
WV(glClearColor, (GLfloat a, GLfloat b, GLfloat c, GLfloat d), (a, b, c, d))
WV(glClearDepth, (GLdouble a), (a))
WV(glClearStencil, (GLint a), (a))
WV(glClearAccum, (GLfloat a, GLfloat b, GLfloat c, GLfloat d), (a, b, c, d))
WV(glViewport, (GLint a, GLint b, GLsizei c, GLsizei d), (a, b, c, d))
WV(glScissor, (GLint a, GLint b, GLsizei c, GLsizei d), (a, b, c, d))
WV(glDepthFunc, (GLenum a), (a))
WV(glDepthMask, (GLboolean a), (a))
WV(glDepthRange, (GLdouble a, GLdouble b), (a, b))
WV(glColorMask, (GLboolean a, GLboolean b, GLboolean c, GLboolean d), (a, b, c, d))
WV(glShadeModel, (GLenum a), (a))
WV(glFrontFace, (GLenum a), (a))
WV(glCullFace, (GLenum a), (a))
WV(glBlendFunc, (GLenum a, GLenum b), (a, b))
WV(glPolygonMode, (GLenum a, GLenum b), (a, b))
WV(glTexEnvi, (GLenum a, GLenum b, GLint c), (a, b, c))
WV(glHint, (GLenum a, GLenum b), (a, b))
WV(glFogi, (GLenum a, GLint b), (a, b))
WV(glDrawBuffer, (GLenum a), (a))
WV(glReadBuffer, (GLenum a), (a))
WV(glFlush, (void), ())
WV(glGetIntegerv, (GLenum a, GLint* b), (a, b))
WV(glGetFloatv, (GLenum a, GLfloat* b), (a, b))
W(GLenum, glGetError, (void), ())
W(const GLubyte*, glGetString, (GLenum a), (a))
void glFinish(void)
{
    static void (*real)(void);
    if (!real) real = (void (*)(void))dlsym(RTLD_NEXT, "glFinish");
    real();
    dump();
}
