#pragma once

// Arithmetic on Vector3D and point/direction transforms, for the library's own
// code (the public header keeps the value types bare).

#include "hitcheck/hitcheck.h"

#include <atomic>
#include <cmath>
#include <cstdint>

inline Vector3D operator+(const Vector3D& a, const Vector3D& b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Vector3D operator-(const Vector3D& a, const Vector3D& b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vector3D operator-(const Vector3D& a)
{
    return {-a.x, -a.y, -a.z};
}
inline Vector3D operator*(const Vector3D& a, float s)
{
    return {a.x * s, a.y * s, a.z * s};
}

namespace HITCHECK {

inline float dot(const Vector3D& a, const Vector3D& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vector3D cross(const Vector3D& a, const Vector3D& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float squaredLength(const Vector3D& a)
{
    return dot(a, a);
}
inline Vector3D unitLength(const Vector3D& a)
{
    return a * (1.0f / std::sqrt(squaredLength(a)));
}
inline float component(const Vector3D& v, int k)
{
    return k == 0 ? v.x : (k == 1 ? v.y : v.z);
}
inline Vector3D fromFloats(const float* p)
{
    return {p[0], p[1], p[2]};
}
inline void toFloats(const Vector3D& v, float* p)
{
    p[0] = v.x;
    p[1] = v.y;
    p[2] = v.z;
}

// p * m for a point (row vector, translation applied).
inline Vector3D transformPoint(const Vector3D& p, const Matrix3D& t)
{
    const float* m = t.m;
    return {p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12], p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13],
            p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14]};
}
// The same for a direction (3x3 part only).
inline Vector3D transformVector(const Vector3D& p, const Matrix3D& t)
{
    const float* m = t.m;
    return {p.x * m[0] + p.y * m[4] + p.z * m[8], p.x * m[1] + p.y * m[5] + p.z * m[9],
            p.x * m[2] + p.y * m[6] + p.z * m[10]};
}

// The clock period of get_tick_count, in milliseconds.
constexpr std::uint32_t TickPeriod = (1u << 20) * 1000u;

// Milliseconds for a clock reading of `seconds` and `micros`: the seconds are
// taken modulo 2^20.
unsigned int ticksFrom(std::uint64_t seconds, std::uint32_t micros);

// The clock behind the time budget of model queries; get_tick_count unless a
// test installs another.
using TickSource = unsigned int (*)();
extern std::atomic<TickSource> queryClock;

} // namespace HITCHECK
