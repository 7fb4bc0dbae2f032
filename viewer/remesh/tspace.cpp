#include "remesh/tspace.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------- vectors

struct Vec3
{
    float x = 0, y = 0, z = 0;
};

Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator*(float s, Vec3 v) { return {s * v.x, s * v.y, s * v.z}; }
bool operator==(Vec3 a, Vec3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float length(Vec3 v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
float lengthSquared(Vec3 v) { return v.x * v.x + v.y * v.y + v.z * v.z; }

bool notZero(float f) { return std::fabs(f) > FLT_MIN; }
bool vNotZero(Vec3 v) { return notZero(v.x) || notZero(v.y) || notZero(v.z); }

Vec3 normalizeIfNonZero(Vec3 v)
{
    return vNotZero(v) ? (1.0f / length(v)) * v : v;
}

Vec3 projectOntoPlane(Vec3 n, Vec3 w)
{
    return w - dot(n, w) * n;
}

float axisValue(Vec3 v, int axis)
{
    return axis == 0 ? v.x : (axis == 1 ? v.y : v.z);
}

// ---------------------------------------------------------------- records

constexpr int kCells = 2048;
constexpr uint32_t kSortSeed = 39871946u;

enum Flags : int
{
    DEGENERATE = 1,
    QUAD_SIBLING_DEGENERATE = 2,
    WILDCARD = 4,
    ORIENT_PRESERVING = 8,
};

struct VertexGroup
{
    int memberCount = 0;
    int* members = nullptr;
    int representative = 0;
    bool orientPreserving = false;
};

struct TriangleRecord
{
    int neighbours[3] = {-1, -1, -1};
    VertexGroup* groups[3] = {nullptr, nullptr, nullptr};
    Vec3 s, t;
    float magS = 0, magT = 0;
    int sourceFace = 0;
    int flags = 0;
    int frameOffset = 0;
    unsigned char cornerNumbers[3] = {0, 1, 2};
};

struct CornerFrame
{
    Vec3 s{1, 0, 0};
    float magS = 1;
    Vec3 t{0, 1, 0};
    float magT = 1;
    int counter = 0;
    bool orientation = false;
};

struct EdgeRecord
{
    int key[3]; // smaller corner index, larger corner index, triangle
};

struct CellEntry
{
    Vec3 position;
    int slot;
};

int makeIndex(int face, int corner)
{
    return (face << 2) | (corner & 3);
}

// Reads corner data through the callbacks by corner index.
struct MeshReader
{
    const STSpaceContext* context;

    Vec3 position(int index) const
    {
        float v[3];
        context->callbacks->getPosition(context, v, index >> 2, index & 3);
        return {v[0], v[1], v[2]};
    }
    Vec3 normal(int index) const
    {
        float v[3];
        context->callbacks->getNormal(context, v, index >> 2, index & 3);
        return {v[0], v[1], v[2]};
    }
    Vec3 texCoord(int index) const
    {
        float v[2];
        context->callbacks->getTexCoord(context, v, index >> 2, index & 3);
        return {v[0], v[1], 1.0f};
    }
    bool sameCorner(int a, int b) const
    {
        return position(a) == position(b) && normal(a) == normal(b) && texCoord(a) == texCoord(b);
    }
};

// ---------------------------------------------------------------- sorting

uint32_t rotl32(uint32_t v, uint32_t r)
{
    return r == 0 ? v : (v << r) | (v >> (32 - r));
}

void stepSeed(uint32_t& seed)
{
    seed = seed + rotl32(seed, seed % 32) + 3;
}

void quickSort(int* values, int left, int right, uint32_t seed)
{
    const int n = right - left + 1;
    stepSeed(seed);
    const int pivot = values[left + static_cast<int>(seed % static_cast<uint32_t>(n))];
    int i = left, j = right;
    do {
        while (values[i] < pivot)
            ++i;
        while (values[j] > pivot)
            --j;
        if (i <= j) {
            std::swap(values[i], values[j]);
            ++i;
            --j;
        }
    } while (i <= j);
    if (left < j)
        quickSort(values, left, j, seed);
    if (i < right)
        quickSort(values, i, right, seed);
}

void sortEdgeRecords(EdgeRecord* records, int left, int right, int key, uint32_t seed)
{
    const int n = right - left + 1;
    if (n < 2)
        return;
    if (n == 2) {
        if (records[left].key[key] > records[right].key[key])
            std::swap(records[left], records[right]);
        return;
    }
    stepSeed(seed);
    const int pivot = records[left + static_cast<int>(seed % static_cast<uint32_t>(n))].key[key];
    int i = left, j = right;
    do {
        while (records[i].key[key] < pivot)
            ++i;
        while (records[j].key[key] > pivot)
            --j;
        if (i <= j) {
            std::swap(records[i], records[j]);
            ++i;
            --j;
        }
    } while (i <= j);
    if (left < j)
        sortEdgeRecords(records, left, j, key, seed);
    if (i < right)
        sortEdgeRecords(records, i, right, key, seed);
}

// ---------------------------------------------------------------- the run

class Generator
{
public:
    Generator(const STSpaceContext* context, float thresholdCos)
        : m_reader{context}
        , m_context(context)
        , m_thresholdCos(thresholdCos)
    {
    }

    int run();

private:
    int faceCorners(int face) const { return m_context->callbacks->getNumVerticesOfFace(m_context, face); }

    int generateInitialList(int faces);
    void weld();
    void weldSlow();
    void mergeVertsFast(std::vector<CellEntry>& entries, int left, int right);
    void weldCellByScan(const int* slots, int count);
    void degenPrologue();
    void initTriangleRecords();
    void linkNeighbours();
    void linkNeighboursByScan();
    int edgeOf(int triangle, int a, int b) const;
    bool build4RuleGroups();
    bool assignRecur(int triangle, VertexGroup* group);
    bool generateTSpaces();
    CornerFrame evalTspace(const std::vector<int>& members, int representative) const;
    void degenEpilogue();

    int slot(int triangle, int corner) const { return m_list[size_t(3 * triangle + corner)]; }
    int firstCornerWithValue(int triangle, int value) const
    {
        for (int i = 0; i < 3; ++i)
            if (slot(triangle, i) == value)
                return i;
        return 0;
    }

    MeshReader m_reader;
    const STSpaceContext* m_context;
    float m_thresholdCos;
    int m_total = 0; // triangles made from 3- and 4-corner faces
    int m_good = 0;  // non-degenerate triangles, first in the list after the prologue
    std::vector<int> m_list;
    std::vector<TriangleRecord> m_tris;
    std::vector<float> m_absArea;
    std::vector<VertexGroup> m_groups;
    std::vector<int> m_memberBuffer;
    int m_groupCount = 0;
    std::vector<CornerFrame> m_frames;
};

int Generator::generateInitialList(int faces)
{
    int offset = 0;
    int triangle = 0;
    for (int f = 0; f < faces; ++f) {
        const int corners = faceCorners(f);
        if (corners != 3 && corners != 4)
            continue;
        auto start = [&](int a, int b, int c) {
            TriangleRecord& r = m_tris[size_t(triangle)];
            r.sourceFace = f;
            r.frameOffset = offset;
            r.flags = 0;
            r.cornerNumbers[0] = static_cast<unsigned char>(a);
            r.cornerNumbers[1] = static_cast<unsigned char>(b);
            r.cornerNumbers[2] = static_cast<unsigned char>(c);
            m_list[size_t(3 * triangle + 0)] = makeIndex(f, a);
            m_list[size_t(3 * triangle + 1)] = makeIndex(f, b);
            m_list[size_t(3 * triangle + 2)] = makeIndex(f, c);
            ++triangle;
        };
        if (corners == 3) {
            start(0, 1, 2);
        } else {
            const int i0 = makeIndex(f, 0), i1 = makeIndex(f, 1), i2 = makeIndex(f, 2), i3 = makeIndex(f, 3);
            const float d02 = lengthSquared(m_reader.texCoord(i2) - m_reader.texCoord(i0));
            const float d13 = lengthSquared(m_reader.texCoord(i3) - m_reader.texCoord(i1));
            bool diagonal02;
            if (d02 < d13)
                diagonal02 = true;
            else if (d13 < d02)
                diagonal02 = false;
            else {
                const float p02 = lengthSquared(m_reader.position(i2) - m_reader.position(i0));
                const float p13 = lengthSquared(m_reader.position(i3) - m_reader.position(i1));
                diagonal02 = !(p13 < p02);
            }
            if (diagonal02) {
                start(0, 1, 2);
                start(0, 2, 3);
            } else {
                start(0, 1, 3);
                start(1, 2, 3);
            }
        }
        offset += corners;
    }
    return offset;
}

void Generator::weldSlow()
{
    for (int t = 0; t < m_total; ++t) {
        for (int i = 0; i < 3; ++i) {
            const int index = slot(t, i);
            bool found = false;
            for (int t2 = 0; !found && t2 <= t; ++t2) {
                for (int j = 0; !found && j < 3; ++j) {
                    if (m_reader.sameCorner(index, slot(t2, j))) {
                        m_list[size_t(3 * t + i)] = slot(t2, j);
                        found = true;
                    }
                }
            }
        }
    }
}

void Generator::weldCellByScan(const int* slots, int count)
{
    for (int e = 0; e < count; ++e) {
        const int s = slots[e];
        for (int k = 0; k < e; ++k) {
            if (m_reader.sameCorner(m_list[size_t(s)], m_list[size_t(slots[k])])) {
                m_list[size_t(s)] = m_list[size_t(slots[k])];
                break;
            }
        }
    }
}

namespace {
int chooseAxis(Vec3 mn, Vec3 mx)
{
    const float dx = mx.x - mn.x, dy = mx.y - mn.y, dz = mx.z - mn.z;
    if (dy > dx && dy > dz)
        return 1;
    if (dz > dx)
        return 2;
    return 0;
}

void growBox(Vec3& mn, Vec3& mx, Vec3 p)
{
    if (p.x < mn.x)
        mn.x = p.x;
    else if (p.x > mx.x)
        mx.x = p.x;
    if (p.y < mn.y)
        mn.y = p.y;
    else if (p.y > mx.y)
        mx.y = p.y;
    if (p.z < mn.z)
        mn.z = p.z;
    else if (p.z > mx.z)
        mx.z = p.z;
}

int cellOfValue(float minimum, float maximum, float value)
{
    const float quotient = (value - minimum) / (maximum - minimum) * float(kCells);
    if (std::isnan(quotient) || quotient < 0.0f)
        return 0;
    if (quotient > float(kCells - 1))
        return kCells - 1;
    return static_cast<int>(quotient);
}
} // namespace

void Generator::mergeVertsFast(std::vector<CellEntry>& entries, int left, int right)
{
    Vec3 mn = entries[size_t(left)].position, mx = mn;
    for (int l = left + 1; l <= right; ++l)
        growBox(mn, mx, entries[size_t(l)].position);
    const int axis = chooseAxis(mn, mx);
    const float lo = axisValue(mn, axis), hi = axisValue(mx, axis);
    const float separation = 0.5f * (hi + lo);

    // Not strictly inside (also when not finite): nothing left to split on.
    if (!(separation > lo && separation < hi)) {
        for (int l = left; l <= right; ++l) {
            const int s = entries[size_t(l)].slot;
            for (int k = left; k < l; ++k) {
                const int other = entries[size_t(k)].slot;
                if (m_reader.sameCorner(m_list[size_t(s)], m_list[size_t(other)])) {
                    m_list[size_t(s)] = m_list[size_t(other)];
                    break;
                }
            }
        }
        return;
    }

    int iL = left, iR = right;
    while (iL < iR) {
        bool readyLeft = false, readyRight = false;
        while (!readyLeft && iL < iR) {
            if (axisValue(entries[size_t(iL)].position, axis) < separation)
                ++iL;
            else
                readyLeft = true;
        }
        while (!readyRight && iL < iR) {
            if (axisValue(entries[size_t(iR)].position, axis) < separation)
                readyRight = true;
            else
                --iR;
        }
        if (readyLeft && readyRight) {
            std::swap(entries[size_t(iL)], entries[size_t(iR)]);
            ++iL;
            --iR;
        }
    }
    if (iL == iR) {
        if (axisValue(entries[size_t(iR)].position, axis) < separation)
            ++iL;
        else
            --iR;
    }
    if (left < iR)
        mergeVertsFast(entries, left, iR);
    if (iL < right)
        mergeVertsFast(entries, iL, right);
}

void Generator::weld()
{
    const int slots = 3 * m_total;
    Vec3 mn = m_reader.position(makeIndex(0, 0)), mx = mn;
    for (int i = 1; i < slots; ++i)
        growBox(mn, mx, m_reader.position(m_list[size_t(i)]));
    const int axis = chooseAxis(mn, mx);
    const float lo = axisValue(mn, axis), hi = axisValue(mx, axis);

    std::vector<int> table, counts, offsets, second, cellOf;
    try {
        table.resize(size_t(slots));
        cellOf.resize(size_t(slots));
        counts.assign(kCells, 0);
        offsets.assign(kCells, 0);
        second.assign(kCells, 0);
    } catch (const std::bad_alloc&) {
        weldSlow();
        return;
    }
    for (int i = 0; i < slots; ++i) {
        cellOf[size_t(i)] = cellOfValue(lo, hi, axisValue(m_reader.position(m_list[size_t(i)]), axis));
        ++counts[size_t(cellOf[size_t(i)])];
    }
    for (int k = 1; k < kCells; ++k)
        offsets[size_t(k)] = offsets[size_t(k - 1)] + counts[size_t(k - 1)];
    for (int i = 0; i < slots; ++i) {
        const int c = cellOf[size_t(i)];
        table[size_t(offsets[size_t(c)] + second[size_t(c)]++)] = i;
    }
    int fullest = 0;
    for (int k = 0; k < kCells; ++k)
        fullest = std::max(fullest, counts[size_t(k)]);

    std::vector<CellEntry> buffer;
    bool haveBuffer = true;
    try {
        buffer.resize(size_t(fullest));
    } catch (const std::bad_alloc&) {
        haveBuffer = false;
    }
    for (int k = 0; k < kCells; ++k) {
        const int count = counts[size_t(k)];
        if (count < 2)
            continue;
        const int* cell = &table[size_t(offsets[size_t(k)])];
        if (haveBuffer) {
            for (int e = 0; e < count; ++e)
                buffer[size_t(e)] = {m_reader.position(m_list[size_t(cell[e])]), cell[e]};
            mergeVertsFast(buffer, 0, count - 1);
        } else {
            weldCellByScan(cell, count);
        }
    }
}

void Generator::degenPrologue()
{
    for (int t = 0; t < m_total - 1;) {
        if (m_tris[size_t(t)].sourceFace == m_tris[size_t(t + 1)].sourceFace) {
            const bool d0 = m_tris[size_t(t)].flags & DEGENERATE;
            const bool d1 = m_tris[size_t(t + 1)].flags & DEGENERATE;
            if (d0 != d1) {
                m_tris[size_t(t)].flags |= QUAD_SIBLING_DEGENERATE;
                m_tris[size_t(t + 1)].flags |= QUAD_SIBLING_DEGENERATE;
            }
            t += 2;
        } else {
            ++t;
        }
    }
    // Good triangles first, in their previous relative order.
    int search = 1;
    for (int t = 0; t < m_good; ++t) {
        if (!(m_tris[size_t(t)].flags & DEGENERATE)) {
            if (search < t + 2)
                search = t + 2;
            continue;
        }
        int j = search;
        while (j < m_total && (m_tris[size_t(j)].flags & DEGENERATE))
            ++j;
        if (j >= m_total)
            break; // cannot happen: the good range ends at the good count
        for (int i = 0; i < 3; ++i)
            std::swap(m_list[size_t(3 * t + i)], m_list[size_t(3 * j + i)]);
        std::swap(m_tris[size_t(t)], m_tris[size_t(j)]);
        search = j + 1;
    }
}

void Generator::initTriangleRecords()
{
    m_absArea.assign(size_t(m_good), 0.0f);
    for (int f = 0; f < m_good; ++f) {
        TriangleRecord& r = m_tris[size_t(f)];
        for (int i = 0; i < 3; ++i) {
            r.neighbours[i] = -1;
            r.groups[i] = nullptr;
        }
        r.s = r.t = Vec3{};
        r.magS = r.magT = 0;
        r.flags |= WILDCARD;

        const Vec3 p1 = m_reader.position(slot(f, 0)), p2 = m_reader.position(slot(f, 1)),
                   p3 = m_reader.position(slot(f, 2));
        const Vec3 t1 = m_reader.texCoord(slot(f, 0)), t2 = m_reader.texCoord(slot(f, 1)),
                   t3 = m_reader.texCoord(slot(f, 2));
        const float t21x = t2.x - t1.x, t21y = t2.y - t1.y, t31x = t3.x - t1.x, t31y = t3.y - t1.y;
        const Vec3 d1 = p2 - p1, d2 = p3 - p1;
        const float area = t21x * t31y - t21y * t31x;
        const float absArea = std::fabs(area);
        m_absArea[size_t(f)] = absArea;
        const Vec3 rawS = t31y * d1 - t21y * d2;
        const Vec3 rawT = (-t31x) * d1 + t21x * d2;
        if (area > 0)
            r.flags |= ORIENT_PRESERVING;
        else
            r.flags &= ~ORIENT_PRESERVING;
        if (notZero(area)) {
            const float sign = (r.flags & ORIENT_PRESERVING) ? 1.0f : -1.0f;
            const float lenS = length(rawS), lenT = length(rawT);
            r.s = notZero(lenS) ? (sign / lenS) * rawS : Vec3{};
            r.t = notZero(lenT) ? (sign / lenT) * rawT : Vec3{};
            r.magS = lenS / absArea;
            r.magT = lenT / absArea;
            if (notZero(r.magS) && notZero(r.magT))
                r.flags &= ~WILDCARD;
        }
    }
    // The halves of a quad must agree on orientation.
    for (int t = 0; t < m_good - 1;) {
        TriangleRecord& a = m_tris[size_t(t)];
        TriangleRecord& b = m_tris[size_t(t + 1)];
        if (a.sourceFace != b.sourceFace) {
            ++t;
            continue;
        }
        if (!(a.flags & DEGENERATE) && !(b.flags & DEGENERATE) &&
            (a.flags & ORIENT_PRESERVING) != (b.flags & ORIENT_PRESERVING)) {
            const bool firstDecides = (b.flags & WILDCARD) || m_absArea[size_t(t)] >= m_absArea[size_t(t + 1)];
            TriangleRecord& decider = firstDecides ? a : b;
            TriangleRecord& other = firstDecides ? b : a;
            other.flags = (other.flags & ~ORIENT_PRESERVING) | (decider.flags & ORIENT_PRESERVING);
        }
        t += 2;
    }
    linkNeighbours();
}

int Generator::edgeOf(int triangle, int a, int b) const
{
    auto holds = [&](int corner) {
        const int v = slot(triangle, corner);
        return v == a || v == b;
    };
    if (holds(0))
        return holds(1) ? 0 : 2;
    return 1;
}

void Generator::linkNeighbours()
{
    std::vector<EdgeRecord> edges;
    try {
        edges.resize(size_t(3 * m_good));
    } catch (const std::bad_alloc&) {
        linkNeighboursByScan();
        return;
    }
    const int n = 3 * m_good;
    for (int f = 0; f < m_good; ++f) {
        for (int i = 0; i < 3; ++i) {
            const int a = slot(f, i), b = slot(f, (i + 1) % 3);
            edges[size_t(3 * f + i)] = EdgeRecord{{std::min(a, b), std::max(a, b), f}};
        }
    }
    if (n == 0)
        return;
    sortEdgeRecords(edges.data(), 0, n - 1, 0, kSortSeed);
    // Runs of equal key 0 sorted on key 1, then runs of equal keys 0 and 1 on
    // key 2; a run is sorted only when a later record closes it.
    int runStart = 0;
    for (int i = 1; i < n; ++i) {
        if (edges[size_t(runStart)].key[0] != edges[size_t(i)].key[0]) {
            sortEdgeRecords(edges.data(), runStart, i - 1, 1, kSortSeed);
            runStart = i;
        }
    }
    runStart = 0;
    for (int i = 1; i < n; ++i) {
        if (edges[size_t(runStart)].key[0] != edges[size_t(i)].key[0] ||
            edges[size_t(runStart)].key[1] != edges[size_t(i)].key[1]) {
            sortEdgeRecords(edges.data(), runStart, i - 1, 2, kSortSeed);
            runStart = i;
        }
    }
    for (int i = 0; i < n; ++i) {
        const int a = edges[size_t(i)].key[0], b = edges[size_t(i)].key[1], f = edges[size_t(i)].key[2];
        const int edgeF = edgeOf(f, a, b);
        if (m_tris[size_t(f)].neighbours[edgeF] != -1)
            continue;
        const int fromF = slot(f, edgeF), toF = slot(f, (edgeF + 1) % 3);
        for (int j = i + 1; j < n && edges[size_t(j)].key[0] == a && edges[size_t(j)].key[1] == b; ++j) {
            const int t = edges[size_t(j)].key[2];
            const int edgeT = edgeOf(t, a, b);
            const int fromT = slot(t, edgeT), toT = slot(t, (edgeT + 1) % 3);
            if (fromT == toF && toT == fromF && m_tris[size_t(t)].neighbours[edgeT] == -1) {
                m_tris[size_t(f)].neighbours[edgeF] = t;
                m_tris[size_t(t)].neighbours[edgeT] = f;
                break;
            }
        }
    }
}

void Generator::linkNeighboursByScan()
{
    for (int f = 0; f < m_good; ++f) {
        for (int i = 0; i < 3; ++i) {
            if (m_tris[size_t(f)].neighbours[i] != -1)
                continue;
            const int a = slot(f, i), b = slot(f, (i + 1) % 3);
            bool found = false;
            for (int t = 0; !found && t < m_good; ++t) {
                if (t == f)
                    continue;
                for (int j = 0; !found && j < 3; ++j) {
                    if (slot(t, j) == b && slot(t, (j + 1) % 3) == a) {
                        m_tris[size_t(f)].neighbours[i] = t;
                        m_tris[size_t(t)].neighbours[j] = f;
                        found = true;
                    }
                }
            }
        }
    }
}

bool Generator::assignRecur(int triangle, VertexGroup* group)
{
    TriangleRecord& r = m_tris[size_t(triangle)];
    const int c = firstCornerWithValue(triangle, group->representative);
    if (r.groups[c] == group)
        return true;
    if (r.groups[c] != nullptr)
        return false;
    if ((r.flags & WILDCARD) && !r.groups[0] && !r.groups[1] && !r.groups[2]) {
        r.flags &= ~ORIENT_PRESERVING;
        if (group->orientPreserving)
            r.flags |= ORIENT_PRESERVING;
    }
    if (bool(r.flags & ORIENT_PRESERVING) != group->orientPreserving)
        return false;
    group->members[group->memberCount++] = triangle;
    r.groups[c] = group;
    const int left = r.neighbours[c];
    const int right = r.neighbours[(c + 2) % 3];
    if (left != -1)
        assignRecur(left, group);
    if (right != -1)
        assignRecur(right, group);
    return true;
}

bool Generator::build4RuleGroups()
{
    try {
        m_groups.resize(size_t(3 * m_good));
        m_memberBuffer.resize(size_t(3 * m_good));
    } catch (const std::bad_alloc&) {
        return false;
    }
    int offset = 0;
    m_groupCount = 0;
    for (int f = 0; f < m_good; ++f) {
        for (int i = 0; i < 3; ++i) {
            TriangleRecord& r = m_tris[size_t(f)];
            if ((r.flags & WILDCARD) || r.groups[i] != nullptr)
                continue;
            VertexGroup* g = &m_groups[size_t(m_groupCount++)];
            g->representative = slot(f, i);
            g->orientPreserving = r.flags & ORIENT_PRESERVING;
            g->memberCount = 0;
            g->members = m_memberBuffer.data() + offset;
            g->members[g->memberCount++] = f;
            r.groups[i] = g;
            const int left = r.neighbours[i];
            const int right = r.neighbours[(i + 2) % 3];
            if (left != -1)
                assignRecur(left, g);
            if (right != -1)
                assignRecur(right, g);
            offset += g->memberCount;
        }
    }
    return true;
}

CornerFrame Generator::evalTspace(const std::vector<int>& members, int representative) const
{
    CornerFrame res;
    res.s = res.t = Vec3{};
    res.magS = res.magT = 0;
    float angleSum = 0;
    for (int f : members) {
        const TriangleRecord& r = m_tris[size_t(f)];
        if (r.flags & WILDCARD)
            continue;
        const int i = firstCornerWithValue(f, representative);
        const Vec3 n = m_reader.normal(slot(f, i));
        const Vec3 vs = normalizeIfNonZero(projectOntoPlane(n, r.s));
        const Vec3 vt = normalizeIfNonZero(projectOntoPlane(n, r.t));
        const Vec3 p0 = m_reader.position(slot(f, (i + 2) % 3));
        const Vec3 p1 = m_reader.position(slot(f, i));
        const Vec3 p2 = m_reader.position(slot(f, (i + 1) % 3));
        const Vec3 e1 = normalizeIfNonZero(projectOntoPlane(n, p0 - p1));
        const Vec3 e2 = normalizeIfNonZero(projectOntoPlane(n, p2 - p1));
        double cosine = dot(e1, e2);
        cosine = cosine > 1.0 ? 1.0 : (cosine < -1.0 ? -1.0 : cosine);
        const float angle = static_cast<float>(std::acos(cosine));
        res.s = res.s + angle * vs;
        res.t = res.t + angle * vt;
        res.magS += angle * r.magS;
        res.magT += angle * r.magT;
        angleSum += angle;
    }
    res.s = normalizeIfNonZero(res.s);
    res.t = normalizeIfNonZero(res.t);
    if (angleSum > 0) {
        res.magS /= angleSum;
        res.magT /= angleSum;
    }
    return res;
}

namespace {
void blendFrames(CornerFrame& frame, const CornerFrame& other)
{
    if (frame.magS == other.magS && frame.magT == other.magT && frame.s == other.s && frame.t == other.t)
        return;
    frame.magS = 0.5f * (frame.magS + other.magS);
    frame.magT = 0.5f * (frame.magT + other.magT);
    frame.s = normalizeIfNonZero(frame.s + other.s);
    frame.t = normalizeIfNonZero(frame.t + other.t);
}
} // namespace

bool Generator::generateTSpaces()
{
    int largest = 0;
    for (int g = 0; g < m_groupCount; ++g)
        largest = std::max(largest, m_groups[size_t(g)].memberCount);
    if (largest == 0)
        return true;
    struct MemberSet
    {
        std::vector<int> members;
        CornerFrame frame;
    };
    std::vector<MemberSet> sets;
    std::vector<int> candidates;
    try {
        sets.reserve(size_t(largest));
        candidates.reserve(size_t(largest));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int gi = 0; gi < m_groupCount; ++gi) {
        const VertexGroup& g = m_groups[size_t(gi)];
        sets.clear();
        for (int l = 0; l < g.memberCount; ++l) {
            const int f = g.members[l];
            const TriangleRecord& rf = m_tris[size_t(f)];
            int c = 0;
            for (int i = 0; i < 3; ++i)
                if (rf.groups[i] == &g) {
                    c = i;
                    break;
                }
            const Vec3 n = m_reader.normal(slot(f, c));
            const Vec3 os = normalizeIfNonZero(projectOntoPlane(n, rf.s));
            const Vec3 ot = normalizeIfNonZero(projectOntoPlane(n, rf.t));
            candidates.clear();
            for (int j = 0; j < g.memberCount; ++j) {
                const int m = g.members[j];
                const TriangleRecord& rm = m_tris[size_t(m)];
                const Vec3 os2 = normalizeIfNonZero(projectOntoPlane(n, rm.s));
                const Vec3 ot2 = normalizeIfNonZero(projectOntoPlane(n, rm.t));
                const bool any = rf.sourceFace == rm.sourceFace || (rf.flags & WILDCARD) || (rm.flags & WILDCARD);
                if (any || (dot(os, os2) > m_thresholdCos && dot(ot, ot2) > m_thresholdCos))
                    candidates.push_back(m);
            }
            if (candidates.size() > 1)
                quickSort(candidates.data(), 0, int(candidates.size()) - 1, kSortSeed);
            const MemberSet* set = nullptr;
            for (const MemberSet& existing : sets) {
                if (existing.members == candidates) {
                    set = &existing;
                    break;
                }
            }
            if (!set) {
                try {
                    sets.push_back({candidates, evalTspace(candidates, g.representative)});
                } catch (const std::bad_alloc&) {
                    return false;
                }
                set = &sets.back();
            }
            CornerFrame& frame = m_frames[size_t(rf.frameOffset + rf.cornerNumbers[c])];
            if (frame.counter == 1) {
                blendFrames(frame, set->frame);
                frame.counter = 2;
            } else if (frame.counter == 0) {
                const CornerFrame source = set->frame;
                frame.s = source.s;
                frame.t = source.t;
                frame.magS = source.magS;
                frame.magT = source.magT;
                frame.counter = 1;
            }
            frame.orientation = g.orientPreserving;
        }
    }
    return true;
}

void Generator::degenEpilogue()
{
    for (int t = m_good; t < m_total; ++t) {
        const TriangleRecord& r = m_tris[size_t(t)];
        if (r.flags & QUAD_SIBLING_DEGENERATE)
            continue;
        for (int i = 0; i < 3; ++i) {
            const int index = slot(t, i);
            for (int j = 0; j < 3 * m_good; ++j) {
                if (m_list[size_t(j)] == index) {
                    const TriangleRecord& good = m_tris[size_t(j / 3)];
                    m_frames[size_t(r.frameOffset + r.cornerNumbers[i])] =
                        m_frames[size_t(good.frameOffset + good.cornerNumbers[j % 3])];
                    break;
                }
            }
        }
    }
    for (int t = 0; t < m_good; ++t) {
        const TriangleRecord& r = m_tris[size_t(t)];
        if (!(r.flags & QUAD_SIBLING_DEGENERATE))
            continue;
        auto uses = [&](int corner) {
            return r.cornerNumbers[0] == corner || r.cornerNumbers[1] == corner || r.cornerNumbers[2] == corner;
        };
        const int missing = !uses(1) ? 1 : (!uses(2) ? 2 : (!uses(3) ? 3 : 0));
        const Vec3 p = m_reader.position(makeIndex(r.sourceFace, missing));
        for (int i = 0; i < 3; ++i) {
            if (m_reader.position(slot(t, i)) == p) {
                m_frames[size_t(r.frameOffset + missing)] = m_frames[size_t(r.frameOffset + r.cornerNumbers[i])];
                break;
            }
        }
    }
}

int Generator::run()
{
    const STSpaceCallbacks* cb = m_context->callbacks;
    const int faces = cb->getNumFaces(m_context);
    if (faces < 1 || faces >= (1 << 29))
        return 0;
    for (int f = 0; f < faces; ++f) {
        const int corners = faceCorners(f);
        m_total += corners == 3 ? 1 : (corners == 4 ? 2 : 0);
    }
    if (m_total == 0)
        return 0;
    int frameCount = 0;
    try {
        m_list.assign(size_t(3 * m_total), 0);
        m_tris.assign(size_t(m_total), TriangleRecord{});
        frameCount = generateInitialList(faces);
        weld();

        int degenerate = 0;
        for (int t = 0; t < m_total; ++t) {
            const Vec3 p0 = m_reader.position(slot(t, 0)), p1 = m_reader.position(slot(t, 1)),
                       p2 = m_reader.position(slot(t, 2));
            if (p0 == p1 || p0 == p2 || p1 == p2) {
                m_tris[size_t(t)].flags |= DEGENERATE;
                ++degenerate;
            }
        }
        m_good = m_total - degenerate;
        degenPrologue();
        initTriangleRecords();
        if (!build4RuleGroups())
            return 0;
        m_frames.assign(size_t(frameCount), CornerFrame{});
        if (!generateTSpaces())
            return 0;
        degenEpilogue();
    } catch (const std::bad_alloc&) {
        return 0;
    }

    // Every failure is behind us: deliver the frames.
    m_tris.clear();
    m_list.clear();
    int index = 0;
    for (int f = 0; f < faces; ++f) {
        const int corners = faceCorners(f);
        if (corners != 3 && corners != 4)
            continue;
        for (int i = 0; i < corners; ++i) {
            const CornerFrame& frame = m_frames[size_t(index++)];
            const float tangent[3] = {frame.s.x, frame.s.y, frame.s.z};
            if (cb->setTSpaceFull) {
                const float bitangent[3] = {frame.t.x, frame.t.y, frame.t.z};
                cb->setTSpaceFull(m_context, tangent, bitangent, frame.magS, frame.magT, frame.orientation ? 1 : 0,
                                  f, i);
            }
            if (cb->setTSpaceBasic)
                cb->setTSpaceBasic(m_context, tangent, frame.orientation ? 1.0f : -1.0f, f, i);
        }
    }
    return 1;
}

} // namespace

int genTangSpaceDefault(const STSpaceContext* context)
{
    return genTangSpace(context, 180.0f);
}

int genTangSpace(const STSpaceContext* context, float angularThresholdDegrees)
{
    if (!context || !context->callbacks)
        return 0;
    const STSpaceCallbacks* cb = context->callbacks;
    if (!cb->getNumFaces || !cb->getNumVerticesOfFace || !cb->getPosition || !cb->getNormal || !cb->getTexCoord)
        return 0;
    const float angle = (angularThresholdDegrees * 3.14159274f) / 180.0f;
    const float thresholdCos = static_cast<float>(std::cos(static_cast<double>(angle)));
    Generator generator(context, thresholdCos);
    return generator.run();
}
