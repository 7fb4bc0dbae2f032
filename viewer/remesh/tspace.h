#pragma once

// Tangent-space generator: a tangent frame for every corner of every triangle
// and quad of a mesh, from positions, normals and texture coordinates read
// through callbacks. Deterministic; no shared state; results are delivered
// only after every possible failure, so a failed run calls no setter.
// A large mesh of triangles is worked on by several threads: the getters may
// then be called from several threads at once (they must only read), while
// the setters are always called from the calling thread, in face order. The
// results are the same, bit for bit, whatever the number of threads.

struct STSpaceContext;

struct STSpaceCallbacks
{
    int (*getNumFaces)(const STSpaceContext* context);
    // Only faces of 3 or 4 corners are used; other faces are skipped.
    int (*getNumVerticesOfFace)(const STSpaceContext* context, int face);
    void (*getPosition)(const STSpaceContext* context, float out[3], int face, int corner);
    // Used unchanged; expected to be of unit length.
    void (*getNormal)(const STSpaceContext* context, float out[3], int face, int corner);
    void (*getTexCoord)(const STSpaceContext* context, float out[2], int face, int corner);
    // Either setter may be null.
    void (*setTSpaceBasic)(const STSpaceContext* context, const float tangent[3], float sign, int face, int corner);
    void (*setTSpaceFull)(const STSpaceContext* context, const float tangent[3], const float bitangent[3],
                          float magnitudeS, float magnitudeT, int orientationPreserving, int face, int corner);
};

struct STSpaceContext
{
    STSpaceCallbacks* callbacks;
    void* userData;
};

// At most this many threads per run from now on (0, the default: the
// machine's cores, up to 8). Any thread.
void setTangentSpaceThreads(int threads);

// genTangSpace with the angular threshold 180 degrees.
int genTangSpaceDefault(const STSpaceContext* context);
// Returns 1 when every corner frame was delivered, 0 when nothing was.
int genTangSpace(const STSpaceContext* context, float angularThresholdDegrees);
