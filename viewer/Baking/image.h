// Export of baked per-texel values to image files, chosen by extension: ".png" and ".tga" as 8-bit RGB
// with the empty texels near the charts filled by dilation, ".exr" as half-float channels. Pixel row r
// holds texel row height - 1 - r (the file's top row is v = 1).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Baking/compute.h"

namespace bake {

// One byte per texel, indexed like the map (x + y * width, unflipped): non-zero = holds a real value.
using ValidPixels = std::vector<uint8_t>;

// 1 ".png", 2 ".tga", 3 ".exr", else 0 (case-sensitive).
int getExtension(const char* path);
bool endsWith(const std::string& s, const std::string& suffix);
// (minimum, maximum), NaN ignored; (FLT_MAX, -FLT_MAX) for no values.
Vector2 getMinMax(const float* values, size_t count);
// (scale, bias) mapping [min, max] onto [0, 1] when normalize is set and the range is known; a range
// of zero width gives scale 0 and bias 0. Otherwise (1, 0).
Vector2 computeScaleBias(const Vector2& range, bool normalize);

ValidPixels createValidPixelsTable(const CompressedMapUV* map);
// Kept texels whose pixel in `image` (flipped rows, RGB) differs from the key colour.
ValidPixels createValidPixelsTableRGB(const CompressedMapUV* map, const unsigned char* image, unsigned char r,
                                      unsigned char g, unsigned char b);
// Fills each pixel whose texel is invalid from the first candidate at steps 1..distance-1 along the
// eight directions that is itself valid, lies strictly inside the border and has eight valid
// neighbours. Sources are read from a copy taken before the pass, so the result does not depend on
// the thread count. `threads` 0 uses OpenMP's default team.
void dilateRGB(unsigned char* image, const CompressedMapUV* map, const ValidPixels& valid,
               unsigned long distance, int threads = 0);

// Normal map: unit normals to bytes (x * 0.5 + 0.5) * 255 on a (127, 127, 255) background. Texels
// with a zero or non-finite normal (ray misses) are left invalid and filled by dilation like empty
// ones. `data` holds one vector per kept texel. False when the file cannot be written or the inputs
// do not match; true for an extension other than the three (nothing to write).
bool exportNormalImage(const Vector3* data, const CompressedMapUV* map, const char* path, int dilation);
// Colour map: components in 0..1 to bytes c * 255 on black; black texels count as empty.
bool exportRgbImage(const Vector3* data, const CompressedMapUV* map, const char* path, int dilation);
// ".exr" with half channels "B", "G", "R" holding z, y, x; other extensions write nothing.
bool exportVectorImage(const Vector3* data, const CompressedMapUV* map, const char* path);
// Scalar map, optionally limited to `range` and normalised; the range used goes to *outRange.
bool exportFloatImage(const float* data, const CompressedMapUV* map, const char* path, Vector2 range,
                      bool normalize, int dilation, Vector2* outRange);

}  // namespace bake
