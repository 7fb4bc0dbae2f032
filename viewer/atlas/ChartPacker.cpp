/*
 * Scales charts to texels and places them one by one on bit mask pages, then writes the final page
 * coordinates into the chart vertices. packCharts settles the page side and texel density,
 * rewrites the vertices in place, rasterizes a chart into masks and asks one of the two placement
 * searches for a spot. The searches only propose a position; packCharts stamps the mask on the
 * page and updates that page's used extents, which the next search reads. An atlas is packed once:
 * the page states start empty with each call, while the page masks and the moved vertices stay
 * with the atlas.
 */
#include "ChartPacker.h"

#include <climits>

namespace atlasgen {
namespace internal {
namespace pack {

Atlas::~Atlas() {
  for (u32 i = 0; i < m_pageImages.size(); i++) deleteObject(m_pageImages[i]);
  for (u32 i = 0; i < m_pageMasks.size(); i++) deleteObject(m_pageMasks[i]);
  for (u32 i = 0; i < m_charts.size(); i++) deleteObject(m_charts[i]);
}

namespace {

// The callers scale and shift vertices in place, so a vertex must be visited once: a second visit
// would apply the change twice. With an empty unique list the indices from 0 to vertexCount - 1
// are visited instead.
template <typename F>
void forEachChartVertex(PackChart* chart, F&& f) {
  if (!chart->uniqueVertices.isEmpty()) {
    for (u32 i = 0; i < chart->uniqueVertices.size(); i++) f(chart->vertices[chart->uniqueVertices[i]]);
  } else {
    for (u32 i = 0; i < chart->vertexCount; i++) f(chart->vertices[i]);
  }
}

// Search state of one page, held at the same index as its mask in m_pageMasks. The used extents
// are the box around the masks stamped so far, padding included, and scanStart is where the
// exhaustive scan begins.
struct PageState {
  i32 usedWidth = 0;
  i32 usedHeight = 0;
  Vector2 scanStart;
};

}  // namespace

bool Atlas::packCharts(const PackOptions& options, ProgressCallback callback, void* userData) {
  if (callback && !callback(ProgressCategory::PackCharts, 0, userData)) return false;
  const u32 chartCount = m_charts.size();
  ATLAS_VERBOSE("Packing %u charts\n", chartCount);
  if (chartCount == 0) return callback ? callback(ProgressCategory::PackCharts, 100, userData) : true;
  const i32 padding = i32(options.padding);
  m_texelsPerUnit = options.texelsPerUnit;
  float surfaceArea = 0.0f;
  for (u32 i = 0; i < chartCount; i++) surfaceArea += m_charts[i]->surfaceArea;
  u32 maxResolution = 0;
  u32 resolution = 0;
  bool estimate = false;
  // With both a resolution and a density, maxResolution becomes nonzero: pages have a fixed side
  // and charts spill onto further pages. In the other three cases it stays 0, which means a single
  // page that grows, with resolution as its starting side.
  if (options.resolution != 0 && m_texelsPerUnit > 0.0f) {
    maxResolution = resolution = options.resolution + 2 * options.padding;
  } else if (options.resolution != 0) {
    resolution = options.resolution + 2 * options.padding;
    estimate = true;
  } else if (m_texelsPerUnit > 0.0f) {
    // Side of a square that would be 75 percent full. Density 10 and area 75 give 100 * 75 / 0.75
    // = 10000, so a side of 100 and a page of 128.
    const float side = std::sqrt(maxf(1.0f, m_texelsPerUnit * m_texelsPerUnit * surfaceArea / 0.75f));
    // Converting a float beyond the u32 range is undefined, so a huge side stops at 2^30, which
    // the page limit check below then rejects.
    const u32 integerPart = side >= 1073741824.0f ? 1073741824u : u32(side);
    ATLAS_ASSERT(integerPart != 0);
    resolution = nextPowerOfTwo(integerPart);
  } else {
    resolution = 1024;
    estimate = true;
  }
  if (estimate) {
    // The same fill rule solved for the density: side 1024 and area 75 give sqrt(1048576 / 100) =
    // 102.4. The product is taken in 64 bits because the side has not been checked against the
    // limit yet.
    m_texelsPerUnit = std::sqrt(float(u64(resolution) * resolution) / maxf(1.0f, surfaceArea / 0.75f));
    ATLAS_VERBOSE("   Estimating texelsPerUnit as %g\n", double(m_texelsPerUnit));
  }
  auto fail = [this](double side) {
    ATLAS_PRINT("PackCharts: the atlas would need %.0f texels on a side, more than %u.\n", side, kLargestPageSide);
    m_tooLarge = true;
    return false;
  };
  if (resolution > kLargestPageSide) return fail(double(resolution));
  // Scale, orient and size every chart in texels.
  Array<Vector2> chartExtents;
  chartExtents.resize(chartCount);
  Array<float> chartKeys;
  chartKeys.resize(chartCount);
  float minKey = FLT_MAX, maxKey = -FLT_MAX;
  for (u32 c = 0; c < chartCount; c++) {
    PackChart* chart = m_charts[c];
    float scale = chart->parametricArea == 0.0f
                      ? 0.0f
                      : chart->surfaceArea / chart->parametricArea * m_texelsPerUnit * chart->unitLength;
    if (!isFinite(scale)) {
      ATLAS_CHECK(isFinite(scale));
      scale = 0.0f;  // the chart shrinks to a point instead of poisoning the page
    }
    Vector2 minUv(FLT_MAX, FLT_MAX);
    if (!chart->allowRotate) forEachChartVertex(chart, [&](Vector2& t) { minUv = min(minUv, t); });
    Vector2 extents(0.0f, 0.0f);
    // Rotatable charts are turned into the frame of majorAxis, the others are only shifted to
    // their lower corner. minCorner must be the lower corner in the turned frame, as the steps
    // below rely on coordinates that start at 0.
    forEachChartVertex(chart, [&](Vector2& t) {
      if (chart->allowRotate) {
        const Vector2 axis = chart->majorAxis;
        t = Vector2(dot(axis, t) - chart->minCorner.x, (t.y * axis.x - t.x * axis.y) - chart->minCorner.y);
      } else {
        t = t - minUv;
      }
      t *= scale;
      ATLAS_ASSERT_AS(t.x >= 0.0f && t.y >= 0.0f, "packCharts", "texcoord.x >= 0.0f && texcoord.y >= 0.0f");
      ATLAS_ASSERT_AS(isFinite(t.x) && isFinite(t.y), "packCharts", "isFinite(texcoord.x) && isFinite(texcoord.y)");
      extents = max(extents, t);
    });
    // Stretches each axis to a whole number of texels. A chart with no extent on one axis skips
    // this, as it would divide by zero.
    if (extents.x > 0.0f && extents.y > 0.0f) {
      i32 ex = i32(std::ceil(extents.x));
      i32 ey = i32(std::ceil(extents.y));
      if (options.alignToBlocks) {
        // The mask will be ex + 2 * padding + 1 texels wide, and this makes that a multiple of 4.
        // With padding 1 and ex 10, (10 + 2 + 4) & ~3 is 16, less 3 gives 13, and the mask is 13 +
        // 2 + 1 = 16 wide.
        ex = ((ex + 2 * padding + 4) & ~3) - (2 * padding + 1);
        ey = ((ey + 2 * padding + 4) & ~3) - (2 * padding + 1);
      }
      const Vector2 e = extents;
      forEachChartVertex(chart, [&](Vector2& t) {
        t.x = t.x / e.x * float(ex);
        t.y = t.y / e.y * float(ey);
      });
      extents = Vector2(float(ex), float(ey));
    }
    // Charts larger than the limit are scaled down to it.
    u32 limit = 0;
    bool limitFromResolution = false;
    bool limitFromEstimate = false;
    if (maxResolution != 0) {
      const u32 pageLimit = maxResolution - 2 * options.padding;
      if (options.chartSizeLimit >= 1 && options.chartSizeLimit <= maxResolution) {
        // Never more than the page minus its padding, or the chart would fit no page.
        limit = options.chartSizeLimit < pageLimit ? options.chartSizeLimit : pageLimit;
      } else {
        limit = pageLimit;
        limitFromResolution = true;
      }
    } else {
      limit = options.chartSizeLimit;
      // The estimate goes by surface area, so a sliver (long, with next to no area) can come out
      // longer than any page: with a density of our own choosing such a chart is shrunk to fit
      // instead of failing the whole atlas. A density the caller gave is kept (or fails).
      if (estimate && (limit == 0 || limit > kEstimatedChartLimit)) {
        limit = kEstimatedChartLimit;
        limitFromEstimate = true;
      }
    }
    // One less than the limit, because the half texel offset below makes the mask a texel wider.
    // Resolution 256 with padding 2 gives maxResolution 260 and limit 256: a side of 255 needs a
    // mask of 255 + 4 + 1 = 260, which just fits.
    if (limit != 0 && (extents.x > float(limit - 1) || extents.y > float(limit - 1))) {
      const float l = float(limit - 1);
      const float s = l / maxf(extents.x, extents.y);
      forEachChartVertex(chart, [&](Vector2& t) { t = Vector2(minf(t.x * s, l), minf(t.y * s, l)); });
      if (limitFromResolution)
        ATLAS_VERBOSE("   Resizing chart %u from %gx%g to %ux%u to fit atlas\n", c, double(extents.x),
                      double(extents.y), limit, limit);
      if (limitFromEstimate)
        ATLAS_VERBOSE("   Resizing chart %u from %gx%g to at most %ux%u (estimated texelsPerUnit)\n", c,
                      double(extents.x), double(extents.y), limit, limit);
    }
    extents = Vector2(0.0f, 0.0f);
    // Moves the chart off the low edges of its mask so that dilation has room there; the mask
    // sizes below add the same padding on the high sides.
    const float offset = float(padding) + 0.5f;
    forEachChartVertex(chart, [&](Vector2& t) {
      t = t + Vector2(offset, offset);
      extents = max(extents, t);
    });
    if (extents.x > float(resolution) || extents.y > float(resolution))
      ATLAS_VERBOSE("   Chart %u extents are large (%gx%g)\n", c, double(extents.x), double(extents.y));
    // Extremely thin charts (or a huge texelsPerUnit) can ask for more texels than a page can hold.
    if (!(extents.x + float(2 * padding + 2) <= float(kLargestPageSide) &&
          extents.y + float(2 * padding + 2) <= float(kLargestPageSide)))
      return fail(double(maxf(extents.x, extents.y)));
    // Only finite extents that fit a page get here: the negated comparison above is also true for
    // NaN.
    chartExtents[c] = extents;
    chartKeys[c] = extents.x + extents.y;
    minKey = minf(minKey, chartKeys[c]);
    maxKey = maxf(maxKey, chartKeys[c]);
  }
  m_chartOrder.sort(chartKeys.data(), chartCount);
  const u32* ranks = m_chartOrder.ranks();
  Array<PageState> pages;
  TexelMask chartMask, chartMaskRotated, bilinearMask, bilinearMaskRotated, paddingMask, paddingMaskRotated;
  u32 resetCount = 0;
  u32 lastPercent = 0;
  u32 placedCount = 0;
  for (u32 k = chartCount; k-- > 0;) {
    const u32 c = ranks[k];
    PackChart* chart = m_charts[c];
    const Vector2 extents = chartExtents[c];
    const u32 maskWidth = u32(padding) + u32(std::ceil(extents.x));
    const u32 maskHeight = u32(padding) + u32(std::ceil(extents.y));
    chartMask.resize(maskWidth, maskHeight, true);
    if (chart->allowRotate) chartMaskRotated.resize(maskHeight, maskWidth, true);
    rasterizeChart(*chart, chartMask, chart->allowRotate ? &chartMaskRotated : nullptr);
    if (options.bilinearMargin) {
      bilinearMask.resize(maskWidth, maskHeight, true);
      if (chart->allowRotate) bilinearMaskRotated.resize(maskHeight, maskWidth, true);
      addBilinearMargin(*chart, chartMask, bilinearMask, chart->allowRotate ? &bilinearMaskRotated : nullptr,
                        m_boundaryGrid);
    }
    // The mask that gets placed is the widest one asked for: the raster, then the bilinear margin
    // around it, then that dilated by the padding. The narrower masks are still needed for the
    // page image.
    if (padding > 0) {
      paddingMask.copyFrom(options.bilinearMargin ? bilinearMask : chartMask);
      paddingMask.dilate(u32(padding));
      if (chart->allowRotate) {
        paddingMaskRotated.copyFrom(options.bilinearMargin ? bilinearMaskRotated : chartMaskRotated);
        paddingMaskRotated.dilate(u32(padding));
      }
    }
    const TexelMask* placed = padding > 0 ? &paddingMask : (options.bilinearMargin ? &bilinearMask : &chartMask);
    const TexelMask* placedRotated = nullptr;
    if (chart->allowRotate)
      placedRotated = padding > 0 ? &paddingMaskRotated : (options.bilinearMargin ? &bilinearMaskRotated : &chartMaskRotated);
    if (options.exhaustiveSearch) {
      // Charts get smaller as the loop runs, so gaps skipped earlier are worth another look. With
      // keys from 20 to 180 the step is 10, and the scans go back to the origin at the first key
      // of 170 or less, then of 160 or less. If the keys are all equal, this never happens.
      const float step = (maxKey - minKey) * 0.0625f;
      if (chartKeys[c] > minKey && chartKeys[c] <= maxKey - float(resetCount + 1) * step) {
        for (u32 i = 0; i < pages.size(); i++) pages[i].scanStart = Vector2(0.0f, 0.0f);
        resetCount++;
      }
    }
    Placement placement;
    u32 currentAtlas = 0;
    // Tries the pages in order and adds one after the last. With fixed pages this ends because the
    // size limit above lets a chart fit an empty page; with a growing page the first round is the
    // last.
    for (;;) {
      bool firstChartInBitImage = false;
      if (currentAtlas == m_pageMasks.size()) {
        TexelMask* mask = newObject<TexelMask>();
        mask->resize(resolution, resolution, true);
        m_pageMasks.push_back(mask);
        pages.push_back(PageState());
        if (options.createAtlasImage) {
          ChartIdImage* image = newObject<ChartIdImage>();
          image->resize(resolution, resolution);
          m_pageImages.push_back(image);
        }
        firstChartInBitImage = true;
      }
      PageState& page = pages[currentAtlas];
      const TexelMask& pageMask = *m_pageMasks[currentAtlas];
      bool found;
      // Up to 4096 used texels, such as 64x64, a full scan tests about as many positions as the
      // random search has trials.
      if (options.exhaustiveSearch || i64(page.usedWidth) * page.usedHeight <= 4096) {
        found = findPlacementExhaustive(pageMask, page.scanStart, *placed, placedRotated, page.usedWidth,
                                        page.usedHeight, options.alignToBlocks, maxResolution, chart->allowRotate,
                                        &placement);
      } else {
        found = findPlacementRandom(pageMask, *placed, page.usedWidth, page.usedHeight, 4096, options.alignToBlocks,
                                    maxResolution, chart->allowRotate, &placement);
        // Random trials can miss every free spot; the scan always finds one when there is one.
        if (!found)
          found = findPlacementExhaustive(pageMask, page.scanStart, *placed, placedRotated, page.usedWidth,
                                          page.usedHeight, options.alignToBlocks, maxResolution, chart->allowRotate,
                                          &placement);
      }
      ATLAS_ASSERT_AS(!(firstChartInBitImage && !found), "packCharts", "!(firstChartInBitImage && !foundLocation)");
      if (maxResolution == 0) {
        ATLAS_ASSERT_AS(found, "packCharts", "foundLocation");
        break;
      }
      if (found) break;
      currentAtlas++;
    }
    PageState& page = pages[currentAtlas];
    if (options.exhaustiveSearch) {
      // This must run before the used extents are updated, or growth could not be seen. A chart
      // inside the used box sits at the scan's first fit, so the next scan of this page resumes
      // there; a grown page sends the scans of all pages back to the origin.
      if (placement.x + placement.w > page.usedWidth || placement.y + placement.h > page.usedHeight) {
        for (u32 i = 0; i < pages.size(); i++) pages[i].scanStart = Vector2(0.0f, 0.0f);
      } else {
        page.scanStart = Vector2(float(placement.x), float(placement.y));
      }
    }
    page.usedWidth = placement.x + placement.w > page.usedWidth ? placement.x + placement.w : page.usedWidth;
    page.usedHeight = placement.y + placement.h > page.usedHeight ? placement.y + placement.h : page.usedHeight;
    if (maxResolution != 0) {
      ATLAS_ASSERT(page.usedWidth <= i32(maxResolution));
      ATLAS_ASSERT(page.usedHeight <= i32(maxResolution));
    } else {
      TexelMask* mask = m_pageMasks[0];
      // The page mask grows to powers of two, each side apart: used extents of 1100x500 give
      // 2048x512. The last resize argument differs from that for fresh masks because the charts
      // already stamped have to stay.
      if (u32(page.usedWidth) > mask->width() || u32(page.usedHeight) > mask->height()) {
        const u32 w = nextPowerOfTwo(u32(page.usedWidth)), h = nextPowerOfTwo(u32(page.usedHeight));
        if (w > kLargestPageSide || h > kLargestPageSide) return fail(double(w > h ? w : h));
        mask->resize(w, h, false);
        if (options.createAtlasImage) m_pageImages[0]->resize(w, h);
      }
    }
    internal::addChart(*m_pageMasks[currentAtlas], *placed, placedRotated, u32(page.usedWidth), u32(page.usedHeight),
             placement.x, placement.y, placement.r);
    if (options.createAtlasImage) {
      const bool r = placement.r == 1;
      m_pageImages[currentAtlas]->addChart(
          c, r ? chartMaskRotated : chartMask,
          options.bilinearMargin ? (r ? &bilinearMaskRotated : &bilinearMask) : nullptr,
          padding > 0 ? (r ? &paddingMaskRotated : &paddingMask) : nullptr, u32(page.usedWidth),
          u32(page.usedHeight), placement.x, placement.y);
    }
    chart->atlasIndex = i32(currentAtlas);
    forEachChartVertex(chart, [&](Vector2& t) {
      // Rotation is an exchange of x and y, matching a rotated mask whose width and height are
      // exchanged, and has to come before the shift to the page position.
      if (placement.r == 1) std::swap(t.x, t.y);
      t = t + Vector2(float(placement.x), float(placement.y));
      // Drops the outer padding of the page: with padding 2, a vertex at 2.5 in a chart placed at
      // 0 ends at 0.5. With block alignment the padding stays, or the charts would leave the 4
      // texel grid, and the atlas size below keeps it too.
      if (!options.alignToBlocks) t = t - Vector2(float(padding), float(padding));
      ATLAS_CHECK(t.x >= 0 && t.y >= 0);
      ATLAS_CHECK(isFinite(t.x) && isFinite(t.y));
    });
    placedCount++;
    if (callback) {
      const u32 percent = u32(float(placedCount) / float(chartCount) * 100.0f);
      if (percent != lastPercent) {
        lastPercent = percent;
        // A cancel leaves the charts handled so far placed and the rest scaled but not placed.
        if (!callback(ProgressCategory::PackCharts, int(percent), userData)) return false;
      }
    }
  }
  if (options.alignToBlocks) {
    if (maxResolution != 0) {
      m_atlasWidth = m_atlasHeight = maxResolution;
    } else {
      m_atlasWidth = u32(pages[0].usedWidth > 0 ? pages[0].usedWidth : 0);
      m_atlasHeight = u32(pages[0].usedHeight > 0 ? pages[0].usedHeight : 0);
    }
  } else {
    if (maxResolution != 0) {
      m_atlasWidth = m_atlasHeight = maxResolution - 2 * options.padding;
    } else {
      const i32 w = pages[0].usedWidth - 2 * padding, h = pages[0].usedHeight - 2 * padding;
      m_atlasWidth = u32(w > 0 ? w : 0);
      m_atlasHeight = u32(h > 0 ? h : 0);
    }
  }
  ATLAS_VERBOSE("   %dx%d resolution\n", int(m_atlasWidth), int(m_atlasHeight));
  m_pageUtilization.resize(m_pageMasks.size());
  for (u32 i = 0; i < m_pageMasks.size(); i++) {
    if (m_atlasWidth > 0 && m_atlasHeight > 0) {
      // Counts stamped texels, so padding and bilinear margin count as used.
      const u32 used = m_pageMasks[i]->countSetBits(m_atlasWidth, m_atlasHeight);
      m_pageUtilization[i] = float(used) / (float(m_atlasWidth) * float(m_atlasHeight));
    } else {
      m_pageUtilization[i] = 0.0f;
    }
    if (m_pageMasks.size() == 1) ATLAS_VERBOSE("   %f%% utilization\n", double(m_pageUtilization[i] * 100.0f));
    else ATLAS_VERBOSE("   %u: %f%% utilization\n", i, double(m_pageUtilization[i] * 100.0f));
  }
  if (callback && lastPercent != 100) return callback(ProgressCategory::PackCharts, 100, userData);
  return true;
}

// Tries positions row by row from scanStart and keeps the one with the lowest metric. With
// blockAligned the step is 4, so scanStart must itself be a multiple of 4. A spot that leaves the
// used box unchanged ends the search at once, so the rotated mask is tried only if the upright one
// found no such spot.
bool Atlas::findPlacementExhaustive(const TexelMask& page, Vector2 scanStart, const TexelMask& mask,
                                    const TexelMask* rotatedMask, i32 usedWidth, i32 usedHeight, bool blockAligned,
                                    u32 maxResolution, bool allowRotate, Placement* result) const {
  const i32 step = blockAligned ? 4 : 1;
  i64 bestMetric = INT64_MAX;
  Placement best;
  const i64 usedArea = i64(usedWidth) * usedHeight;
  const i32 maxRes = i32(maxResolution);
  auto pass = [&](const TexelMask& m, u32 r) -> bool {
    const i32 cw = i32(m.width()), ch = i32(m.height());
    const i32 startY = i32(scanStart.y), startX = i32(scanStart.x);
    for (i32 y = startY; y <= usedHeight + step; y += step) {
      if (maxResolution != 0 && y > maxRes - ch) break;
      for (i32 x = (y == startY ? startX : 0); x <= usedWidth + step; x += step) {
        if (maxResolution != 0 && x > maxRes - cw) break;
        const i64 ew = usedWidth > x + cw ? usedWidth : x + cw;
        const i64 eh = usedHeight > y + ch ? usedHeight : y + ch;
        const i64 area = ew * eh;
        const i64 side = ew > eh ? ew : eh;
        // Favours small and square pages. For a used box of 100x50 and a 20x20 chart, x = 100
        // gives 120 * 50 + 120 * 120 = 20400, while y = 50 gives 100 * 70 + 100 * 100 = 17000 and
        // wins.
        const i64 metric = area + side * side;
        const bool better = metric < bestMetric ||
                            (metric == bestMetric && (x > y ? x : y) < (best.x > best.y ? best.x : best.y));
        if (!better) continue;
        if (!chartFits(page, m, u32(x), u32(y))) continue;
        best.x = x;
        best.y = y;
        best.w = cw;
        best.h = ch;
        best.r = r;
        if (area == usedArea) return true;
        bestMetric = metric;
      }
    }
    return false;
  };
  if (pass(mask, 0) || (allowRotate && rotatedMask && pass(*rotatedMask, 1))) {
    *result = best;
    return true;
  }
  // No spot inside the used box: take the best one that enlarges it, from either orientation.
  if (bestMetric < INT64_MAX) {
    *result = best;
    return true;
  }
  return false;
}

bool Atlas::findPlacementRandom(const TexelMask& page, const TexelMask& mask, i32 usedWidth, i32 usedHeight,
                                int trials, bool blockAligned, u32 maxResolution, bool allowRotate,
                                Placement* result) {
  i64 bestMetric = INT64_MAX;
  Placement best;
  bool found = false;
  const i32 cw = i32(mask.width()), ch = i32(mask.height());
  const i32 maxRes = i32(maxResolution);
  // A chart larger than the page would make the ranges below negative, and as unsigned moduli
  // these would be huge.
  if (maxResolution != 0 && (maxRes - cw < 0 || maxRes - ch < 0)) return false;
  const i64 usedArea = i64(usedWidth) * usedHeight;
  for (int trial = 0; trial < trials; trial++) {
    if (allowRotate) m_random.next();
    i32 xr = usedWidth + 1, yr = usedHeight + 1;
    if (maxResolution != 0) {
      xr = xr < maxRes - cw ? xr : maxRes - cw;
      yr = yr < maxRes - ch ? yr : maxRes - ch;
    }
    // A range of 0 leaves position 0 as the only choice, and the test avoids a modulus by zero.
    i32 x = xr != 0 ? i32(m_random.next() % u32(xr)) : 0;
    i32 y = yr != 0 ? i32(m_random.next() % u32(yr)) : 0;
    if (blockAligned) {
      // Rounding up to the block grid can pass the page limit (5 becomes 8), so the position is
      // checked again.
      x = (x + 3) & ~3;
      y = (y + 3) & ~3;
      if (maxResolution != 0 && (x > maxRes - cw || y > maxRes - ch)) continue;
    }
    const i64 ew = usedWidth > x + cw ? usedWidth : x + cw;
    const i64 eh = usedHeight > y + ch ? usedHeight : y + ch;
    const i64 area = ew * eh;
    const i64 side = ew > eh ? ew : eh;
    const i64 metric = area + side * side;
    const bool better =
        metric < bestMetric || (metric == bestMetric && (x < y ? x : y) <= (best.x < best.y ? best.x : best.y));
    if (!better) continue;
    if (!chartFits(page, mask, u32(x), u32(y))) continue;
    best.x = x;
    best.y = y;
    best.w = cw;
    best.h = ch;
    best.r = 0;
    found = true;
    // A spot that does not enlarge the used box cannot be beaten on the metric, so the trials end
    // early.
    if (area == usedArea) break;
    bestMetric = metric;
  }
  if (found) *result = best;
  return found;
}

}  // namespace pack
}  // namespace internal
}  // namespace atlasgen
