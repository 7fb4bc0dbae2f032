#pragma once

// Mesh sink of the iso-surface extraction.
//
// The extractor adds vertices from many threads (under its own lock, or through
// addOutOfCorePoint_s) and polygons into one list per OpenMP thread, without
// locking; surface_fit::run reads everything back on one thread afterwards.
// Polygon corners are stored as ints: v >= 0 names in-core point v, v < 0 names
// out-of-core point -v - 1.

#include <deque>
#include <mutex>
#include <vector>

#include "core/Error.h"
#include "core/Parallel.h"
#include "geometry/PointStream.h"

namespace surface_fit {

// An output vertex: position in the unit cube and the interpolated data (normal).
struct PlyVertexWithData
{
    Point3D point;
    MultiPointStreamData data;
};

// A polygon corner naming a vertex of either list.
struct CoredVertexIndex
{
    int idx;
    bool inCore;
};

template <class Vertex>
class CoredMeshData
{
public:
    std::vector<Vertex> inCorePoints;

    virtual void resetIterator() = 0;
    // Appends without locking; returns the point's index. The caller serialises.
    virtual int addOutOfCorePoint(const Vertex& v) = 0;
    // The same inside the critical section CoredVectorMeshData_addOutOfCorePoint_s.
    virtual int addOutOfCorePoint_s(const Vertex& v) = 0;
    // Appends to the calling thread's polygon list; no lock.
    virtual void addPolygon_s(const std::vector<CoredVertexIndex>& polygon) = 0;
    virtual void addPolygon_s(const std::vector<int>& polygon) = 0;
    virtual int nextOutOfCorePoint(Vertex& v) = 0;
    virtual int nextPolygon(std::vector<CoredVertexIndex>& polygon) = 0;
    virtual int outOfCorePointCount() = 0;
    virtual int polygonCount() = 0;

protected:
    ~CoredMeshData() = default; // destroyed through the concrete type
};

template <class Vertex>
class CoredVectorMeshData : public CoredMeshData<Vertex>
{
public:
    // One polygon list per thread a parallel loop may use now.
    CoredVectorMeshData() : _polygons(static_cast<size_t>(ThreadCount())) {}
    CoredVectorMeshData(CoredVectorMeshData&&) = default;
    CoredVectorMeshData& operator=(CoredVectorMeshData&&) = default;

    void resetIterator() override { _threadIndex = _polygonIndex = _oocPointIndex = 0; }

    int addOutOfCorePoint(const Vertex& v) override
    {
        _oocPoints.push_back(v);
        return static_cast<int>(_oocPoints.size()) - 1;
    }
    int addOutOfCorePoint_s(const Vertex& v) override
    {
        std::lock_guard<std::mutex> lock(NamedSections::CoredVectorMeshData_addOutOfCorePoint_s);
        return addOutOfCorePoint(v);
    }

    void addPolygon_s(const std::vector<CoredVertexIndex>& polygon) override
    {
        std::vector<int> p(polygon.size());
        for (size_t i = 0; i < polygon.size(); i++)
            p[i] = polygon[i].inCore ? polygon[i].idx : -polygon[i].idx - 1;
        addPolygon_s(p);
    }
    void addPolygon_s(const std::vector<int>& polygon) override
    {
        size_t t = static_cast<size_t>(ThreadNum());
        if (t >= _polygons.size())
            FatalError("CoredVectorMeshData::addPolygon_s: thread %zu beyond %zu polygon lists\n", t,
                       _polygons.size());
        _polygons[t].push_back(polygon);
    }

    int nextOutOfCorePoint(Vertex& v) override
    {
        if (_oocPointIndex >= static_cast<int>(_oocPoints.size()))
            return 0;
        v = _oocPoints[static_cast<size_t>(_oocPointIndex++)];
        return 1;
    }

    int nextPolygon(std::vector<CoredVertexIndex>& polygon) override
    {
        while (_threadIndex < static_cast<int>(_polygons.size()))
        {
            const auto& list = _polygons[static_cast<size_t>(_threadIndex)];
            if (_polygonIndex < static_cast<int>(list.size()))
            {
                const std::vector<int>& p = list[static_cast<size_t>(_polygonIndex++)];
                polygon.resize(p.size());
                for (size_t i = 0; i < p.size(); i++)
                    polygon[i] = p[i] >= 0 ? CoredVertexIndex{p[i], true} : CoredVertexIndex{-p[i] - 1, false};
                return 1;
            }
            _threadIndex++;
            _polygonIndex = 0;
        }
        return 0;
    }

    int outOfCorePointCount() override { return static_cast<int>(_oocPoints.size()); }
    int polygonCount() override
    {
        size_t n = 0;
        for (const auto& list : _polygons)
            n += list.size();
        return static_cast<int>(n);
    }

private:
    std::deque<Vertex> _oocPoints; // appends never move earlier points (no copy under the callers' lock)
    std::vector<std::vector<std::vector<int>>> _polygons;
    int _threadIndex = 0, _polygonIndex = 0, _oocPointIndex = 0;
};

} // namespace surface_fit
