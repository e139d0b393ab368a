#ifndef KIVUTIL_TESTS_RENDERGRAPHTESTUTIL_H
#define KIVUTIL_TESTS_RENDERGRAPHTESTUTIL_H

// A state tracker that records its StateSet-stack operations, applies and matrix loads instead
// of making GL calls, and drawables that record their draws into the same log, so the exact
// sequence of state changes made by the render graph can be compared with what is expected.

#include <kivUtil/RenderLeaf>
#include <kivUtil/StateGraph>

#include <kiv/Drawable>
#include <kiv/Matrixd>
#include <kiv/PrimitiveFunctor>
#include <kiv/RenderInfo>
#include <kiv/State>
#include <kiv/StateSet>

#include <string>
#include <vector>

namespace kivtest {

typedef std::vector<std::string> CallLog;

inline std::string nameOf(const kiv::StateSet* ss) { return ss ? ss->getName() : std::string("null"); }

/** Logs "push X", "pop", "apply X" (X the StateSet's name, "null" for none), "apply" (the stack
  * alone), "insert <pos> X", "remove <pos>", "load projection", "load modelview"; every other
  * GL call is swallowed. */
class RecordingState : public kiv::State
{
    public:
        CallLog log;
        /** When false, matrix loads are not logged. */
        bool logMatrices = true;

        CallLog take() { CallLog l; l.swap(log); return l; }

        void pushStateSet(const kiv::StateSet* ss) override { log.push_back("push " + nameOf(ss)); kiv::State::pushStateSet(ss); }
        void popStateSet() override { log.push_back("pop"); kiv::State::popStateSet(); }
        void insertStateSet(unsigned int pos, const kiv::StateSet* ss) override
        {
            log.push_back("insert " + std::to_string(pos) + " " + nameOf(ss));
            kiv::State::insertStateSet(pos, ss);
        }
        void removeStateSet(unsigned int pos) override
        {
            log.push_back("remove " + std::to_string(pos));
            kiv::State::removeStateSet(pos);
        }
        void apply(const kiv::StateSet* ss) override { log.push_back("apply " + nameOf(ss)); kiv::State::apply(ss); }
        void apply() override { log.push_back("apply"); kiv::State::apply(); }

        /** Names of the pushed StateSets, bottom first. */
        std::vector<std::string> stack() const
        {
            std::vector<std::string> names;
            for (const kiv::StateSet* ss : getStateSetStack()) names.push_back(nameOf(ss));
            return names;
        }

    protected:
        ~RecordingState() override {}

        void issueMode(kiv::StateAttribute::GLMode, bool) override {}
        void issueAttribute(const kiv::StateAttribute&) override {}
        void issueUniform(const kiv::Uniform&) override {}
        bool issueActiveTexture(unsigned int) override { return true; }
        bool issueClientActiveTexture(unsigned int) override { return true; }
        void issueLoadMatrix(GLenum matrixMode, const kiv::Matrixd&) override
        {
            if (logMatrices) log.push_back(matrixMode == GL_PROJECTION ? "load projection" : "load modelview");
        }
        void issueClientState(GLenum, unsigned int, bool) override {}
        void issuePointer(GLenum, unsigned int, GLint, GLenum, GLboolean, GLsizei, const GLvoid*) override {}
        void issueBindBuffer(GLenum, GLuint) override {}
};

/** Logs "draw <name>" into the RecordingState it is drawn through; feeds one drawArrays of
  * the given mode and count to primitive functors. */
class LoggingDrawable : public kiv::Drawable
{
    public:
        explicit LoggingDrawable(const std::string& name = "", GLenum mode = GL_TRIANGLES, GLsizei count = 3)
            : _mode(mode), _count(count)
        {
            setName(name);
            setUseDisplayList(false);
        }
        LoggingDrawable(const LoggingDrawable& rhs, const kiv::CopyOp& copyop = kiv::CopyOp::SHALLOW_COPY)
            : kiv::Drawable(rhs, copyop), _mode(rhs._mode), _count(rhs._count) {}

        META_Object(kivtest, LoggingDrawable)

        void draw(kiv::RenderInfo& renderInfo) const override
        {
            if (RecordingState* state = dynamic_cast<RecordingState*>(renderInfo.getState()))
                state->log.push_back("draw " + getName());
        }
        void drawImplementation(kiv::RenderInfo&) const override {}

        using kiv::Drawable::supports;
        using kiv::Drawable::accept;
        bool supports(const kiv::PrimitiveFunctor&) const override { return true; }
        void accept(kiv::PrimitiveFunctor& functor) const override
        {
            functor.setVertexArray(static_cast<unsigned int>(_count), static_cast<const kiv::Vec3*>(nullptr));
            functor.drawArrays(_mode, 0, _count);
        }

    protected:
        ~LoggingDrawable() override {}
        GLenum _mode;
        GLsizei _count;
};

inline kiv::StateSet* namedStateSet(const std::string& name)
{
    kiv::StateSet* ss = new kiv::StateSet;
    ss->setName(name);
    return ss;
}

/** Only the entries of a log that start with prefix. */
inline CallLog filtered(const CallLog& log, const std::string& prefix)
{
    CallLog out;
    for (const std::string& entry : log)
        if (entry.compare(0, prefix.size(), prefix) == 0) out.push_back(entry);
    return out;
}

}

#endif
