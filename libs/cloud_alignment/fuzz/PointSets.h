#pragma once

// Adversarial point sets from a fuzz input. Mode byte, then per point three
// values:
//   mode 0: signed bytes on a grid scaled by 2^e (e from the next byte, -40..87):
//           duplicates, collinear and co-circular points are common;
//   mode 1: 16-bit integers scaled likewise: nearly collinear points;
//   mode 2: raw doubles, any bit pattern (NaN, infinities, subnormals).

#include "cloud_alignment/nn.h"

#include "testing/fuzz/FuzzBytes.h"

#include <cmath>
#include <vector>

namespace cafuzz {

struct PointSet
{
    int mode = 0;
    std::vector<nn::point> points;
};

inline PointSet readPoints(qivfuzz::Bytes& in, size_t maxPoints)
{
    PointSet set;
    set.mode = in.u8() % 3;
    const double scale = std::ldexp(1.0, int(in.u8() % 128) - 40);
    while (!in.empty() && set.points.size() < maxPoints) {
        nn::point p{};
        double* v[3] = {&p.x, &p.y, &p.z};
        for (double* d : v) {
            if (set.mode == 0)
                *d = double(int8_t(in.u8())) * scale;
            else if (set.mode == 1)
                *d = double(int16_t(in.u16())) * scale;
            else
                *d = in.f64();
        }
        set.points.push_back(p);
    }
    return set;
}

} // namespace cafuzz
