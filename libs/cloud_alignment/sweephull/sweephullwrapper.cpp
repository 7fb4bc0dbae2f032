// Plain entry points of the sweep-hull triangulator.
#include "csweephull.h"
#include "csweephulloutputconverter.h"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <vector>

extern "C" {

// Overwrites the pointers without freeing them, so a record that still owns lists must have them
// freed first. The record may be uninitialised on entry.
sweephull_output* create_sweephull_output(sweephull_output* out) {
    out->pointlist = nullptr;
    out->numberofpoints = 0;
    out->trianglelist = nullptr;
    out->numberoftriangles = 0;
    out->neighborlist = nullptr;
    out->edgelist = nullptr;
    out->numberofedges = 0;
    return out;
}

void triangulate_with_sweephull(sweephull_output* out, sweephull_input* in) {
    std::cout << "triangulate_with_sweephull" << std::endl;
    if (in->numberofpoints < 0)
        throw std::length_error("triangulate_with_sweephull: negative number of points");

    // The sign check has to come first: cast to an unsigned size, -1 would become a huge count and
    // the copy would read far past the list.
    const std::size_t count = 2 * static_cast<std::size_t>(in->numberofpoints);
    std::vector<double> coordinates(in->pointlist, in->pointlist + count);

    const auto start = std::chrono::steady_clock::now();
    const sweephull::CSweepHull hull(coordinates);
    const auto end = std::chrono::steady_clock::now();
    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    std::cout << "triangulation took " << ns / 1000000 << " milliseconds" << std::endl;

    // The record is emptied only once the hull exists, so when its constructor throws the caller's
    // record keeps its old contents.
    create_sweephull_output(out);
    CSweepHullOutputConverter::Convert(hull, *out);
}

} // extern "C"
