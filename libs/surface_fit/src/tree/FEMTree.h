#pragma once

// The adaptive octree of the screened Poisson system.
//
// Frames. Nodes carry global depths and offsets. Every algorithm works in *local*
// ones, measured from the space root (the node whose cell is the unit cube):
//   local depth  = node depth - depthOffset()          (depthOffset 0 before, 2 after finalisation)
//   inset(D)     = 0 while depthOffset() < 2, else 2^(D-1) at global depth D
//   local offset = node offset - inset(node depth)
// A node of local depth d >= 0 and local offset o covers [o/2^d, (o+1)/2^d) per axis.
//
// Life of a tree in a run: construction (16 nodes) -> FEMTreeInitializer::Initialize
// (samples) -> renumberNodes -> setDensityEstimator -> setNormalField ->
// finalizeForMultigrid (depth offset 2, ghosts, thickening, sorted node table,
// nodeIndex == sorted position, -1 for ghosts) -> read-only for the solver and the
// extraction (which may only set the validity bits).
//
// After finalisation the nodes of local depth d are sortedNodes().treeNodes[i] for
// i in [nodesBegin(d), nodesEnd(d)); within a depth they are ordered by z slice
// (sortedNodes().sliceStart(global depth)[z]) and then in pre-order.

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "core/Profile.h"
#include "fem/FEMIntegrator.h"
#include "geometry/Point.h"
#include "solver/SparseMatrix.h"
#include "geometry/PointStream.h"
#include "tree/NodeData.h"
#include "tree/RegularTreeNode.h"

namespace surface_fit {

// Active nodes sorted by global depth, then z slice, then pre-order.
class SortedTreeNodes
{
public:
    SortedTreeNodes() = default;
    SortedTreeNodes(const SortedTreeNodes&) = delete;
    SortedTreeNodes& operator=(const SortedTreeNodes&) = delete;

    // Rebuilds the table from the subtree of `root`; returns 1 + the largest
    // non-negative nodeIndex found under root (inactive nodes included).
    int set(RegularTreeNode& root);
    // As set(root); with `map`, map[old index] = new position (size: the returned
    // value, -1 elsewhere); then every tabled node's nodeIndex = its position.
    void set(RegularTreeNode& root, std::vector<int>* map);

    int levels() const { return static_cast<int>(_sliceStarts.size()); }
    // 2^D + 1 starts for global depth D: entry s is the first node of slice s, entry
    // 2^D the end of the depth.
    const int* sliceStart(int globalDepth) const { return _sliceStarts[static_cast<size_t>(globalDepth)].data(); }
    int begin(int globalDepth) const { return _sliceStarts[static_cast<size_t>(globalDepth)].front(); }
    int end(int globalDepth) const { return _sliceStarts[static_cast<size_t>(globalDepth)].back(); }
    int size() const { return _sliceStarts.empty() ? 0 : _sliceStarts.back().back(); }

    RegularTreeNode* const* treeNodes() const { return _nodes.data(); }
    RegularTreeNode* operator[](int i) const { return _nodes[static_cast<size_t>(i)]; }

private:
    std::vector<std::vector<int>> _sliceStarts;
    std::vector<RegularTreeNode*> _nodes;
};

// The child of a node towards p (kids: its children), moving the running cell
// centre and width along.
template <typename Node>
inline Node* StepTowards(Node* kids, const Point3D& p, Point3D& center, double& width)
{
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
    return kids + c;
}

// One sample: the leaf at the insertion depth and the weighted position sum.
struct NodeAndPointSample
{
    RegularTreeNode* node = nullptr;
    ProjectiveData<Point3D, double> sample; // data = sum w * p, weight = sum w
};

struct ConstraintDual;
struct SystemDual;

class FEMTree
{
public:
    using PointSample = NodeAndPointSample;

    // Sampling density (degree-2 coefficients, signature 6).
    class DensityEstimator : public SparseNodeData<double>
    {
    public:
        DensityEstimator(int kernelDepth, int coDimension) : _kernelDepth(kernelDepth), _coDimension(coDimension) {}
        int kernelDepth() const { return _kernelDepth; }
        int coDimension() const { return _coDimension; }

    private:
        int _kernelDepth;
        int _coDimension;
    };

    // Sets a new node's nodeIndex to the next value of the tree's node counter.
    struct _NodeInitializer
    {
        FEMTree* tree;
        void operator()(RegularTreeNode& node) const
        {
            node.nodeData.nodeIndex = tree->nodeCount.fetch_add(1, std::memory_order_relaxed);
        }
    };

    explicit FEMTree(int blockSize);
    ~FEMTree();
    FEMTree(const FEMTree&) = delete;
    FEMTree& operator=(const FEMTree&) = delete;

    // --- structure -----------------------------------------------------------
    Allocator* nodeAllocator() const { return _nodeAllocator.get(); }
    _NodeInitializer& nodeInitializer() { return _nodeInitializer; }
    RegularTreeNode* tree() const { return _rootBrood; } // the root brood; its first node roots everything
    RegularTreeNode* spaceRoot() const { return _spaceRoot; }
    const SortedTreeNodes& sortedNodes() const { return _sNodes; }
    int maxDepth() const { return _maxDepth; }
    int depthOffset() const { return _depthOffset; }
    int nodeCountValue() const { return nodeCount.load(std::memory_order_relaxed); }

    // Sets nodeCount to 0 and numbers the subtree of the first root-brood node in
    // pre-order, clearing every flag.
    void renumberNodes();

    // --- frames ----------------------------------------------------------------
    int localDepth(const RegularTreeNode* node) const { return static_cast<int>(node->depth) - _depthOffset; }
    int inset(int globalDepth) const { return _depthOffset < 2 ? 0 : ((1 << globalDepth) >> 1); }
    void localDepthAndOffset(const RegularTreeNode* node, int& d, int off[3]) const
    {
        d = static_cast<int>(node->depth) - _depthOffset;
        int in = inset(node->depth);
        for (int a = 0; a < 3; a++)
            off[a] = static_cast<int>(node->off[a]) - in;
    }
    // Centre and width of the node's cell in unit-cube coordinates.
    void centerAndWidth(const RegularTreeNode* node, Point3D& center, double& width) const;
    // First and last sorted position of a local depth (begin/end of its range).
    int nodesBegin(int localDepth) const { return _sNodes.begin(localDepth + _depthOffset); }
    int nodesEnd(int localDepth) const { return _sNodes.end(localDepth + _depthOffset); }
    int nodesSize() const { return _sNodes.size(); }
    // The range [nodesBegin, nodesEnd) checked against the table ("uhoh" and an
    // empty range when the depth lies outside it).
    void checkedRange(int localDepth, int& begin, int& end) const;

    static bool IsActive(const RegularTreeNode* n) { return IsActiveNode(n); }
    static bool IsValidSpaceNode(const RegularTreeNode* n) { return IsActiveNode(n) && (n->nodeData.flags & InSpaceFlag); }
    static bool IsValidFEM1Node(const RegularTreeNode* n) { return IsActiveNode(n) && (n->nodeData.flags & Fem1ValidFlag); }
    static bool IsValidFEM2Node(const RegularTreeNode* n) { return IsActiveNode(n) && (n->nodeData.flags & Fem2ValidFlag); }

    // --- point location --------------------------------------------------------
    // The node of local depth maxDepth containing p, creating nodes on the way
    // (safe from concurrent loops); null outside [0,1]^3.
    RegularTreeNode* leaf(const Point3D& p, int maxDepth);
    // The deepest existing node below the space root containing p; null outside.
    const RegularTreeNode* leaf(const Point3D& p) const;

    // Complete down to local depth fullDepth over the unit cube and a one-cell border.
    void _setFullDepth(int fullDepth);

    // --- memory figures (MB) -----------------------------------------------------
    static double _LocalMemoryUsage;
    static double _MaxMemoryUsage;
    // Raises both figures to the current resident size; returns that size.
    static double MemoryUsage();

    // --- density, normals, finalisation (see tree/Density.cpp, tree/NormalField.cpp)
    DensityEstimator* setDensityEstimator(const std::vector<NodeAndPointSample>& samples, int splatDepth,
                                          double samplesPerNode, int coDimension);
    void _addWeightContribution(DensityEstimator& density, RegularTreeNode* node, const Point3D& p,
                                PointSupportKey<2>& key, double weight);
    double _getSamplesPerNode(const DensityEstimator& density, const RegularTreeNode* node, const Point3D& p,
                              PointSupportKey<2>& key) const;
    double _getSamplesPerNode(const DensityEstimator& density, const RegularTreeNode* node, const Point3D& p,
                              ConstPointSupportKey<2>& key) const;
    // Fractional splat depth and weight of a point in `node` (or an ancestor).
    void _getSampleDepthAndWeight(const DensityEstimator& density, const RegularTreeNode* node, const Point3D& p,
                                  PointSupportKey<2>& key, double& depth, double& weight) const;
    void _getSampleDepthAndWeight(const DensityEstimator& density, const RegularTreeNode* node, const Point3D& p,
                                  ConstPointSupportKey<2>& key, double& depth, double& weight) const;
    void _getSampleDepthAndWeight(const DensityEstimator& density, const Point3D& p, PointSupportKey<2>& key,
                                  double& depth, double& weight) const;

    SparseNodeData<Point3D> setNormalField(const std::vector<NodeAndPointSample>& samples,
                                           const std::vector<MultiPointStreamData>& sampleData,
                                           const DensityEstimator* density, double& pointWeightSum,
                                           const std::function<double(double)>& biasFunction,
                                           const bool* stop = nullptr);
    double _splatPointData(const DensityEstimator& density, const Point3D& p, const Point3D& v,
                           SparseNodeData<Point3D>& field, PointSupportKey<2>& densityKey,
                           PointSupportKey<2>& dataKey, int minDepth, int maxDepth, int dim, double depthBias,
                           ChunkSums<Point3D>* sums = nullptr);
    // Adds into `field` directly, or through `sums` when called from a parallel loop
    // (then sums->combine() adds the other chunks' parts into field.data by slot).
    void _splatPointData(RegularTreeNode* node, const Point3D& p, const Point3D& v, SparseNodeData<Point3D>& field,
                         PointSupportKey<2>& dataKey, ChunkSums<Point3D>* sums = nullptr);

    // True when the field holds a non-zero vector at the node or a descendant.
    struct HasNormalDataFunctor
    {
        const SparseNodeData<Point3D>& normalInfo;
        bool operator()(const RegularTreeNode* node) const;
    };
    void finalizeForMultigrid(int fullDepth, const HasNormalDataFunctor& hasData, SparseNodeData<Point3D>* normalField,
                              DensityEstimator* density);

    // --- sample data field (tree/DataField.cpp) -------------------------------------
    using DataFieldValue = ProjectiveData<MultiPointStreamData, double>;
    SparseNodeData<DataFieldValue> setDataField(const std::vector<NodeAndPointSample>& samples,
                                                std::vector<MultiPointStreamData>& sampleData,
                                                const DensityEstimator* density, bool nearest);
    // Where a splat adds: with `local`, slots below `localSlots` go to the calling
    // thread's own sums (local[slot]) instead of the shared field.
    struct DataFieldSink
    {
        DataFieldValue* local;
        int localSlots;
        ChunkSums<DataFieldValue>* sums; // the other slots from a parallel loop (null: plain additions)
        DataFieldSink() : local(nullptr), localSlots(0), sums(nullptr) {}
    };
    double _multiSplatPointData(const DensityEstimator* density, RegularTreeNode* node, const Point3D& p,
                                const DataFieldValue& v, SparseNodeData<DataFieldValue>& field,
                                PointSupportKey<2>& densityKey, PointSupportKey<1>& dataKey, int dim,
                                const DataFieldSink& sink = DataFieldSink());
    double _nearestMultiSplatPointData(const DensityEstimator* density, RegularTreeNode* node, const Point3D& p,
                                       const DataFieldValue& v, SparseNodeData<DataFieldValue>& field,
                                       PointSupportKey<2>& densityKey, int dim,
                                       const DataFieldSink& sink = DataFieldSink());

    // --- validity flags (fem/ValidityFlags.cpp) ------------------------------------
    // Bit Fem1ValidFlag: active, local depth >= 0, every local offset in (0, 2^d).
    void _setFEM1ValidityFlags() const;
    // Bit Fem2ValidFlag: active, local depth >= 0, every local offset in [0, 2^d).
    void _setFEM2ValidityFlags() const;

    // Evaluation of the solution (implemented by the evaluation module, src/eval/).
    class _MultiThreadedEvaluator;
    template <int P>
    class _Evaluator; // per-depth stencils of order P (0: values, 1: values and gradients)
    template <int S>
    struct CornerLoopData; // window positions of the functions at a cell corner (S = 2 or 4)
    // Every depth 0 .. maxDepth - 1 folded into the next one (one entry per node up to that depth).
    DenseNodeData<double> coarseCoefficients(const DenseNodeData<double>& coefficients) const;
    // Value of the solution at p in `node` (key filled for the node) from three depths.
    Point<double, 1> _getValues(ConstPointSupportKey<1>& key, const RegularTreeNode* node, Point3D p,
                                const double* coefficients, const double* coarseCoefficients,
                                const _Evaluator<0>& evaluator, int maxDepth) const;
    // Value (P = 0) or value and gradient (P = 1) at corner c of a leaf (src/eval/CornerValues.h).
    template <int P, class Key>
    Point<double, P == 0 ? 1 : 4> _getCornerValues(const Key& key, const RegularTreeNode* node, int c,
                                                   const double* solution, const double* coarseCoefficients,
                                                   const _Evaluator<1>& evaluator, int maxDepth,
                                                   bool isInterior) const;
    // The solution on a regular grid (src/eval/RegularGrid.cpp); new[] arrays owned by the caller.
    double* regularGridEvaluate(const DenseNodeData<double>& coefficients, int& res, int depth, bool primal) const;
    double* regularGridUpSample(const DenseNodeData<double>& coefficients, const int begin[3], const int end[3],
                                int depth) const;
    static void _RegularGridUpSample(const int lowBegin[3], const int lowEnd[3], const int highBegin[3],
                                     const int highEnd[3], int highDepth, const double* lowGrid, double* highGrid);
    // Sample data interpolated at p (key filled for the node containing p; src/extract/).
    DataFieldValue _evaluate(const SparseNodeData<DataFieldValue>& data, Point3D p,
                             const PointEvaluator<3, 0>& evaluator, const ConstPointSupportKey<1>& key) const;

    // --- level transfer and constraints (src/fem/LevelTransfer.cpp, src/fem/Constraints.cpp) ----
    // Adds to every valid FEM-1 node of local depth highDepth the prolongation of the
    // depth highDepth - 1 coefficients (T = double or Point3D); sets rp's depth and
    // calls its init(). The FEM-1 flags must be set. Nothing for highDepth <= 0.
    template <class T>
    void _upSample(BaseFEMIntegrator::RestrictionProlongation& rp, int highDepth, T* coefficients) const;
    // Adds to every valid FEM-1 node of depth highDepth - 1 the restriction of v at highDepth.
    void _downSample(BaseFEMIntegrator::RestrictionProlongation& rp, int highDepth, double* v) const;
    // Adds the divergence constraints b_i of every node of depths 0 .. maxDepth.
    void _addFEMConstraints(BaseFEMIntegrator::Constraint<3>& F, const _SparseOrDenseNodeData<Point3D>& normals,
                            double* constraints, int maxDepth) const;

    // --- screened point constraints (src/fem/PointInterpolation.cpp) ---------------------
    class InterpolationInfo;
    class ApproximatePointInterpolationInfo;
    class ExactPointInterpolationInfo;
    static ApproximatePointInterpolationInfo* InitializeApproximatePointInterpolationInfo(
        const FEMTree& tree, const std::vector<NodeAndPointSample>& samples, const ConstraintDual& constraintDual,
        const SystemDual& systemDual, bool constrainsDCTerm, int depthExponent);
    void addInterpolationConstraints(DenseNodeData<double>& constraints, int maxDepth,
                                     const InterpolationInfo* iInfo) const;
    // Adds the point part of the system row of the window's centre node.
    void _addPointValues(double pointValues[27], const ConstNeighbors<3>& neighbors,
                         const PointEvaluator<4, 0>& evaluator, const InterpolationInfo* iInfo) const;
    double _getInterpolationConstraintFromProlongedSolution(const ConstNeighbors<3>& neighbors,
                                                            const RegularTreeNode* node,
                                                            const PointEvaluator<4, 0>& evaluator,
                                                            const InterpolationInfo* iInfo) const;
    void _setPointValuesFromProlongedSolution(int highDepth, const PointEvaluator<4, 0>& evaluator,
                                              const double* prolongedSolution, InterpolationInfo* iInfo) const;
    void _updateRestrictedInterpolationConstraints(const PointEvaluator<4, 0>& evaluator, int highDepth,
                                                   const double* solution, double* restrictedConstraints,
                                                   const InterpolationInfo* iInfo) const;
    double _coarserFunctionValues(const Point3D& p, ConstPointSupportKey<1>& key, const RegularTreeNode* node,
                                  const PointEvaluator<4, 0>& evaluator, const double* coefficients) const;
    double _finerFunctionValues(const Point3D& p, ConstPointSupportKey<1>& key, const RegularTreeNode* node,
                                const PointEvaluator<4, 0>& evaluator, const double* coefficients) const;

    // --- solver (src/solver/) -------------------------------------------------------------
    struct _SolverStats
    {
        double constraintSeconds = 0, buildSeconds = 0, relaxSeconds = 0;
        double rhsNorm2 = 0, startResidual2 = 0, endResidual2 = 0;
    };
    struct SolverInfo;
    using DotFunction = std::function<double(const double*, const double*, size_t)>;

    SparseMatrix systemMatrix(BaseFEMIntegrator::System& F, int depth, const InterpolationInfo* iData) const;
    double _setMatrixRowAndGetConstraintFromProlongation(const BaseFEMIntegrator::System& F,
                                                         const ConstNeighbors<3>& parentWindow,
                                                         const ConstNeighbors<3>& window, MatrixEntry* row,
                                                         int columnOffset,
                                                         const BaseFEMIntegrator::System::PCStencils& pcStencils,
                                                         const BaseFEMIntegrator::System::CCStencil& ccStencil,
                                                         const PointEvaluator<4, 0>& evaluator,
                                                         const double* prolongedSolution,
                                                         const InterpolationInfo* iData) const;
    double _getConstraintFromProlongedSolution(const BaseFEMIntegrator::System& F, const ConstNeighbors<3>& window,
                                               const ConstNeighbors<3>& parentWindow, const RegularTreeNode* node,
                                               const double* prolongedSolution,
                                               const BaseFEMIntegrator::System::CCStencil& pcStencil,
                                               const PointEvaluator<4, 0>& evaluator,
                                               const InterpolationInfo* iData) const;
    int _getSliceMatrixAndProlongationConstraints(const BaseFEMIntegrator::System& F, SparseMatrix& matrix,
                                                  double* diagonalR, const PointEvaluator<4, 0>& evaluator, int depth,
                                                  int nodeBegin, int nodeEnd, const double* prolongedSolution,
                                                  double* prolongationConstraints,
                                                  const BaseFEMIntegrator::System::CCStencil& ccStencil,
                                                  const BaseFEMIntegrator::System::PCStencils& pcStencils,
                                                  const InterpolationInfo* iInfo,
                                                  ConstNeighborKey<1, 1>* serialKey = nullptr) const;
    void _setMultiColorIndices(int nodeBegin, int nodeEnd, std::vector<std::vector<int>>& colourSets) const;
    template <class Weights>
    int _solveFullSystemGS(BaseFEMIntegrator::System& F, const PointEvaluator<4, 0>& evaluator, int depth,
                           double* solution, const double* prolongedSolution, const double* constraints,
                           int iterations, bool upPass, Weights weights, _SolverStats& stats, bool computeNorms,
                           const InterpolationInfo* iInfo) const;
    template <class Weights>
    int _solveSlicedSystemGS(BaseFEMIntegrator::System& F, const PointEvaluator<4, 0>& evaluator, int depth,
                             double* solution, const double* prolongedSolution, const double* constraints,
                             int iterations, bool upPass, unsigned blockSize, Weights weights, _SolverStats& stats,
                             bool computeNorms, const InterpolationInfo* iInfo) const;
    template <class Weights>
    int _solveSystemGS(bool sliced, BaseFEMIntegrator::System& F, const PointEvaluator<4, 0>& evaluator, int depth,
                       double* solution, const double* prolongedSolution, const double* constraints, int iterations,
                       bool upPass, unsigned blockSize, Weights weights, _SolverStats& stats, bool computeNorms,
                       const InterpolationInfo* iInfo) const
    {
        return sliced ? _solveSlicedSystemGS(F, evaluator, depth, solution, prolongedSolution, constraints, iterations,
                                             upPass, blockSize, weights, stats, computeNorms, iInfo)
                      : _solveFullSystemGS(F, evaluator, depth, solution, prolongedSolution, constraints, iterations,
                                           upPass, weights, stats, computeNorms, iInfo);
    }
    int _solveSystemCG(BaseFEMIntegrator::System& F, const PointEvaluator<4, 0>& evaluator, int depth,
                       double* solution, const double* prolongedSolution, const double* constraints, int iterations,
                       bool upPass, _SolverStats& stats, bool computeNorms, double cgAccuracy,
                       const InterpolationInfo* iInfo) const;
    SparseMatrix downSampleMatrix(int depth) const;
    void _solveRegularMG(BaseFEMIntegrator::System& F, const PointEvaluator<4, 0>& evaluator, int depth,
                         double* solution, const double* constraints, int vCycles, int iters, _SolverStats& stats,
                         bool computeNorms, double cgAccuracy, const InterpolationInfo* iData) const;
    void _updateRestrictedIntegralConstraints(BaseFEMIntegrator::System& F, int depth, const double* solution,
                                              double* restrictedConstraints) const;
    unsigned long validFEMNodes(int depth) const;
    DenseNodeData<double> solveSystem(BaseFEMIntegrator::System& F, const DenseNodeData<double>& constraints,
                                      int maxSolveDepth, const SolverInfo& info, InterpolationInfo* iData) const;
    void solveSystem(BaseFEMIntegrator::System& F, const DenseNodeData<double>& constraints,
                     DenseNodeData<double>& solution, const DotFunction& dot, int maxSolveDepth,
                     const SolverInfo& info, InterpolationInfo* iData) const;
    int getFullDepth() const;
    int _getFullDepth(const RegularTreeNode* node) const;
    DenseNodeData<double> supportWeights() const;
    DenseNodeData<double> prolongationWeights(bool adjust) const;

    std::atomic<int> nodeCount{0};

private:
    std::unique_ptr<Allocator> _nodeAllocator;
    _NodeInitializer _nodeInitializer{this};
    RegularTreeNode* _rootBrood = nullptr;
    RegularTreeNode* _spaceRoot = nullptr;
    SortedTreeNodes _sNodes;
    int _maxDepth = 0;
    int _depthOffset = 0;
    mutable int _femSigs1[3] = {-1, -1, -1};
    mutable int _femSigs2[3] = {-1, -1, -1};

    RegularTreeNode* _leafDescent(RegularTreeNode* root, const Point3D& p, int maxDepth, bool create);
    friend class FEMTreeInitializer;
    friend struct FEMTreeTestAccess;
};

// Inserts the input points into the tree as samples.
class FEMTreeInitializer
{
public:
    using ProcessData = std::function<double(const Point3D&, MultiPointStreamData&)>;

    // Walks every point of `stream` maxDepth levels down from `root` (creating nodes),
    // merging the points of one leaf into one sample when mergeNodeSamples.
    // processData returns the point's weight (> 0 to keep it) and may adjust its
    // data. Returns the number of points inserted; the stream is reset.
    template <class Init>
    static size_t Initialize(RegularTreeNode& root, InputPointStreamWithData& stream, int maxDepth,
                             std::vector<NodeAndPointSample>& samples, std::vector<MultiPointStreamData>& sampleData,
                             bool mergeNodeSamples, Allocator* allocator, Init&& initializer,
                             const ProcessData& processData);

private:
    static size_t MergeBatch(int n, const std::vector<Point3D>& points, const std::vector<MultiPointStreamData>& data,
                             const std::vector<double>& weights, const std::vector<RegularTreeNode*>& leaves,
                             std::vector<int>& nodeToSample, std::vector<NodeAndPointSample>& samples,
                             std::vector<MultiPointStreamData>& sampleData);
};

} // namespace surface_fit

#include "tree/FEMTreeInitializer.inl"
