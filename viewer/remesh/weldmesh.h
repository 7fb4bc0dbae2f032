#pragma once

// Merges vertices that are equal in every float. `remapTable` gets one entry
// per input vertex: the output vertex it was merged into. `output` needs room
// for vertexCount vertices; the distinct vertices are written to its front.
// Returns the number of distinct vertices (0 for no input or no memory, in
// which case nothing is written).
int WeldMesh(int remapTable[], float output[], const float input[], int vertexCount, int floatsPerVertex);
