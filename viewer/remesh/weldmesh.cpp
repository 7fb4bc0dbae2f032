/*
 * Merges equal vertices by splitting index ranges rather than comparing every pair. WeldMesh lists
 * all vertex indices and passes them to merge, which splits a range at the middle of its values in
 * one float channel and recurses. Ranges it cannot split further go to weldByHand, which compares
 * whole vertices, writes the distinct ones and fills the remap table. The output order therefore
 * follows the splits, not the input order.
 */
#include "remesh/weldmesh.h"

#include <cmath>
#include <new>
#include <utility>
#include <vector>

namespace {

struct Welder
{
    int* remap;
    float* output;
    const float* input;
    int floatsPerVertex;
    std::vector<int> ids;
    int distinct = 0;

    float value(int id, int channel) const { return input[size_t(id) * size_t(floatsPerVertex) + size_t(channel)]; }

    // Equality is plain float ==: 0 and -0 merge, keeping the first one met, while a vertex with a
    // NaN matches nothing and stays distinct.
    void weldByHand(int left, int right)
    {
        // Searching only this call's vertices is enough: equal vertices fall on the same side of
        // every split, so no other range can hold a match.
        const int first = distinct;
        for (int k = left; k <= right; ++k) {
            const int id = ids[size_t(k)];
            const float* v = input + size_t(id) * size_t(floatsPerVertex);
            int match = -1;
            for (int o = first; o < distinct && match < 0; ++o) {
                const float* w = output + size_t(o) * size_t(floatsPerVertex);
                bool equal = true;
                for (int c = 0; c < floatsPerVertex && equal; ++c)
                    equal = v[c] == w[c];
                if (equal)
                    match = o;
            }
            if (match < 0) {
                // Written while other input vertices are still unread, so output must not overlap
                // input.
                float* w = output + size_t(distinct) * size_t(floatsPerVertex);
                for (int c = 0; c < floatsPerVertex; ++c)
                    w[c] = v[c];
                match = distinct++;
            }
            remap[id] = match;
        }
    }

    void merge(int left, int right, int channel)
    {
        for (;;) {
            float mn = value(ids[size_t(left)], channel), mx = mn;
            for (int k = left + 1; k <= right; ++k) {
                const float v = value(ids[size_t(k)], channel);
                if (v < mn)
                    mn = v;
                else if (v > mx)
                    mx = v;
            }
            const float separation = 0.5f * (mx + mn);
            // A range whose bounds are not finite is welded by hand at once.
            const bool finite = std::isfinite(mn) && std::isfinite(mx);
            // With the midpoint strictly inside the bounds, both sides get at least one index and
            // the recursion ends. Neighbouring floats, or a sum overflowing to infinity, fail this
            // test and go on to the next channel still unequal, so weldByHand has to compare all
            // channels.
            if (finite && right > left && separation > mn && separation < mx) {
                // Values 1, 0, 1 split at 0.5: l stops at 0, r at 1, the swap gives 0, 1, 1, and
                // the ranges become 0..0 and 1..2.
                int l = left, r = right;
                while (l < r) {
                    bool readyLeft = false, readyRight = false;
                    while (!readyLeft && l < r) {
                        if (value(ids[size_t(l)], channel) < separation)
                            ++l;
                        else
                            readyLeft = true;
                    }
                    while (!readyRight && l < r) {
                        if (value(ids[size_t(r)], channel) < separation)
                            readyRight = true;
                        else
                            --r;
                    }
                    if (readyLeft && readyRight) {
                        std::swap(ids[size_t(l)], ids[size_t(r)]);
                        ++l;
                        --r;
                    }
                }
                // The two ends can meet on an index not yet tested; it is placed here so that l
                // ends at r + 1.
                if (l == r) {
                    if (value(ids[size_t(r)], channel) < separation)
                        ++l;
                    else
                        --r;
                }
                if (left <= r)
                    merge(left, r, channel);
                if (l <= right)
                    merge(l, right, channel);
                return;
            }
            if (right == left || !finite || channel + 1 == floatsPerVertex) {
                weldByHand(left, right);
                return;
            }
            ++channel;
        }
    }
};

} // namespace

int WeldMesh(int remapTable[], float output[], const float input[], int vertexCount, int floatsPerVertex)
{
    if (vertexCount <= 0 || floatsPerVertex < 1)
        return 0;
    Welder welder{remapTable, output, input, floatsPerVertex, {}};
    try {
        welder.ids.resize(size_t(vertexCount));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    for (int i = 0; i < vertexCount; ++i) {
        remapTable[i] = -1;
        welder.ids[size_t(i)] = i;
    }
    welder.merge(0, vertexCount - 1, 0);
    return welder.distinct;
}
