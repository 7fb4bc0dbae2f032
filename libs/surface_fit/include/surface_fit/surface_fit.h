#pragma once

// libsurface_fit: watertight triangle meshes from oriented points by screened
// Poisson surface reconstruction.
//
// Everything a host program may use is declared here, in the namespace
// surface_fit. The library keeps process-wide state (the parameter objects, the
// message sink, the abort flag), so a host runs one reconstruction at a time and
// changes parameter objects only while no run is in progress.

#include <cstdio>
#include <string>
#include <vector>

#if defined(SURFACE_FIT_BUILDING)
#define SURFACE_FIT_API __attribute__((visibility("default")))
#else
#define SURFACE_FIT_API
#endif

namespace surface_fit {

// ---------------------------------------------------------------------------
// Records of a run

// An input position, an input normal, or an output vertex.
struct SURFACE_FIT_API Vec3d
{
    double x, y, z;
};

// One output triangle: three 0-based indices into the output vertex vector, in
// the corner order of the extracted polygon.
struct SURFACE_FIT_API Triangle
{
    std::vector<int> indices;
};

// Reconstruction settings of one run (each is copied into the parameter object
// of the same meaning, see below).
struct SURFACE_FIT_API PoissonParams
{
    int depth = 8;               // maximum octree depth and depth of the solve, 1..14
    int fullDepth = 5;           // depth down to which the octree is complete
    float scale = 1.1f;          // reconstruction cube side / largest bounding-box extent, > 0
    float samplesPerNode = 1.5f; // minimum samples per node of the density estimate, > 0
    float pointWeight = 0.f;     // weight of the screening term; 0 switches it off
};

// ---------------------------------------------------------------------------
// Entry

// Reconstructs a closed mesh from points[i] with normals[i].
//
// The normals need not be unit length; a zero normal drops its point, and points
// with a non-finite position or normal are dropped before anything else.
// Messages go to standard output and are appended to the file `logPath` (an empty
// path: standard output only). Warnings and errors also go to standard error.
//
// On success `vertices` and `triangles` are replaced; the vertices are in the
// frame of `points`, every triangle holds three indices below vertices.size().
// Failures (no call ends or aborts the host):
//  - points.size() != normals.size(): a message, both outputs unchanged;
//  - the abort flag seen set (see set_pointer_to_abort_flag): "Aborting surface
//    fit", outputs unchanged (or `vertices` partly refilled when the abort came
//    while copying them out), aborted() is true;
//  - invalid settings, no usable point, points without extent, or an internal
//    failure: a "Surface Fit failed: ..." message and both outputs empty.
// Allocation failures propagate as std::bad_alloc.
// Not reentrant: one run at a time per process, on any one thread of the host.
// The inputs may come from untrusted sources.
SURFACE_FIT_API void run(const std::vector<Vec3d>& points, const std::vector<Vec3d>& normals,
                         const PoissonParams& settings, std::vector<Vec3d>& vertices,
                         std::vector<Triangle>& triangles, std::string logPath);

// Registers the host's abort flag (null disables polling) and clears aborted().
// The flag stays the host's; the library only reads it (atomically), between the
// phases of a run, and the host may set it from any thread at any time.
SURFACE_FIT_API void set_pointer_to_abort_flag(bool* flag);

// True once a poll has seen the registered flag set; cleared only by
// set_pointer_to_abort_flag.
SURFACE_FIT_API bool aborted();

// The abort poll: when the registered flag is set, writes "Aborting surface fit",
// marks the run aborted and returns true; otherwise returns false.
SURFACE_FIT_API bool check_abort_flag();

// ---------------------------------------------------------------------------
// Parameter objects
//
// Every setting lives in a named global object holding a value, a `set` flag
// and its option name. run() writes Depth, FullDepth, Scale, SamplesPerNode and
// PointWeight (never a `set` flag); a host may change the others between runs,
// directly or through read() over an argument list. No validation is made here.

class SURFACE_FIT_API cmdLineReadable
{
public:
    bool set;   // true once the option was given
    char* name; // option name, owned copy

    explicit cmdLineReadable(const char* name);
    cmdLineReadable(const cmdLineReadable&) = delete;
    cmdLineReadable& operator=(const cmdLineReadable&) = delete;
    virtual ~cmdLineReadable();
    // Marks the flag set; consumes no argument (returns 0).
    virtual int read(char** argv, int argc);
    // Writes the value text into `text` (an empty text for a flag); the caller's
    // buffer must hold it.
    virtual void writeValue(char* text) const;
};

// T is int, float or char* (an owned text, null when absent).
template <class Type>
class SURFACE_FIT_API cmdLineParameter : public cmdLineReadable
{
public:
    Type value;

    explicit cmdLineParameter(const char* name);
    cmdLineParameter(const char* name, Type defaultValue);
    ~cmdLineParameter() override;
    // With argc <= 0 returns 0 and changes nothing; otherwise parses argv[0]
    // (atoi / atof / copy), sets the flag and returns 1.
    int read(char** argv, int argc) override;
    // "%d", "%f" or the text (empty when absent).
    void writeValue(char* text) const override;
};

extern template class cmdLineParameter<int>;
extern template class cmdLineParameter<float>;
extern template class cmdLineParameter<char*>;

extern SURFACE_FIT_API cmdLineParameter<char*> In, Out, TempDir, VoxelGrid, Tree, Transform;
extern SURFACE_FIT_API cmdLineReadable Performance, ShowResidual, NoComments, PolygonMesh, NonManifold, ASCII, Density,
    LinearFit, PrimalVoxel, ExactInterpolation, Normals, Colors, Verbose;
extern SURFACE_FIT_API cmdLineParameter<int> Degree, Depth, KernelDepth, Iters, FullDepth, BaseDepth, BaseVCycles,
    BType, MaxMemoryGB, Threads;
extern SURFACE_FIT_API cmdLineParameter<float> DataX, SamplesPerNode, Scale, Width, Confidence, ConfidenceBias,
    CGSolverAccuracy, PointWeight;

// The 37 objects in command-line order, null-terminated.
extern SURFACE_FIT_API cmdLineReadable* params[];

// Display names: boundary types ("free", "Dirichlet", "Neumann", null), residual
// modes ("show none", "show last", "show all", null) and real types ("float",
// "double").
extern SURFACE_FIT_API const char* BoundaryNames[];
extern SURFACE_FIT_API const char* ShowGlobalResidualNames[];
extern SURFACE_FIT_API const char* FEMTreeRealNames[];

// Writes the usage text with the current values to standard output.
SURFACE_FIT_API void ShowUsage(char* programName);

// Conversion helpers for T = int, float, double and char*.
template <class Type> SURFACE_FIT_API Type cmdLineInitialize();
template <class Type> SURFACE_FIT_API Type cmdLineCopy(Type t);
template <class Type> SURFACE_FIT_API Type cmdLineStringToType(const char* str);
template <class Type> SURFACE_FIT_API void cmdLineWriteValue(Type t, char* str);
template <class Type> SURFACE_FIT_API void cmdLineCleanUp(Type* t);

// Readers of the header of the tree file the pipeline can write (parameter
// object Tree). On a short file they write an "[ERROR] ..." line to standard
// error and fail: ReadFEMTreeParameter returns false, ReadDenseNodeDataSignatures
// returns null. The returned array is released with delete[].
enum FEMTreeRealType
{
    FEM_TREE_REAL_FLOAT,
    FEM_TREE_REAL_DOUBLE,
    FEM_TREE_REAL_COUNT
};
SURFACE_FIT_API bool ReadFEMTreeParameter(FILE* file, FEMTreeRealType& realType, int& dimension);
SURFACE_FIT_API unsigned int* ReadDenseNodeDataSignatures(FILE* file, unsigned int& count);

// ---------------------------------------------------------------------------
// Small numeric helpers

// a += b as one atomic read-modify-write; safe from any thread.
SURFACE_FIT_API void AddAtomic(float& a, const float& b);
SURFACE_FIT_API void AddAtomic(double& a, const double& b);
// True when the value is zero or not a number.
SURFACE_FIT_API bool IsZero(const float& f);
SURFACE_FIT_API bool IsZero(const double& f);
// Smooth step from 1 (v <= start) to 0 (v >= end): 1 - 3t^2 + 2t^3.
SURFACE_FIT_API double Weight(double v, double start, double end);
// A FEM signature is degree * 3 + boundary type (0 free, 1 Dirichlet, 2 Neumann).
SURFACE_FIT_API unsigned int FEMSignatureDegree(unsigned int signature);
SURFACE_FIT_API unsigned int FEMSignatureBType(unsigned int signature);

// ---------------------------------------------------------------------------
// Marching squares

namespace HyperCube {
// Iso-line segments of a square. Row m is the case of a square whose corner c
// (c = x + 2y) lies below the iso-value exactly when bit c of m is set; it lists
// pairs of square edges (0: y low, 1: x low, 2: x high, 3: y high), one segment
// from the first edge to the second per pair, ended by -1. Constant; any thread.
struct SURFACE_FIT_API MarchingSquares
{
    static const int edges[16][5];
};
} // namespace HyperCube

} // namespace surface_fit
