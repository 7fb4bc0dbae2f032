// The exported parameter objects, their table and the usage text.

#include <surface_fit/surface_fit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>
#include <algorithm>

namespace surface_fit {

namespace {
// The copy is made with new[] and has room for the terminator, so "in" takes three bytes. The
// caller owns it and must release it with delete[], as cmdLineCleanUp<char*> and ~cmdLineReadable
// do. Null in gives null out.
char* CopyText(const char* s)
{
    if (!s)
        return nullptr;
    size_t n = std::strlen(s);
    char* c = new char[n + 1];
    std::memcpy(c, s, n + 1);
    return c;
}

int ProcessorCount()
{
    // hardware_concurrency may return 0 when the count cannot be determined; falling back to 1
    // keeps the default of Threads at one or more.
    unsigned n = std::thread::hardware_concurrency();
    return n ? static_cast<int>(n) : 1;
}
} // namespace

// ---------------------------------------------------------------------------
// Conversion helpers

template <> SURFACE_FIT_API int cmdLineInitialize<int>() { return 0; }
template <> SURFACE_FIT_API float cmdLineInitialize<float>() { return 0.f; }
template <> SURFACE_FIT_API double cmdLineInitialize<double>() { return 0.; }
template <> SURFACE_FIT_API char* cmdLineInitialize<char*>() { return nullptr; }

template <> SURFACE_FIT_API int cmdLineCopy<int>(int t) { return t; }
template <> SURFACE_FIT_API float cmdLineCopy<float>(float t) { return t; }
template <> SURFACE_FIT_API double cmdLineCopy<double>(double t) { return t; }
// Text is duplicated rather than shared, because the parameter later frees its value with
// delete[]; a string literal passed as a default must not end up there.
template <> SURFACE_FIT_API char* cmdLineCopy<char*>(char* t) { return CopyText(t); }

// atoi and atof report no errors: "12abc" is read as 12 and "abc" as 0, so a mistyped number
// cannot be told from a real zero.
template <> SURFACE_FIT_API int cmdLineStringToType<int>(const char* str) { return std::atoi(str); }
template <> SURFACE_FIT_API float cmdLineStringToType<float>(const char* str) { return static_cast<float>(std::atof(str)); }
template <> SURFACE_FIT_API double cmdLineStringToType<double>(const char* str) { return std::atof(str); }
template <> SURFACE_FIT_API char* cmdLineStringToType<char*>(const char* str) { return CopyText(str); }

template <> SURFACE_FIT_API void cmdLineWriteValue<int>(int t, char* str) { std::sprintf(str, "%d", t); }
// %f keeps six decimals, so an accuracy of 1e-3 is echoed as 0.001000 and anything below half a
// millionth shows as zero.
template <> SURFACE_FIT_API void cmdLineWriteValue<float>(float t, char* str) { std::sprintf(str, "%f", static_cast<double>(t)); }
template <> SURFACE_FIT_API void cmdLineWriteValue<double>(double t, char* str) { std::sprintf(str, "%f", t); }
// A null value is written as empty text, which EchoParameters takes as a sign to print the name
// alone.
template <> SURFACE_FIT_API void cmdLineWriteValue<char*>(char* t, char* str)
{
    if (t)
        std::strcpy(str, t);
    else
        str[0] = 0;
}

template <> SURFACE_FIT_API void cmdLineCleanUp<int>(int*) {}
template <> SURFACE_FIT_API void cmdLineCleanUp<float>(float*) {}
template <> SURFACE_FIT_API void cmdLineCleanUp<double>(double*) {}
// Clearing the pointer after the delete makes a second clean-up harmless, since delete[] on null
// does nothing. read() relies on this release before it stores new text.
template <> SURFACE_FIT_API void cmdLineCleanUp<char*>(char** t)
{
    delete[] *t;
    *t = nullptr;
}

// ---------------------------------------------------------------------------
// Classes

cmdLineReadable::cmdLineReadable(const char* n) : set(false), name(CopyText(n)) {}
cmdLineReadable::~cmdLineReadable() { delete[] name; }
// A plain switch takes no argument of its own: being present is its whole meaning. The result is
// the number of arguments consumed, here 0, against 1 for a parameter that carries a value.
int cmdLineReadable::read(char**, int)
{
    set = true;
    return 0;
}
void cmdLineReadable::writeValue(char* text) const { text[0] = 0; }

template <class Type>
cmdLineParameter<Type>::cmdLineParameter(const char* n) : cmdLineReadable(n), value(cmdLineInitialize<Type>())
{
}
// The default passes through cmdLineCopy, so the object owns its value from the start and the
// destructor can treat defaults and values read later alike. The set flag stays false, which keeps
// a default distinguishable from a value the user gave.
template <class Type>
cmdLineParameter<Type>::cmdLineParameter(const char* n, Type v) : cmdLineReadable(n), value(cmdLineCopy<Type>(v))
{
}
template <class Type>
cmdLineParameter<Type>::~cmdLineParameter()
{
    // Releases only the value; the name belongs to the base class, whose destructor runs
    // afterwards.
    cmdLineCleanUp(&value);
}
// Takes argv[0] as the value and returns 1, the number of arguments used. With none left it
// returns 0 and leaves both value and set as they were, so the default survives.
template <class Type>
int cmdLineParameter<Type>::read(char** argv, int argc)
{
    if (argc <= 0)
        return 0;
    // The old value is released before the new one is stored, so an option given twice does not
    // leak and the last one wins. For text, argv[0] must therefore not point into the current
    // value.
    cmdLineCleanUp(&value);
    value = cmdLineStringToType<Type>(argv[0]);
    set = true;
    return 1;
}
template <class Type>
void cmdLineParameter<Type>::writeValue(char* text) const
{
    cmdLineWriteValue<Type>(value, text);
}

// The member bodies are defined in this source file, so other files link against these
// instantiations. A further value type needs a line here as well as its own five cmdLine helper
// specialisations.
template class cmdLineParameter<int>;
template class cmdLineParameter<float>;
template class cmdLineParameter<char*>;

// ---------------------------------------------------------------------------
// The objects, constructed in this order at load and released in reverse order

cmdLineParameter<char*> In("in"), Out("out"), TempDir("tempDir"), VoxelGrid("voxel"), Tree("tree"),
    Transform("xForm");
// These carry no value; the pipeline looks only at their set flag, as in Density.set or
// Verbose.set.
cmdLineReadable Performance("performance"), ShowResidual("showResidual"), NoComments("noComments"),
    PolygonMesh("polygonMesh"), NonManifold("nonManifold"), ASCII("ascii"), Density("density"),
    LinearFit("linearFit"), PrimalVoxel("primalVoxel"), ExactInterpolation("exact"), Normals("normals"),
    Colors("colors"), Verbose("verbose");
// KernelDepth is given no default because Execute derives one from Depth when it is not set: with
// depth 8 it uses 6. Threads takes its default from the machine when the library loads.
cmdLineParameter<int> Degree("degree", 2), Depth("depth", 8), KernelDepth("kernelDepth"), Iters("iters", 8),
    FullDepth("fullDepth", 5), BaseDepth("baseDepth", 0), BaseVCycles("baseVCycles", 1), BType("bType", 2),
    MaxMemoryGB("maxMemory", 0), Threads("threads", ProcessorCount());
// Zero switches several of these off: Execute uses Width only above 0, and RunSolveAndExtract
// builds the point constraints only for a PointWeight above 0.
cmdLineParameter<float> DataX("data", 32.f), SamplesPerNode("samplesPerNode", 1.5f), Scale("scale", 1.1f),
    Width("width", 0.f), Confidence("confidence", 0.f), ConfidenceBias("confidenceBias", 0.f),
    CGSolverAccuracy("cgAccuracy", float(1e-3)), PointWeight("pointWeight", 0.f);

// Loops over this table, such as the one in EchoParameters, stop at the closing null, so a new
// parameter must be added before it. The order here, not the order of construction, decides the
// order of the echo.
cmdLineReadable* params[] = {&Degree, &BType, &In, &Depth, &Out, &Transform, &Width, &Scale, &Verbose,
                             &CGSolverAccuracy, &NoComments, &KernelDepth, &SamplesPerNode, &Confidence,
                             &NonManifold, &PolygonMesh, &ASCII, &ShowResidual, &ConfidenceBias, &BaseDepth,
                             &BaseVCycles, &PointWeight, &VoxelGrid, &Threads, &Tree, &Density, &FullDepth, &Iters,
                             &DataX, &Colors, &Normals, &LinearFit, &PrimalVoxel, &TempDir, &ExactInterpolation,
                             &Performance, &MaxMemoryGB, nullptr};

// Indexed from 0 while the usage text numbers from 1: the BType default of 2 stands for entry 1,
// "Dirichlet".
const char* BoundaryNames[] = {"free", "Dirichlet", "Neumann", nullptr};
const char* ShowGlobalResidualNames[] = {"show none", "show last", "show all", nullptr};
// Unlike the two tables above, this one has no closing null, so it must be indexed within its two
// entries and not walked to an end mark.
const char* FEMTreeRealNames[] = {"float", "double"};

// The numbers come from the live parameter objects, so after arguments have been read the text
// shows the values in force rather than the built-in defaults.
void ShowUsage(char* ex)
{
    std::printf("Usage: %s\n", ex);
    std::printf("\t --%s <input points>\n", In.name);
    std::printf("\t[--%s <ouput triangle mesh>]\n", Out.name);
    std::printf("\t[--%s <ouput voxel grid>]\n", VoxelGrid.name);
    std::printf("\t[--%s <ouput fem tree>]\n", Tree.name);
    std::printf("\t[--%s <b-spline degree>=%d]\n", Degree.name, Degree.value);
    std::printf("\t[--%s <boundary type>=%d]\n", BType.name, BType.value);
    for (int t = 0; t < 3; t++)
        std::printf("\t\t%d] %s\n", t + 1, BoundaryNames[t]);
    std::printf("\t[--%s <maximum reconstruction depth>=%d]\n", Depth.name, Depth.value);
    std::printf("\t[--%s <voxel width>]\n", Width.name);
    std::printf("\t[--%s <full depth>=%d]\n", FullDepth.name, FullDepth.value);
    std::printf("\t[--%s <coarse MG solver depth>=%d]\n", BaseDepth.name, BaseDepth.value);
    std::printf("\t[--%s <coarse MG solver v-cycles>=%d]\n", BaseVCycles.name, BaseVCycles.value);
    std::printf("\t[--%s <scale factor>=%f]\n", Scale.name, static_cast<double>(Scale.value));
    std::printf("\t[--%s <minimum number of samples per node>=%f]\n", SamplesPerNode.name,
                static_cast<double>(SamplesPerNode.value));
    std::printf("\t[--%s <interpolation weight>=%.3e * <b-spline degree>]\n", PointWeight.name, 2.0);
    std::printf("\t[--%s <iterations>=%d]\n", Iters.name, Iters.value);
    std::printf("\t[--%s]\n", ExactInterpolation.name);
    std::printf("\t[--%s <pull factor>=%f]\n", DataX.name, static_cast<double>(DataX.value));
    std::printf("\t[--%s]\n", Colors.name);
    std::printf("\t[--%s]\n", Normals.name);
    std::printf("\t[--%s <num threads>=%d]\n", Threads.name, Threads.value);
    std::printf("\t[--%s <normal confidence exponent>=%f]\n", Confidence.name, static_cast<double>(Confidence.value));
    std::printf("\t[--%s <normal confidence bias exponent>=%f]\n", ConfidenceBias.name,
                static_cast<double>(ConfidenceBias.value));
    std::printf("\t[--%s]\n", NonManifold.name);
    std::printf("\t[--%s]\n", PolygonMesh.name);
    std::printf("\t[--%s <cg solver accuracy>=%g]\n", CGSolverAccuracy.name,
                static_cast<double>(CGSolverAccuracy.value));
    std::printf("\t[--%s <maximum memory (in GB)>=%d]\n", MaxMemoryGB.name, MaxMemoryGB.value);
    std::printf("\t[--%s]\n", Performance.name);
    std::printf("\t[--%s]\n", Density.name);
    std::printf("\t[--%s]\n", LinearFit.name);
    std::printf("\t[--%s]\n", PrimalVoxel.name);
    std::printf("\t[--%s]\n", ASCII.name);
    std::printf("\t[--%s]\n", NoComments.name);
    std::printf("\t[--%s]\n", TempDir.name);
    std::printf("\t[--%s]\n", Verbose.name);
}

// Expects the two ints at the current file position, in the machine's own size and byte order, and
// leaves fp open and placed just after them. If the second read fails, realType has already been
// overwritten, so the outputs count only when the result is true.
bool ReadFEMTreeParameter(FILE* fp, FEMTreeRealType& realType, int& dimension)
{
    int rt;
    if (std::fread(&rt, sizeof(int), 1, fp) != 1)
    {
        std::fprintf(stderr, "[ERROR] ReadFEMTreeParameter: Failed to read real type\n");
        return false;
    }
    realType = static_cast<FEMTreeRealType>(rt);
    if (std::fread(&dimension, sizeof(int), 1, fp) != 1)
    {
        std::fprintf(stderr, "[ERROR] ReadFEMTreeParameter: Failed to read dimension\n");
        return false;
    }
    return true;
}

// Returns a new[] array that the caller releases with delete[], or null after a failed read. On
// failure count may already hold the number from the file, so test the pointer and not the count.
unsigned int* ReadDenseNodeDataSignatures(FILE* fp, unsigned int& count)
{
    if (std::fread(&count, sizeof(unsigned int), 1, fp) != 1)
    {
        std::fprintf(stderr, "[ERROR] ReadDenseNodeDataSignatures: Failed to read dimension\n");
        return nullptr;
    }
    // The count comes from a file: read in bounded chunks so that a corrupt count
    // fails on the short read instead of allocating a huge array first.
    std::vector<unsigned int> signatures;
    const unsigned int chunk = 4096;
    for (unsigned int done = 0; done < count;)
    {
        // Comparing the remainder with the chunk size avoids computing done + chunk, which could
        // wrap for counts near the unsigned limit. A count of 10000 is read as 4096, 4096 and
        // 1808.
        unsigned int n = count - done < chunk ? count - done : chunk;
        signatures.resize(done + n);
        if (std::fread(signatures.data() + done, sizeof(unsigned int), n, fp) != n)
        {
            std::fprintf(stderr, "[ERROR] ReadDenseNodeDataSignatures: Failed to read signatures\n");
            return nullptr;
        }
        done += n;
    }
    // A count of 0 still yields an array, of one element whose content is not set, so null keeps
    // its single meaning of failure.
    unsigned int* result = new unsigned int[count ? count : 1];
    std::copy(signatures.begin(), signatures.end(), result);
    return result;
}

} // namespace surface_fit
