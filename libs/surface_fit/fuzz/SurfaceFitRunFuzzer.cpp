// surface_fit::run on small adversarial clouds and settings: either a mesh
// whose triangles index its finite vertices, or a failure with both outputs
// empty; never an abort.
//
// Input: depth, full depth (1 byte each), scale, samples per node, point
// weight (4-byte floats), then per point six 2-byte integers (position and
// normal) scaled by 2^e (e from one more byte) -- or, with the top bit of the
// depth byte set, six raw doubles.

#include "surface_fit/surface_fit.h"

#include "testing/fuzz/FuzzBytes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The reconstruction reports on standard output; libFuzzer on standard error.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0)
        ::dup2(null, STDOUT_FILENO);
    // One thread per run: many short runs go faster than a team each.
    ::setenv("OMP_NUM_THREADS", "1", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qivfuzz::Bytes in(data, size);
    const uint8_t depthByte = in.u8();
    const bool raw = depthByte & 0x80;
    surface_fit::PoissonParams params;
    // Shallow trees keep a run well below a second; the settings checks
    // still see zero and out-of-range values.
    params.depth = int(depthByte & 0x7F) % 7;
    params.fullDepth = int(in.u8() % 6);
    params.scale = in.f32();
    params.samplesPerNode = in.f32();
    params.pointWeight = in.f32();
    const double unit = std::ldexp(1.0, int(in.u8() % 128) - 64);

    std::vector<surface_fit::Vec3d> points, normals;
    while (!in.empty() && points.size() < 256) {
        double v[6];
        for (double& x : v)
            x = raw ? in.f64() : double(int16_t(in.u16())) * unit;
        points.push_back({v[0], v[1], v[2]});
        normals.push_back({v[3], v[4], v[5]});
    }

    std::vector<surface_fit::Vec3d> vertices;
    std::vector<surface_fit::Triangle> triangles;
    surface_fit::run(points, normals, params, vertices, triangles, std::string());

    for (const surface_fit::Vec3d& v : vertices)
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
            std::abort();
    for (const surface_fit::Triangle& t : triangles) {
        if (t.indices.size() != 3)
            std::abort();
        for (int i : t.indices)
            if (i < 0 || size_t(i) >= vertices.size())
                std::abort();
    }
    return 0;
}
