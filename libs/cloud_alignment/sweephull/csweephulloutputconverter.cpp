/*
 * Exports a finished triangulation, either as flat int and double arrays or as OBJ text. Convert
 * builds each array under a temporary owner and hands all of them to the output struct at the end,
 * so a failure part way releases what was built. Its neighbour and edge lists both come from the
 * twin half-edges of the hull. The small index helpers repeat the same half-edge arithmetic for
 * single triangles and edges.
 */
#include "csweephulloutputconverter.h"

#include "../nn/nn_internal.h"
#include "../src/text_format.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

namespace {

// The arrays are released with std::free, which the default deleter of unique_ptr would not call.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using malloc_ptr = std::unique_ptr<T, FreeDeleter>;

} // namespace

// Integer division truncates towards zero, so without the test -1 would become triangle 0.
// Half-edge 7 belongs to triangle 2.
int CSweepHullOutputConverter::triangle_of_edge(int e) { return e < 0 ? -1 : e / 3; }

std::vector<int> CSweepHullOutputConverter::edges_of_triangle(int t) {
    if (t < 0)
        return {};
    return {3 * t, 3 * t + 1, 3 * t + 2};
}

// The entries are twin half-edges, not triangle numbers; triangle_of_edge converts them. Entry k
// belongs to half-edge 3t + k, and a negative t gives an empty result.
std::vector<int> CSweepHullOutputConverter::get_first_edge_of_adjacent_triangles(const sweephull::CSweepHull& hull,
                                                                                   int t) {
    std::vector<int> result;
    for (int e : edges_of_triangle(t)) {
        const std::size_t o = hull.opposite_edges[static_cast<std::size_t>(e)];
        result.push_back(o == sweephull::INVALID_INDEX ? invalid_index : static_cast<int>(o));
    }
    return result;
}

// The first value written to a slot stays; later ones are ignored.
void CSweepHullOutputConverter::update_neighbor(int index, int value, int* values) {
    if (values[index] == -1)
        values[index] = value;
}

void CSweepHullOutputConverter::Convert(const sweephull::CSweepHull& hull, sweephull_output& out) {
    using nn_internal::alloc_array;
    std::cout << "CSweepHullOutputConverter::Convert" << std::endl;

    const std::vector<double>& coords = hull.coordinates;
    const int npoints = static_cast<int>(coords.size()) / 2;
    malloc_ptr<double> pointlist(alloc_array<double>(coords.size()));
    if (!coords.empty())
        std::memcpy(pointlist.get(), coords.data(), coords.size() * sizeof(double));

    const std::vector<std::size_t>& V = hull.triangle_vertices;
    const std::vector<std::size_t>& O = hull.opposite_edges;
    const int ntriangles = static_cast<int>(V.size() / 3);
    malloc_ptr<int> trianglelist(alloc_array<int>(V.size()));
    for (std::size_t k = 0; k < V.size(); ++k)
        trianglelist.get()[k] = static_cast<int>(V[k]);

    const std::size_t nn3 = static_cast<std::size_t>(ntriangles) * 3;
    malloc_ptr<int> neighborlist(alloc_array<int>(nn3));
    int* nb = neighborlist.get();
    for (std::size_t k = 0; k < nn3; ++k)
        nb[k] = -1;
    for (int t = 0; t < ntriangles; ++t) {
        // Inlined get_first_edge_of_adjacent_triangles: neighbour k lies across
        // the half-edge that does not touch vertex k.
        const std::size_t e = 3 * static_cast<std::size_t>(t);
        const std::size_t o0 = O[e], o1 = O[e + 1], o2 = O[e + 2];
        // Vertex 0 faces half-edge e + 1, which joins vertices 1 and 2. If its twin is 7, the
        // neighbour is triangle 7 / 3 = 2.
        nb[e + 0] = o1 == sweephull::INVALID_INDEX ? -1 : static_cast<int>(o1 / 3);
        nb[e + 1] = o2 == sweephull::INVALID_INDEX ? -1 : static_cast<int>(o2 / 3);
        nb[e + 2] = o0 == sweephull::INVALID_INDEX ? -1 : static_cast<int>(o0 / 3);
    }

    // Each interior edge once, by its lower half-edge; hull half-edges with -1.
    std::size_t nedges = 0;
    // INVALID_INDEX is the largest size_t, so hull half-edges pass this test too. For twins 2 and
    // 5 only h = 2 counts. The filling loop below must use the same test, or it would not match
    // the allocated size.
    for (std::size_t h = 0; h < O.size(); ++h)
        if (O[h] > h)
            ++nedges;
    malloc_ptr<int> edgelist(alloc_array<int>(2 * nedges));
    int* el = edgelist.get();
    std::size_t k = 0;
    for (std::size_t h = 0; h < O.size(); ++h) {
        if (O[h] > h) {
            // The pairs hold half-edge numbers, not point indices.
            el[2 * k] = static_cast<int>(h);
            el[2 * k + 1] = static_cast<int>(O[h]);
            ++k;
        }
    }

    // Nothing from here on can throw, so ownership of all the arrays passes to out together.
    out.numberofpoints = npoints;
    out.pointlist = pointlist.release();
    out.numberoftriangles = ntriangles;
    out.trianglelist = trianglelist.release();
    out.neighborlist = neighborlist.release();
    out.numberofedges = static_cast<int>(nedges);
    out.edgelist = edgelist.release();
}

// Returns silently if the file cannot be opened.
void CSweepHullOutputConverter::write_to_obj(const sweephull::CSweepHull& hull, std::string path, bool append) {
    using cloud_alignment::text::fixed6;
    std::ofstream file(path, append ? std::ios::app : std::ios::trunc);
    if (!file.is_open())
        return;
    std::string text;
    const std::vector<double>& c = hull.coordinates;
    // Every point is written, even one no triangle uses, so that the vertex order matches the
    // point indices.
    for (std::size_t i = 0; i + 1 < c.size(); i += 2)
        text += "v " + fixed6(c[i]) + " " + fixed6(c[i + 1]) + " " + fixed6(0.0) + "\n";
    const std::vector<std::size_t>& V = hull.triangle_vertices;
    // OBJ counts vertices from 1, hence the + 1 on each index.
    for (std::size_t t = 0; t + 2 < V.size(); t += 3)
        text += "f " + std::to_string(V[t] + 1) + " " + std::to_string(V[t + 1] + 1) + " " +
                std::to_string(V[t + 2] + 1) + "\n";
    file << text << "\n";
}
