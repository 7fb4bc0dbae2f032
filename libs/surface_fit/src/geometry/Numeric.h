#pragma once

// Small numeric helpers (the exported ones are declared in the public header).

#include <surface_fit/surface_fit.h>

#include "geometry/Point.h"

namespace surface_fit {

// a += b component by component, each component inside the library's unnamed
// critical section (another thread may see a partly updated point, never a torn
// component).
void AddAtomic(Point3D& a, const Point3D& b);

} // namespace surface_fit
