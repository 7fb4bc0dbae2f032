// The steps after the decimator: zero-area triangles out, equal positions welded, and the result as
// a CMeshData with smooth unit normals. Each works in time linear in the mesh size (a remap, never an
// erase per element).
#pragma once

#include <cstddef>
#include <vector>

#include "remesh/Simplify.h"
#include "scene/Mesh.h"

namespace decimation {

// Removes, keeping order, every triangle whose single-precision unit normal (from its positions
// rounded to float) is not a number; returns how many. Indices must be in range.
size_t removeZeroAreaTriangles(std::vector<Simplify::Triangle>& triangles, const std::vector<Simplify::Vertex>& vertices);

// Welds vertices whose positions round to the same floats (-0 equals +0): each duplicate is replaced
// by its first occurrence, the survivors keep their order and the corners are renumbered. Vertices
// with a NaN coordinate are never welded. Returns the number of vertices removed.
size_t weldEqualPositions(std::vector<Simplify::Vertex>& vertices, std::vector<Simplify::Triangle>& triangles);

// Triangle list with float positions and, per vertex, the normalised sum of the unit normals of its
// triangles. A vertex whose sum cancels takes its first triangle's normal; one without triangles
// gets (0, 0, 1). Never NaN.
CMeshData toMeshData(const std::vector<Simplify::Vertex>& vertices, const std::vector<Simplify::Triangle>& triangles);

}  // namespace decimation
