#pragma once

#include "remesh/tspace.h"

struct CMeshData;

// Per-vertex tangents with handedness for an indexed triangle mesh, from the
// tangent-space generator at its default threshold. A vertex shared by several
// triangles keeps the frame written last. Stateless; any thread.
class TangentCalculator
{
public:
    // Resizes the tangents to the vertex count and fills them; returns whether
    // the generator delivered frames. Missing or short attribute arrays read as
    // zeros and out-of-range indices are never followed.
    static bool Calculate(CMeshData& data);

    static int getNumFaces(const STSpaceContext* context);
    static int getNumVerticesOfFace(const STSpaceContext* context, int face);
    static void getPosition(const STSpaceContext* context, float out[3], int face, int corner);
    static void getNormal(const STSpaceContext* context, float out[3], int face, int corner);
    static void getTexCoord(const STSpaceContext* context, float out[2], int face, int corner);
    static void setTSpaceBasic(const STSpaceContext* context, const float tangent[3], float sign, int face,
                               int corner);
};
