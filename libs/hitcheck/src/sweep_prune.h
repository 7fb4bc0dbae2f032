#pragma once

// Three-axis sweep and prune over axis-aligned cubes: each axis keeps its
// interval end points sorted and a bit matrix of the intervals overlapping on
// it; changes of an object's overlaps on all three axes toggle pairs in an
// ordered set of intersections.

#include <cstdint>
#include <set>
#include <vector>

class BitMatrixRow
{
public:
    std::vector<std::uint64_t> words; // bit j is bit (j % 64) of word j / 64

    bool get(unsigned j) const { return (words[j >> 6] >> (j & 63)) & 1u; }
    void set(unsigned j) { words[j >> 6] |= std::uint64_t(1) << (j & 63); }
    void clear(unsigned j) { words[j >> 6] &= ~(std::uint64_t(1) << (j & 63)); }
    bool any() const;
};

class BitMatrix
{
public:
    std::vector<BitMatrixRow> rows;
    unsigned width = 0, height = 0;

    // Rows get ceil(width / 64) words (new bits 0, bits beyond width
    // cleared); the row array is cut or extended to height rows. Nothing
    // changes when either is 0.
    void resize(unsigned width, unsigned height);
};

namespace HITCHECK {
namespace SNP {

struct EndPoint
{
    float value;
    std::uint16_t id;
    std::uint8_t isMin; // 1 lower end, 0 upper end
};

// Positions of an object's two end points on one axis; equal positions mean
// the object has no interval there.
struct Index
{
    std::uint16_t minPos = 0;
    std::uint16_t maxPos = 0;
};

struct Intersection
{
    int first;
    int second; // first <= second
    bool operator<(const Intersection& o) const
    {
        return first < o.first || (first == o.first && second < o.second);
    }
};

class SweepPruneAxe
{
public:
    std::vector<EndPoint> endPoints;
    std::vector<Index> indices;
    BitMatrix overlaps;
    unsigned capacity = 0;

    explicit SweepPruneAxe(unsigned capacity);

    bool hasInterval(int id) const;
    // Enters [lo, hi] for id; false for an id out of range or already entered.
    bool add_interval(int id, float lo, float hi);
    // Drops id's interval and clears its row and column of `overlaps`.
    void remove_interval(int id);
    void move_end_point_forward(int pos, float delta);
    void move_end_point_backward(int pos, float delta);

private:
    void setPair(unsigned i, unsigned j);
    void clearPair(unsigned i, unsigned j);
    void recordPosition(const EndPoint& e, std::size_t pos);
    std::vector<EndPoint> scratch;
};

class SweepPrune
{
public:
    static constexpr unsigned MaxCapacity = 32768; // 16-bit ids and end-point positions

    SweepPruneAxe axes[3];
    std::set<Intersection> intersections; // pairs overlapping on all three axes
    unsigned capacity;

    explicit SweepPrune(unsigned capacity);

    // The cube [centre - radius, centre + radius] on each axis.
    void add_box(int id, const float* centre, float radius);
    // Shifts id's intervals by delta (three floats).
    void move_box(int id, const float* delta);
    // Drops id from every axis and its pairs from `intersections`, so a later
    // add of the same id starts clean.
    void remove_box(int id);

    // Bitwise AND of id's rows on the three axes.
    BitMatrixRow allAxesRow(int id) const;
    // Each pair {id, i} with bit i of row set is removed when present, else
    // inserted.
    void toggle_intersections(int id, const BitMatrixRow& row);

private:
    bool validId(int id) const { return id >= 0 && static_cast<unsigned>(id) < capacity; }
};

} // namespace SNP
} // namespace HITCHECK
