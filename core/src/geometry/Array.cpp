// Array kinds: names, out-of-range reporting and the per-context buffer objects that hold
// a copy of an array (or index list) for drawing from GPU memory.
#include <kiv/Array>

#include <kiv/GLExtensions>
#include <kiv/GLObjects>
#include <kiv/Notify>
#include <kiv/State>

namespace kiv {

const char* Array::className() const
{
    switch (_arrayType)
    {
        case ByteArrayType: return "ByteArray";
        case ShortArrayType: return "ShortArray";
        case IntArrayType: return "IntArray";
        case UByteArrayType: return "UByteArray";
        case UShortArrayType: return "UShortArray";
        case UIntArrayType: return "UIntArray";
        case FloatArrayType: return "FloatArray";
        case DoubleArrayType: return "DoubleArray";
        case Vec2bArrayType: return "Vec2bArray";
        case Vec3bArrayType: return "Vec3bArray";
        case Vec4bArrayType: return "Vec4bArray";
        case Vec2sArrayType: return "Vec2sArray";
        case Vec3sArrayType: return "Vec3sArray";
        case Vec4sArrayType: return "Vec4sArray";
        case Vec4ubArrayType: return "Vec4ubArray";
        case Vec2ArrayType: return "Vec2Array";
        case Vec3ArrayType: return "Vec3Array";
        case Vec4ArrayType: return "Vec4Array";
        case Vec2dArrayType: return "Vec2dArray";
        case Vec3dArrayType: return "Vec3dArray";
        case Vec4dArrayType: return "Vec4dArray";
        case ArrayType: break;
    }
    return "Array";
}

GLuint Array::bindBufferObject(State& state) const
{
    return _bufferObjects.bind(state, GL_ARRAY_BUFFER, getDataPointer(), getTotalDataSize(), _modifiedCount);
}

void reportArrayCompareOutOfRange(const Array& array, unsigned int lhs, unsigned int rhs)
{
    notify(WARN) << "Warning: " << array.className() << "::compare(" << lhs << ", " << rhs
                 << "): position out of range (" << array.getNumElements() << " elements)" << std::endl;
}

BufferObjectSlots::~BufferObjectSlots()
{
    release(nullptr);
}

GLuint BufferObjectSlots::bind(State& state, GLenum target, const GLvoid* data, unsigned int sizeInBytes,
                               unsigned int modifiedCount) const
{
    GLExtensions* extensions = state.getGLExtensions();
    if (!extensions || !extensions->isBufferObjectSupported || !extensions->glGenBuffers ||
        !extensions->glBufferData || !extensions->glBindBuffer)
        return 0;

    Slot& slot = _slots[state.getContextID()];
    if (slot.id == 0)
    {
        extensions->glGenBuffers(1, &slot.id);
        slot.uploaded = false;
        if (slot.id == 0) return 0;
        // A new name may equal one deleted (through the deletion queue, behind the
        // tracker's back) while it was bound or while array pointers referred to it; GL
        // reset those bindings to 0, the tracker still believes them. Make it forget, so
        // that the binding and the pointers set next are really issued.
        state.dirtyAllVertexArrays();
    }

    if (target == GL_ELEMENT_ARRAY_BUFFER) state.bindElementBufferObject(slot.id);
    else state.bindVertexBufferObject(slot.id);

    // A store of another size is out of date whatever the count says: the data grew or
    // shrank through a std::vector interface, which counts no modification.
    if (!slot.uploaded || slot.modifiedCount != modifiedCount || slot.size != sizeInBytes)
    {
        // Same size: overwrite in place; otherwise reallocate the store.
        if (slot.uploaded && slot.size == sizeInBytes && extensions->glBufferSubData && sizeInBytes > 0)
            extensions->glBufferSubData(target, 0, sizeInBytes, data);
        else
            extensions->glBufferData(target, sizeInBytes, data, GL_STATIC_DRAW);
        slot.uploaded = true;
        slot.modifiedCount = modifiedCount;
        slot.size = sizeInBytes;
    }
    return slot.id;
}

GLuint BufferObjectSlots::getBufferID(unsigned int contextID) const
{
    const Slot* slot = _slots.find(contextID);
    return slot ? slot->id : 0;
}

void BufferObjectSlots::release(State* state) const
{
    if (state)
    {
        const unsigned int contextID = state->getContextID();
        if (Slot* slot = _slots.find(contextID))
        {
            if (slot->id != 0) scheduleGLObjectForDeletion(contextID, GLObjectKind::BUFFER_OBJECT, slot->id);
            _slots.reset(contextID);
        }
        return;
    }
    _slots.forEach([](unsigned int contextID, Slot& slot)
    {
        if (slot.id != 0) scheduleGLObjectForDeletion(contextID, GLObjectKind::BUFFER_OBJECT, slot.id);
    });
    _slots.clear();
}

}
