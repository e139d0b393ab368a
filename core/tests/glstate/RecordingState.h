#ifndef KIV_TESTS_RECORDINGSTATE_H
#define KIV_TESTS_RECORDINGSTATE_H

// A State that logs every GL call it would make instead of making it, and attributes that log
// their apply() into the same log. Lets the tracker's call sequence be checked without GL.

#include <kiv/Matrixd>
#include <kiv/State>
#include <kiv/StateAttribute>
#include <kiv/Uniform>

#include <sstream>
#include <string>
#include <vector>

namespace kivtest {

typedef std::vector<std::string> CallLog;

/** Global log the attributes below write to (each test clears it). */
inline CallLog& attributeLog()
{
    static CallLog log;
    return log;
}

/** A non-texture attribute of type POLYGONMODE carrying a value; applying logs
  * "apply <name>=<value>" (name "default" for a default-constructed one). Its associated mode
  * is GL_POLYGON_OFFSET_FILL when asked for with modes. */
class ValueAttribute : public kiv::StateAttribute
{
    public:
        ValueAttribute() : _value(0) { setName("default"); }
        ValueAttribute(const std::string& name, int value) : _value(value) { setName(name); }
        ValueAttribute(const ValueAttribute& rhs, const kiv::CopyOp& copyop = kiv::CopyOp::SHALLOW_COPY)
            : kiv::StateAttribute(rhs, copyop), _value(rhs._value) {}

        META_StateAttribute(kivtest, ValueAttribute, POLYGONMODE)

        int compare(const kiv::StateAttribute& sa) const override
        {
            COMPARE_StateAttribute_Types(ValueAttribute, sa)
            COMPARE_StateAttribute_Parameter(_value)
            return 0;
        }

        bool getModeUsage(ModeUsage& usage) const override
        {
            usage.usesMode(GL_POLYGON_OFFSET_FILL);
            return true;
        }

        void apply(kiv::State&) const override
        {
            std::ostringstream s;
            s << "apply " << getName() << "=" << _value;
            attributeLog().push_back(s.str());
        }

        void setValue(int v) { _value = v; }
        int getValue() const { return _value; }

    protected:
        ~ValueAttribute() override {}
        int _value;
};

/** An attribute with a member number (type LIGHT, member = number); its default clone keeps
  * the number, as positioned attributes do. */
class NumberedAttribute : public kiv::StateAttribute
{
    public:
        explicit NumberedAttribute(unsigned int number = 0, int value = 0) : _number(number), _value(value) {}
        NumberedAttribute(const NumberedAttribute& rhs, const kiv::CopyOp& copyop = kiv::CopyOp::SHALLOW_COPY)
            : kiv::StateAttribute(rhs, copyop), _number(rhs._number), _value(rhs._value) {}

        kiv::Object* cloneType() const override { return new NumberedAttribute(_number); }
        kiv::Object* clone(const kiv::CopyOp& copyop) const override { return new NumberedAttribute(*this, copyop); }
        bool isSameKindAs(const kiv::Object* obj) const override { return dynamic_cast<const NumberedAttribute*>(obj) != nullptr; }
        const char* libraryName() const override { return "kivtest"; }
        const char* className() const override { return "NumberedAttribute"; }
        Type getType() const override { return LIGHT; }
        unsigned int getMember() const override { return _number; }

        int compare(const kiv::StateAttribute& sa) const override
        {
            COMPARE_StateAttribute_Types(NumberedAttribute, sa)
            COMPARE_StateAttribute_Parameter(_value)
            return 0;
        }

        void apply(kiv::State&) const override
        {
            std::ostringstream s;
            s << "apply light" << _number << "=" << _value;
            attributeLog().push_back(s.str());
        }

    protected:
        ~NumberedAttribute() override {}
        unsigned int _number;
        int _value;
};

/** A texture attribute (type TEXENV) carrying a value; logs "apply tex <name>=<value>". Its
  * associated texture mode is GL_TEXTURE_2D. */
class TexValueAttribute : public kiv::StateAttribute
{
    public:
        TexValueAttribute() : _value(0) { setName("default"); }
        TexValueAttribute(const std::string& name, int value) : _value(value) { setName(name); }
        TexValueAttribute(const TexValueAttribute& rhs, const kiv::CopyOp& copyop = kiv::CopyOp::SHALLOW_COPY)
            : kiv::StateAttribute(rhs, copyop), _value(rhs._value) {}

        META_StateAttribute(kivtest, TexValueAttribute, TEXENV)

        bool isTextureAttribute() const override { return true; }

        int compare(const kiv::StateAttribute& sa) const override
        {
            COMPARE_StateAttribute_Types(TexValueAttribute, sa)
            COMPARE_StateAttribute_Parameter(_value)
            return 0;
        }

        bool getModeUsage(ModeUsage& usage) const override
        {
            usage.usesTextureMode(GL_TEXTURE_2D);
            return true;
        }

        void apply(kiv::State&) const override
        {
            std::ostringstream s;
            s << "apply tex " << getName() << "=" << _value;
            attributeLog().push_back(s.str());
        }

    protected:
        ~TexValueAttribute() override {}
        int _value;
};

/** Logs every GL call of the tracker into attributeLog() (shared with the attributes, so the
  * order of mode, unit and attribute calls is visible) instead of calling GL. */
class RecordingState : public kiv::State
{
    public:
        RecordingState() {}

        CallLog& log() { return attributeLog(); }
        /** Takes and clears the log. */
        CallLog take() { CallLog l; l.swap(attributeLog()); return l; }

        /** When false, issueActiveTexture fails for units above 0 (a context without
          * multitexturing). */
        bool multitexture = true;

        /** Makes the tracker believe a program is current, so that it sends uniforms (logged as
          * "uniform <name>=<value>"). The pointer is never dereferenced: issueUniform is
          * overridden below. */
        void pretendProgramIsCurrent()
        {
            static char storage;
            setLastAppliedProgramObject(reinterpret_cast<const kiv::Program::PerContextProgram*>(&storage));
        }

        /** Sets the serial of the last apply, to put the tracker close to a wrap-around. */
        void setApplySerial(unsigned long long serial) { _applySerial = serial; }

    protected:
        ~RecordingState() override {}

        static std::string hex(unsigned int v)
        {
            std::ostringstream s;
            s << "0x" << std::hex << v;
            return s.str();
        }

        void issueMode(kiv::StateAttribute::GLMode mode, bool enabled) override
        {
            log().push_back((enabled ? "enable " : "disable ") + hex(mode));
        }
        void issueUniform(const kiv::Uniform& uniform) override
        {
            float value = 0.0f;
            uniform.get(value);
            std::ostringstream s;
            s << "uniform " << uniform.getName() << "=" << value;
            log().push_back(s.str());
        }
        bool issueActiveTexture(unsigned int unit) override
        {
            if (!multitexture && unit > 0) return false;
            log().push_back("unit " + std::to_string(unit));
            return true;
        }
        bool issueClientActiveTexture(unsigned int unit) override
        {
            log().push_back("client unit " + std::to_string(unit));
            return true;
        }
        void issueLoadMatrix(GLenum matrixMode, const kiv::Matrixd& m) override
        {
            std::ostringstream s;
            s << (matrixMode == GL_PROJECTION ? "load projection " : "load modelview ") << m(3, 0);
            log().push_back(s.str());
        }
        void issueClientState(GLenum array, unsigned int index, bool enabled) override
        {
            log().push_back(std::string(enabled ? "enable array " : "disable array ") + hex(array) + "/" + std::to_string(index));
        }
        void issuePointer(GLenum array, unsigned int index, GLint size, GLenum type, GLboolean,
                          GLsizei stride, const GLvoid* ptr) override
        {
            std::ostringstream s;
            s << "pointer " << hex(array) << "/" << index << " size " << size << " type " << hex(type)
              << " stride " << stride << " ptr " << reinterpret_cast<std::size_t>(ptr);
            log().push_back(s.str());
        }
        void issueBindBuffer(GLenum target, GLuint id) override
        {
            log().push_back("bind " + hex(target) + " " + std::to_string(id));
        }
};

}

#endif
