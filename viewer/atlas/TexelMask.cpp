/*
 * Turns charts into bit masks, widens those masks, and tests and stamps them on pages. Column x of
 * a row is bit x & 63 of word x >> 6, and bits past the width have to stay clear because chartFits
 * compares whole chart words. rasterizeChart fills the chart mask that addBilinearMargin then
 * reads; chartFits has to accept a position before addChart stamps it, as the stamp asserts that
 * the texels are free. ChartIdImage is the parallel page image that records which chart owns a
 * texel and why.
 */
#include "TexelMask.h"

#include "PackChart.h"

namespace atlasgen {
namespace internal {

// ---- TexelMask ---------------------------------------------------------------------------------

void TexelMask::resize(u32 width, u32 height, bool discard) {
  // Rounds up to whole words: 64 texels take one word, 65 take two.
  const u32 rowWords = (width + 63) / 64;
  Array<u64> words;
  words.resize(rowWords * height);
  if (!discard && !m_words.isEmpty()) {
    const u32 rows = height < m_height ? height : m_height;
    // The old and new row strides can differ, so rows are copied one by one, up to the shorter of
    // the two.
    const u32 keep = rowWords < m_rowWords ? rowWords : m_rowWords;
    for (u32 y = 0; y < rows; y++)
      for (u32 w = 0; w < keep; w++) words[y * rowWords + w] = m_words[y * m_rowWords + w];
    // Texels beyond a narrower width must not survive in the last kept word.
    if (width < m_width && keep > 0 && (width & 63) != 0) {
      // From width 100 to 70, two words are kept and the second retains its low 6 bits. A width
      // that is a multiple of 64 skips this, as its mask would come out as 0 and wipe a full word.
      const u64 tailMask = (u64(1) << (width & 63)) - 1;
      for (u32 y = 0; y < rows; y++) words[y * rowWords + keep - 1] &= tailMask;
    }
  }
  m_words.swap(words);
  m_width = width;
  m_height = height;
  m_rowWords = rowWords;
}

void TexelMask::copyFrom(const TexelMask& other) {
  m_width = other.m_width;
  m_height = other.m_height;
  m_rowWords = other.m_rowWords;
  other.m_words.copyTo(m_words);
}

// Each pass grows the set by one texel in all eight directions, clipped at the borders. A lone
// texel well inside becomes 3x3 after one pass and 5x5 after two. The 3x3 neighbourhood is split
// into a row step and a column step, each working on 64 texels at a time.
void TexelMask::dilate(u32 passes) {
  if (m_width == 0 || m_height == 0) return;
  Array<u64> previous;
  // With a full last word the shift formula would give 0, so that case needs all ones.
  const u64 tailMask = (m_width & 63) ? (u64(1) << (m_width & 63)) - 1 : ~u64(0);
  for (u32 pass = 0; pass < passes; pass++) {
    m_words.copyTo(previous);
    // Horizontal spread of each row into `previous`, then vertical OR into m_words.
    Array<u64> spread;
    spread.resize(m_words.size());
    for (u32 y = 0; y < m_height; y++) {
      const u64* row = previous.data() + size_t(y) * m_rowWords;
      u64* out = spread.data() + size_t(y) * m_rowWords;
      for (u32 w = 0; w < m_rowWords; w++) {
        const u64 v = row[w];
        u64 left = v << 1;
        // Bit 63 of the word before is the left neighbour of this word's bit 0; the right shift
        // below borrows bit 0 of the next word in the same way.
        if (w > 0) left |= row[w - 1] >> 63;
        u64 right = v >> 1;
        if (w + 1 < m_rowWords) right |= row[w + 1] << 63;
        out[w] = v | left | right;
      }
      // The left shift can push a bit past the width, where it would break the clear-tail rule.
      out[m_rowWords - 1] &= tailMask;
    }
    for (u32 y = 0; y < m_height; y++) {
      u64* out = m_words.data() + size_t(y) * m_rowWords;
      const u64* mid = spread.data() + size_t(y) * m_rowWords;
      // Neighbours are read from `spread`, which stays fixed during this loop. Reading rows
      // already written would carry a texel down the whole mask in one pass.
      const u64* up = y > 0 ? spread.data() + size_t(y - 1) * m_rowWords : nullptr;
      const u64* down = y + 1 < m_height ? spread.data() + size_t(y + 1) * m_rowWords : nullptr;
      for (u32 w = 0; w < m_rowWords; w++) {
        u64 v = mid[w];
        if (up) v |= up[w];
        if (down) v |= down[w];
        out[w] = v;
      }
    }
  }
}

// For x = 70 the result joins word 1 shifted down by 6 with word 2 shifted up by 58. The row is
// not checked, so y must be below the height.
u64 TexelMask::bitsAt(u32 x, u32 y) const {
  if (x >= m_width) return 0;
  const u64* r = row(y);
  const u32 w = x >> 6;
  const u32 shift = x & 63;
  u64 bits = r[w] >> shift;
  // An aligned x needs no second word, and a shift by 64 would be undefined.
  if (shift != 0 && w + 1 < m_rowWords) bits |= r[w + 1] << (64 - shift);
  const u32 available = m_width - x;
  if (available < 64) bits &= (u64(1) << available) - 1;
  return bits;
}

u32 TexelMask::countSetBits(u32 width, u32 height) const {
  u32 count = 0;
  const u32 h = height < m_height ? height : m_height;
  const u32 w = width < m_width ? width : m_width;
  for (u32 y = 0; y < h; y++) {
    for (u32 x = 0; x < w; x += 64) {
      u64 bits = bitsAt(x, y);
      // Crops the last step to the asked width: for 100 columns the step at x = 64 counts 36 bits.
      if (w - x < 64) bits &= (u64(1) << (w - x)) - 1;
      count += u32(__builtin_popcountll(bits));
    }
  }
  return count;
}

// ---- ChartIdImage ------------------------------------------------------------------------------

void ChartIdImage::resize(u32 width, u32 height) {
  // The pixels are moved row by row into a new array because the row stride changes with the
  // width; the shared top left part keeps its values.
  Array<u32> data;
  data.resize(width * height);
  const u32 rows = height < m_height ? height : m_height;
  const u32 cols = width < m_width ? width : m_width;
  for (u32 y = 0; y < rows; y++)
    for (u32 x = 0; x < cols; x++) data[y * width + x] = m_data[y * m_width + x];
  m_data.swap(data);
  m_width = width;
  m_height = height;
}

void ChartIdImage::addChart(u32 chartIndex, const TexelMask& chartMask, const TexelMask* bilinearMask,
                            const TexelMask* paddingMask, u32 usedWidth, u32 usedHeight, i32 x, i32 y) {
  // A texel takes the first mask that holds it: chart, then bilinear, then padding. For chart 5
  // these give 0x80000005, 0xC0000005 and 0xA0000005. The optional masks are read at the chart
  // mask's coordinates, so they must be at least as large, and a rotated chart needs rotated masks
  // from the caller.
  for (u32 i = 0; i < chartMask.height(); i++) {
    // Signed 64-bit arithmetic keeps a negative offset negative, so rows above the page are
    // skipped rather than wrapped to huge numbers.
    const i64 yy = i64(y) + i;
    if (yy < 0 || yy >= i64(usedHeight) || yy >= i64(m_height)) continue;
    for (u32 j = 0; j < chartMask.width(); j++) {
      const i64 xx = i64(x) + j;
      if (xx < 0 || xx >= i64(usedWidth) || xx >= i64(m_width)) continue;
      u32 value = 0;
      if (chartMask.get(j, i)) value = chartIndex | kChartBit;
      else if (bilinearMask && bilinearMask->get(j, i)) value = chartIndex | kBilinearBits;
      else if (paddingMask && paddingMask->get(j, i)) value = chartIndex | kPaddingBits;
      // Zero marks an empty texel. The tag bits keep chart 0 distinct from it.
      if (value == 0) continue;
      const u32 dataOffset = u32(xx) + u32(yy) * m_width;
      ATLAS_ASSERT_AS(m_data[dataOffset] == 0, "addChart", "m_data[dataOffset] == 0");
      m_data[dataOffset] = value;
    }
  }
}

// ---- Rasterisation -----------------------------------------------------------------------------

namespace {

// Triangle with positive area, the inward unit normals of its edges (for the quick block and pixel
// tests) and its edge functions (for the exact overlap test).
struct CoverageTriangle {
  Vector2 v[3];
  Vector2 n[3];
  Vector2 e[3];         // edge k from v[k] to v[k + 1]
  float opposite[3];    // edge function of the opposite corner (twice the area)

  // Returns false for zero, infinite or NaN area and for an edge without length; the other members
  // are then not fully set, so the triangle must not be used.
  bool init(Vector2 a, Vector2 b, Vector2 c) {
    const float area2 = triangleArea2(a, b, c);
    if (!(area2 != 0.0f) || !isFinite(area2)) return false;
    // Swapping two corners makes the area positive, which puts the inside on the positive side of
    // the three edges.
    if (area2 < 0.0f) std::swap(b, c);
    v[0] = a;
    v[1] = b;
    v[2] = c;
    for (int k = 0; k < 3; k++) {
      e[k] = v[(k + 1) % 3] - v[k];
      const float len = length(e[k]);
      if (!(len > 0.0f)) return false;
      // The edge turned a quarter to the left: (1, 0) gives (0, 1), pointing to the inside once
      // the area is positive.
      n[k] = Vector2(-e[k].y / len, e[k].x / len);
    }
    for (int k = 0; k < 3; k++) opposite[k] = edgeFunction(k, v[(k + 2) % 3]);
    return true;
  }
  // Signed distance in texels from the line through edge k, positive inside.
  float distance(int k, Vector2 p) const { return dot(n[k], p - v[k]); }
  // Positive inside; exact for small integer coordinates.
  float edgeFunction(int k, Vector2 p) const { return e[k].x * (p.y - v[k].y) - e[k].y * (p.x - v[k].x); }

  // Positive-area overlap with the unit square centred at c: no separating axis among the square's
  // axes and the triangle's edge normals.
  bool coversSquare(Vector2 c) const {
    float minX = v[0].x, maxX = v[0].x, minY = v[0].y, maxY = v[0].y;
    for (int k = 1; k < 3; k++) {
      minX = minf(minX, v[k].x);
      maxX = maxf(maxX, v[k].x);
      minY = minf(minY, v[k].y);
      maxY = maxf(maxY, v[k].y);
    }
    // The bounding box covers the square's two axes. Strict comparisons make a square that merely
    // touches the triangle count as uncovered.
    if (!(minX < c.x + 0.5f && maxX > c.x - 0.5f && minY < c.y + 0.5f && maxY > c.y - 0.5f)) return false;
    const Vector2 corners[4] = {Vector2(c.x - 0.5f, c.y - 0.5f), Vector2(c.x + 0.5f, c.y - 0.5f),
                                Vector2(c.x + 0.5f, c.y + 0.5f), Vector2(c.x - 0.5f, c.y + 0.5f)};
    for (int k = 0; k < 3; k++) {
      // Along edge k the triangle spans 0 to opposite[k] and the square lo to hi; they must share
      // more than a point. For corners (0,0), (2,0), (0,2) and a square centred at (1.5, 1.5), the
      // long edge gives hi = 0 at (1, 1), so the square is rejected.
      float lo = FLT_MAX, hi = -FLT_MAX;
      for (int q = 0; q < 4; q++) {
        const float d = edgeFunction(k, corners[q]);
        lo = minf(lo, d);
        hi = maxf(hi, d);
      }
      if (!(hi > 0.0f && lo < opposite[k])) return false;
    }
    return true;
  }
};

constexpr float kBlockRadius = 5.656854f;  // 4 * sqrt(2): half diagonal of an 8 x 8 block
// Half diagonal of one texel: a centre this far inside an edge has its whole texel inside that
// edge.
constexpr float kPixelRadius = 0.70710677f;

// Walks the clipped bounding box in 8 x 8 blocks, skipping those wholly outside an edge and
// filling those wholly inside. Texels are tested one by one in the blocks left over.
void drawTriangle(const CoverageTriangle& tri, TexelMask& mask, TexelMask* rotated) {
  float minX = minf(tri.v[0].x, minf(tri.v[1].x, tri.v[2].x));
  float maxX = maxf(tri.v[0].x, maxf(tri.v[1].x, tri.v[2].x));
  float minY = minf(tri.v[0].y, minf(tri.v[1].y, tri.v[2].y));
  float maxY = maxf(tri.v[0].y, maxf(tri.v[1].y, tri.v[2].y));
  if (mask.width() == 0 || mask.height() == 0) return;
  const float wMax = float(mask.width() - 1), hMax = float(mask.height() - 1);
  if (maxX < 0.0f || maxY < 0.0f) return;
  // A triangle right of or below the mask gives a start beyond its end, so the loops do not run.
  // The ends stay at or below the last column and row, as set requires.
  const i32 x0 = i32(std::floor(maxf(minX, 0.0f)));
  const i32 x1 = i32(std::ceil(minf(maxX, wMax)));
  const i32 y0 = i32(std::floor(maxf(minY, 0.0f)));
  const i32 y1 = i32(std::ceil(minf(maxY, hMax)));
  auto setPixel = [&](i32 x, i32 y) {
    mask.set(u32(x), u32(y));
    // Transposed, so the rotated mask must be as wide as this one is high and as high as this one
    // is wide.
    if (rotated) rotated->set(u32(y), u32(x));
  };
  for (i32 by = y0; by <= y1; by += 8) {
    for (i32 bx = x0; bx <= x1; bx += 8) {
      // The middle of the block's 8 texels, bx + 4, even where the block is cropped by the box.
      const Vector2 centre(float(bx) + 0.5f + 3.5f, float(by) + 0.5f + 3.5f);
      const float d0 = tri.distance(0, centre), d1 = tri.distance(1, centre), d2 = tri.distance(2, centre);
      if (d0 <= -kBlockRadius || d1 <= -kBlockRadius || d2 <= -kBlockRadius) continue;
      const i32 ex = bx + 7 < x1 ? bx + 7 : x1;
      const i32 ey = by + 7 < y1 ? by + 7 : y1;
      if (d0 >= kBlockRadius && d1 >= kBlockRadius && d2 >= kBlockRadius) {
        for (i32 y = by; y <= ey; y++)
          for (i32 x = bx; x <= ex; x++) setPixel(x, y);
        continue;
      }
      for (i32 y = by; y <= ey; y++) {
        for (i32 x = bx; x <= ex; x++) {
          const Vector2 p(float(x) + 0.5f, float(y) + 0.5f);
          const float e0 = tri.distance(0, p), e1 = tri.distance(1, p), e2 = tri.distance(2, p);
          if (e0 >= kPixelRadius && e1 >= kPixelRadius && e2 >= kPixelRadius) {
            setPixel(x, y);
          } else if (e0 >= -kPixelRadius && e1 >= -kPixelRadius && e2 >= -kPixelRadius) {
            // Within half a diagonal of an edge the centre distance cannot decide, and near a
            // sharp corner a texel can pass all three distance tests and still miss the triangle.
            if (tri.coversSquare(p)) setPixel(x, y);
          }
        }
      }
    }
  }
}

}  // namespace

// Texels are added to what the masks already hold, so the caller has to supply cleared masks for a
// fresh chart. Faces rejected by init add nothing.
void rasterizeChart(const PackChart& chart, TexelMask& mask, TexelMask* rotatedMask) {
  const u32 faceCount = chart.indexCount / 3;
  for (u32 f = 0; f < faceCount; f++) {
    const Vector2 a = chart.vertices[chart.indices[3 * f + 0]];
    const Vector2 b = chart.vertices[chart.indices[3 * f + 1]];
    const Vector2 c = chart.vertices[chart.indices[3 * f + 2]];
    CoverageTriangle tri;
    if (!tri.init(a, b, c)) continue;
    drawTriangle(tri, mask, rotatedMask);
  }
}

void addBilinearMargin(const PackChart& chart, const TexelMask& chartMask, TexelMask& bilinearMask,
                       TexelMask* rotatedBilinearMask, BoundaryEdgeGrid& grid) {
  grid.reset(chart.vertices, chart.indices);
  if (chart.boundaryEdges) {
    for (u32 i = 0; i < chart.boundaryEdges->size(); i++) grid.append((*chart.boundaryEdges)[i]);
  } else {
    // Without a list of boundary edges, each edge of the chart goes into the grid.
    for (u32 i = 0; i < chart.indexCount; i++) grid.append(i);
  }
  const u32 w = chartMask.width(), h = chartMask.height();
  for (u32 y = 0; y < h; y++) {
    for (u32 x = 0; x < w; x++) {
      if (chartMask.get(x, y)) {
        bilinearMask.set(x, y);
        if (rotatedBilinearMask) rotatedBilinearMask->set(y, x);
        continue;
      }
      // A cheap filter ahead of the grid query: an empty texel without a set neighbour among the
      // eight is left out.
      bool nearChart = false;
      for (i32 dy = -1; dy <= 1 && !nearChart; dy++) {
        for (i32 dx = -1; dx <= 1 && !nearChart; dx++) {
          if (dx == 0 && dy == 0) continue;
          const i64 nx = i64(x) + dx, ny = i64(y) + dy;
          if (nx < 0 || ny < 0 || nx >= i64(w) || ny >= i64(h)) continue;
          if (chartMask.get(u32(nx), u32(ny))) nearChart = true;
        }
      }
      if (!nearChart) continue;
      const float cx = float(x) + 0.5f, cy = float(y) + 0.5f;
      // Bilinear sampling reads a texel from up to one texel around its centre. For texel (4, 2)
      // that is the square from (3.5, 1.5) to (5.5, 3.5), whose four sides are tested against the
      // boundary.
      const Vector2 corners[4] = {Vector2(cx - 1.0f, cy - 1.0f), Vector2(cx + 1.0f, cy - 1.0f),
                                  Vector2(cx + 1.0f, cy + 1.0f), Vector2(cx - 1.0f, cy + 1.0f)};
      for (int s = 0; s < 4; s++) {
        if (grid.segmentIntersects(corners[s], corners[(s + 1) % 4], 0.0f)) {
          bilinearMask.set(x, y);
          if (rotatedBilinearMask) rotatedBilinearMask->set(y, x);
          break;
        }
      }
    }
  }
}

bool chartFits(const TexelMask& page, const TexelMask& chart, u32 x, u32 y) {
  const u32 ch = chart.height(), cw = chart.width();
  if (ch == 0) return true;
  for (u32 i = 0; i < ch; i++) {
    const u32 yy = y + i;
    if (yy >= page.height()) break;
    const u64* chartRow = chart.row(i);
    for (u32 w = 0; w < chart.rowWords(); w++) {
      const u64 chartBits = chartRow[w];
      if (chartBits == 0) continue;
      const u32 column = w * 64;
      if (column >= cw) break;
      if (x + column >= page.width()) break;
      // Lines up 64 chart texels with the page at any offset: at x = 10, chart word 1 (columns 64
      // to 127) meets page columns 74 to 137.
      if (page.bitsAt(x + column, yy) & chartBits) return false;
    }
  }
  return true;
}

void addChart(TexelMask& page, const TexelMask& chartMask, const TexelMask* rotatedChartMask, u32 usedWidth,
              u32 usedHeight, i32 x, i32 y, u32 r) {
  ATLAS_ASSERT_AS(r == 0 || r == 1, "addChart", "r == 0 || r == 1");
  // A rotation of 1 needs a rotated mask. Positions are clipped to the used extents and not to the
  // page size, so those extents must not exceed the page.
  const TexelMask& mask = r == 1 ? *rotatedChartMask : chartMask;
  for (u32 i = 0; i < mask.height(); i++) {
    const i64 yy = i64(y) + i;
    if (yy < 0 || yy >= i64(usedHeight)) continue;
    for (u32 j = 0; j < mask.width(); j++) {
      if (!mask.get(j, i)) continue;
      const i64 xx = i64(x) + j;
      if (xx < 0 || xx >= i64(usedWidth)) continue;
      ATLAS_ASSERT_AS(page.get(u32(xx), u32(yy)) == false, "addChart", "atlasBitImage->get(xx, yy) == false");
      page.set(u32(xx), u32(yy));
    }
  }
}

}  // namespace internal
}  // namespace atlasgen
