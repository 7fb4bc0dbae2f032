/*
 * Arithmetic helpers: accumulation into shared values, a zero test that also accepts NaN, a smooth
 * falloff and the split of a FEM signature by 3.
 */
#include "geometry/Numeric.h"

#include <cmath>
#include <mutex>

#include "core/Parallel.h"

namespace surface_fit {

void AddAtomic(float& a, const float& b) { AtomicAdd(a, b); }
void AddAtomic(double& a, const double& b) { AtomicAdd(a, b); }

void AddAtomic(Point3D& a, const Point3D& b)
{
    for (int d = 0; d < 3; d++)
    {
        std::lock_guard<std::mutex> lock(NamedSections::unnamed);
        a[d] += b[d];
    }
}

bool IsZero(const float& f) { return f == 0.f || std::isnan(f); }
bool IsZero(const double& f) { return f == 0. || std::isnan(f); }

double Weight(double v, double start, double end)
{
    double t = (v - start) / (end - start);
    // When start, end and v coincide, 0 / 0 is NaN and the weight is 1.
    if (t < 0 || std::isnan(t))
        return 1;
    if (t > 1)
        return 0;
    // Falls smoothly from 1 to 0; t = 0.5 gives 1 - 0.75 + 0.25 = 0.5.
    return 1. - 3. * t * t + 2. * t * t * t;
}

// Signature 8 has degree 2 and boundary type 2.
unsigned int FEMSignatureDegree(unsigned int signature) { return signature / 3; }
unsigned int FEMSignatureBType(unsigned int signature) { return signature % 3; }

} // namespace surface_fit
