// Texel sets of the packer: one bit per texel for charts and pages, chart-id page images, the coverage
// rasteriser, the bilinear margin, dilation, the overlap test and the stamping of placed charts.
#pragma once

#include "BoundaryEdgeGrid.h"

namespace atlasgen {
namespace internal {

struct PackChart;

class TexelMask {
 public:
  u32 width() const { return m_width; }
  u32 height() const { return m_height; }
  u32 rowWords() const { return m_rowWords; }
  bool get(u32 x, u32 y) const {
    ATLAS_ASSERT_AS(x < m_width && y < m_height, "get", "x < m_width && y < m_height");
    return (m_words[y * m_rowWords + (x >> 6)] >> (x & 63)) & 1u;
  }
  void set(u32 x, u32 y) {
    ATLAS_ASSERT_AS(x < m_width && y < m_height, "set", "x < m_width && y < m_height");
    m_words[y * m_rowWords + (x >> 6)] |= u64(1) << (x & 63);
  }
  void clear() { m_words.fill(0); }
  void resize(u32 width, u32 height, bool discard);
  void copyFrom(const TexelMask& other);
  void dilate(u32 passes);
  // 64 texels of row y starting at column x (texels beyond the width read as clear).
  u64 bitsAt(u32 x, u32 y) const;
  const u64* row(u32 y) const { return m_words.data() + size_t(y) * m_rowWords; }
  u32 countSetBits(u32 width, u32 height) const;

 private:
  u32 m_width = 0;
  u32 m_height = 0;
  u32 m_rowWords = 0;
  Array<u64> m_words;
};

class ChartIdImage {
 public:
  static constexpr u32 kChartBit = 0x80000000u;
  static constexpr u32 kBilinearBits = 0xC0000000u;
  static constexpr u32 kPaddingBits = 0xA0000000u;
  static constexpr u32 kChartIndexMask = 0x1FFFFFFFu;

  u32 width() const { return m_width; }
  u32 height() const { return m_height; }
  void resize(u32 width, u32 height);
  u32 get(u32 x, u32 y) const { return m_data[y * m_width + x]; }
  const u32* data() const { return m_data.data(); }
  void addChart(u32 chartIndex, const TexelMask& chartMask, const TexelMask* bilinearMask, const TexelMask* paddingMask,
                u32 usedWidth, u32 usedHeight, i32 x, i32 y);

 private:
  u32 m_width = 0;
  u32 m_height = 0;
  Array<u32> m_data;
};

// Sets every texel of which the chart's triangles cover a positive area, in `mask` and transposed in
// `rotatedMask` when given.
void rasterizeChart(const PackChart& chart, TexelMask& mask, TexelMask* rotatedMask);
// Adds the empty texels next to the chart whose surrounding 2x2 square is crossed by a boundary edge.
void addBilinearMargin(const PackChart& chart, const TexelMask& chartMask, TexelMask& bilinearMask,
                       TexelMask* rotatedBilinearMask, BoundaryEdgeGrid& grid);
// Whether the chart mask placed at (x, y) overlaps no set page texel (texels beyond the page are free).
bool chartFits(const TexelMask& page, const TexelMask& chart, u32 x, u32 y);
// Stamps the placed chart (rotated when r = 1) into the page within its used extents.
void addChart(TexelMask& page, const TexelMask& chartMask, const TexelMask* rotatedChartMask, u32 usedWidth,
              u32 usedHeight, i32 x, i32 y, u32 r);

}  // namespace internal
}  // namespace atlasgen
