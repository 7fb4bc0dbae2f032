// Iso-polygons of the leaves of one slab: the iso-edges of a cell's six faces
// chained into closed loops of edge keys, written as polygons or triangles.

#include "core/Error.h"
#include "extract/IsoSurfaceExtractor.h"
#include "extract/MinimalAreaTriangulation.h"

namespace surface_fit {

namespace {

// Equal coordinates (a coordinate that is not a number counts as equal).
bool SameCoordinate(double a, double b) { return !(a < b || a > b); }

// Returns null when the key is missing. The pointer leads into the map itself, so it holds only as
// long as the entry stays there.
template <class Map>
const typename Map::mapped_type* Find(const Map& map, long long key)
{
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

} // namespace

// Writes one loop to the mesh and returns the number of polygons written. Each branch emits the
// vertices against the order of `polygon`, so a new branch must do the same to keep the surface
// consistently oriented. Loop bodies call this at the same time, so shared state such as
// vertexCount needs a lock.
int IsoSurfaceExtractor::_AddIsoPolygons(CoredMeshData<Vertex>& mesh, std::vector<std::pair<int, Vertex>>& polygon,
                                         bool polygonMesh, bool addBarycenter, int& vertexCount)
{
    int n = static_cast<int>(polygon.size());
    if (polygonMesh)
    {
        std::vector<int> indices(polygon.size());
        for (int i = 0; i < n; i++)
            indices[static_cast<size_t>(i)] = polygon[static_cast<size_t>(n - 1 - i)].first;
        mesh.addPolygon_s(indices);
        return 1;
    }
    if (n >= 4)
    {
        // A centre vertex is used when two vertices that are not neighbours in the loop share a
        // coordinate. A diagonal between them would lie in an axis-aligned plane, such as a face
        // of the cell.
        bool centre = false;
        if (addBarycenter)
            for (int i = 0; i < n && !centre; i++)
                for (int j = 0; j < i && !centre; j++)
                {
                    // Neighbours are joined by a side of the polygon, not a diagonal. With n = 4
                    // only the pairs (2, 0) and (3, 1) are compared.
                    if ((i + 1) % n == j || (j + 1) % n == i)
                        continue;
                    const Point3D &a = polygon[static_cast<size_t>(i)].second.point,
                                  &b = polygon[static_cast<size_t>(j)].second.point;
                    for (int k = 0; k < 3; k++)
                        if (SameCoordinate(a[k], b[k]))
                            centre = true;
                }
        if (centre)
        {
            Vertex c;
            for (const auto& p : polygon)
            {
                c.point += p.second.point;
                c.data += p.second.data;
            }
            c.point *= 1. / n;
            c.data *= 1. / n;
            int ci;
            {
                // The lock keeps the new point's index and the shared count in step across
                // threads. It covers only the insertion; the averaging above works on local data.
                std::lock_guard<SpinLock> lock(add_barycenter_point_access);
                ci = mesh.addOutOfCorePoint(c);
                vertexCount++;
            }
            // A fan of n triangles around the centre. Putting the centre between vertex i and its
            // successor gives the same reversed winding as the other branches.
            for (int i = 0; i < n; i++)
                mesh.addPolygon_s(std::vector<int>{polygon[static_cast<size_t>(i)].first, ci,
                                                   polygon[static_cast<size_t>((i + 1) % n)].first});
            return n;
        }
        std::vector<Point3D> points(polygon.size());
        for (int i = 0; i < n; i++)
            points[static_cast<size_t>(i)] = polygon[static_cast<size_t>(i)].second.point;
        // A triangulation that adds no points has n - 2 triangles, so 3 for a loop of 5; any other
        // number is fatal.
        std::vector<SimplexIndex<2>> triangles = MinimalAreaTriangulation<double, 3>(points.data(), points.size());
        if (static_cast<int>(triangles.size()) != n - 2)
            FatalError("Minimal area triangulation failed: %d != %d\n", static_cast<int>(triangles.size()), n - 2);
        for (const SimplexIndex<2>& t : triangles)
            mesh.addPolygon_s(std::vector<int>{polygon[static_cast<size_t>(t[2])].first,
                                               polygon[static_cast<size_t>(t[1])].first,
                                               polygon[static_cast<size_t>(t[0])].first});
        return n - 2;
    }
    if (n == 3)
    {
        mesh.addPolygon_s(std::vector<int>{polygon[2].first, polygon[1].first, polygon[0].first});
        return 1;
    }
    // Loops of fewer than three vertices span no area and write nothing.
    return n - 2;
}

// Turns each leaf of the slab into closed loops. It gathers the segments of the six faces, chains
// them by their keys, looks up the vertices and passes each loop to _AddIsoPolygons. The face
// records, the maps and the vertices of both slices and of the slab must be complete, since a
// missing entry is fatal.
void IsoSurfaceExtractor::_SetIsoSurface(const FEMTree& tree, int depth, int slab, const _SliceValues& back,
                                         const _SliceValues& front, const _XSliceValues& cross,
                                         CoredMeshData<Vertex>& mesh, bool polygonMesh, bool addBarycenter,
                                         int& vertexCount, bool flipOrientation)
{
    int begin, end;
    SlabRange(tree, depth, slab, begin, end);
    if (begin >= end)
        return;
    // Scratch buffers per thread, reused from leaf to leaf to save allocations; each is cleared or
    // fully overwritten before use.
    size_t threads = static_cast<size_t>(ThreadCount());
    std::vector<std::vector<_IsoEdge>> edgeVectors(threads);
    std::vector<std::vector<std::vector<EdgeKey>>> loopVectors(threads);
    std::vector<std::vector<std::pair<int, Vertex>>> polygons(threads);
    int maxKeyDepth = tree.maxDepth() + tree.depthOffset();
    int res = 1 << depth;
    const SortedTreeNodes& sNodes = tree.sortedNodes();

    ParallelForDynamic(begin, end, kHeavyGrain, kChunk, [&](long long i) {
        const RegularTreeNode* node = sNodes[static_cast<int>(i)];
        if (!FEMTree::IsValidSpaceNode(node) || !IsLeaf(node))
            return;
        int d, off[3];
        tree.localDepthAndOffset(node, d, off);
        // Leaves outside the unit cube yield no surface.
        for (int a = 0; a < 3; a++)
            if (off[a] < 0 || off[a] >= res)
                return;
        size_t t = static_cast<size_t>(ThreadNum());
        std::vector<_IsoEdge>& edges = edgeVectors[t];
        edges.clear();
        int index = static_cast<int>(i);

        for (unsigned f = 0; f < 6; f++)
        {
            bool set;
            const _FaceIsoEdges* record;
            const FaceEdgeMap* map;
            if (f == 0 || f == 5)
            {
                const _SliceValues& s = f == 0 ? back : front;
                int fi = s.sliceData.face(index);
                set = GetFlag(s.faceSet[fi]) != 0;
                record = &s.faceEdges[fi];
                map = &s.faceEdgeMap;
            }
            else
            {
                // Side faces are numbered 0 to 3 in the slab's table, for cube faces 1 to 4.
                int fi = cross.xSliceData.face(index, int(f) - 1);
                set = GetFlag(cross.faceSet[fi]) != 0;
                record = &cross.faceEdges[fi];
                map = &cross.faceEdgeMap;
            }
            // Faces 0, 2 and 4 see their segments reversed.
            bool reverse = f == 0 || f == 2 || f == 4;
            // Of each pair of opposite faces (0 and 5, 1 and 4, 2 and 3) exactly one is reversed.
            // Two cells sharing a face thus run through its segments in opposite directions, which
            // gives neighbouring polygons a matching orientation.
            auto add = [&](const _IsoEdge& e) {
                edges.push_back(reverse ? _IsoEdge(e.edges[1], e.edges[0]) : e);
            };
            if (set)
            {
                for (int j = 0; j < record->count; j++)
                    add(record->edges[j]);
                continue;
            }
            // A clear flag means that the face is split on the other side. Its segments then come
            // from the smaller leaves there, which handed them up under this key.
            int idx[3];
            EdgeKey key = _VertexData::FaceIndex(node, f, maxKeyDepth, idx);
            const std::vector<_IsoEdge>* found = Find(*map, key);
            if (!found)
            {
                if (f == 0 || f == 5)
                    FatalError("Invalid faces 1: %d  %s\n", index, f == 0 ? "back" : "front");
                FatalError("Invalid faces 2: %d  %s\n", index, "cross");
            }
            for (const _IsoEdge& e : *found)
                add(e);
        }

        // Chain the segments into loops; a vertex without an outgoing segment steps
        // to its partner across a coarse edge that holds two vertices.
        std::vector<std::vector<EdgeKey>>& loops = loopVectors[t];
        loops.clear();
        while (!edges.empty())
        {
            loops.emplace_back();
            std::vector<EdgeKey>& loop = loops.back();
            EdgeKey start = edges.back().edges[0], current = edges.back().edges[1];
            edges.pop_back();
            // Each step uses up a segment or hops to a partner. The bound allows for both, 8 steps
            // with three segments left, and ends a chain that would only hop back and forth
            // between partners.
            size_t bound = 2 * edges.size() + 2;
            for (size_t steps = 0; current != start; steps++)
            {
                // Segments are directed, so only one that starts at `current` can continue the
                // loop.
                size_t k = 0;
                while (k < edges.size() && edges[k].edges[0] != current)
                    k++;
                const EdgeKey* partner = nullptr;
                if (k == edges.size())
                {
                    partner = Find(back.vertexPairMap, current);
                    if (!partner)
                        partner = Find(front.vertexPairMap, current);
                    if (!partner)
                        partner = Find(cross.vertexPairMap, current);
                }
                if (steps > bound || (k == edges.size() && !partner))
                    FatalError("Failed to close loop [%d: %d %d %d] | (%d): %lld\n", d - 1, off[0], off[1], off[2],
                               index, static_cast<long long>(current));
                // The vertex is stored before moving on, so both ends of a hop become polygon
                // vertices and the loop runs along the coarse edge between them.
                loop.push_back(current);
                if (partner)
                    current = *partner;
                else
                {
                    // The end key is read before the last segment overwrites this slot. The order
                    // of the remaining segments does not matter.
                    current = edges[k].edges[1];
                    edges[k] = edges.back();
                    edges.pop_back();
                }
            }
            // `current` equals `start` here. From (A,B), (B,C), (C,A) the last segment is taken
            // first, so start is C and the loop becomes A, B, C.
            loop.push_back(current);
        }

        std::vector<std::pair<int, Vertex>>& polygon = polygons[t];
        for (const std::vector<EdgeKey>& loop : loops)
        {
            size_t n = loop.size();
            polygon.resize(n);
            for (size_t k = 0; k < n; k++)
            {
                // A vertex may lie on an edge of either slice or on a z edge, so all three maps
                // are tried.
                const std::pair<int, Vertex>* v = Find(back.edgeVertexMap, loop[k]);
                if (!v)
                    v = Find(front.edgeVertexMap, loop[k]);
                if (!v)
                    v = Find(cross.edgeVertexMap, loop[k]);
                if (!v)
                    FatalError("Couldn't find vertex in edge map\n");
                // Flipping fills the loop from the back, which reverses the winding in each branch
                // of _AddIsoPolygons.
                polygon[flipOrientation ? n - 1 - k : k] = *v;
            }
            _AddIsoPolygons(mesh, polygon, polygonMesh, addBarycenter, vertexCount);
        }
    });
}

} // namespace surface_fit
