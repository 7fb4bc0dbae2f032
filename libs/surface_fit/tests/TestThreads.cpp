// The machine is shared: the unit tests run their parallel loops on at most four threads.
#include <omp.h>

namespace {
const bool kLimited = [] {
    if (omp_get_max_threads() > 4)
        omp_set_num_threads(4);
    return true;
}();
} // namespace
