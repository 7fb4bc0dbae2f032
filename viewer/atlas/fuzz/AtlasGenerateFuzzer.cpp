// AddMesh and Generate on small degenerate meshes (repeated vertices, zero
// areas, slivers, non-manifold fans, indices out of range, ignored faces) with
// fuzzed chart and pack options. A rejected mesh says why; an accepted one
// gives output whose indices, pages, charts and texel positions are in range
// (or, with a given texel density too large for the largest page, no output
// and the reason printed).
//
// Input: mode (bit 0 raw floats, bit 1 32-bit indices, bit 2 normals, bit 3
// UVs, bit 4 face flags), scale exponent, vertex count, index count, options
// (see below), then vertices, normals, UVs, indices and flags.

#include "atlasgen.h"

#include "testing/fuzz/FuzzBytes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "atlas fault: %s\n", what);
    std::abort();
}

// Set when PackCharts reports pages beyond its largest side.
bool pagesTooLarge = false;

int quiet(const char* format, ...)
{
    if (std::strncmp(format, "PackCharts: the atlas would need", 32) == 0)
        pagesTooLarge = true;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    atlasgen::SetPrint(quiet, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qivfuzz::Bytes in(data, size);
    const uint8_t mode = in.u8();
    const float scale = std::ldexp(1.0f, int(in.u8() % 33) - 16);
    const uint32_t vertexCount = 1 + in.u8() % 48;
    const uint32_t indexCount = in.u8() % 97; // not always a multiple of three

    // Options within their meaningful ranges, zero limits included.
    atlasgen::ChartOptions chart;
    chart.chartAreaLimit = float(in.u8() % 4);
    chart.boundaryLengthLimit = float(in.u8() % 4);
    chart.normalSeamWeight = in.u8() % 2 ? 4.0f : 1000.0f;
    chart.costLimit = float(in.u8() % 8) * 0.5f;
    chart.growIterations = 1 + in.u8() % 3;
    atlasgen::PackOptions pack;
    const uint8_t packBits = in.u8();
    pack.bilinearMargin = packBits & 1;
    pack.alignToBlocks = packBits & 2;
    pack.exhaustiveSearch = packBits & 4;
    pack.createAtlasImage = packBits & 8;
    pack.padding = (packBits >> 4) % 3;
    pack.resolution = uint32_t(in.u8() % 4) * 64;
    pack.chartSizeLimit = uint32_t(in.u8() % 3) * 16;
    // At most about 32 texels across the largest grid chart: the exhaustive
    // search costs the atlas area times the chart area by design.
    pack.texelsPerUnit = float(in.u8() % 5) * 8.0f / (128.0f * scale);
    // With an estimated texel size the charts may span hundreds of texels.
    pack.exhaustiveSearch = pack.exhaustiveSearch && pack.texelsPerUnit > 0.0f;

    // Coordinates stay within +-1e6 (non-finite values pass): the subject
    // here is degenerate shape, not overflow.
    auto value = [&]() {
        if (mode & 1) {
            const float f = in.f32();
            return std::isfinite(f) && std::fabs(f) > 1e6f ? std::fmod(f, 1e6f) : f;
        }
        return float(int8_t(in.u8())) * scale;
    };
    std::vector<float> positions(3 * vertexCount), normals, uvs;
    for (float& f : positions)
        f = value();
    if (mode & 4) {
        normals.resize(3 * vertexCount);
        for (float& f : normals)
            f = value();
    }
    if (mode & 8) {
        uvs.resize(2 * vertexCount);
        for (float& f : uvs)
            f = value();
    }
    std::vector<uint16_t> idx16;
    std::vector<uint32_t> idx32;
    for (uint32_t i = 0; i < indexCount; ++i) {
        const uint32_t v = in.u8() % (vertexCount + 2); // now and then out of range
        idx16.push_back(uint16_t(v));
        idx32.push_back(v);
    }
    const uint32_t faceCount = (indexCount ? indexCount : vertexCount) / 3;
    std::unique_ptr<bool[]> ignore(new bool[faceCount + 1]);
    for (uint32_t f = 0; f < faceCount; ++f)
        ignore[f] = in.u8() % 5 == 0;

    atlasgen::MeshDecl decl;
    decl.vertexCount = vertexCount;
    decl.vertexPositionData = positions.data();
    decl.vertexPositionStride = 12;
    if (!normals.empty()) {
        decl.vertexNormalData = normals.data();
        decl.vertexNormalStride = 12;
    }
    if (!uvs.empty()) {
        decl.vertexUvData = uvs.data();
        decl.vertexUvStride = 8;
    }
    decl.indexCount = indexCount;
    if (indexCount) {
        decl.indexFormat = mode & 2 ? atlasgen::IndexFormat::UInt32 : atlasgen::IndexFormat::UInt16;
        decl.indexData = mode & 2 ? static_cast<const void*>(idx32.data()) : idx16.data();
    }
    if (mode & 16)
        decl.faceIgnoreFlags = ignore.get();

    atlasgen::Atlas* atlas = atlasgen::Create();
    const atlasgen::AddMeshError error = atlasgen::AddMesh(atlas, decl);
    bool outOfRange = false;
    for (uint32_t v : idx32)
        outOfRange = outOfRange || v >= vertexCount;
    if (indexCount && indexCount % 3 && error != atlasgen::AddMeshError::InvalidIndexCount)
        fail("index count not a multiple of three accepted");
    if (indexCount && indexCount % 3 == 0 && outOfRange && error != atlasgen::AddMeshError::IndexOutOfRange)
        fail("index out of range accepted");
    if (error == atlasgen::AddMeshError::Success) {
        pagesTooLarge = false;
        atlasgen::Generate(atlas, chart, nullptr, pack);
        // The one way to no output: a texel density the caller gave that needs pages beyond the
        // largest side, reported as such. An estimated density, or a fixed page size, always packs.
        if (atlas->meshCount == 0 && pack.texelsPerUnit > 0.0f && pack.resolution == 0 && pagesTooLarge) {
            atlasgen::Destroy(atlas);
            return 0;
        }
        if (atlas->meshCount != 1)
            fail("mesh count");
        for (uint32_t p = 0; p < atlas->atlasCount; ++p)
            if (!(atlas->utilization[p] >= 0.0f && atlas->utilization[p] <= 1.0f))
                fail("utilization out of range");
        const atlasgen::AtlasMesh& mesh = atlas->meshes[0];
        if (mesh.indexCount != faceCount * 3)
            fail("output index count");
        for (uint32_t i = 0; i < mesh.indexCount; ++i)
            if (mesh.indices[i] >= mesh.vertexCount)
                fail("output index out of range");
        for (uint32_t i = 0; i < mesh.vertexCount; ++i) {
            const atlasgen::AtlasVertex& v = mesh.vertices[i];
            if (v.sourceVertex >= vertexCount)
                fail("source vertex out of range");
            if (v.atlasIndex < -1 || v.atlasIndex >= int32_t(atlas->atlasCount))
                fail("page out of range");
            if (v.chartIndex < -1 || v.chartIndex >= int32_t(atlas->chartCount))
                fail("chart out of range");
            if (v.atlasIndex >= 0 && !(v.uv[0] >= 0.0f && v.uv[0] <= float(atlas->width) && v.uv[1] >= 0.0f &&
                                       v.uv[1] <= float(atlas->height)))
                fail("texel position outside the page");
        }
        for (uint32_t c = 0; c < mesh.chartCount; ++c)
            for (uint32_t f = 0; f < mesh.charts[c].faceCount; ++f)
                if (mesh.charts[c].faces[f] >= faceCount)
                    fail("chart face out of range");
    }
    atlasgen::Destroy(atlas);
    return 0;
}
