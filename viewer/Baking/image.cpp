/*
 * Scatters arrays that hold one value per kept texel over the full grid and encodes the result as
 * an image file. Entry i of the data belongs to texel map->indices[i], and pixelOffset turns that
 * texel number into a place in the row-flipped image. The 8-bit formats start from a background
 * colour, are quantised to bytes and are then dilated with a validity table that stays in
 * unflipped map order; EXR planes take the floats without dilation. The map has to pass usable
 * before anything is scattered, because the later steps index and divide without checks of their
 * own.
 */
#include "Baking/image.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <omp.h>
#include <tinyexr.h>

// The encoder is compiled in privately, so no other copy in the program can clash with it.
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace bake {

namespace {

// Straight neighbours come before diagonal ones, so when dilation finds several sources at the
// same step count, a straight one wins and the order of this table settles the rest.
const int kDirections[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};

// Byte offset of the pixel of texel j (rows flipped).
size_t pixelOffset(const CompressedMapUV* map, uint32_t j) {
  // On a 4 x 3 map, texel 1 is x = 1, y = 0 and lands in the last pixel row: (2 * 4 + 1) * 3 = 27.
  // Callers that fill one-value-per-pixel planes divide the result by 3.
  size_t x = j % map->width, y = j / map->width;
  return ((map->height - 1 - y) * size_t(map->width) + x) * 3;
}

// Rejects a map with no area or with an index outside the grid, which would otherwise make
// pixelOffset divide by zero or the callers write past their buffers.
bool usable(const CompressedMapUV* map) {
  if (!map || map->width == 0 || map->height == 0) return false;
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
  const uint64_t n = uint64_t(map->width) * map->height;
  for (uint32_t j : map->indices)
    if (j >= n) return false;
  return true;
}

// The encoder gets no result back from this callback, so a short write shows only in the stream's
// error flag, which writeImage reads afterwards.
void fileWrite(void* context, void* data, int size) {
  std::fwrite(data, 1, size_t(size), static_cast<std::FILE*>(context));
}

bool writeImage(int ext, const char* path, const std::vector<unsigned char>& image, uint32_t w, uint32_t h) {
  // The encoder takes int sizes and the PNG row stride is w * 3, hence the tighter limit on the
  // width.
  if (w > uint32_t(INT32_MAX / 3) || h > uint32_t(INT32_MAX)) return false;
  if (ext == 1) return stbi_write_png(path, int(w), int(h), 3, image.data(), int(w * 3)) != 0;
  if (ext == 2) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    int ok = stbi_write_tga_to_func(fileWrite, f, int(w), int(h), 3, image.data());
    bool failed = std::ferror(f) != 0;
    // Buffered data may reach the disk only here, so a failing close counts as a failed write too.
    if (std::fclose(f) != 0) failed = true;
    return ok != 0 && !failed;
  }
  return false;
}

// Each plane must hold w * h floats and names one entry per plane. The header and image structures
// only borrow pointers into the local vectors, so those must live until the save returns, and the
// library's own free functions must not be called on the structures.
bool saveExr(const char* path, uint32_t w, uint32_t h, std::vector<std::vector<float>>& planes,
             const char* const* names) {
  const int count = int(planes.size());
  EXRHeader header;
  InitEXRHeader(&header);
  EXRImage image;
  InitEXRImage(&image);
  std::vector<float*> pointers;
  for (auto& p : planes) pointers.push_back(p.data());
  image.num_channels = count;
  image.images = reinterpret_cast<unsigned char**>(pointers.data());
  image.width = int(w);
  image.height = int(h);
  std::vector<EXRChannelInfo> channels(static_cast<size_t>(count));
  // The planes are handed over as 32-bit floats and stored as 16-bit halves, whose largest finite
  // value is 65504.
  std::vector<int> pixelTypes(size_t(count), TINYEXR_PIXELTYPE_FLOAT);
  std::vector<int> requested(size_t(count), TINYEXR_PIXELTYPE_HALF);
  for (int i = 0; i < count; ++i) {
    // The zeroed record also supplies the terminator, which strncpy leaves out when a name fills
    // all 255 characters.
    std::memset(&channels[size_t(i)], 0, sizeof(EXRChannelInfo));
    std::strncpy(channels[size_t(i)].name, names[i], 255);
  }
  header.num_channels = count;
  header.channels = channels.data();
  header.pixel_types = pixelTypes.data();
  header.requested_pixel_types = requested.data();
  const char* err = nullptr;
  int ret = SaveEXRImageToFile(&image, &header, path, &err);
  // The message is allocated by the library and has to be released by it.
  if (err) FreeEXRErrorMessage(err);
  return ret == TINYEXR_SUCCESS;
}

unsigned char toByte(float unit) {
  // unit is in [0, 1]; truncation as int(x * 255).
  return static_cast<unsigned char>(int(unit * 255.0f));
}

float clampUnit(float v) { return v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : 0.0f; }  // NaN -> 0
// NaN fails the first comparison and becomes -1; exportNormalImage drops non-finite vectors before
// calling this.
float clampSigned(float v) { return v >= -1.0f ? (v <= 1.0f ? v : 1.0f) : -1.0f; }

}  // namespace

int getExtension(const char* path) {
  if (!path) return 0;
  std::string s(path);
  if (endsWith(s, ".png")) return 1;
  if (endsWith(s, ".tga")) return 2;
  if (endsWith(s, ".exr")) return 3;
  return 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  // The size test comes first because the subtraction would wrap for a string shorter than the
  // suffix.
  return suffix.size() <= s.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Vector2 getMinMax(const float* values, size_t count) {
  // The inverted start lets the first number set both ends, which is why the two tests below are
  // independent. The values 3, NaN, -1 give (-1, 3).
  Vector2 r(FLT_MAX, -FLT_MAX);
  for (size_t i = 0; i < count; ++i) {
    float v = values[i];
    if (v < r.x) r.x = v;
    if (v > r.y) r.y = v;
  }
  return r;
}

Vector2 computeScaleBias(const Vector2& range, bool normalize) {
  if (!normalize || range.x == FLT_MAX || range.y == -FLT_MAX) return {1.0f, 0.0f};
  float extent = range.y - range.x;
  // A NaN extent passes the first test and is caught by isfinite, as is an infinite one.
  if (!(extent != 0.0f) || !std::isfinite(extent)) return {0.0f, 0.0f};
  // The range (2, 6) gives scale 0.25 and bias -0.5, so 2 maps to 0 and 6 to 1.
  float scale = 1.0f / extent;
  return {scale, -range.x * scale};
}

// Marks kept texels whatever their value. An unusable map gives an empty table, which dilateRGB
// turns away by its size check.
ValidPixels createValidPixelsTable(const CompressedMapUV* map) {
  ValidPixels valid;
  if (!usable(map)) return valid;
  valid.assign(size_t(map->width) * map->height, 0);
  for (uint32_t j : map->indices) valid[j] = 1;
  return valid;
}

ValidPixels createValidPixelsTableRGB(const CompressedMapUV* map, const unsigned char* image, unsigned char r,
                                      unsigned char g, unsigned char b) {
  ValidPixels valid;
  if (!usable(map) || !image) return valid;
  valid.assign(size_t(map->width) * map->height, 0);
  for (uint32_t j : map->indices) {
    const unsigned char* px = image + pixelOffset(map, j);
    // The comparison sees quantised bytes, so with a black key a colour whose components all lie
    // below 1/255 counts as empty as well.
    if (!(px[0] == r && px[1] == g && px[2] == b)) valid[j] = 1;
  }
  return valid;
}

// Works in two passes: the first marks the texels fit to be sources, the second lets each invalid
// texel search outwards for one. Each thread writes only the pixels of its own rows and reads
// colours from the copy, and valid is not updated, so a filled pixel does not become a source in
// turn. A distance of 4 searches steps 1, 2 and 3; a distance of 1 or less leaves nothing to
// search.
void dilateRGB(unsigned char* image, const CompressedMapUV* map, const ValidPixels& valid, unsigned long distance,
               int threads) {
  if (!image || !usable(map) || distance <= 1) return;
  const int64_t W = map->width, H = map->height;
  // Below three texels in either direction no texel lies strictly inside the border, so there can
  // be no source.
  if (valid.size() != size_t(W * H) || W < 3 || H < 3) return;
  const std::vector<unsigned char> source(image, image + W * H * 3);
  // A source texel: valid itself, strictly inside the border, all eight neighbours valid.
  std::vector<uint8_t> core(size_t(W * H), 0);
  const int team = threads > 0 ? threads : omp_get_max_threads();
#pragma omp parallel for schedule(static) num_threads(team)
  for (int64_t y = 1; y < H - 1; ++y)
    for (int64_t x = 1; x < W - 1; ++x) {
      size_t i = size_t(x + y * W);
      if (!valid[i]) continue;
      bool all = true;
      for (const auto& d : kDirections)
        if (!valid[size_t(x + d[0] + (y + d[1]) * W)]) {
          all = false;
          break;
        }
      core[i] = all;
    }
  // Steps longer than the grid only land outside it, so the cap changes no result; it bounds the
  // search for huge distances.
  const int64_t D = int64_t(std::min<unsigned long>(distance, (unsigned long)(W + H)));
#pragma omp parallel for schedule(static) num_threads(team)
  for (int64_t y = 0; y < H; ++y) {
    for (int64_t x = 0; x < W; ++x) {
      if (valid[size_t(x + y * W)]) continue;
      bool done = false;
      // All eight directions are tried at one step count before the next, and a diagonal step
      // counts the same as a straight one.
      for (int64_t k = 1; k < D && !done; ++k)
        for (const auto& d : kDirections) {
          int64_t cx = x + k * d[0], cy = y + k * d[1];
          if (cx <= 0 || cx >= W - 1 || cy <= 0 || cy >= H - 1) continue;
          if (!core[size_t(cx + cy * W)]) continue;
          // The masks use map rows while both images use flipped rows, so source and target rows
          // are converted here.
          const unsigned char* src = &source[size_t(((H - 1 - cy) * W + cx) * 3)];
          unsigned char* dst = image + ((H - 1 - y) * W + x) * 3;
          dst[0] = src[0];
          dst[1] = src[1];
          dst[2] = src[2];
          done = true;
          break;
        }
    }
  }
}

// Stores the components unscaled and unclamped, with 0 where no texel was kept. The extension is
// tested before the map, so another extension succeeds even with an unusable map.
bool exportVectorImage(const Vector3* data, const CompressedMapUV* map, const char* path) {
  if (!data || !path) return false;
  if (getExtension(path) != 3) return true;
  if (!usable(map) || map->width > uint32_t(INT32_MAX) || map->height > uint32_t(INT32_MAX)) return false;
  const size_t n = size_t(map->width) * map->height;
  std::vector<std::vector<float>> planes(3, std::vector<float>(n, 0.0f));
  for (size_t i = 0; i < map->indices.size(); ++i) {
    size_t px = pixelOffset(map, map->indices[i]) / 3;
    // The planes go B, G, R, the alphabetical order in which EXR keeps its channels, so a reader
    // sees x as red and z as blue.
    planes[0][px] = data[i].z;
    planes[1][px] = data[i].y;
    planes[2][px] = data[i].x;
  }
  const char* names[3] = {"B", "G", "R"};
  return saveExr(path, map->width, map->height, planes, names);
}

bool exportNormalImage(const Vector3* data, const CompressedMapUV* map, const char* path, int dilation) {
  if (!data || !map || !path) return false;
  const int ext = getExtension(path);
  if (ext == 3) return exportVectorImage(data, map, path);
  if (ext == 0) return true;
  if (!usable(map)) return false;
  const size_t n = size_t(map->width) * map->height;
  std::vector<unsigned char> image(n * 3);
  // The background equals the encoded normal (0, 0, 1): 0 * 0.5 + 0.5 truncates to 127 and 1
  // becomes 255.
  for (size_t i = 0; i < n; ++i) {
    image[i * 3] = 127;
    image[i * 3 + 1] = 127;
    image[i * 3 + 2] = 255;
  }
  // Validity is recorded as normals are written, because a kept texel can still be a miss; such a
  // texel keeps the background unless dilation reaches it.
  ValidPixels valid(n, 0);
  for (size_t i = 0; i < map->indices.size(); ++i) {
    const Vector3& v = data[i];
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) continue;
    if (v.x == 0.0f && v.y == 0.0f && v.z == 0.0f) continue;  // a miss
    unsigned char* px = &image[pixelOffset(map, map->indices[i])];
    px[0] = toByte(clampSigned(v.x) * 0.5f + 0.5f);
    px[1] = toByte(clampSigned(v.y) * 0.5f + 0.5f);
    px[2] = toByte(clampSigned(v.z) * 0.5f + 0.5f);
    valid[map->indices[i]] = 1;
  }
  if (dilation > 0) dilateRGB(image.data(), map, valid, (unsigned long)dilation);
  return writeImage(ext, path, image, map->width, map->height);
}

bool exportRgbImage(const Vector3* data, const CompressedMapUV* map, const char* path, int dilation) {
  if (!data || !map || !path) return false;
  const int ext = getExtension(path);
  if (ext == 3) return exportVectorImage(data, map, path);
  if (ext == 0) return true;
  if (!usable(map)) return false;
  const size_t n = size_t(map->width) * map->height;
  std::vector<unsigned char> image(n * 3, 0);
  for (size_t i = 0; i < map->indices.size(); ++i) {
    unsigned char* px = &image[pixelOffset(map, map->indices[i])];
    px[0] = toByte(clampUnit(data[i].x));
    px[1] = toByte(clampUnit(data[i].y));
    px[2] = toByte(clampUnit(data[i].z));
  }
  if (dilation > 0) {
    // The table is read back from the image, so it can be built only after the colours are in and
    // before dilation changes them.
    ValidPixels valid = createValidPixelsTableRGB(map, image.data(), 0, 0, 0);
    dilateRGB(image.data(), map, valid, (unsigned long)dilation);
  }
  return writeImage(ext, path, image, map->width, map->height);
}

// The limits apply only when range.y > range.x; any other pair, such as (0, 0), switches them off.
// *outRange is set before the map is checked and the file written, so it can be filled although
// the call fails, but it stays untouched for an unknown extension.
bool exportFloatImage(const float* data, const CompressedMapUV* map, const char* path, Vector2 range,
                      bool normalize, int dilation, Vector2* outRange) {
  if (!data || !map || !path) return false;
  const int ext = getExtension(path);
  if (ext == 0) return true;
  Vector2 mm = getMinMax(data, map->indices.size());
  if (range.y > range.x) {
    // The limits can only narrow the measured range: data from 1 to 9 with limits (2, 6) gives (2,
    // 6), data from 3 to 5 keeps (3, 5).
    mm.x = std::max(mm.x, range.x);
    mm.y = std::min(mm.y, range.y);
  }
  if (outRange) *outRange = mm;
  const Vector2 sb = computeScaleBias(mm, normalize);
  if (!usable(map)) return false;
  const size_t n = size_t(map->width) * map->height;
  const bool limited = range.x < range.y;
  if (ext == 3) {
    std::vector<std::vector<float>> planes(1, std::vector<float>(n, 0.0f));
    for (size_t i = 0; i < map->indices.size(); ++i) {
      float v = data[i];
      // With data from 1 to 9, limits (2, 6) and normalisation, 9 is clamped to 6 and stored as 1,
      // and 4 is stored as 0.5.
      if (limited) v = v >= range.x ? (v <= range.y ? v : range.y) : range.x;  // NaN -> range.min
      if (normalize) v = v * sb.x + sb.y;
      planes[0][pixelOffset(map, map->indices[i]) / 3] = v;
    }
    const char* names[1] = {"B"};
    return saveExr(path, map->width, map->height, planes, names);
  }
  std::vector<unsigned char> image(n * 3, 0);
  for (size_t i = 0; i < map->indices.size(); ++i) {
    float v = data[i];
    if (limited && !(v >= range.x && v <= range.y)) v = 0.0f;
    unsigned char b = toByte(clampUnit(v * sb.x + sb.y));
    unsigned char* px = &image[pixelOffset(map, map->indices[i])];
    px[0] = px[1] = px[2] = b;
  }
  // All kept texels count as valid here, unlike in exportRgbImage, since black is an ordinary
  // scalar result.
  if (dilation >= 1) dilateRGB(image.data(), map, createValidPixelsTable(map), (unsigned long)dilation);
  return writeImage(ext, path, image, map->width, map->height);
}

}  // namespace bake
