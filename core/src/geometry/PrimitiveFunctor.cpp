// Out-of-line parts of the primitive functor interfaces.
#include <kiv/PrimitiveFunctor>

#include <kiv/Notify>

namespace kiv {

PrimitiveFunctor::~PrimitiveFunctor() {}

PrimitiveIndexFunctor::~PrimitiveIndexFunctor() {}

// Only logs, so the skipping itself is up to the caller; each call writes its own warning, and
// many bad indices mean as many lines.
void reportPrimitiveIndexOutOfRange(const char* operation, unsigned int index, unsigned int numVertices)
{
    notify(WARN) << "Warning: " << operation << ": vertex index " << index << " out of range ("
                 << numVertices << " vertices); primitives using it skipped" << std::endl;
}

}
