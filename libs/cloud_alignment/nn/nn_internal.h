// Internal helpers of the natural-neighbour library.
#pragma once

#include "cloud_alignment/nn.h"

#include <cstddef>
#include <new>

namespace nn_internal {

// malloc/calloc/realloc that throw std::bad_alloc instead of returning null.
// A zero size allocates one byte so that a valid pointer always comes back.
void* checked_malloc(std::size_t size);
void* checked_calloc(std::size_t count, std::size_t size);
void* checked_realloc(void* p, std::size_t size);

// count * size with an overflow check (std::bad_alloc on overflow).
std::size_t array_bytes(std::size_t count, std::size_t size);

template <typename T> T* alloc_array(std::size_t count) {
    return static_cast<T*>(checked_malloc(array_bytes(count, sizeof(T))));
}
template <typename T> T* alloc_zeroed(std::size_t count) {
    return static_cast<T*>(checked_calloc(count == 0 ? 1 : count, sizeof(T)));
}
template <typename T> T* realloc_array(T* p, std::size_t count) {
    return static_cast<T*>(checked_realloc(p, array_bytes(count, sizeof(T))));
}

// Reports a failed internal check as the library does for every fatal
// condition: the expression on standard error, then std::runtime_error.
[[noreturn]] void fail_check(const char* expression);

// The lowest-index triangle whose circumcircle contains p, -1 when none does
// (what a scan of every triangle in index order finds), through the grid of
// circle boxes that the record builds on first use.
int first_circle_containing(delaunay* d, const nn::point* p);

// Builds what the circle search of delaunay_circles_find keeps beside the
// record (its first search does otherwise).
void prepare_circle_search(delaunay* d);

// A triangle of a circle search's result: its corners, its circle and its
// point indices, in the record's corner order.
struct found_triangle {
    double x[3], y[3];
    circle c;
    int point[3];
};

// The n triangles of the last circle search on d (tids: the record indices it
// returned), from the search's packed copy when it holds them, else from the
// record. out holds n entries.
void found_triangles(const delaunay* d, int n, const int* tids, found_triangle* out);

// strtod in the C locale, independent of the process locale.
double strtod_c(const char* text, char** end);

} // namespace nn_internal

// Adds weight w to vertex v of the interpolator's current list (appending it when new).
void nnpi_add_weight(nnpi* nn, int v, double w);
