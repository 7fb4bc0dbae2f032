/*
 * Fills a mesh's per-vertex tangents by running the tangent-space generator over it through
 * callbacks. Calculate puts the mesh's address in the context; the generator then asks for face
 * counts and corner attributes and hands each corner's frame to setTSpaceBasic. Reads and writes
 * both resolve a corner through vertexOf, so a bad index reads as zeros and its frame is dropped.
 */
#include "remesh/TangentCalculator.h"

#include <glm/glm.hpp>

#include <algorithm>
#include <climits>

#include "scene/Mesh.h"

namespace {

CMeshData& meshOf(const STSpaceContext* context)
{
    return *static_cast<CMeshData*>(context->userData);
}

// The vertex a corner names, or -1 when the index leads outside the arrays.
long long vertexOf(const STSpaceContext* context, int face, int corner)
{
    const CMeshData& mesh = meshOf(context);
    // Widened before multiplying, so a large face number cannot overflow int; face 2, corner 1
    // reads index 7.
    const size_t at = size_t(face) * 3 + size_t(corner);
    if (at >= mesh.indices.size())
        return -1;
    const uint32_t v = mesh.indices[at];
    return v < mesh.vertexCount ? static_cast<long long>(v) : -1;
}

template <typename Vec>
void read(const std::vector<Vec>& values, long long vertex, float* out, int n)
{
    // Zeros go in first, so a missing vertex or a short array still gives the generator defined
    // values.
    for (int i = 0; i < n; ++i)
        out[i] = 0.0f;
    if (vertex < 0 || size_t(vertex) >= values.size())
        return;
    for (int i = 0; i < n; ++i)
        out[i] = values[size_t(vertex)][i];
}

} // namespace

bool TangentCalculator::Calculate(CMeshData& data)
{
    STSpaceCallbacks callbacks{&getNumFaces, &getNumVerticesOfFace, &getPosition, &getNormal, &getTexCoord,
                               &setTSpaceBasic, nullptr};
    STSpaceContext context{&callbacks, &data};
    // Sized before the generator runs, because setTSpaceBasic drops a frame whose vertex lies
    // beyond the array.
    data.tangents.resize(data.vertexCount, glm::vec4(0.0f));
    return genTangSpaceDefault(&context) != 0;
}

int TangentCalculator::getNumFaces(const STSpaceContext* context)
{
    const CMeshData& mesh = meshOf(context);
    // The smaller count wins and a partial last triangle is dropped: 8 indices give 2 faces.
    const size_t faces = std::min(mesh.indexCount, mesh.indices.size()) / 3;
    return faces > size_t(INT_MAX) ? INT_MAX : static_cast<int>(faces);
}

int TangentCalculator::getNumVerticesOfFace(const STSpaceContext* /*context*/, int /*face*/)
{
    return 3;
}

void TangentCalculator::getPosition(const STSpaceContext* context, float out[3], int face, int corner)
{
    read(meshOf(context).positions, vertexOf(context, face, corner), out, 3);
}

void TangentCalculator::getNormal(const STSpaceContext* context, float out[3], int face, int corner)
{
    read(meshOf(context).normals, vertexOf(context, face, corner), out, 3);
}

void TangentCalculator::getTexCoord(const STSpaceContext* context, float out[2], int face, int corner)
{
    read(meshOf(context).texCoords, vertexOf(context, face, corner), out, 2);
}

void TangentCalculator::setTSpaceBasic(const STSpaceContext* context, const float tangent[3], float sign, int face,
                                       int corner)
{
    CMeshData& mesh = meshOf(context);
    const long long v = vertexOf(context, face, corner);
    if (v < 0 || size_t(v) >= mesh.tangents.size())
        return;
    mesh.tangents[size_t(v)] = glm::vec4(tangent[0], tangent[1], tangent[2], sign);
}
