#include "core/Parallel.h"

#include "core/Platform.h"
#include "core/Profile.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <thread>

namespace surface_fit {

std::mutex NamedSections::CoredVectorMeshData_addOutOfCorePoint_s;
std::mutex& NamedSections::RegularTreeNode__NeighborKey__Run(const void* parent)
{
    static std::mutex stripes[64];
    // Nodes are a few dozen bytes: drop the low bits, mix the rest.
    uintptr_t a = reinterpret_cast<uintptr_t>(parent) >> 5;
    a ^= a >> 7;
    a ^= a >> 13;
    return stripes[a & 63];
}
std::mutex NamedSections::SparseNodeData__operator;
std::mutex NamedSections::set_fem_1_validity_flags;
std::mutex NamedSections::set_fem_2_validity_flags;
std::mutex NamedSections::unnamed;

int ThreadCount()
{
    int n = omp_get_max_threads();
    return n < 1 ? 1 : n;
}

namespace {
thread_local int tThreadNum = 0;
thread_local bool tInChunk = false;

inline void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long a thread spins before it sleeps: the owner for the last chunks of a
// loop, a worker for the next loop. Longer than the gap between the passes of a
// sweep (tens of microseconds of work on the calling thread), so that a steady
// sequence of short loops needs no wake-up system calls; short enough that a
// loaded machine loses little to it. A pause's length varies between processors:
// the spin is timed.
constexpr std::chrono::microseconds kSpinTime{50};

// Spins until done() or kSpinTime has passed; returns done().
template <class Done>
bool SpinUntil(Done&& done)
{
    auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (;;)
    {
        for (int k = 0; k < 16; k++)
        {
            if (done())
                return true;
            Pause();
        }
        if (std::chrono::steady_clock::now() >= until)
            return done();
    }
}

// The worker pool. One loop at a time owns it (`owner`); the loop's chunks are
// claimed through `claim`: the loop's generation in the high 32 bits, its chunk
// count in the next 16 and the next chunk in the low 16, so a worker that wakes
// late for an older loop can never claim a chunk of a newer one.
struct Pool
{
    std::mutex owner;
    std::atomic<uint64_t> claim{0};
    std::atomic<int> remaining{0};
    // Written by the owner before it publishes `claim`; read after a claim.
    void (*fn)(void*, int) = nullptr;
    void* context = nullptr;
    std::mutex errorMutex;
    std::exception_ptr error;

    // Sleeping workers wait on `wake` for a new generation.
    std::mutex sleepMutex;
    std::condition_variable wake;
    std::atomic<int> sleepers{0};
    // The owner, once done spinning for the last chunks, sleeps on `done` until the
    // thread that finishes the last chunk wakes it.
    std::mutex doneMutex;
    std::condition_variable done;
    std::atomic<bool> ownerSleeps{false};
    int workers = 0; // guarded by `owner`

    uint32_t generation() const { return static_cast<uint32_t>(claim.load() >> 32); }

    void runChunk(int t)
    {
        int savedNum = tThreadNum;
        bool savedIn = tInChunk;
        tThreadNum = t;
        tInChunk = true;
        try
        {
            fn(context, t);
        }
        catch (...)
        {
            std::lock_guard<std::mutex> lock(errorMutex);
            if (!error)
                error = std::current_exception();
        }
        tThreadNum = savedNum;
        tInChunk = savedIn;
        if (remaining.fetch_sub(1) == 1 && ownerSleeps.load())
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            done.notify_one();
        }
    }

    // The owner's wait for chunks that other threads still run: a short spin, then
    // sleep. Yielding instead would hand the core to whatever else runs on a loaded
    // machine at every loop's end; a sleeping owner is woken (and, having slept, is
    // scheduled promptly) by the thread that finishes the last chunk.
    void awaitChunks()
    {
        if (SpinUntil([&] { return remaining.load() == 0; }))
            return;
        std::unique_lock<std::mutex> lock(doneMutex);
        ownerSleeps.store(true);
        done.wait(lock, [&] { return remaining.load() == 0; });
        ownerSleeps.store(false);
    }

    // Wakes one sleeping worker while the current loop has chunks left for it. The
    // owner wakes one and every woken worker the next, so that the owner does not
    // spend a wake-up system call per worker on every loop before its own chunk.
    void wakeOne()
    {
        uint64_t v = claim.load();
        uint32_t next = static_cast<uint32_t>(v & 0xffff), count = static_cast<uint32_t>((v >> 16) & 0xffff);
        if (next + 1 >= count || sleepers.load() == 0)
            return;
        { std::lock_guard<std::mutex> lock(sleepMutex); }
        wake.notify_one();
    }

    // Claims and runs chunks of the current loop until none is left.
    void work()
    {
        for (;;)
        {
            uint64_t v = claim.load();
            uint32_t next = static_cast<uint32_t>(v & 0xffff), count = static_cast<uint32_t>((v >> 16) & 0xffff);
            if (next >= count)
                return;
            if (claim.compare_exchange_weak(v, v + 1))
                runChunk(static_cast<int>(next));
        }
    }

    void workerLoop()
    {
        uint32_t seen = generation();
        for (;;)
        {
            // Spin a little for the next loop (loops follow each other closely),
            // then sleep until one is published.
            if (!SpinUntil([&] { return generation() != seen; }))
            {
                std::unique_lock<std::mutex> lock(sleepMutex);
                sleepers.fetch_add(1);
                wake.wait(lock, [&] { return generation() != seen; });
                sleepers.fetch_sub(1);
                lock.unlock();
                wakeOne();
            }
            seen = generation();
            work();
        }
    }
};

// Never destroyed: workers may still sleep on it while the process exits.
Pool& ThePool()
{
    static Pool* pool = new Pool;
    return *pool;
}

void RunSerially(int count, void (*fn)(void*, int), void* context)
{
    int savedNum = tThreadNum;
    bool savedIn = tInChunk;
    std::exception_ptr error;
    for (int t = 0; t < count; t++)
    {
        tThreadNum = t;
        tInChunk = true;
        try
        {
            fn(context, t);
        }
        catch (...)
        {
            if (!error)
                error = std::current_exception();
        }
    }
    tThreadNum = savedNum;
    tInChunk = savedIn;
    if (error)
        std::rethrow_exception(error);
}
} // namespace

namespace detail {
void RunChunks(int count, void (*fn)(void*, int), void* context)
{
    if (count <= 0)
        return;
    Pool& pool = ThePool();
    if (count == 1 || count > 0xffff || tInChunk || !pool.owner.try_lock())
    {
        RunSerially(count, fn, context);
        return;
    }
    std::lock_guard<std::mutex> owned(pool.owner, std::adopt_lock);
    const bool profile = ProfileEnabled();
    double wall0 = profile ? WallTime() : 0, cpu0 = profile ? ThreadCpuTime() : 0;
    while (pool.workers < count - 1)
    {
        try
        {
            std::thread([&pool] { pool.workerLoop(); }).detach();
        }
        catch (...)
        {
            break; // no more threads: the running ones take the chunks
        }
        pool.workers++;
    }
    pool.fn = fn;
    pool.context = context;
    pool.error = nullptr;
    pool.remaining.store(count);
    uint64_t generation = (pool.claim.load() >> 32) + 1;
    pool.claim.store(generation << 32 | static_cast<uint64_t>(count) << 16);
    pool.wakeOne();
    pool.work();
    // Chunks claimed by workers that are still running.
    pool.awaitChunks();
    if (profile)
        CountLoop(WallTime() - wall0, ThreadCpuTime() - cpu0);
    if (pool.error)
        std::rethrow_exception(pool.error);
}
} // namespace detail

int ThreadNum() { return tThreadNum; }

} // namespace surface_fit
