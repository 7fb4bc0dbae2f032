// Turns a finished sweep-hull triangulation into the flat arrays of
// sweephull_output: points, triangles, neighbours across from each vertex,
// and the edge list.
#pragma once

#include "cloud_alignment/nn.h"
#include "csweephull.h"

#include <string>
#include <vector>

constexpr int invalid_index = -1;

class CSweepHullOutputConverter {
  public:
    CSweepHullOutputConverter() = default;

    // Fills out (earlier pointers are overwritten, not freed). On an
    // allocation failure nothing stays allocated and out is left untouched.
    static void Convert(const sweephull::CSweepHull& hull, sweephull_output& out);
    static int triangle_of_edge(int e);
    static std::vector<int> edges_of_triangle(int t);
    static std::vector<int> get_first_edge_of_adjacent_triangles(const sweephull::CSweepHull& hull, int t);
    static void update_neighbor(int index, int value, int* values);
    static void write_to_obj(const sweephull::CSweepHull& hull, std::string path, bool append);
};
