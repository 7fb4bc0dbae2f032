#pragma once

// Streams of input points with their data record, and the map of a stream's
// points into the unit cube [0,1]^3.

#include <cstddef>
#include <functional>
#include <utility>

#include "geometry/Point.h"
#include "geometry/XForm.h"

namespace surface_fit {

// The normal carried by a point (three doubles).
struct PointStreamNormal
{
    Point3D normal;
};

// The per-point data record: the normal (the record's second part is empty).
struct MultiPointStreamData
{
    PointStreamNormal data;

    Point3D& normal() { return data.normal; }
    const Point3D& normal() const { return data.normal; }

    MultiPointStreamData& operator+=(const MultiPointStreamData& d)
    {
        data.normal += d.data.normal;
        return *this;
    }
    MultiPointStreamData& operator*=(double s)
    {
        data.normal *= s;
        return *this;
    }
    MultiPointStreamData& operator/=(double s)
    {
        data.normal /= s;
        return *this;
    }
    friend MultiPointStreamData operator*(MultiPointStreamData d, double s) { return d *= s; }
    friend MultiPointStreamData operator/(MultiPointStreamData d, double s) { return d /= s; }
    friend MultiPointStreamData operator+(MultiPointStreamData a, const MultiPointStreamData& b) { return a += b; }
};

class InputPointStream
{
public:
    virtual ~InputPointStream() = default;
    virtual void reset() = 0;
    virtual bool nextPoint(Point3D& p) = 0;
    virtual int nextPoints(Point3D* p, int count)
    {
        int n = 0;
        while (n < count && nextPoint(p[n]))
            n++;
        return n;
    }
};

class InputPointStreamWithData : public InputPointStream
{
public:
    bool nextPoint(Point3D& p) override
    {
        MultiPointStreamData scratch;
        return nextPoint(p, scratch);
    }
    using InputPointStream::nextPoints;
    virtual bool nextPoint(Point3D& p, MultiPointStreamData& d) = 0;
    virtual int nextPoints(Point3D* p, MultiPointStreamData* d, int count)
    {
        int n = 0;
        while (n < count && nextPoint(p[n], d[n]))
            n++;
        return n;
    }
};

using PointAndData = std::pair<Point3D, MultiPointStreamData>;

// A stream over an array of (position, data) pairs owned by the caller.
class MemoryInputPointStreamWithData : public InputPointStreamWithData
{
public:
    MemoryInputPointStreamWithData(const PointAndData* points, size_t count) : _points(points), _count(count) {}
    void reset() override { _current = 0; }
    using InputPointStreamWithData::nextPoint;
    bool nextPoint(Point3D& p, MultiPointStreamData& d) override
    {
        if (_current >= _count)
            return false;
        p = _points[_current].first;
        d = _points[_current].second;
        _current++;
        return true;
    }

private:
    const PointAndData* _points;
    size_t _count;
    size_t _current = 0;
};

// Passes every point of another stream through a transform function.
class TransformedInputPointStreamWithData : public InputPointStreamWithData
{
public:
    using Transform = std::function<void(Point3D&, MultiPointStreamData&)>;
    TransformedInputPointStreamWithData(Transform transform, InputPointStreamWithData& stream)
        : _transform(std::move(transform)), _stream(stream)
    {
    }
    void reset() override { _stream.reset(); }
    using InputPointStreamWithData::nextPoint;
    bool nextPoint(Point3D& p, MultiPointStreamData& d) override
    {
        bool ok = _stream.nextPoint(p, d);
        if (ok)
            _transform(p, d);
        return ok;
    }

private:
    Transform _transform;
    InputPointStreamWithData& _stream;
};

// Map into the unit cube: the bounding box centred, its largest side filling
// 1/scaleFactor of the cube. The stream is read once and reset.
XForm<double, 4> GetPointXForm(InputPointStream& stream, double scaleFactor);

// Voxel-width form: also sets `depth` to the smallest d with 2^d >= scaleFactor *
// (largest extent / width); the cube side is 2^depth * width.
XForm<double, 4> GetPointXForm(InputPointStream& stream, double width, double scaleFactor, int& depth);

// Normal map of a point map M: (A^T)^-1 / cbrt(|det (A^T)^-1|), A the linear part.
XForm<double, 3> NormalXForm(const XForm<double, 4>& m);

} // namespace surface_fit
