// Vector3D / Matrix3D constants and operations, and the millisecond clock.

#include "vector_ops.h"

#include <chrono>

const Vector3D Vector3D::Zero(0.0f, 0.0f, 0.0f);
const Matrix3D Matrix3D::Identity;

namespace {

// Determinant of the 3x3 matrix left when row r and column c are deleted.
float minor3(const Matrix3D& a, int r, int c)
{
    // Keeps the indices other than r and c in ascending order: r = 1 leaves rows 0, 2, 3.
    int rows[3], cols[3];
    for (int i = 0, k = 0; i < 4; ++i)
        if (i != r)
            rows[k++] = i;
    for (int j = 0, k = 0; j < 4; ++j)
        if (j != c)
            cols[k++] = j;
    auto e = [&](int i, int j) { return a(rows[i], cols[j]); };
    return e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) - e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
           e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
}

float cofactor(const Matrix3D& a, int r, int c)
{
    const float m = minor3(a, r, c);
    // Negated where r + c is odd: (0, 1) changes sign, (1, 1) does not.
    return ((r + c) & 1) ? -m : m;
}

unsigned int steadyTicks()
{
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    // Split so that ticksFrom() can wrap the seconds alone: 2500000 us becomes 2 s and 500000 us,
    // hence tick 2500.
    const auto seconds = static_cast<std::uint64_t>(us / 1000000);
    const auto micros = static_cast<std::uint32_t>(us % 1000000);
    return HITCHECK::ticksFrom(seconds, micros);
}

} // namespace

float Matrix3D::Determinant() const
{
    float det = 0.0f;
    for (int j = 0; j < 4; ++j)
        det += (*this)(0, j) * cofactor(*this, 0, j);
    return det;
}

Matrix3D Matrix3D::Adjoint() const
{
    Matrix3D r;
    // The swapped indices transpose the cofactors, so Inverse() only has to divide by the
    // determinant.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r(i, j) = cofactor(*this, j, i);
    return r;
}

Matrix3D Matrix3D::Inverse() const
{
    Matrix3D r = Adjoint();
    // Column 0 of the adjugate holds the cofactors of row 0: the same
    // expansion as Determinant().
    float det = 0.0f;
    for (int j = 0; j < 4; ++j)
        det += (*this)(0, j) * r(j, 0);
    // The matrix must be invertible: a zero determinant leaves no finite factor here.
    const float inv = 1.0f / det;
    for (float& v : r.m)
        v *= inv;
    return r;
}

Matrix3D operator*(const Matrix3D& a, const Matrix3D& b)
{
    // Points meet a first, then b: in collision(), placement * inverse goes through the world into
    // the model's frame.
    Matrix3D r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r(i, j) = a(i, 0) * b(0, j) + a(i, 1) * b(1, j) + a(i, 2) * b(2, j) + a(i, 3) * b(3, j);
    return r;
}

namespace HITCHECK {

unsigned int ticksFrom(std::uint64_t seconds, std::uint32_t micros)
{
    // Keeps 20 bits, so the largest tick, 1048575999, fits a signed 32-bit integer; collision()
    // adds TickPeriod to its difference to allow for the wrap.
    const std::uint64_t s = seconds & 0xFFFFFu;
    return static_cast<unsigned int>(static_cast<double>(s) * 1000.0 + static_cast<double>(micros) * 0.001);
}

// collision() loads this pointer once per query, so a replacement does not affect one already past
// that load.
std::atomic<TickSource> queryClock{&get_tick_count};

} // namespace HITCHECK

unsigned int get_tick_count()
{
    return steadyTicks();
}
