#pragma once

#include <vector>

// The edge records of the tangent-space generator's neighbour linking and the
// two forms of their order; internal to the generator, declared here so the
// fast form can be checked against the literal one.
namespace tspace_edges {

struct EdgeRecord
{
    int key[3]; // smaller corner index, larger corner index, triangle
};

// Records as the generator makes them: distinct, in ascending triangle order.
void sortFast(std::vector<EdgeRecord>& edges);
void sortLiteral(std::vector<EdgeRecord>& edges);

} // namespace tspace_edges
