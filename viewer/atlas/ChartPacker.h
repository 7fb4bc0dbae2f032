// Places the charts on square texture pages and rewrites their UVs as page texel coordinates.
#pragma once

#include "BoundaryEdgeGrid.h"
#include "PackChart.h"
#include "RankSort.h"
#include "TexelMask.h"

namespace atlasgen {
namespace internal {
namespace pack {

class Atlas {
 public:
  Atlas() = default;
  ~Atlas();
  Atlas(const Atlas&) = delete;
  Atlas& operator=(const Atlas&) = delete;

  // Takes ownership.
  void addChart(PackChart* chart) { m_charts.push_back(chart); }
  // False when the callback cancelled, or when the pages would be larger than kLargestPageSide
  // (tooLarge() tells which).
  bool packCharts(const PackOptions& options, ProgressCallback callback, void* userData);
  bool tooLarge() const { return m_tooLarge; }
  // Largest page side in texels: the bit masks index their texels with 32 bits.
  static constexpr u32 kLargestPageSide = 32768;
  // Longest chart side with an estimated texelsPerUnit: half a page leaves room for the others.
  static constexpr u32 kEstimatedChartLimit = kLargestPageSide / 2;

  u32 getNumAtlases() const { return m_pageMasks.size(); }
  u32 getChartCount() const { return m_charts.size(); }
  const PackChart* getChart(u32 i) const { return m_charts[i]; }
  u32 getWidth() const { return m_atlasWidth; }
  u32 getHeight() const { return m_atlasHeight; }
  float getTexelsPerUnit() const { return m_texelsPerUnit; }
  float getUtilization(u32 page) const { return m_pageUtilization[page]; }
  const ChartIdImage* getPageImage(u32 page) const {
    return page < m_pageImages.size() ? m_pageImages[page] : nullptr;
  }

  struct Placement {
    i32 x = 0;
    i32 y = 0;
    i32 w = 0;
    i32 h = 0;
    u32 r = 0;
  };
  bool findPlacementExhaustive(const TexelMask& page, Vector2 scanStart, const TexelMask& mask,
                               const TexelMask* rotatedMask, i32 usedWidth, i32 usedHeight, bool blockAligned,
                               u32 maxResolution, bool allowRotate, Placement* result) const;
  bool findPlacementRandom(const TexelMask& page, const TexelMask& mask, i32 usedWidth, i32 usedHeight, int trials,
                           bool blockAligned, u32 maxResolution, bool allowRotate, Placement* result);

 private:
  Array<ChartIdImage*> m_pageImages;
  Array<float> m_pageUtilization;
  Array<TexelMask*> m_pageMasks;
  Array<PackChart*> m_charts;
  RankSort m_chartOrder;
  u32 m_atlasWidth = 0;
  u32 m_atlasHeight = 0;
  float m_texelsPerUnit = 0.0f;
  bool m_tooLarge = false;
  KissRandom m_random;
  BoundaryEdgeGrid m_boundaryGrid;
};

}  // namespace pack
}  // namespace internal
}  // namespace atlasgen
