// The decimator's OBJ reader on any text, then a decimation of what it read:
// indices stay within the vertices, positions finite, the written OBJ reads
// back to the same counts.

#include "remesh/Simplify.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {
std::string g_in, g_out;

void checkArrays()
{
    for (const Simplify::Vertex& v : Simplify::vertices)
        if (!std::isfinite(v.position.x) || !std::isfinite(v.position.y) || !std::isfinite(v.position.z))
            std::abort();
    for (const Simplify::Triangle& t : Simplify::triangles)
        for (int i : t.indices)
            if (i < 0 || size_t(i) >= Simplify::vertices.size())
                std::abort();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
    g_in = dir + "/simplify_obj_fuzzer." + std::to_string(::getpid()) + ".in.obj";
    g_out = dir + "/simplify_obj_fuzzer." + std::to_string(::getpid()) + ".out.obj";
    std::atexit([] {
        std::remove(g_in.c_str());
        std::remove(g_out.c_str());
    });
    // The reader and the decimator report on standard output.
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool uv = data[0] & 1;
    {
        FILE* f = std::fopen(g_in.c_str(), "wb");
        if (!f)
            std::abort();
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    }
    Simplify::Session session;
    if (!Simplify::load_obj(g_in.c_str(), uv)) {
        if (!Simplify::vertices.empty() || !Simplify::triangles.empty())
            std::abort(); // a refused file leaves both arrays empty
        return 0;
    }
    checkArrays();
    const size_t triangles = Simplify::triangles.size();
    Simplify::simplify_mesh(int(triangles / 2), 7, false);
    checkArrays();
    if (Simplify::triangles.size() > triangles)
        std::abort();
    const size_t keptVertices = Simplify::vertices.size(), keptTriangles = Simplify::triangles.size();
    if (!Simplify::write_obj(g_out.c_str()))
        std::abort();
    if (!Simplify::load_obj(g_out.c_str(), uv) || Simplify::triangles.size() != keptTriangles ||
        Simplify::vertices.size() != keptVertices)
        std::abort();
    return 0;
}
