#include "core/Parallel.h"

namespace surface_fit {

std::mutex NamedSections::CoredVectorMeshData_addOutOfCorePoint_s;
std::mutex NamedSections::RegularTreeNode__NeighborKey__Run;
std::mutex NamedSections::SparseNodeData__operator;
std::mutex NamedSections::set_fem_1_validity_flags;
std::mutex NamedSections::set_fem_2_validity_flags;
std::mutex NamedSections::unnamed;

int ThreadCount()
{
    int n = omp_get_max_threads();
    return n < 1 ? 1 : n;
}

#if defined(SURFACE_FIT_STD_THREADS)
namespace {
thread_local int tThreadNum = 0;
}
namespace detail {
void SetThreadNum(int t) { tThreadNum = t; }
} // namespace detail
int ThreadNum() { return tThreadNum; }
#else
int ThreadNum() { return omp_get_thread_num(); }
#endif

} // namespace surface_fit
