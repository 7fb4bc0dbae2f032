// Point insertion (included by tree/FEMTree.h).

#include <cstdio>

namespace surface_fit {

template <class Init>
size_t FEMTreeInitializer::Initialize(RegularTreeNode& root, InputPointStreamWithData& stream, int maxDepth,
                                      std::vector<NodeAndPointSample>& samples,
                                      std::vector<MultiPointStreamData>& sampleData, bool mergeNodeSamples,
                                      Allocator* allocator, Init&& initializer, const ProcessData& processData)
{
    size_t inserted = 0, outOfBound = 0, badData = 0;
    std::vector<int> nodeToSample;
    Point3D p;
    MultiPointStreamData d;
    while (stream.nextPoint(p, d))
    {
        double weight = processData(p, d);
        if (!(weight > 0))
        {
            badData++;
            continue;
        }
        bool inside = true;
        for (int a = 0; a < 3; a++)
            if (!(p[a] >= 0 && p[a] <= 1))
                inside = false;
        if (!inside)
        {
            outOfBound++;
            continue;
        }
        RegularTreeNode* node = &root;
        Point3D center(0.5, 0.5, 0.5);
        double width = 1;
        for (int depth = 0; depth < maxDepth; depth++)
        {
            RegularTreeNode* kids = node->EnsureChildren(allocator, initializer);
            int c = 0;
            for (int a = 0; a < 3; a++)
                if (p[a] > center[a])
                {
                    c |= 1 << a;
                    center[a] += width / 4;
                }
                else
                    center[a] -= width / 4;
            width /= 2;
            node = kids + c;
        }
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
    stream.reset();
    if (outOfBound)
        std::fprintf(stderr, "[WARNING] Found out-of-bound points: %d\n", static_cast<int>(outOfBound));
    if (badData)
        std::fprintf(stderr, "[WARNING] Found bad data: %d\n", static_cast<int>(badData));
    FEMTree::MemoryUsage();
    return inserted;
}

} // namespace surface_fit
