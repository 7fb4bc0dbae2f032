#include "remesh/tspace.h"
#include "remesh/tspace_edges.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif
#ifdef __SSE__
#include <xmmintrin.h>
#endif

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

// ---------------------------------------------------------------- threads

std::atomic<int> g_threadLimit{0};

// Threads for `count` items when each thread should get at least `minimum`.
int threadsFor(long long count, long long minimum)
{
    int limit = g_threadLimit.load();
    if (limit <= 0)
        limit = std::min(8, std::max(1, int(std::thread::hardware_concurrency())));
    return int(std::max(1LL, std::min<long long>(limit, count / std::max(1LL, minimum))));
}

// Runs work(worker) on `threads` workers, this thread being worker 0, and
// waits for all. The work of every parallel step writes disjoint elements, so
// the results do not depend on the thread count. False when any worker threw
// (only allocation failures are expected); a thread that cannot be started
// leaves its share to the others.
template <typename Work>
bool runWorkers(int threads, Work&& work)
{
    std::atomic<bool> failed{false};
    const auto guarded = [&](int worker) {
        try {
            work(worker);
        } catch (...) {
            failed = true;
        }
    };
    std::vector<std::thread> pool;
    for (int w = 1; w < threads; ++w) {
        try {
            pool.emplace_back(guarded, w);
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    guarded(0);
    for (std::thread& t : pool)
        t.join();
    return !failed;
}

// Hands out [0, count) in blocks of `block` to the workers of runWorkers.
class BlockQueue
{
public:
    BlockQueue(int count, int block)
        : m_count(count)
        , m_block(block)
    {
    }
    bool next(int& begin, int& end)
    {
        begin = m_next.fetch_add(m_block);
        if (begin >= m_count)
            return false;
        end = std::min(m_count, begin + m_block);
        return true;
    }

private:
    const int m_count;
    const int m_block;
    std::atomic<int> m_next{0};
};

// Blocks of at least `minimum` items, at most about 256 of them, for steps
// whose blocks keep partial results (counts, bounds) that are combined in
// block order afterwards.
int blockSizeFor(int count, int minimum)
{
    return std::max(minimum, count / 256 + 1);
}

int blockCount(int count, int block)
{
    return count / block + (count % block != 0 ? 1 : 0);
}

// Arrays of at least this size are placed on huge-page boundaries and offered
// transparent huge pages: the first touch of a fresh array of a large mesh
// (hundreds of megabytes in all) then costs one fault per 2 MiB instead of
// one per 4 KiB page.
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeArray = size_t(4) << 20;

void* allocateLarge(size_t bytes)
{
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (!p)
        throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    (void)madvise(p, rounded, MADV_HUGEPAGE); // only advice: without it the pages are small
#endif
    return p;
}

// An allocator whose resize leaves the new elements unconstructed (assign and
// push_back still copy their values in): a large array is then first touched,
// page by page, by the threads that fill it instead of being zeroed by one.
// Only for trivially copyable records that are written before they are read.
template <typename T>
struct Unfilled
{
    using value_type = T;
    Unfilled() = default;
    template <typename U>
    Unfilled(const Unfilled<U>&) noexcept
    {
    }
    T* allocate(size_t n)
    {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T))
            throw std::bad_alloc();
        if (n * sizeof(T) >= kHugeArray)
            return static_cast<T*>(allocateLarge(n * sizeof(T)));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) noexcept
    {
        if (n * sizeof(T) >= kHugeArray)
            std::free(p);
        else
            std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    void construct(U*) noexcept
    {
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(const Unfilled<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const Unfilled<U>&) const noexcept
    {
        return false;
    }
};

template <typename T>
using Array = std::vector<T, Unfilled<T>>;

// ---------------------------------------------------------------- records

constexpr int kCells = 2048;
constexpr int kNotStored = INT32_MIN;
constexpr int kDefaultFrame = -1;
constexpr int kExtraFrame = -2;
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
    unsigned char counter = 0; // member-set frames written: 0, 1 or 2
    bool orientation = false;
};

using tspace_edges::EdgeRecord;

struct CellEntry
{
    float p[3]; // position
    int slot;
};

int makeIndex(int face, int corner)
{
    return (face << 2) | (corner & 3);
}

// Corner data read once through the callbacks and kept by corner index. The
// corners of the accepted faces are stored densely in face order (the same
// order as the corner frames); a corner index is face * 4 + corner.
struct CornerData
{
    Array<Vec3> positions, normals;
    Array<float> texCoords; // u, v per corner
    std::vector<int> faceOffset;  // first corner of each face; empty when all faces are triangles

    int dense(int index) const
    {
        const int face = index >> 2;
        return (faceOffset.empty() ? 3 * face : faceOffset[size_t(face)]) + (index & 3);
    }
    Vec3 position(int index) const { return positions[size_t(dense(index))]; }
    Vec3 normal(int index) const { return normals[size_t(dense(index))]; }
    Vec3 texCoord(int index) const
    {
        const size_t d = size_t(dense(index));
        return {texCoords[2 * d], texCoords[2 * d + 1], 1.0f};
    }
    bool sameCorner(int a, int b) const
    {
        const size_t da = size_t(dense(a)), db = size_t(dense(b));
        return positions[da] == positions[db] && normals[da] == normals[db] &&
               texCoords[2 * da] == texCoords[2 * db] && texCoords[2 * da + 1] == texCoords[2 * db + 1];
    }

    void readCorner(const STSpaceContext* context, int face, int corner, size_t d)
    {
        const STSpaceCallbacks* cb = context->callbacks;
        float p[3], n3[3], t[2];
        cb->getPosition(context, p, face, corner);
        cb->getNormal(context, n3, face, corner);
        cb->getTexCoord(context, t, face, corner);
        positions[d] = {p[0], p[1], p[2]};
        normals[d] = {n3[0], n3[1], n3[2]};
        texCoords[2 * d] = t[0];
        texCoords[2 * d + 1] = t[1];
    }

    bool read(const STSpaceContext* context, const std::vector<unsigned char>& corners, int frames)
    {
        positions.resize(size_t(frames));
        normals.resize(size_t(frames));
        texCoords.resize(2 * size_t(frames));
        if (faceOffset.empty()) {
            // All triangles: face f's corners are 3f .. 3f + 2, so faces can be read apart.
            const int faces = int(corners.size());
            BlockQueue queue(faces, 16384);
            return runWorkers(threadsFor(faces, 32768), [&](int) {
                int begin = 0, end = 0;
                while (queue.next(begin, end)) {
                    for (int f = begin; f < end; ++f) {
                        for (int c = 0; c < 3; ++c)
                            readCorner(context, f, c, 3 * size_t(f) + size_t(c));
                    }
                }
            });
        }
        size_t d = 0;
        for (size_t f = 0; f < corners.size(); ++f) {
            const int count = corners[f];
            if (count != 3 && count != 4)
                continue;
            for (int c = 0; c < count; ++c, ++d)
                readCorner(context, int(f), c, d);
        }
        return true;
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

// The edge order of the linking step: the records sorted on key 0 by
// sortEdgeRecords, then runs of equal key 0 sorted on key 1, then runs of equal
// keys 0 and 1 sorted on key 2, where a run is sorted only when a later record
// closes it. Literal form, used when memory for the faster form is short.
template <typename Records>
void sortEdgesInPlace(Records& edges)
{
    const int n = int(edges.size());
    sortEdgeRecords(edges.data(), 0, n - 1, 0, kSortSeed);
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
}

// sortEdgeRecords on key 0, restricted to the ranges that hold a record with
// the largest key: those records end where the full sort puts them, in the
// same order, while ranges without one are left as they are. The records here
// are stand-ins holding key 0 and the place of the real record.
struct StandIn
{
    int key, place;
};

void sortTowardsLargest(StandIn* v, int left, int right, int largest, uint32_t seed)
{
    const int n = right - left + 1;
    if (n < 2)
        return;
    bool holdsLargest = false;
    for (int k = right; k >= left && !holdsLargest; --k)
        holdsLargest = v[k].key == largest;
    if (!holdsLargest)
        return;
    if (n == 2) {
        if (v[left].key > v[right].key)
            std::swap(v[left], v[right]);
        return;
    }
    stepSeed(seed);
    const int pivot = v[left + static_cast<int>(seed % static_cast<uint32_t>(n))].key;
    int i = left, j = right;
    do {
        while (v[i].key < pivot)
            ++i;
        while (v[j].key > pivot)
            --j;
        if (i <= j) {
            std::swap(v[i], v[j]);
            ++i;
            --j;
        }
    } while (i <= j);
    if (left < j)
        sortTowardsLargest(v, left, j, largest, seed);
    if (i < right)
        sortTowardsLargest(v, i, right, largest, seed);
}

// Stable LSD radix sort of records on one key (non-negative), 11 bits a pass.
template <typename Records>
void radixSortOnKey(Records& records, Records& scratch, int key)
{
    unsigned largest = 0;
    for (const EdgeRecord& r : records)
        largest = std::max(largest, unsigned(r.key[key]));
    scratch.resize(records.size());
    for (unsigned shift = 0; shift < 32 && (largest >> shift) != 0; shift += 11) {
        size_t counts[2048] = {};
        for (const EdgeRecord& r : records)
            ++counts[(unsigned(r.key[key]) >> shift) & 2047u];
        size_t at = 0;
        for (size_t& c : counts) {
            const size_t here = c;
            c = at;
            at += here;
        }
        for (const EdgeRecord& r : records)
            scratch[counts[(unsigned(r.key[key]) >> shift) & 2047u]++] = r;
        records.swap(scratch);
    }
}

// Sorts each run of equal key 0 in [begin, end), usually a few records,
// stably on key 1.
void sortRunsOnKey1(EdgeRecord* records, size_t begin, size_t end)
{
    const auto byKey1 = [](const EdgeRecord& x, const EdgeRecord& y) { return x.key[1] < y.key[1]; };
    while (begin < end) {
        size_t stop = begin + 1;
        while (stop < end && records[stop].key[0] == records[begin].key[0])
            ++stop;
        if (stop - begin > 16) {
            std::stable_sort(records + begin, records + stop, byKey1);
        } else {
            for (size_t i = begin + 1; i < stop; ++i) {
                const EdgeRecord r = records[i];
                size_t j = i;
                for (; j > begin && byKey1(r, records[j - 1]); --j)
                    records[j] = records[j - 1];
                records[j] = r;
            }
        }
        begin = stop;
    }
}

// Stable sort on key 0 and then key 1: a counting pass on key 0 (all keys
// below starts.size()), then each run of equal key 0 sorted stably on key 1.
template <typename Records>
void countingSortOnKeys01(Records& records, Records& scratch, std::vector<int>& starts)
{
    for (const EdgeRecord& r : records)
        ++starts[size_t(r.key[0]) + 1];
    for (size_t k = 1; k < starts.size(); ++k)
        starts[k] += starts[k - 1];
    scratch.resize(records.size());
    for (const EdgeRecord& r : records)
        scratch[size_t(starts[size_t(r.key[0])]++)] = r;
    records.swap(scratch);
    sortRunsOnKey1(records.data(), 0, records.size());
}

// The records other than those of key 0 `skipped`, every key 0 below
// `limit`, into the order of countingSortOnKeys01, by several threads: a
// stable split into ranges of key 0 (block counts combined in block order),
// then a counting sort of each range on its own. The records end in `out`
// (at least as long as the records kept); `scratch` is as long as `records`.
// Allocates everything before it writes.
struct RangeSort
{
    int threads = 1;
    int ranges = 0, width = 0, block = 0, blocks = 0;
    std::vector<int> counts;              // per block and range, then where each block's share goes
    std::vector<int> rangeStart;          // per range and one more
    std::vector<std::vector<int>> starts; // per worker: a counting array of one range

    bool prepare(size_t n, int limit, int workers)
    {
        threads = workers;
        ranges = std::min(limit, 8 * workers);
        width = limit / ranges + 1;
        block = blockSizeFor(int(n), 65536);
        blocks = blockCount(int(n), block);
        counts.assign(size_t(blocks) * size_t(ranges), 0);
        rangeStart.assign(size_t(ranges) + 1, 0);
        starts.assign(size_t(workers), std::vector<int>(size_t(width) + 1, 0));
        return true;
    }

    template <typename Records>
    size_t run(const Records& records, Records& scratch, Records& out, int skipped)
    {
        const int n = int(records.size());
        BlockQueue countQueue(blocks, 1);
        runWorkers(threads, [&](int) {
            int b = 0, e = 0;
            while (countQueue.next(b, e)) {
                int* c = &counts[size_t(b) * size_t(ranges)];
                for (int i = b * block; i < std::min(n, (b + 1) * block); ++i) {
                    if (records[size_t(i)].key[0] != skipped)
                        ++c[records[size_t(i)].key[0] / width];
                }
            }
        });
        // counts becomes, per block and range, where that block's records of the range start.
        int at = 0;
        for (int r = 0; r < ranges; ++r) {
            rangeStart[size_t(r)] = at;
            for (int b = 0; b < blocks; ++b) {
                int& c = counts[size_t(b) * size_t(ranges) + size_t(r)];
                const int here = c;
                c = at;
                at += here;
            }
        }
        rangeStart[size_t(ranges)] = at;
        BlockQueue splitQueue(blocks, 1);
        runWorkers(threads, [&](int) {
            int b = 0, e = 0;
            while (splitQueue.next(b, e)) {
                int* c = &counts[size_t(b) * size_t(ranges)];
                for (int i = b * block; i < std::min(n, (b + 1) * block); ++i) {
                    const EdgeRecord& r = records[size_t(i)];
                    if (r.key[0] != skipped)
                        scratch[size_t(c[r.key[0] / width]++)] = r;
                }
            }
        });
        BlockQueue rangeQueue(ranges, 1);
        runWorkers(threads, [&](int worker) {
            std::vector<int>& local = starts[size_t(worker)];
            int r = 0, e = 0;
            while (rangeQueue.next(r, e)) {
                const int begin = rangeStart[size_t(r)], end = rangeStart[size_t(r) + 1];
                if (begin == end)
                    continue;
                const int base = r * width;
                std::fill(local.begin(), local.end(), 0);
                for (int i = begin; i < end; ++i)
                    ++local[size_t(scratch[size_t(i)].key[0] - base) + 1];
                for (size_t k = 1; k < local.size(); ++k)
                    local[k] += local[k - 1];
                for (int i = begin; i < end; ++i) {
                    const EdgeRecord& rec = scratch[size_t(i)];
                    out[size_t(begin + local[size_t(rec.key[0] - base)]++)] = rec;
                }
                sortRunsOnKey1(out.data(), size_t(begin), size_t(end));
            }
        });
        return size_t(at);
    }
};

// The same order as sortEdgesInPlace, in linear time. All records are distinct
// (a good triangle has three distinct welded corners), so every sorted run has
// one possible result; only the final run of key 0, which is never sorted on
// key 1, keeps the order the quicksort on key 0 leaves, and that order is
// reproduced by running the quicksort only where those records go. Every
// allocation happens before the records are changed, so a failed one leaves
// them as they were.
template <typename Records>
void sortEdges(Records& edges)
{
    const size_t n = edges.size();
    int largest = edges[0].key[0];
    for (const EdgeRecord& r : edges)
        largest = std::max(largest, r.key[0]);

    // The final run's records and their order, from stand-ins.
    const int threads = threadsFor((long long)n, 65536);
    Array<StandIn> standIns;
    standIns.resize(n);
    std::atomic<size_t> inFinalRun{0};
    {
        BlockQueue queue(int(n), 65536);
        runWorkers(threads, [&](int) {
            int begin = 0, end = 0;
            size_t found = 0;
            while (queue.next(begin, end)) {
                for (int i = begin; i < end; ++i) {
                    standIns[size_t(i)] = StandIn{edges[size_t(i)].key[0], i};
                    found += edges[size_t(i)].key[0] == largest ? 1 : 0;
                }
            }
            inFinalRun += found;
        });
    }
    // They all end at the end, where the full sort puts them.
    const size_t finalCount = inFinalRun.load();
    Records finalRun, scratch;
    finalRun.reserve(finalCount);
    scratch.resize(n);
    const auto orderFinalRun = [&] {
        sortTowardsLargest(standIns.data(), 0, int(n) - 1, largest, kSortSeed);
        for (size_t k = n - finalCount; k < n; ++k)
            finalRun.push_back(edges[size_t(standIns[k].place)]); // within the reserved room
    };

    // Keys 0 are corner indices, at most about four per face: when they are
    // not far above the record count, one counting pass orders key 0.
    const bool counting = size_t(largest) <= 2 * n;
    RangeSort ranges;
    std::vector<int> starts;
    Records sorted;
    if (counting && threads > 1 && largest > 0) {
        ranges.prepare(n, largest, threads - 1);
        sorted.resize(n);
    } else if (counting) {
        starts.assign(size_t(largest) + 1, 0);
    }

    // Everything before the final run, in lexicographic order: the records are
    // made in ascending triangle order, so stable sorts on key 1 and then key
    // 0 leave key 2 ascending within equal keys 0 and 1.
    if (!sorted.empty()) {
        // The final run's order on a thread of its own beside the others;
        // both only read the records.
        std::thread beside;
        try {
            beside = std::thread(orderFinalRun);
        } catch (const std::system_error&) {
            orderFinalRun();
        }
        sorted.resize(ranges.run(edges, scratch, sorted, largest));
        if (beside.joinable())
            beside.join();
        edges.swap(sorted);
    } else {
        orderFinalRun();
        edges.erase(
            std::remove_if(edges.begin(), edges.end(), [&](const EdgeRecord& r) { return r.key[0] == largest; }),
            edges.end());
        if (!counting) {
            radixSortOnKey(edges, scratch, 1);
            radixSortOnKey(edges, scratch, 0);
        } else {
            countingSortOnKeys01(edges, scratch, starts);
        }
    }

    // The final run: runs of equal key 1 sorted on key 2, except the last.
    size_t runStart = 0;
    for (size_t i = 1; i < finalRun.size(); ++i) {
        if (finalRun[runStart].key[1] != finalRun[i].key[1]) {
            std::sort(finalRun.begin() + std::ptrdiff_t(runStart), finalRun.begin() + std::ptrdiff_t(i),
                      [](const EdgeRecord& x, const EdgeRecord& y) { return x.key[2] < y.key[2]; });
            runStart = i;
        }
    }
    edges.insert(edges.end(), finalRun.begin(), finalRun.end()); // within the old capacity
}

// ---------------------------------------------------------------- the run

// A corner of a good triangle seen from its vertex: the triangle's
// directions projected onto the plane of the vertex normal, and the corner
// angle there.
struct CornerInfo
{
    Vec3 s, t;
    float angle;
};

// A member of a vertex group, seen from the group's vertex.
struct MemberInfo
{
    int triangle;
    Vec3 s, t;   // directions projected onto the plane of the group's normal
    float angle; // corner angle at the group's vertex; 0 for a triangle without texture frame
};

class Generator
{
public:
    Generator(const STSpaceContext* context, float thresholdCos)
        : m_context(context)
        , m_thresholdCos(thresholdCos)
    {
    }

    int run();

private:
    // 3 or 4, or 0 for a face that is skipped.
    int faceCorners(int face) const { return m_corners[size_t(face)]; }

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
    bool groupBesideCornerWork(int frameCount);
    CornerInfo cornerInfo(int triangle, int corner) const;
    bool assignRecur(int triangle, VertexGroup* group);
    bool generateTSpaces();
    // The member sets of one group, their members one after another.
    struct MemberSet
    {
        int start, count;
        CornerFrame frame;
        int stored; // where the frame went (a corner's frame value), or kNotStored
    };
    struct GroupScratch
    {
        std::vector<MemberSet> sets;
        std::vector<int> setMembers, candidates, byTriangle, corners;
        std::vector<MemberInfo> info;
        void reserve(size_t largest);
    };
    // Writes the corner frames of the group's members; throws std::bad_alloc.
    void generateGroup(int groupIndex, GroupScratch& scratch);
    int storeFrame(int groupIndex, const MemberSet& set, bool orientPreserving);
    const CornerFrame& frameAt(int index) const;
    void copyFrame(int to, int from);
    void prepareGroup(const VertexGroup& group, std::vector<MemberInfo>& info, std::vector<int>& corners) const;
    CornerFrame evalTspace(const int* set, int count, const std::vector<MemberInfo>& info) const;
    void degenEpilogue();

    int slot(int triangle, int corner) const { return m_list[size_t(3 * triangle + corner)]; }
    int firstCornerWithValue(int triangle, int value) const
    {
        for (int i = 0; i < 3; ++i)
            if (slot(triangle, i) == value)
                return i;
        return 0;
    }

    const STSpaceContext* m_context;
    std::vector<unsigned char> m_corners;
    CornerData m_reader;
    float m_thresholdCos;
    bool m_allTriangles = false; // every face a triangle: each corner frame has one writer
    int m_total = 0; // triangles made from 3- and 4-corner faces
    int m_good = 0;  // non-degenerate triangles, first in the list after the prologue
    Array<int> m_list;
    Array<TriangleRecord> m_tris;
    Array<float> m_absArea;
    Array<VertexGroup> m_groups;
    Array<int> m_memberBuffer;
    int m_groupCount = 0;
    // The corner frames. With quads, the frames themselves. With triangles
    // only, every corner's frame value instead (kDefaultFrame, a group's
    // first member-set frame by group index, or kExtraFrame - i for further
    // member-set frames), so that the scattered writes go to a small array.
    Array<CornerFrame> m_frames;
    Array<int> m_frameOf;
    Array<CornerFrame> m_groupFrames;
    std::vector<CornerFrame> m_extraFrames;
    std::mutex m_extraLock;
    const CornerFrame m_defaultFrame{};
    Array<CornerInfo> m_cornerInfo; // per slot of a good triangle
};

int Generator::generateInitialList(int faces)
{
    if (m_allTriangles) {
        // Triangle f is face f, its frames 3f .. 3f + 2.
        BlockQueue queue(faces, 16384);
        runWorkers(threadsFor(faces, 32768), [&](int) {
            int begin = 0, end = 0;
            while (queue.next(begin, end)) {
                for (int f = begin; f < end; ++f) {
                    TriangleRecord r;
                    r.sourceFace = f;
                    r.frameOffset = 3 * f;
                    m_tris[size_t(f)] = r;
                    for (int c = 0; c < 3; ++c)
                        m_list[size_t(3 * f + c)] = makeIndex(f, c);
                }
            }
        });
        return 3 * faces;
    }
    int offset = 0;
    int triangle = 0;
    for (int f = 0; f < faces; ++f) {
        const int corners = faceCorners(f);
        if (corners != 3 && corners != 4)
            continue;
        auto start = [&](int a, int b, int c) {
            TriangleRecord& r = m_tris[size_t(triangle)];
            r = TriangleRecord{};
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

// A value below the minimum lowers it, otherwise one above the maximum raises
// it. The minimum never exceeds the maximum (not-a-number components never
// move either), so both can be tested without the "otherwise".
void growBox(Vec3& mn, Vec3& mx, Vec3 p)
{
    mn.x = p.x < mn.x ? p.x : mn.x;
    mx.x = p.x > mx.x ? p.x : mx.x;
    mn.y = p.y < mn.y ? p.y : mn.y;
    mx.y = p.y > mx.y ? p.y : mx.y;
    mn.z = p.z < mn.z ? p.z : mn.z;
    mx.z = p.z > mx.z ? p.z : mx.z;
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
    CellEntry* e = entries.data();
    Vec3 mn, mx;
#ifdef __SSE__
    // growBox four lanes at a time (the fourth lane, the slot, is ignored):
    // minps and maxps keep the current bound unless the new value is below
    // (above) it, exactly as the scalar rule.
    static_assert(sizeof(CellEntry) == 4 * sizeof(float), "a cell entry is one vector");
    __m128 vmn = _mm_loadu_ps(e[left].p), vmx = vmn;
    for (int l = left + 1; l <= right; ++l) {
        const __m128 v = _mm_loadu_ps(e[l].p);
        vmn = _mm_min_ps(v, vmn);
        vmx = _mm_max_ps(v, vmx);
    }
    float lanes[4];
    _mm_storeu_ps(lanes, vmn);
    mn = {lanes[0], lanes[1], lanes[2]};
    _mm_storeu_ps(lanes, vmx);
    mx = {lanes[0], lanes[1], lanes[2]};
#else
    mn = {e[left].p[0], e[left].p[1], e[left].p[2]};
    mx = mn;
    for (int l = left + 1; l <= right; ++l)
        growBox(mn, mx, Vec3{e[l].p[0], e[l].p[1], e[l].p[2]});
#endif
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
            if (e[iL].p[axis] < separation)
                ++iL;
            else
                readyLeft = true;
        }
        while (!readyRight && iL < iR) {
            if (e[iR].p[axis] < separation)
                readyRight = true;
            else
                --iR;
        }
        if (readyLeft && readyRight) {
            std::swap(e[iL], e[iR]);
            ++iL;
            --iR;
        }
    }
    if (iL == iR) {
        if (e[iR].p[axis] < separation)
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
    const int threads = threadsFor(slots, 65536);
    const int block = blockSizeFor(slots, 65536);
    const int blocks = blockCount(slots, block);
    Array<int> table; // every slot is placed
    std::vector<int> counts, offsets, blockStarts;
    Array<uint16_t> cellOf;
    std::vector<Vec3> blockMin, blockMax;
    try {
        table.resize(size_t(slots));
        counts.assign(kCells, 0);
        offsets.assign(kCells, 0);
        blockStarts.assign(size_t(blocks) * kCells, 0);
        cellOf.resize(size_t(slots));
        blockMin.resize(size_t(blocks));
        blockMax.resize(size_t(blocks));
    } catch (const std::bad_alloc&) {
        weldSlow();
        return;
    }

    // The box starts at corner 0 of face 0 even when that face is skipped,
    // and grows over the slots from 1 on. Each block's bound is the first of
    // its values that the scan would keep; combined in block order they give
    // the bound of the whole scan, bit for bit.
    float first[3];
    m_context->callbacks->getPosition(m_context, first, 0, 0);
    Vec3 mn{first[0], first[1], first[2]}, mx = mn;
    {
        const float inf = std::numeric_limits<float>::infinity();
        BlockQueue queue(blocks, 1);
        runWorkers(threads, [&](int) {
            int b = 0, e = 0;
            while (queue.next(b, e)) {
                Vec3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
                const int stop = std::min(slots, (b + 1) * block);
                for (int i = std::max(1, b * block); i < stop; ++i)
                    growBox(lo, hi, m_reader.position(m_list[size_t(i)]));
                blockMin[size_t(b)] = lo;
                blockMax[size_t(b)] = hi;
            }
        });
    }
    for (int b = 0; b < blocks; ++b) {
        const Vec3 lo = blockMin[size_t(b)], hi = blockMax[size_t(b)];
        mn.x = lo.x < mn.x ? lo.x : mn.x;
        mn.y = lo.y < mn.y ? lo.y : mn.y;
        mn.z = lo.z < mn.z ? lo.z : mn.z;
        mx.x = hi.x > mx.x ? hi.x : mx.x;
        mx.y = hi.y > mx.y ? hi.y : mx.y;
        mx.z = hi.z > mx.z ? hi.z : mx.z;
    }
    const int axis = chooseAxis(mn, mx);
    const float lo = axisValue(mn, axis), hi = axisValue(mx, axis);

    // The slots of each cell in ascending order: counted per block, then
    // placed by each block from where its share of the cell starts.
    {
        BlockQueue queue(blocks, 1);
        runWorkers(threads, [&](int) {
            int b = 0, e = 0;
            while (queue.next(b, e)) {
                int* count = &blockStarts[size_t(b) * kCells];
                const int stop = std::min(slots, (b + 1) * block);
                for (int i = b * block; i < stop; ++i) {
                    const int c = cellOfValue(lo, hi, axisValue(m_reader.position(m_list[size_t(i)]), axis));
                    cellOf[size_t(i)] = static_cast<uint16_t>(c);
                    ++count[c];
                }
            }
        });
    }
    int at = 0;
    for (int k = 0; k < kCells; ++k) {
        offsets[size_t(k)] = at;
        for (int b = 0; b < blocks; ++b) {
            int& start = blockStarts[size_t(b) * kCells + size_t(k)];
            const int here = start;
            start = at;
            at += here;
        }
        counts[size_t(k)] = at - offsets[size_t(k)];
    }
    {
        BlockQueue queue(blocks, 1);
        runWorkers(threads, [&](int) {
            int b = 0, e = 0;
            while (queue.next(b, e)) {
                int* start = &blockStarts[size_t(b) * kCells];
                const int stop = std::min(slots, (b + 1) * block);
                for (int i = b * block; i < stop; ++i)
                    table[size_t(start[cellOf[size_t(i)]]++)] = i;
            }
        });
    }
    int fullest = 0;
    for (int k = 0; k < kCells; ++k)
        fullest = std::max(fullest, counts[size_t(k)]);

    // Cells are independent: each slot lies in one cell and a merge reads and
    // writes only the list entries of its own cell's slots.
    std::vector<std::vector<CellEntry>> buffers(static_cast<size_t>(threads));
    bool haveBuffer = true;
    try {
        for (auto& buffer : buffers)
            buffer.resize(size_t(fullest));
    } catch (const std::bad_alloc&) {
        haveBuffer = false;
    }
    if (!haveBuffer) {
        for (int k = 0; k < kCells; ++k) {
            if (counts[size_t(k)] >= 2)
                weldCellByScan(&table[size_t(offsets[size_t(k)])], counts[size_t(k)]);
        }
        return;
    }
    BlockQueue queue(kCells, 8);
    const bool done = runWorkers(threads, [&](int worker) {
        std::vector<CellEntry>& buffer = buffers[size_t(worker)];
        int begin = 0, end = 0;
        while (queue.next(begin, end)) {
            for (int k = begin; k < end; ++k) {
                const int count = counts[size_t(k)];
                if (count < 2)
                    continue;
                const int* cell = &table[size_t(offsets[size_t(k)])];
                for (int e = 0; e < count; ++e) {
                    const Vec3 p = m_reader.position(m_list[size_t(cell[e])]);
                    buffer[size_t(e)] = {{p.x, p.y, p.z}, cell[e]};
                }
                mergeVertsFast(buffer, 0, count - 1);
            }
        }
    });
    if (!done)
        throw std::bad_alloc(); // cannot happen: the buffers were allocated up front
}

void Generator::degenPrologue()
{
    // Only the two halves of a quad share a source face.
    for (int t = 0; !m_allTriangles && t < m_total - 1;) {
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
    for (int t = 0; m_good < m_total && t < m_good; ++t) {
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
    m_absArea.resize(size_t(m_good)); // written for every triangle below
    // Each triangle's record is its own.
    BlockQueue queue(m_good, 16384);
    runWorkers(threadsFor(m_good, 32768), [&](int) {
        int begin = 0, end = 0;
        while (queue.next(begin, end)) {
            for (int f = begin; f < end; ++f) {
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
        }
    });
    // The halves of a quad must agree on orientation.
    for (int t = 0; !m_allTriangles && t < m_good - 1;) {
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
    Array<EdgeRecord> edges;
    try {
        edges.resize(size_t(3 * m_good));
    } catch (const std::bad_alloc&) {
        linkNeighboursByScan();
        return;
    }
    const int n = 3 * m_good;
    if (n == 0)
        return;
    const int threads = threadsFor(n, 65536);
    {
        BlockQueue queue(m_good, 16384);
        runWorkers(threads, [&](int) {
            int begin = 0, end = 0;
            while (queue.next(begin, end)) {
                for (int f = begin; f < end; ++f) {
                    for (int i = 0; i < 3; ++i) {
                        const int a = slot(f, i), b = slot(f, (i + 1) % 3);
                        edges[size_t(3 * f + i)] = EdgeRecord{{std::min(a, b), std::max(a, b), f}};
                    }
                }
            }
        });
    }
    try {
        sortEdges(edges);
    } catch (const std::bad_alloc&) {
        sortEdgesInPlace(edges);
    }

    // Records of equal keys 0 and 1 are adjacent and only they are paired; a
    // good triangle's edges have distinct corner pairs, so each run of key 0
    // writes neighbour entries no other run touches. Runs of key 0 can
    // therefore be linked apart, in pieces that end where key 0 changes.
    const int pieces = threads == 1 ? 1 : 8 * threads;
    std::vector<int> bounds(size_t(pieces) + 1, n);
    bounds[0] = 0;
    for (int k = 1; k < pieces; ++k) {
        int at = std::max(bounds[size_t(k - 1)], int((long long)n * k / pieces));
        while (at > 0 && at < n && edges[size_t(at)].key[0] == edges[size_t(at - 1)].key[0])
            ++at;
        bounds[size_t(k)] = at;
    }
    BlockQueue queue(pieces, 1);
    runWorkers(threads, [&](int) {
        int piece = 0, unused = 0;
        while (queue.next(piece, unused)) {
            const int stop = bounds[size_t(piece) + 1];
            for (int i = bounds[size_t(piece)]; i < stop; ++i) {
                const int a = edges[size_t(i)].key[0], b = edges[size_t(i)].key[1], f = edges[size_t(i)].key[2];
                const int edgeF = edgeOf(f, a, b);
                if (m_tris[size_t(f)].neighbours[edgeF] != -1)
                    continue;
                const int fromF = slot(f, edgeF), toF = slot(f, (edgeF + 1) % 3);
                for (int j = i + 1; j < stop && edges[size_t(j)].key[0] == a && edges[size_t(j)].key[1] == b; ++j) {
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
    });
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
        // Room for the most groups there can be; only the groups made are touched.
        m_groups.reserve(size_t(3 * m_good));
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
            m_groups.push_back(VertexGroup{});
            ++m_groupCount;
            VertexGroup* g = &m_groups.back();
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

// Every member of a group reaches the group's vertex through a corner whose
// list value is the representative, so all members share one normal, and a
// member's projected directions and corner angle are those of that corner.
CornerInfo Generator::cornerInfo(int f, int i) const
{
    const Vec3 n = m_reader.normal(slot(f, i));
    const TriangleRecord& r = m_tris[size_t(f)];
    CornerInfo m;
    m.s = normalizeIfNonZero(projectOntoPlane(n, r.s));
    m.t = normalizeIfNonZero(projectOntoPlane(n, r.t));
    const Vec3 p0 = m_reader.position(slot(f, (i + 2) % 3));
    const Vec3 p1 = m_reader.position(slot(f, i));
    const Vec3 p2 = m_reader.position(slot(f, (i + 1) % 3));
    const Vec3 e1 = normalizeIfNonZero(projectOntoPlane(n, p0 - p1));
    const Vec3 e2 = normalizeIfNonZero(projectOntoPlane(n, p2 - p1));
    double cosine = dot(e1, e2);
    cosine = cosine > 1.0 ? 1.0 : (cosine < -1.0 ? -1.0 : cosine);
    m.angle = static_cast<float>(std::acos(cosine));
    return m;
}

void Generator::prepareGroup(const VertexGroup& g, std::vector<MemberInfo>& info, std::vector<int>& corners) const
{
    info.resize(size_t(g.memberCount));
    corners.resize(size_t(g.memberCount));
    for (int l = 0; l < g.memberCount; ++l) {
        const int f = g.members[l];
        const TriangleRecord& r = m_tris[size_t(f)];
        const int i = firstCornerWithValue(f, g.representative);
        const CornerInfo& c = m_cornerInfo[size_t(3 * f + i)];
        MemberInfo& m = info[size_t(l)];
        m.triangle = f;
        m.s = c.s;
        m.t = c.t;
        m.angle = (r.flags & WILDCARD) ? 0.0f : c.angle;
        corners[size_t(l)] = i;
    }
}

// Grouping walks the neighbour links on this thread while the others reset
// the corner frames and work out the corner information of every good
// triangle (which depends on the triangle alone). The two sides share no
// written field: grouping writes the groups and orientation of triangles,
// the others only read the triangles' directions.
bool Generator::groupBesideCornerWork(int frameCount)
{
    BlockQueue frameQueue(frameCount, 65536);
    BlockQueue cornerQueue(m_good, 8192);
    bool grouped = false;
    const int threads = threadsFor(std::max(frameCount, 3 * m_good), 131072);
    const bool done = runWorkers(threads, [&](int worker) {
        if (worker == 0)
            grouped = build4RuleGroups();
        int begin = 0, end = 0;
        while (frameQueue.next(begin, end))
            if (m_allTriangles)
                std::fill(m_frameOf.begin() + begin, m_frameOf.begin() + end, kDefaultFrame);
            else
                std::fill(m_frames.begin() + begin, m_frames.begin() + end, CornerFrame{});
        while (cornerQueue.next(begin, end)) {
            for (int f = begin; f < end; ++f) {
                for (int i = 0; i < 3; ++i)
                    m_cornerInfo[size_t(3 * f + i)] = cornerInfo(f, i);
            }
        }
    });
    return done && grouped;
}

// The frame of one member set (members by their place in the group, in
// ascending triangle order): angle-weighted sums over its textured members.
CornerFrame Generator::evalTspace(const int* set, int count, const std::vector<MemberInfo>& info) const
{
    CornerFrame res;
    res.s = res.t = Vec3{};
    res.magS = res.magT = 0;
    float angleSum = 0;
    for (int k = 0; k < count; ++k) {
        const MemberInfo& m = info[size_t(set[k])];
        const TriangleRecord& r = m_tris[size_t(m.triangle)];
        if (r.flags & WILDCARD)
            continue;
        res.s = res.s + m.angle * m.s;
        res.t = res.t + m.angle * m.t;
        res.magS += m.angle * r.magS;
        res.magT += m.angle * r.magT;
        angleSum += m.angle;
    }
    res.s = normalizeIfNonZero(res.s);
    res.t = normalizeIfNonZero(res.t);
    if (angleSum > 0) {
        res.magS /= angleSum;
        res.magT /= angleSum;
    }
    return res;
}

// At the threshold cosine -1 a member leaves another's set only when their
// directions are opposite (or not numbers). When every direction is finite,
// of about unit length and within about 78 degrees of the first member's, no
// two are more than about 157 degrees apart: their dot products stay near
// -0.92 or above whatever the rounding, so every member's set is the group.
bool directionsAlike(const std::vector<MemberInfo>& info)
{
    const Vec3 s0 = info[0].s, t0 = info[0].t;
    for (const MemberInfo& m : info) {
        const float ss = dot(m.s, m.s), tt = dot(m.t, m.t);
        if (!(ss >= 0.999f && ss <= 1.001f && tt >= 0.999f && tt <= 1.001f && dot(m.s, s0) >= 0.2f &&
              dot(m.t, t0) >= 0.2f))
            return false;
    }
    return true;
}

bool Generator::generateTSpaces()
{
    int largest = 0;
    for (int g = 0; g < m_groupCount; ++g)
        largest = std::max(largest, m_groups[size_t(g)].memberCount);
    if (largest == 0)
        return true;
    // With triangles only, every corner frame belongs to one member of one
    // group, so groups can be worked on apart; a quad's shared corners are
    // written by two groups, in group order, so those meshes go in order.
    const int threads = m_allTriangles ? threadsFor(m_groupCount, 16384) : 1;
    if (m_allTriangles)
        m_groupFrames.resize(size_t(m_groupCount)); // each group writes its own
    BlockQueue queue(m_groupCount, 4096);
    return runWorkers(threads, [&](int) {
        GroupScratch scratch;
        scratch.reserve(size_t(largest));
        int begin = 0, end = 0;
        while (queue.next(begin, end)) {
            for (int gi = begin; gi < end; ++gi)
                generateGroup(gi, scratch);
        }
    });
}

// A group's first member set is stored under the group's index, any further
// one (directions far apart) among the extra frames.
int Generator::storeFrame(int groupIndex, const MemberSet& set, bool orientPreserving)
{
    const CornerFrame& source = set.frame;
    const CornerFrame frame{source.s, source.magS, source.t, source.magT, 1, orientPreserving};
    if (set.start == 0) {
        m_groupFrames[size_t(groupIndex)] = frame;
        return groupIndex;
    }
    std::lock_guard<std::mutex> lock(m_extraLock);
    m_extraFrames.push_back(frame);
    return kExtraFrame - int(m_extraFrames.size() - 1);
}

const CornerFrame& Generator::frameAt(int index) const
{
    if (!m_allTriangles)
        return m_frames[size_t(index)];
    const int value = m_frameOf[size_t(index)];
    if (value >= 0)
        return m_groupFrames[size_t(value)];
    return value == kDefaultFrame ? m_defaultFrame : m_extraFrames[size_t(kExtraFrame - value)];
}

void Generator::copyFrame(int to, int from)
{
    if (m_allTriangles)
        m_frameOf[size_t(to)] = m_frameOf[size_t(from)];
    else
        m_frames[size_t(to)] = m_frames[size_t(from)];
}

void Generator::GroupScratch::reserve(size_t largest)
{
    sets.reserve(largest);
    candidates.reserve(largest);
    byTriangle.reserve(largest);
    setMembers.reserve(largest);
    info.reserve(largest);
    corners.reserve(largest);
}

void Generator::generateGroup(int groupIndex, GroupScratch& scratch)
{
    const VertexGroup& g = m_groups[size_t(groupIndex)];
    auto& sets = scratch.sets;
    auto& setMembers = scratch.setMembers;
    auto& candidates = scratch.candidates;
    auto& byTriangle = scratch.byTriangle;
    auto& info = scratch.info;
    auto& corners = scratch.corners;
    sets.clear();
    setMembers.clear();
    prepareGroup(g, info, corners);
    // Candidates are taken in ascending triangle order (the members are
    // distinct triangles, so this is the order any sort of them gives).
    byTriangle.resize(size_t(g.memberCount));
    for (int j = 0; j < g.memberCount; ++j)
        byTriangle[size_t(j)] = j;
    std::sort(byTriangle.begin(), byTriangle.end(),
              [&](int a, int b) { return info[size_t(a)].triangle < info[size_t(b)].triangle; });
    const bool wholeGroup = m_thresholdCos == -1.0f && directionsAlike(info);
    for (int l = 0; l < g.memberCount; ++l) {
        const MemberInfo& mf = info[size_t(l)];
        const TriangleRecord& rf = m_tris[size_t(mf.triangle)];
        candidates.clear();
        if (wholeGroup) {
            candidates = byTriangle;
        } else {
            for (const int j : byTriangle) {
                const MemberInfo& mm = info[size_t(j)];
                const TriangleRecord& rm = m_tris[size_t(mm.triangle)];
                const bool any = rf.sourceFace == rm.sourceFace || (rf.flags & WILDCARD) || (rm.flags & WILDCARD);
                if (any || (dot(mf.s, mm.s) > m_thresholdCos && dot(mf.t, mm.t) > m_thresholdCos))
                    candidates.push_back(j);
            }
        }
        const MemberSet* set = nullptr;
        for (const MemberSet& existing : sets) {
            if (existing.count == int(candidates.size()) &&
                std::equal(candidates.begin(), candidates.end(), setMembers.begin() + existing.start)) {
                set = &existing;
                break;
            }
        }
        if (!set) {
            const int start = int(setMembers.size());
            setMembers.insert(setMembers.end(), candidates.begin(), candidates.end());
            sets.push_back({start, int(candidates.size()),
                            evalTspace(setMembers.data() + start, int(candidates.size()), info), kNotStored});
            set = &sets.back();
        }
        const int c = corners[size_t(l)];
        const size_t at = size_t(rf.frameOffset + rf.cornerNumbers[c]);
        if (m_allTriangles) {
            // The only writer of this corner.
            MemberSet& stored = sets[size_t(set - sets.data())];
            if (stored.stored == kNotStored)
                stored.stored = storeFrame(groupIndex, stored, g.orientPreserving);
            m_frameOf[at] = stored.stored;
            continue;
        }
        CornerFrame& frame = m_frames[at];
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

void Generator::degenEpilogue()
{
    // The first good slot of every corner index (-1: none), built only when a
    // degenerate triangle needs it; a plain scan when memory is short.
    std::vector<int> firstGoodSlot;
    if (m_good < m_total) {
        try {
            firstGoodSlot.assign(size_t(4) * m_corners.size(), -1);
            for (int j = 3 * m_good - 1; j >= 0; --j)
                firstGoodSlot[size_t(m_list[size_t(j)])] = j;
        } catch (const std::bad_alloc&) {
            firstGoodSlot.clear();
        }
    }
    auto firstGood = [&](int index) {
        if (!firstGoodSlot.empty())
            return firstGoodSlot[size_t(index)];
        for (int j = 0; j < 3 * m_good; ++j)
            if (m_list[size_t(j)] == index)
                return j;
        return -1;
    };
    for (int t = m_good; t < m_total; ++t) {
        const TriangleRecord& r = m_tris[size_t(t)];
        if (r.flags & QUAD_SIBLING_DEGENERATE)
            continue;
        for (int i = 0; i < 3; ++i) {
            const int j = firstGood(slot(t, i));
            if (j >= 0) {
                const TriangleRecord& good = m_tris[size_t(j / 3)];
                copyFrame(r.frameOffset + r.cornerNumbers[i], good.frameOffset + good.cornerNumbers[j % 3]);
            }
        }
    }
    // Only the halves of a quad are marked.
    for (int t = 0; !m_allTriangles && t < m_good; ++t) {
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
    int frameCount = 0;
    try {
        m_corners.resize(size_t(faces));
        bool allTriangles = true;
        for (int f = 0; f < faces; ++f) {
            const int corners = cb->getNumVerticesOfFace(m_context, f);
            m_corners[size_t(f)] = static_cast<unsigned char>(corners == 3 || corners == 4 ? corners : 0);
            m_total += corners == 3 ? 1 : (corners == 4 ? 2 : 0);
            allTriangles = allTriangles && corners == 3;
        }
        if (m_total == 0)
            return 0;
        if (!allTriangles) {
            m_reader.faceOffset.resize(size_t(faces));
            int offset = 0;
            for (int f = 0; f < faces; ++f) {
                m_reader.faceOffset[size_t(f)] = offset;
                offset += faceCorners(f);
            }
            frameCount = offset;
        } else {
            frameCount = 3 * faces;
        }
        m_allTriangles = allTriangles;
        if (!m_reader.read(m_context, m_corners, frameCount))
            return 0;

        // Both filled whole by generateInitialList.
        m_list.resize(size_t(3 * m_total));
        m_tris.resize(size_t(m_total));
        if (generateInitialList(faces) != frameCount)
            return 0; // cannot happen: both count the corners of the accepted faces
        weld();

        std::atomic<int> degenerate{0};
        BlockQueue degenerateQueue(m_total, 16384);
        runWorkers(threadsFor(m_total, 32768), [&](int) {
            int begin = 0, end = 0, found = 0;
            while (degenerateQueue.next(begin, end)) {
                for (int t = begin; t < end; ++t) {
                    const Vec3 p0 = m_reader.position(slot(t, 0)), p1 = m_reader.position(slot(t, 1)),
                               p2 = m_reader.position(slot(t, 2));
                    if (p0 == p1 || p0 == p2 || p1 == p2) {
                        m_tris[size_t(t)].flags |= DEGENERATE;
                        ++found;
                    }
                }
            }
            degenerate += found;
        });
        m_good = m_total - degenerate.load();
        degenPrologue();
        initTriangleRecords();
        if (m_allTriangles)
            m_frameOf.resize(size_t(frameCount));
        else
            m_frames.resize(size_t(frameCount));
        m_cornerInfo.resize(size_t(3 * m_good));
        if (!groupBesideCornerWork(frameCount))
            return 0;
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
            const CornerFrame& frame = frameAt(index++);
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

void tspace_edges::sortFast(std::vector<EdgeRecord>& edges)
{
    if (!edges.empty())
        sortEdges(edges);
}

void tspace_edges::sortLiteral(std::vector<EdgeRecord>& edges)
{
    sortEdgesInPlace(edges);
}

void setTangentSpaceThreads(int threads)
{
    g_threadLimit = threads;
}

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
