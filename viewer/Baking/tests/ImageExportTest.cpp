/*
 * Checks the bake's image exporters end to end. A test builds a compressed map by hand, exports
 * values through it to a temporary file, reads that file back with an outside reader such as
 * Pillow or a small Python EXR parser, and compares pixels with values worked out by hand. Texel
 * rows count from the bottom and file rows from the top, so expected positions use the flip H - 1
 * - y. The dilation tests work on byte images in memory and compare with a slow restatement of the
 * rule, which indexes the valid table unflipped and the image flipped.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>

#include <array>
#include <cfloat>
#include <cmath>
#include <random>
#include <sstream>

#include "BakeTestSupport.h"
#include "Baking/image.h"
#include "io/TextureLoader.h"

using bake::CompressedMapUV;
using bake::MapUV;
using bake::ValidPixels;
using bake::Vector2;
using bake::Vector3;

namespace {

// A compressed map of the given size whose kept texels are `kept` (grid indices, increasing).
CompressedMapUV mapWith(uint32_t w, uint32_t h, const std::vector<uint32_t>& kept) {
  // The map passed in has no texels; the size and the arrays are then filled by hand, so a test
  // can pick kept texels without rasterising a mesh.
  MapUV empty(0, 0);
  CompressedMapUV c(&empty);
  c.width = w;
  c.height = h;
  // The arrays stay parallel: entry i of each belongs to kept[i], and the export calls take their
  // values in this same order. Positions and UVs are only placeholders.
  for (uint32_t j : kept) {
    c.indices.push_back(j);
    c.positions.emplace_back();
    c.uvs.emplace_back();
    c.directions.emplace_back(0, 0, 1);
  }
  return c;
}

// Pixels read back by Pillow, as "r,g,b" per pixel in file order (top row first).
const char* kPilDump = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
print(im.format, im.mode, im.size[0], im.size[1])
print(' '.join('%d,%d,%d' % p[:3] for p in im.convert('RGB').getdata()))
)";

// What the Pillow script printed, with pixels row by row from the top, so (x, row) is at row *
// width + x. Empty output leaves the sizes at 0 and the list empty.
struct Picture {
  std::string format, mode;
  int width = 0, height = 0;
  std::vector<std::array<int, 3>> pixels;
};

Picture readWithPil(const std::string& path) {
  Picture p;
  // The script prints four header words and then one word per pixel without inner spaces, so
  // stream extraction alone splits the output.
  std::istringstream in(baketest::runPython(kPilDump, {path}));
  in >> p.format >> p.mode >> p.width >> p.height;
  std::string px;
  while (in >> px) {
    std::array<int, 3> v{};
    // A word such as "127,0,127" gives {127, 0, 127}. A word that does not hold three numbers is
    // dropped, which shows up as a wrong pixel count.
    if (std::sscanf(px.c_str(), "%d,%d,%d", &v[0], &v[1], &v[2]) == 3) p.pixels.push_back(v);
  }
  return p;
}

// Minimal reader of single-part scan-line EXR files without compression: channel list and the half
// values of each channel, in file order.
const char* kExrDump = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
assert struct.unpack_from('<i', data, 0)[0] == 20000630
pos = 8
channels = []
while True:
    end = data.index(b'\0', pos)
    name = data[pos:end].decode()
    pos = end + 1
    if not name:
        break
    end = data.index(b'\0', pos)
    typ = data[pos:end].decode()
    pos = end + 1
    size = struct.unpack_from('<i', data, pos)[0]
    pos += 4
    value = data[pos:pos + size]
    pos += size
    if name == 'channels':
        q = 0
        while value[q] != 0:
            e = value.index(b'\0', q)
            cname = value[q:e].decode()
            ptype = struct.unpack_from('<i', value, e + 1)[0]
            channels.append((cname, ptype))
            q = e + 1 + 16
    if name == 'compression':
        assert value[0] == 0, 'compressed'
    if name == 'dataWindow':
        xmin, ymin, xmax, ymax = struct.unpack_from('<iiii', value, 0)
w = xmax - xmin + 1
h = ymax - ymin + 1
offsets = struct.unpack_from('<%dQ' % h, data, pos)
print(' '.join('%s:%d' % c for c in channels), w, h)
planes = {c[0]: [0.0] * (w * h) for c in channels}
for off in offsets:
    y, size = struct.unpack_from('<ii', data, off)
    q = off + 8
    for cname, ptype in channels:
        vals = struct.unpack_from('<%de' % w, data, q)
        q += 2 * w
        planes[cname][(y - ymin) * w:(y - ymin + 1) * w] = vals
for cname, _ in channels:
    print(cname, ' '.join('%g' % v for v in planes[cname]))
)";

}  // namespace

TEST(ImageExport, ExtensionsAndHelpers) {
  // Codes are 1 for .png, 2 for .tga, 3 for .exr and 0 for anything else. The match is case
  // sensitive, needs the dot, and looks at the end of the path, so "x.tga.png" is a PNG.
  struct Case {
    const char* path;
    int ext;
  } cases[] = {{"a.png", 1}, {"a.tga", 2}, {"a.exr", 3}, {"a.PNG", 0}, {"a.jpg", 0}, {"png", 0}, {"", 0}, {"x.tga.png", 1}};
  for (const Case& c : cases) EXPECT_EQ(bake::getExtension(c.path), c.ext) << c.path;
  // A suffix longer than the text does not match, and an empty suffix matches.
  EXPECT_FALSE(bake::endsWith("ng", ".png"));
  EXPECT_TRUE(bake::endsWith("a.png", ""));

  // The NaN in second place must neither become a bound nor hide the values after it.
  const float values[] = {3.0f, NAN, -2.0f, 5.0f};
  Vector2 mm = bake::getMinMax(values, 4);
  EXPECT_EQ(mm.x, -2.0f);
  EXPECT_EQ(mm.y, 5.0f);
  // With no values the range comes back inverted, minimum above maximum. The last check of this
  // test feeds it on as an unusable range.
  Vector2 none = bake::getMinMax(values, 0);
  EXPECT_EQ(none.x, FLT_MAX);
  EXPECT_EQ(none.y, -FLT_MAX);

  // The width is 6 - (-2) = 8, so the scale is 1/8 and the bias 2/8. Then v * scale + bias takes
  // -2 to 0 and 6 to 1.
  Vector2 sb = bake::computeScaleBias({-2.0f, 6.0f}, true);
  EXPECT_FLOAT_EQ(sb.x, 0.125f);
  EXPECT_FLOAT_EQ(sb.y, 0.25f);
  Vector2 flat = bake::computeScaleBias({4.0f, 4.0f}, true);  // zero width: no division by zero
  EXPECT_EQ(flat.x, 0.0f);
  EXPECT_EQ(flat.y, 0.0f);
  // With normalisation off the scale stays 1 whatever the range; the inverted range gives 1 even
  // with it on.
  EXPECT_EQ(bake::computeScaleBias({-2.0f, 6.0f}, false).x, 1.0f);
  EXPECT_EQ(bake::computeScaleBias(none, true).x, 1.0f);
}

TEST(ImageExport, NormalAndColourBytesReadBackByPillow) {
  // 4 x 2 map: kept texels 0..3 (row 0, the bottom row of the file) and 5.
  CompressedMapUV map = mapWith(4, 2, {0, 1, 2, 3, 5});
  // Listed in kept order, so the last normal belongs to texel 5. A component n becomes (n * 0.5 +
  // 0.5) * 255 cut to an integer: -1 gives 0, 0 gives 127 and 1 gives 255.
  const Vector3 normals[] = {{0, 0, 1}, {1, 0, 0}, {0, 0, 0}, {NAN, 0, 1}, {0, -1, 0}};
  const std::string png = baketest::tempDir() + "/normals.png";
  // The last argument is the dilation reach. Zero keeps it out of the way, so misses still show
  // the background.
  ASSERT_TRUE(bake::exportNormalImage(normals, &map, png.c_str(), 0));
  Picture p = readWithPil(png);
  ASSERT_EQ(p.format, "PNG");
  ASSERT_EQ(p.width, 4);
  ASSERT_EQ(p.height, 2);
  ASSERT_EQ(p.pixels.size(), 8u);
  using P = std::array<int, 3>;
  // File row 1 is the bottom row of this two-row map, so texel x of row 0 is pixel 4 + x.
  EXPECT_EQ(p.pixels[4 + 0], (P{127, 127, 255}));  // (0, 0, 1)
  EXPECT_EQ(p.pixels[4 + 1], (P{255, 127, 127}));  // (1, 0, 0)
  EXPECT_EQ(p.pixels[4 + 2], (P{127, 127, 255}));  // a miss stays background, not (127, 127, 127)
  EXPECT_EQ(p.pixels[4 + 3], (P{127, 127, 255}));  // NaN never becomes a byte
  EXPECT_EQ(p.pixels[1], (P{127, 0, 127}));        // texel 5 on the top row
  // Texel 4 is not kept, so its pixel shows the flat background.
  EXPECT_EQ(p.pixels[0], (P{127, 127, 255}));

  // Colours are clamped to 0..1 and scaled by 255 without the shift used for normals: 0.5 gives
  // 127.5, cut to 127, and 0.2 gives 51.
  const Vector3 colours[] = {{1.0f, 0.5f, 0.0f}, {0, 0, 0}, {2.0f, -1.0f, NAN}, {0.2f, 0.2f, 0.2f}, {0, 0, 1}};
  const std::string tga = baketest::tempDir() + "/colours.tga";
  ASSERT_TRUE(bake::exportRgbImage(colours, &map, tga.c_str(), 0));
  Picture t = readWithPil(tga);
  ASSERT_EQ(t.format, "TGA");
  ASSERT_EQ(t.pixels.size(), 8u);
  EXPECT_EQ(t.pixels[4 + 0], (P{255, 127, 0}));
  EXPECT_EQ(t.pixels[4 + 1], (P{0, 0, 0}));
  EXPECT_EQ(t.pixels[4 + 2], (P{255, 0, 0}));  // clamped, NaN -> 0
  EXPECT_EQ(t.pixels[4 + 3], (P{51, 51, 51}));
  EXPECT_EQ(t.pixels[1], (P{0, 0, 255}));
  // A second, unrelated reader has to agree on the format and size, so the header does not depend
  // on Pillow's tolerance alone.
  EXPECT_EQ(baketest::runCommand("identify -format '%m %w %h' '" + tga + "'"), "TGA 4 2");
}

TEST(ImageExport, NormalMapWithoutTexelsIsFlat) {
  CompressedMapUV map = mapWith(5, 3, {});
  // No texel is kept, so no value is needed; the object only supplies a non-null pointer, since a
  // null one makes the export fail.
  const Vector3 unused(0, 0, 1);
  const std::string png = baketest::tempDir() + "/flat.png";
  ASSERT_TRUE(bake::exportNormalImage(&unused, &map, png.c_str(), 16));
  Picture p = readWithPil(png);
  ASSERT_EQ(p.pixels.size(), 15u);
  // A reach of 16 finds no source in an empty map, so all 15 pixels keep the encoding of (0, 0,
  // 1).
  for (const auto& px : p.pixels) EXPECT_EQ(px, (std::array<int, 3>{127, 127, 255}));
}

TEST(ImageExport, RowsAreFlippedOnAWideMap) {
  // 512 x 256: texel j lands on file row 255 - j / 512.
  std::vector<uint32_t> kept = {0, 511, 512 * 3 + 7, 512 * 255 + 100};
  CompressedMapUV map = mapWith(512, 256, kept);
  // Paired with the kept texels: red and green at the two ends of the bottom row, blue at column 7
  // of row 3, white at column 100 of the top row. A missing flip or a wrong row stride would move
  // at least one of them.
  std::vector<Vector3> colours = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  const std::string png = baketest::tempDir() + "/wide.png";
  ASSERT_TRUE(bake::exportRgbImage(colours.data(), &map, png.c_str(), 0));
  Picture p = readWithPil(png);
  ASSERT_EQ(p.pixels.size(), size_t(512 * 256));
  using P = std::array<int, 3>;
  EXPECT_EQ(p.pixels[255 * 512 + 0], (P{255, 0, 0}));
  EXPECT_EQ(p.pixels[255 * 512 + 511], (P{0, 255, 0}));
  EXPECT_EQ(p.pixels[252 * 512 + 7], (P{0, 0, 255}));
  EXPECT_EQ(p.pixels[0 * 512 + 100], (P{255, 255, 255}));
  // The valid table is indexed unflipped while it reads the flipped image.
  std::vector<unsigned char> image(512 * 256 * 3, 0);
  // File row 252 is texel row 255 - 252 = 3. Only the blue byte is set, so one channel differing
  // from the background 0, 0, 0 must be enough to make the texel valid.
  image[(252 * 512 + 7) * 3 + 2] = 9;
  ValidPixels v = bake::createValidPixelsTableRGB(&map, image.data(), 0, 0, 0);
  EXPECT_EQ(v[512 * 3 + 7], 1);
  // Texel 0 is kept by the map, but its pixel equals the background colour, so it does not count
  // as valid.
  EXPECT_EQ(v[0], 0);
}

// The bake decodes its source textures from their bytes through the texture loader: what PIL reads
// from a written map, bottom row first.
TEST(ImageExport, TextureLoaderDecodesWrittenMapsFromMemory) {
  // On a map 16 wide these are texels (0, 0), (5, 0), (1, 1), (8, 2) and (15, 3), so each row
  // holds at least one colour and a row mix-up is visible.
  std::vector<uint32_t> kept = {0, 5, 17, 40, 63};
  CompressedMapUV map = mapWith(16, 4, kept);
  std::vector<Vector3> colours = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {0.5f, 0.25f, 0.75f}};
  const std::string png = baketest::tempDir() + "/decode.png";
  ASSERT_TRUE(bake::exportRgbImage(colours.data(), &map, png.c_str(), 0));
  const Picture p = readWithPil(png);
  QFile file(QString::fromStdString(png));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  // Zero asks for the file's own channel count, which is 3 here; 3 and 4 ask for that many.
  for (int channels : {0, 3, 4}) {
    SCOPED_TRACE(channels);
    TextureLoader::Decoded d;
    std::string error;
    ASSERT_TRUE(TextureLoader::decode(bytes, channels, d, error)) << error;
    ASSERT_EQ(d.width, 16);
    ASSERT_EQ(d.height, 4);
    EXPECT_EQ(d.fileChannels, 3);
    const int n = channels ? channels : 3;
    ASSERT_EQ(d.channels, n);
    for (int row = 0; row < 4; ++row)
      for (int x = 0; x < 16; ++x) {
        const unsigned char* got = d.pixels.get() + (size_t(row) * 16 + size_t(x)) * size_t(n);
        // The decoder delivers the bottom row first and Pillow the top row first, hence 3 - row.
        const std::array<int, 3>& want = p.pixels[size_t(3 - row) * 16 + size_t(x)];
        EXPECT_EQ((std::array<int, 3>{got[0], got[1], got[2]}), want) << row << " " << x;
        if (n == 4) {
          // The file has no alpha, so the added channel must be opaque.
          EXPECT_EQ(got[3], 255);
        }
      }
  }
  // A fresh result object, so the null check below shows that the failed calls handed out no
  // pixels.
  TextureLoader::Decoded d;
  std::string error;
  EXPECT_FALSE(TextureLoader::decode(QByteArray(), 4, d, error));
  EXPECT_EQ(error, "can't open file");
  EXPECT_FALSE(TextureLoader::decode(QByteArray("not a picture"), 4, d, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(d.pixels, nullptr);
  // A cut file fails instead of reading past its end.
  EXPECT_FALSE(TextureLoader::decode(bytes.left(bytes.size() / 2), 4, d, error));
}

TEST(ImageExport, ExrHoldsSignedVectorsAsHalves) {
  // On a map 3 wide, texel 4 is column 1 of row 1, which lands on the top row of the file.
  CompressedMapUV map = mapWith(3, 2, {0, 4});
  // These values are exact in half precision, so the printed text can be compared literally.
  // Negative components stay signed and are not shifted into 0..1 as in the byte formats.
  const Vector3 normals[] = {{-1.0f, 0.5f, 0.25f}, {0.0f, -0.75f, 1.0f}};
  const std::string exr = baketest::tempDir() + "/normals.exr";
  ASSERT_TRUE(bake::exportNormalImage(normals, &map, exr.c_str(), 16));
  std::string header = baketest::runCommand("exrheader '" + exr + "'");
  EXPECT_NE(header.find("B, 16-bit floating-point"), std::string::npos) << header;
  EXPECT_NE(header.find("R, 16-bit floating-point"), std::string::npos) << header;
  std::string dump = baketest::runPython(kExrDump, {exr});
  // Channel order B, G, R (type 1 = half); file row 0 is texel row 1.
  EXPECT_NE(dump.find("B:1 G:1 R:1 3 2"), std::string::npos) << dump;
  // Each plane prints the top row and then the bottom row. Empty texels read as 0, not as a flat
  // normal.
  EXPECT_NE(dump.find("R 0 0 0 -1 0 0"), std::string::npos) << dump;   // x: texel 0 at (0, 1)
  EXPECT_NE(dump.find("G 0 -0.75 0 0.5 0 0"), std::string::npos) << dump;  // texel 4 at (1, 0)
  EXPECT_NE(dump.find("B 0 1 0 0.25 0 0"), std::string::npos) << dump;
}

TEST(ImageExport, FloatMapsAndUnwritableFiles) {
  CompressedMapUV map = mapWith(2, 2, {0, 1, 3});
  const float values[] = {0.0f, 10.0f, 5.0f};
  Vector2 used;
  const std::string png = baketest::tempDir() + "/scalar.png";
  // Given the range {0, 0}, the export takes the range from the values and reports it through the
  // last argument: 0 to 10 here.
  ASSERT_TRUE(bake::exportFloatImage(values, &map, png.c_str(), {0, 0}, true, 0, &used));
  EXPECT_EQ(used.x, 0.0f);
  EXPECT_EQ(used.y, 10.0f);
  Picture p = readWithPil(png);
  ASSERT_EQ(p.pixels.size(), 4u);
  // Pixel 2 is texel 0, pixel 3 is texel 1 and pixel 1 is texel 3. The value 5 becomes 0.5 and
  // then 127.5, cut to 127.
  EXPECT_EQ(p.pixels[2][0], 0);
  EXPECT_EQ(p.pixels[3][0], 255);
  EXPECT_EQ(p.pixels[1][0], 127);
  // Equal values give a range of zero width; the export must still succeed.
  const float same[] = {4.0f, 4.0f, 4.0f};
  EXPECT_TRUE(bake::exportFloatImage(same, &map, png.c_str(), {0, 0}, true, 2, &used));

  const Vector3 n[] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  // One path for each format, because a failure to open the file has to be reported whichever
  // format is chosen.
  for (const char* bad : {"/nonexistent-dir/x.png", "/nonexistent-dir/x.tga", "/nonexistent-dir/x.exr"}) {
    EXPECT_FALSE(bake::exportNormalImage(n, &map, bad, 4)) << bad;
    EXPECT_FALSE(bake::exportRgbImage(n, &map, bad, 4)) << bad;
  }
  // Another extension: nothing to write, and nothing written.
  const std::string other = baketest::tempDir() + "/x.PNG";
  // Upper case .PNG counts as an unknown extension, which is a success without output, not an
  // error.
  EXPECT_TRUE(bake::exportNormalImage(n, &map, other.c_str(), 4));
  EXPECT_EQ(std::fopen(other.c_str(), "rb"), nullptr);
  EXPECT_FALSE(bake::exportNormalImage(nullptr, &map, png.c_str(), 4));
}

namespace {

// Dilation restated from its rule, one texel at a time.
std::vector<unsigned char> dilateOracle(const std::vector<unsigned char>& image, uint32_t W, uint32_t H,
                                        const ValidPixels& valid, int D) {
  // The order matters: at equal distance the first direction with a usable source wins, so it has
  // to agree with the order used by dilateRGB for the images to compare equal.
  const int dirs[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
  auto ok = [&](int x, int y) { return valid[size_t(x) + size_t(y) * W] != 0; };
  // Colours are read from the input and written to the copy, so a texel filled here cannot serve
  // as a source for another one.
  std::vector<unsigned char> out = image;
  for (int y = 0; y < int(H); ++y)
    for (int x = 0; x < int(W); ++x) {
      // Valid texels keep their own colour.
      if (ok(x, y)) continue;
      bool found = false;
      // Steps run from 1 to D - 1, nearest first, so D = 16 reaches 15 texels and D = 1 does
      // nothing.
      for (int k = 1; k < D && !found; ++k)
        for (auto& d : dirs) {
          int cx = x + k * d[0], cy = y + k * d[1];
          // A source must lie off the outermost rows and columns so that its eight neighbours
          // exist. The bounds are tested before the table is read.
          if (!(cx > 0 && cx < int(W) - 1 && cy > 0 && cy < int(H) - 1) || !ok(cx, cy)) continue;
          bool all = true;
          // A source also needs all eight neighbours valid, so colours come from inside an island
          // and not from its rim.
          for (auto& e : dirs) all = all && ok(cx + e[0], cy + e[1]);
          if (!all) continue;
          for (int c = 0; c < 3; ++c)
            out[((H - 1 - y) * W + x) * 3 + c] = image[((H - 1 - cy) * W + cx) * 3 + c];
          found = true;
          break;
        }
    }
  return out;
}

}  // namespace

TEST(ImageExport, DilationReachAndBorders) {
  // A 3 x 3 block of valid texels centred at (20, 10); texel (5, 10) is 15 to its left.
  const uint32_t W = 40, H = 20;
  // In a 3 x 3 block only the centre has eight valid neighbours, which leaves (20, 10) as the one
  // possible source.
  std::vector<uint32_t> kept;
  for (uint32_t y = 9; y <= 11; ++y)
    for (uint32_t x = 19; x <= 21; ++x) kept.push_back(x + y * W);
  CompressedMapUV map = mapWith(W, H, kept);
  std::vector<unsigned char> image(W * H * 3, 0);
  // Only the red byte is set, and the helper below reads only red. It is enough to make these
  // texels differ from the black background.
  for (uint32_t j : kept) image[((H - 1 - j / W) * W + j % W) * 3] = 200;
  ValidPixels valid = bake::createValidPixelsTableRGB(&map, image.data(), 0, 0, 0);
  auto at = [&](const std::vector<unsigned char>& im, uint32_t x, uint32_t y) { return im[((H - 1 - y) * W + x) * 3]; };
  std::vector<unsigned char> d16 = image;
  bake::dilateRGB(d16.data(), &map, valid, 16);
  EXPECT_EQ(at(d16, 5, 10), 200);  // source (20, 10) at step 15
  EXPECT_EQ(at(d16, 4, 10), 0);    // step 16 is not searched
  EXPECT_EQ(d16, dilateOracle(image, W, H, valid, 16));
  // A reach of 1 allows no step at all, so the image must come back unchanged.
  std::vector<unsigned char> d1 = image;
  bake::dilateRGB(d1.data(), &map, valid, 1);
  EXPECT_EQ(d1, image);

  // Sources in the outermost rows and columns are never used; tiny images do not change.
  CompressedMapUV edge = mapWith(3, 3, {0, 1, 2, 3, 5, 6, 7, 8});
  std::vector<unsigned char> img(27, 100);
  img[4 * 3] = 0;
  ValidPixels all = bake::createValidPixelsTable(&edge);
  std::vector<unsigned char> before = img;
  bake::dilateRGB(img.data(), &edge, all, 16);
  EXPECT_EQ(img, before);
  CompressedMapUV tiny = mapWith(2, 2, {0});
  std::vector<unsigned char> t(12, 0);
  // Byte 6 is the red of pixel 2, the file position of texel 0. A 2 x 2 image has no inner texel,
  // so nothing can act as a source.
  t[6] = 50;
  std::vector<unsigned char> t0 = t;
  bake::dilateRGB(t.data(), &tiny, bake::createValidPixelsTable(&tiny), 16);
  EXPECT_EQ(t, t0);
}

TEST(ImageExport, DilationIsIndependentOfTheThreadCount) {
  std::mt19937 rng(21);
  const uint32_t W = 97, H = 61;
  std::vector<uint32_t> kept;
  // About a third of the texels are kept at random, plus a solid block of 19 x 14. Scattered
  // texels rarely have eight valid neighbours, so the block guarantees sources.
  for (uint32_t j = 0; j < W * H; ++j)
    if (rng() % 3 == 0 || (j % W > 30 && j % W < 50 && j / W > 20 && j / W < 35)) kept.push_back(j);
  CompressedMapUV map = mapWith(W, H, kept);
  std::vector<unsigned char> image(W * H * 3, 0);
  // Bytes run from 1 to 255, so no kept texel looks like the black background and the valid table
  // marks exactly the kept ones.
  for (uint32_t j : kept)
    for (int c = 0; c < 3; ++c) image[((H - 1 - j / W) * W + j % W) * 3 + size_t(c)] = (unsigned char)(1 + rng() % 255);
  ValidPixels valid = bake::createValidPixelsTableRGB(&map, image.data(), 0, 0, 0);
  std::vector<unsigned char> one = image, eight = image;
  // The last argument is the number of threads.
  bake::dilateRGB(one.data(), &map, valid, 16, 1);
  bake::dilateRGB(eight.data(), &map, valid, 16, 8);
  EXPECT_EQ(one, eight);
  EXPECT_EQ(one, dilateOracle(image, W, H, valid, 16));
  // Guards against a pass that proves nothing: the dilation must have changed some texel.
  EXPECT_NE(one, image);
}

TEST(ImageExport, NormalMissesAreDilatedLikeEmptyTexels) {
  // A full 8 x 8 map of +x normals except one miss in the middle: dilation fills it with +x.
  const uint32_t W = 8, H = 8;
  std::vector<uint32_t> kept;
  for (uint32_t j = 0; j < W * H; ++j) kept.push_back(j);
  CompressedMapUV map = mapWith(W, H, kept);
  std::vector<Vector3> normals(W * H, Vector3(1, 0, 0));
  // A zero normal counts as a miss although the map keeps the texel.
  normals[4 + 4 * W] = Vector3(0, 0, 0);
  const std::string png = baketest::tempDir() + "/miss.png";
  ASSERT_TRUE(bake::exportNormalImage(normals.data(), &map, png.c_str(), 16));
  Picture p = readWithPil(png);
  ASSERT_EQ(p.pixels.size(), 64u);
  // The fill comes from two texels away: (5, 4) has the miss itself as a neighbour and is refused,
  // while (6, 4) is surrounded by valid texels and off the border.
  EXPECT_EQ(p.pixels[(H - 1 - 4) * W + 4], (std::array<int, 3>{255, 127, 127}));
}
