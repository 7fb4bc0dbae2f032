// Point insertion (included by tree/FEMTree.h).

#include <cstdio>
#include <vector>

namespace surface_fit {

template <class Init>
size_t FEMTreeInitializer::Initialize(RegularTreeNode& root, InputPointStreamWithData& stream, int maxDepth,
                                      std::vector<NodeAndPointSample>& samples,
                                      std::vector<MultiPointStreamData>& sampleData, bool mergeNodeSamples,
                                      Allocator* allocator, Init&& initializer, const ProcessData& processData)
{
    size_t inserted = 0, outOfBound = 0, badData = 0;
    std::vector<int> nodeToSample;
    // Points are read in batches: the weights on the calling thread (in input
    // order), the walks down to the leaves on all threads (creating nodes), the
    // samples merged on the calling thread in input order again.
    constexpr int kBatch = 1 << 15;
    std::vector<Point3D> points(kBatch);
    std::vector<MultiPointStreamData> data(kBatch);
    std::vector<double> weights(kBatch);
    std::vector<RegularTreeNode*> leaves(kBatch);
    for (;;)
    {
        int n = stream.nextPoints(points.data(), data.data(), kBatch);
        if (n <= 0)
            break;
        for (int i = 0; i < n; i++)
        {
            Point3D& p = points[static_cast<size_t>(i)];
            double weight = processData(p, data[static_cast<size_t>(i)]);
            if (!(weight > 0))
            {
                badData++;
                weight = 0;
            }
            else
            {
                for (int a = 0; a < 3; a++)
                    if (!(p[a] >= 0 && p[a] <= 1))
                    {
                        outOfBound++;
                        weight = 0;
                        break;
                    }
            }
            weights[static_cast<size_t>(i)] = weight;
        }
        ParallelFor(0, n, [&](long long i) {
            size_t k = static_cast<size_t>(i);
            leaves[k] = nullptr;
            if (!(weights[k] > 0))
                return;
            const Point3D& p = points[k];
            RegularTreeNode* node = &root;
            Point3D center(0.5, 0.5, 0.5);
            double width = 1;
            for (int depth = 0; depth < maxDepth; depth++)
            {
                node = StepTowards(node->EnsureChildren(allocator, initializer), p, center, width);
            }
            leaves[k] = node;
        });
        for (int i = 0; i < n; i++)
        {
            size_t k = static_cast<size_t>(i);
            RegularTreeNode* node = leaves[k];
            if (!node)
                continue;
            const Point3D& p = points[k];
            const MultiPointStreamData& d = data[k];
            double weight = weights[k];
            if (mergeNodeSamples)
            {
                int nIdx = node->nodeData.nodeIndex;
                if (nIdx < 0)
                    FatalError("FEMTreeInitializer::Initialize: node without index\n");
                if (static_cast<size_t>(nIdx) >= nodeToSample.size())
                    nodeToSample.resize(static_cast<size_t>(nIdx) + 1, -1);
                int& idx = nodeToSample[static_cast<size_t>(nIdx)];
                if (idx == -1)
                {
                    idx = static_cast<int>(samples.size());
                    NodeAndPointSample s;
                    s.node = node;
                    samples.push_back(s);
                    sampleData.push_back(MultiPointStreamData());
                }
                NodeAndPointSample& s = samples[static_cast<size_t>(idx)];
                s.sample.data += p * weight;
                s.sample.weight += weight;
                sampleData[static_cast<size_t>(idx)] += d * weight;
            }
            else
            {
                NodeAndPointSample s;
                s.node = node;
                s.sample = ProjectiveData<Point3D, double>(p * weight, weight);
                samples.push_back(s);
                sampleData.push_back(d * weight);
            }
            inserted++;
        }
    }
    stream.reset();
    if (outOfBound)
        std::fprintf(stderr, "[WARNING] Found out-of-bound points: %d\n", static_cast<int>(outOfBound));
    if (badData)
        std::fprintf(stderr, "[WARNING] Found bad data: %d\n", static_cast<int>(badData));
    FEMTree::MemoryUsage();
    return inserted;
}

} // namespace surface_fit
