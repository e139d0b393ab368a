#ifndef KIVUTIL_RENDERGRAPH_DEPTHORDER_H
#define KIVUTIL_RENDERGRAPH_DEPTHORDER_H

#include <cmath>

namespace kivUtil {
namespace detail {

/** Nearer first, with NaN depths after every number. A plain a < b is false both ways when a
  * NaN is involved, which is no strict weak ordering: std::sort may then run off the range. */
inline bool nearerThan(float a, float b)
{
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}
}

#endif
