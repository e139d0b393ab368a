/*
 * Decides, for each kind of object met during a copy, whether the copy shares the original or gets
 * a clone. The overloads differ in the flag they test, and nearly all hand the choice to
 * copyOrShare. A clone receives this same CopyOp, so the flags also govern what the cloned object
 * refers to. Which overload runs follows from the static type of the pointer, so callers cast when
 * they need a particular flag.
 */
#include <kiv/CopyOp>

#include <kiv/Array>
#include <kiv/Drawable>
#include <kiv/Image>
#include <kiv/Node>
#include <kiv/NodeCallback>
#include <kiv/PrimitiveSet>
#include <kiv/Shape>
#include <kiv/StateAttribute>
#include <kiv/StateSet>
#include <kiv/Texture>
#include <kiv/Uniform>

namespace kiv {

namespace {

// Returns the object itself for a shallow copy, a clone when the flag is set.
template<class T>
T* copyOrShare(const T* obj, CopyOp::CopyFlags flags, CopyOp::CopyFlags flag, const CopyOp& copyop)
{
    // A null pointer falls through and comes back as null, whatever the flags are.
    if (obj && (flags & flag)) return clone(obj, copyop);
    return const_cast<T*>(obj);
}

}

Referenced* CopyOp::operator()(const Referenced* ref) const
{
    // A plain Referenced cannot be cloned; deep copies of objects go through Object.
    if (ref && (_flags & DEEP_COPY_OBJECTS))
        if (const Object* obj = dynamic_cast<const Object*>(ref)) return obj->clone(*this);
    // Reached for null, for an unset flag and for an object that is not an Object; the original is
    // shared in each case.
    return const_cast<Referenced*>(ref);
}

Object* CopyOp::operator()(const Object* obj) const
{
    return copyOrShare(obj, _flags, DEEP_COPY_OBJECTS, *this);
}

Node* CopyOp::operator()(const Node* node) const
{
    return copyOrShare(node, _flags, DEEP_COPY_NODES, *this);
}

Drawable* CopyOp::operator()(const Drawable* drawable) const
{
    return copyOrShare(drawable, _flags, DEEP_COPY_DRAWABLES, *this);
}

StateSet* CopyOp::operator()(const StateSet* stateset) const
{
    return copyOrShare(stateset, _flags, DEEP_COPY_STATESETS, *this);
}

StateAttribute* CopyOp::operator()(const StateAttribute* attr) const
{
    // Textures are state attributes with a flag of their own.
    if (const Texture* texture = dynamic_cast<const Texture*>(attr)) return operator()(texture);
    return copyOrShare(attr, _flags, DEEP_COPY_STATEATTRIBUTES, *this);
}

Texture* CopyOp::operator()(const Texture* texture) const
{
    return copyOrShare(texture, _flags, DEEP_COPY_TEXTURES, *this);
}

Image* CopyOp::operator()(const Image* image) const
{
    return copyOrShare(image, _flags, DEEP_COPY_IMAGES, *this);
}

Array* CopyOp::operator()(const Array* array) const
{
    return copyOrShare(array, _flags, DEEP_COPY_ARRAYS, *this);
}

PrimitiveSet* CopyOp::operator()(const PrimitiveSet* primitives) const
{
    return copyOrShare(primitives, _flags, DEEP_COPY_PRIMITIVES, *this);
}

Shape* CopyOp::operator()(const Shape* shape) const
{
    return copyOrShare(shape, _flags, DEEP_COPY_SHAPES, *this);
}

Uniform* CopyOp::operator()(const Uniform* uniform) const
{
    return copyOrShare(uniform, _flags, DEEP_COPY_UNIFORMS, *this);
}

NodeCallback* CopyOp::operator()(const NodeCallback* callback) const
{
    if (!callback) return nullptr;
    if (!(_flags & DEEP_COPY_CALLBACKS)) return const_cast<NodeCallback*>(callback);
    // Nested callbacks are cloned along with the first one.
    NodeCallback* copy = clone(callback, *this);
    return copy;
}

}
