#pragma once

// Parallel loops of the reconstruction.
//
// Every parallel loop of the library goes through ParallelFor / ParallelSum so
// that (a) the schedule is the static one (the range cut into one contiguous
// chunk per thread, in thread order), (b) no exception leaves a parallel region:
// the first one thrown by any iteration is rethrown on the calling thread after
// the loop, and (c) per-thread structures (node allocators, neighbour keys) can
// be indexed by ThreadNum() inside a loop body.
//
// The thread count is OpenMP's (omp_get_max_threads), but the loops run on a
// pool of our own: the chunks of a loop are claimed by whichever threads are
// running, the calling thread included, and ThreadNum() is the chunk's number
// (chunk t always covers the same range and sees the same per-thread slot, so
// results do not depend on which thread ran it). A loop never waits for a
// thread that has not started on it: on a loaded machine, where pool threads are
// descheduled, the threads that do run take over their chunks, instead of every
// fork and join waiting for the slowest thread to be scheduled again.

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include <omp.h>

namespace surface_fit {

// Number of threads a parallel loop uses (the OpenMP maximum thread count, >= 1).
// Per-thread arrays are sized with it.
int ThreadCount();

// Index of the calling thread inside the running parallel loop, 0 outside.
int ThreadNum();

// The processor's spin-wait hint.
inline void SpinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A lock for very short sections entered at a high rate from a parallel loop
// (a vertex appended to the mesh): it spins instead of sleeping.
class SpinLock
{
public:
    void lock()
    {
        for (;;)
        {
            if (!_locked.exchange(true, std::memory_order_acquire))
                return;
            while (_locked.load(std::memory_order_relaxed))
            {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
        }
    }
    bool try_lock() { return !_locked.load(std::memory_order_relaxed) && !_locked.exchange(true, std::memory_order_acquire); }
    void unlock() { _locked.store(false, std::memory_order_release); }

private:
    std::atomic<bool> _locked{false};
};

// The named critical sections of the library. A plain mutex each; they guard
// only short, non-blocking sections.
struct NamedSections
{
    static std::mutex CoredVectorMeshData_addOutOfCorePoint_s;
    // Node creation: one of a set of mutexes, picked by the parent node, so that
    // threads creating children of different nodes rarely wait for each other.
    static std::mutex& RegularTreeNode__NeighborKey__Run(const void* parent);
    static std::mutex SparseNodeData__operator;
    static std::mutex set_fem_1_validity_flags;
    static std::mutex set_fem_2_validity_flags;
    static std::mutex unnamed; // the atomic addition of a 3-D point
};

namespace detail {
// Runs fn(context, t) once for every t in [0, count), on the calling thread and
// the pool, with ThreadNum() == t inside; returns when all have returned. fn
// must not throw. Calls from inside a chunk, or while another host thread owns
// the pool, run every chunk on the calling thread.
void RunChunks(int count, void (*fn)(void*, int), void* context);

// Holds the first exception of a loop.
class FirstException
{
public:
    void capture()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_exception)
            _exception = std::current_exception();
        _failed.store(true, std::memory_order_relaxed);
    }
    bool failed() const { return _failed.load(std::memory_order_relaxed); }
    void rethrow()
    {
        if (_exception)
            std::rethrow_exception(_exception);
    }

private:
    std::mutex _mutex;
    std::exception_ptr _exception;
    std::atomic<bool> _failed{false};
};

// The static schedule: chunk `t` of `threads` over [begin, end).
inline void StaticChunk(long long begin, long long end, int t, int threads, long long& b, long long& e)
{
    long long n = end - begin, q = n / threads, r = n % threads;
    b = begin + t * q + (t < r ? t : r);
    e = b + q + (t < r ? 1 : 0);
}

// Runs body(t) for t = 0 .. threads - 1 (t = thread number) and returns when all
// are done. Bodies may wait for each other only on work that a running body has
// claimed (a body is started only by a thread that runs it to its end).
template <class Body>
void RunTeam(int threads, Body&& body)
{
    if (threads <= 1)
    {
        body(0);
        return;
    }
    using B = typename std::remove_reference<Body>::type;
    RunChunks(
        threads, [](void* context, int t) { (*static_cast<B*>(context))(t); },
        const_cast<void*>(static_cast<const void*>(&body)));
}
} // namespace detail

// Ranges shorter than this run on the calling thread (thread number 0): a team
// costs more than the work.
constexpr long long kSerialBelow = 64;

// for (i = begin; i < end; i++) body(i), statically scheduled over ThreadCount() threads.
template <class Body>
void ParallelFor(long long begin, long long end, Body&& body)
{
    if (end <= begin)
        return;
    if (end - begin < kSerialBelow)
    {
        for (long long i = begin; i < end; i++)
            body(i);
        return;
    }
    int threads = ThreadCount();
    if (end - begin < threads)
        threads = static_cast<int>(end - begin);
    detail::FirstException first;
    detail::RunTeam(threads, [&](int t) {
        long long b, e;
        detail::StaticChunk(begin, end, t, threads, b, e);
        for (long long i = b; i < e && !first.failed(); i++)
        {
            try
            {
                body(i);
            }
            catch (...)
            {
                first.capture();
            }
        }
    });
    first.rethrow();
}

// ParallelFor for ranges of cheap iterations: a range shorter than two grains runs
// on the calling thread, a longer one on the whole team. The team size is never
// reduced: the runtime parks and wakes pool threads whenever consecutive regions
// ask for different team sizes, which costs far more than a small loop.
template <class Body>
void ParallelForGrain(long long begin, long long end, long long grain, Body&& body)
{
    if (end <= begin)
        return;
    if (end - begin < 2 * grain || end - begin < kSerialBelow || ThreadCount() == 1)
    {
        for (long long i = begin; i < end; i++)
            body(i);
        return;
    }
    ParallelFor(begin, end, body);
}

// ParallelForGrain with chunks of `chunk` iterations handed out on demand: for
// ranges whose costly iterations cluster (cells near the surface in a slab), where a
// static split would leave most threads idle. Iterations run in no fixed order.
template <class Body>
void ParallelForDynamic(long long begin, long long end, long long grain, long long chunk, Body&& body)
{
    if (end <= begin)
        return;
    if (end - begin < 2 * grain || end - begin < kSerialBelow || ThreadCount() == 1)
    {
        for (long long i = begin; i < end; i++)
            body(i);
        return;
    }
    if (chunk < 1)
        chunk = 1;
    std::atomic<long long> next{begin};
    detail::FirstException first;
    detail::RunTeam(ThreadCount(), [&](int) {
        while (!first.failed())
        {
            long long b = next.fetch_add(chunk, std::memory_order_relaxed);
            if (b >= end)
                break;
            long long e = b + chunk < end ? b + chunk : end;
            for (long long i = b; i < e; i++)
            {
                try
                {
                    body(i);
                }
                catch (...)
                {
                    first.capture();
                    break;
                }
            }
        }
    });
    first.rethrow();
}

// Runs body(task) for task = 0 .. count - 1 on the whole team (task i on thread
// i mod the team size), whatever the count: a few large independent tasks.
template <class Body>
void ParallelTasks(int count, Body&& body)
{
    if (count <= 0)
        return;
    int threads = ThreadCount();
    if (threads <= 1 || count == 1)
    {
        for (int i = 0; i < count; i++)
            body(i);
        return;
    }
    detail::FirstException first;
    detail::RunTeam(threads, [&](int t) {
        for (int i = t; i < count && !first.failed(); i += threads)
        {
            try
            {
                body(i);
            }
            catch (...)
            {
                first.capture();
            }
        }
    });
    first.rethrow();
}

// Runs body(task) for task = 0 .. count - 1 on the whole team, the tasks handed out
// one at a time in order (a few large tasks of uneven size), whatever the count.
template <class Body>
void ParallelTasksOnDemand(int count, Body&& body)
{
    if (count <= 0)
        return;
    if (ThreadCount() <= 1 || count == 1)
    {
        for (int i = 0; i < count; i++)
            body(i);
        return;
    }
    std::atomic<int> next{0};
    detail::FirstException first;
    detail::RunTeam(ThreadCount() < count ? ThreadCount() : count, [&](int) {
        while (!first.failed())
        {
            int i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count)
                break;
            try
            {
                body(i);
            }
            catch (...)
            {
                first.capture();
            }
        }
    });
    first.rethrow();
}

// Sum over i of N values accumulated by body(i, double (&sums)[N]); per-thread
// partial sums added in thread order (the `+` reduction of the loop).
template <int N, class Body>
void ParallelSums(long long begin, long long end, double (&result)[N], Body&& body)
{
    for (int k = 0; k < N; k++)
        result[k] = 0;
    if (end <= begin)
        return;
    if (end - begin < kSerialBelow)
    {
        for (long long i = begin; i < end; i++)
            body(i, result);
        return;
    }
    int threads = ThreadCount();
    if (end - begin < threads)
        threads = static_cast<int>(end - begin);
    std::vector<double> partial(static_cast<size_t>(threads) * N, 0.0);
    detail::FirstException first;
    detail::RunTeam(threads, [&](int t) {
        long long b, e;
        detail::StaticChunk(begin, end, t, threads, b, e);
        double local[N];
        for (int k = 0; k < N; k++)
            local[k] = 0;
        for (long long i = b; i < e && !first.failed(); i++)
        {
            try
            {
                body(i, local);
            }
            catch (...)
            {
                first.capture();
            }
        }
        for (int k = 0; k < N; k++)
            partial[static_cast<size_t>(t) * N + k] = local[k];
    });
    first.rethrow();
    for (int t = 0; t < threads; t++)
        for (int k = 0; k < N; k++)
            result[k] += partial[static_cast<size_t>(t) * N + k];
}

// One sum: ParallelSum(b, e, [&](long long i) { return term(i); }).
template <class Body>
double ParallelSum(long long begin, long long end, Body&& body)
{
    double r[1];
    ParallelSums<1>(begin, end, r, [&](long long i, double (&s)[1]) { s[0] += body(i); });
    return r[0];
}

// Additions scattered over an array by a parallel loop (a[j] += v from many
// iterations), summed in an order that depends on the thread count only: chunk 0
// of the loop adds into the array itself, every other chunk into sums of its own
// (pages allocated on first touch), which combine() adds into the array in chunk
// order afterwards. On one thread this is the plain serial sum. Used from the
// loop's body through add(); combine() runs after the loop.
template <class T>
class ChunkSums
{
public:
    explicit ChunkSums(const T& zero = T()) : _zero(zero), _chunks(static_cast<size_t>(ThreadCount())) {}

    // direct += v on chunk 0, slot j of the calling chunk's own sums otherwise.
    // `direct` must be the element that combine() passes for j.
    template <class V>
    void add(T& direct, size_t j, const V& v)
    {
        int t = ThreadNum();
        if (t == 0)
            direct += v;
        else
            at(t, j) += v;
    }

    // The calling chunk's sum for slot j (chunk > 0), zero when first touched.
    T& at(int chunk, size_t j)
    {
        std::vector<std::unique_ptr<Page>>& pages = _chunks[static_cast<size_t>(chunk)];
        size_t p = j >> kLogPage, k = j & (kPage - 1);
        if (p >= pages.size())
            pages.resize(p + 1);
        if (!pages[p])
            pages[p].reset(new Page());
        Page& page = *pages[p];
        if (!page.used[k])
        {
            page.used[k] = 1;
            page.value[k] = _zero;
        }
        return page.value[k];
    }

    // apply(j, sum) for every slot that chunks 1.. touched, in chunk order for
    // each slot (slots in parallel); frees the sums.
    template <class Apply>
    void combine(Apply&& apply)
    {
        size_t pages = 0;
        for (const auto& c : _chunks)
            pages = c.size() > pages ? c.size() : pages;
        ParallelForGrain(0, static_cast<long long>(pages), 2, [&](long long p) {
            size_t up = static_cast<size_t>(p);
            for (size_t t = 1; t < _chunks.size(); t++)
                if (up < _chunks[t].size() && _chunks[t][up])
                {
                    const Page& page = *_chunks[t][up];
                    for (size_t k = 0; k < kPage; k++)
                        if (page.used[k])
                            apply((up << kLogPage) + k, page.value[k]);
                }
        });
        for (auto& c : _chunks)
            std::vector<std::unique_ptr<Page>>().swap(c);
    }

private:
    static constexpr int kLogPage = 9;
    static constexpr size_t kPage = size_t(1) << kLogPage;
    struct Page
    {
        T value[kPage];
        unsigned char used[kPage] = {};
    };
    T _zero;
    std::vector<std::vector<std::unique_ptr<Page>>> _chunks;
};

// a += b as a compare-and-swap loop on the value's bits.
inline void AtomicAdd(double& a, double b)
{
    double expected;
    __atomic_load(&a, &expected, __ATOMIC_RELAXED);
    double desired;
    do
    {
        desired = expected + b;
    } while (!__atomic_compare_exchange(&a, &expected, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}
inline void AtomicAdd(float& a, float b)
{
    float expected;
    __atomic_load(&a, &expected, __ATOMIC_RELAXED);
    float desired;
    do
    {
        desired = expected + b;
    } while (!__atomic_compare_exchange(&a, &expected, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

} // namespace surface_fit
