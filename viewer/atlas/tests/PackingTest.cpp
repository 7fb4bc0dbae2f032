// Texel masks, the coverage rasteriser, oriented boxes and the chart packer.
#include "ChartPacker.h"
#include "TestMeshes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace atlasgen;
using namespace atlasgen::internal;

namespace {

// Area of triangle abc inside the unit square centred at c, by Sutherland-Hodgman in double.
double coveredArea(const double tri[3][2], double cx, double cy) {
  // The triangle is cut against one side of the square after another, each pass working on the
  // polygon the last one left.
  std::vector<std::pair<double, double>> poly = {{tri[0][0], tri[0][1]}, {tri[1][0], tri[1][1]}, {tri[2][0], tri[2][1]}};
  const double bounds[4] = {cx - 0.5, cy - 0.5, cx + 0.5, cy + 0.5};
  for (int side = 0; side < 4; side++) {
    std::vector<std::pair<double, double>> out;
    // Points on the border count as inside, so a triangle that only touches the square can leave a
    // flat polygon of no area instead of an empty one.
    auto inside = [&](const std::pair<double, double>& p) {
      switch (side) {
        case 0: return p.first >= bounds[0];
        case 1: return p.second >= bounds[1];
        case 2: return p.first <= bounds[2];
        default: return p.second <= bounds[3];
      }
    };
    for (size_t i = 0; i < poly.size(); i++) {
      const auto a = poly[i], b = poly[(i + 1) % poly.size()];
      const bool ia = inside(a), ib = inside(b);
      if (ia) out.push_back(a);
      if (ia != ib) {
        // Even sides bound x and odd sides bound y. The division is defined because a and b lie on
        // different sides of the bound, so their coordinates on that axis differ.
        const double t = (side % 2 == 0) ? (bounds[side] - a.first) / (b.first - a.first)
                                         : (bounds[side] - a.second) / (b.second - a.second);
        out.push_back({a.first + t * (b.first - a.first), a.second + t * (b.second - a.second)});
      }
    }
    poly = out;
    if (poly.empty()) return 0.0;
  }
  double area = 0.0;
  for (size_t i = 0; i < poly.size(); i++) {
    const auto a = poly[i], b = poly[(i + 1) % poly.size()];
    area += a.first * b.second - b.first * a.second;
  }
  // The shoelace sum is signed by the winding; the absolute value makes triangles of either
  // orientation count alike.
  return std::fabs(area) * 0.5;
}

// A pack record over caller-owned arrays.
struct Record {
  // The chart from make() points into these vectors, and the packer writes the final UVs back
  // through it. The record must outlive the packing, and neither vector may be resized after
  // make().
  std::vector<Vector2> uvs;
  std::vector<u32> indices;
  PackChart* make(bool rotate = false) {
    PackChart* chart = newObject<PackChart>();
    chart->indices = indices.data();
    chart->indexCount = u32(indices.size());
    chart->vertices = uvs.data();
    chart->vertexCount = u32(uvs.size());
    chart->allowRotate = rotate;
    float area = 0.0f;
    for (size_t f = 0; f < indices.size() / 3; f++)
      area += 0.5f * std::fabs(triangleArea2(uvs[indices[3 * f]], uvs[indices[3 * f + 1]], uvs[indices[3 * f + 2]]));
    // Equal parametric and surface areas mean that one UV unit is one unit of surface, so
    // texelsPerUnit is directly the scale from these UVs to texels: a width of 60 at 10 texels per
    // unit becomes 600 texels.
    chart->parametricArea = chart->surfaceArea = area;
    OrientedBox box;
    // Each vertex is offered as a boundary point, inner ones too. That does no harm, since the box
    // depends on the convex hull of the points.
    for (const Vector2& t : uvs) box.boundaryPoints.push_back(t);
    box.compute(uvs.data(), u32(uvs.size()));
    chart->majorAxis = box.majorAxis;
    chart->minorAxis = box.minorAxis;
    chart->minCorner = box.minCorner;
    chart->maxCorner = box.maxCorner;
    return chart;
  }
};

Record rectangle(float w, float h) {
  Record r;
  r.uvs = {Vector2(0, 0), Vector2(w, 0), Vector2(w, h), Vector2(0, h)};
  r.indices = {0, 1, 2, 0, 2, 3};
  return r;
}

}  // namespace

TEST(TexelMask, DilateResizeAndCount) {
  TexelMask mask;
  mask.resize(10, 10, true);
  mask.set(5, 5);
  mask.dilate(2);
  // Dilation grows a square, not a disc: 2 texels in each direction around one texel give 5 x 5 =
  // 25.
  EXPECT_EQ(mask.countSetBits(10, 10), 25u);
  for (u32 y = 3; y <= 7; y++)
    for (u32 x = 3; x <= 7; x++) EXPECT_TRUE(mask.get(x, y));
  TexelMask corner;
  corner.resize(100, 4, true);
  corner.set(0, 0);
  corner.set(99, 3);
  corner.set(63, 1);
  corner.dilate(2);  // clipped at the mask border; crosses the 64-bit word boundary
  // The two corner texels keep 3 x 3 each. The texel at (63, 1) spreads over columns 61 to 65 and
  // over rows -1 to 3, of which the mask holds four, so it gives 5 x 4 = 20.
  EXPECT_EQ(corner.countSetBits(100, 4), 9u + 9u + 20u);
  EXPECT_TRUE(corner.get(65, 3));
  EXPECT_FALSE(corner.get(66, 3));
  TexelMask grown;
  grown.copyFrom(corner);
  // Passing false keeps the old texels, while true clears the mask.
  grown.resize(130, 8, false);
  EXPECT_TRUE(grown.get(99, 3));
  // Column 100 lies just past the old width but in the same 64-bit word as column 99. It must read
  // as free after growing, or the dilation at the old border would leak into the new area.
  EXPECT_FALSE(grown.get(100, 3));
  grown.resize(64, 2, false);  // shrink: the texels beyond the new width are dropped
  EXPECT_EQ(grown.countSetBits(64, 2), corner.countSetBits(64, 2));
}

TEST(TexelMask, ChartFitsComparesOnlyTheOverlap) {
  TexelMask page, chart;
  page.resize(10, 10, true);
  chart.resize(4, 4, true);
  for (u32 y = 0; y < 4; y++)
    for (u32 x = 0; x < 4; x++) chart.set(x, y);
  page.set(9, 9);
  EXPECT_FALSE(chart.width() == 0);
  // At (8, 8) the chart's texel (1, 1) falls on the used page texel (9, 9). At (5, 5) the chart
  // ends at column and row 8 and misses it.
  EXPECT_FALSE(chartFits(page, chart, 8, 8));
  EXPECT_TRUE(chartFits(page, chart, 5, 5));
  page.resize(10, 10, true);
  EXPECT_TRUE(chartFits(page, chart, 8, 8));  // the part beyond the page counts as free
  // Word-unaligned comparisons across a 64-bit boundary.
  TexelMask wide, strip;
  wide.resize(200, 3, true);
  strip.resize(70, 1, true);
  strip.set(69, 0);
  wide.set(130, 1);
  // The strip's one set texel is at 69, so offset 61 puts it on the used texel 130 and offset 62
  // puts it on 131. Being off by one in the shift between words would swap the two results.
  EXPECT_FALSE(chartFits(wide, strip, 61, 1));
  EXPECT_TRUE(chartFits(wide, strip, 62, 1));
}

TEST(Rasterizer, CoverageMatchesTheExactOverlapArea) {
  std::mt19937 rng(42);
  // Corners can fall up to 3 units outside the 40 x 40 mask, so clipping at all four borders is
  // exercised as well.
  std::uniform_real_distribution<float> pos(-3.0f, 43.0f);
  int covered = 0;
  for (int round = 0; round < 300; round++) {
    Record r;
    r.uvs = {Vector2(pos(rng), pos(rng)), Vector2(pos(rng), pos(rng)), Vector2(pos(rng), pos(rng))};
    if (round % 3 == 0) {  // small triangles and slivers
      // At most 3.99 wide and 0.29 high along this edge, which gives triangles that often pass
      // between texel centres.
      r.uvs[1] = r.uvs[0] + Vector2(float(rng() % 400) / 100.0f, float(rng() % 30) / 100.0f);
      r.uvs[2] = r.uvs[0] + Vector2(float(rng() % 400) / 100.0f, float(rng() % 400) / 100.0f);
    }
    if (round % 5 == 0) {  // corners on texel borders
      for (auto& t : r.uvs) t = Vector2(std::round(t.x), std::round(t.y));
    }
    r.indices = {0, 1, 2};
    PackChart chart;
    chart.vertices = r.uvs.data();
    chart.indices = r.indices.data();
    chart.indexCount = 3;
    TexelMask mask, rotated;
    mask.resize(40, 40, true);
    rotated.resize(40, 40, true);
    rasterizeChart(chart, mask, &rotated);
    const double tri[3][2] = {{r.uvs[0].x, r.uvs[0].y}, {r.uvs[1].x, r.uvs[1].y}, {r.uvs[2].x, r.uvs[2].y}};
    for (u32 y = 0; y < 40; y++) {
      for (u32 x = 0; x < 40; x++) {
        const double area = coveredArea(tri, x + 0.5, y + 0.5);
        // Any real overlap must mark the texel and no overlap must leave it clear. Areas between 0
        // and 1e-6 are not judged, because rounding may decide them either way.
        if (area > 1e-6) {
          ASSERT_TRUE(mask.get(x, y)) << round << " " << x << " " << y << " area " << area;
        } else if (area == 0.0) {
          ASSERT_FALSE(mask.get(x, y)) << round << " " << x << " " << y << " tri " << tri[0][0] << "," << tri[0][1] << " " << tri[1][0] << "," << tri[1][1] << " " << tri[2][0] << "," << tri[2][1];
        }
        // The rotated mask is the same chart with x and y swapped, not turned by 90 degrees.
        EXPECT_EQ(rotated.get(y, x), mask.get(x, y));
        covered += mask.get(x, y);
      }
    }
  }
  // Guards against a run in which the triangles hardly touch the mask and the loops above prove
  // little.
  EXPECT_GT(covered, 1000);
}

TEST(Rasterizer, EdgesOnTexelBordersAndSlivers) {
  // A triangle whose left edge lies on x = 3 covers nothing in column 2.
  Record r;
  r.uvs = {Vector2(3, 1), Vector2(8, 1), Vector2(3, 6)};
  r.indices = {0, 1, 2};
  PackChart chart;
  chart.vertices = r.uvs.data();
  chart.indices = r.indices.data();
  chart.indexCount = 3;
  TexelMask mask;
  mask.resize(10, 10, true);
  rasterizeChart(chart, mask, nullptr);
  // Column 2 spans x from 2 to 3 and meets the triangle only along its border. Marking it would
  // make charts one texel wider than they are.
  for (u32 y = 0; y < 10; y++) EXPECT_FALSE(mask.get(2, y)) << y;
  EXPECT_TRUE(mask.get(3, 1));
  EXPECT_FALSE(mask.get(3, 0));  // the bottom edge lies on y = 1
  // A sliver one twentieth of a texel wide covers every texel it passes through.
  r.uvs = {Vector2(0.2f, 2.5f), Vector2(29.7f, 2.55f), Vector2(29.7f, 2.6f)};
  // The chart still reads r.uvs through its pointer, which relies on the three new values reusing
  // the vector's storage. Clearing the mask removes the first triangle.
  mask.resize(32, 5, true);
  rasterizeChart(chart, mask, nullptr);
  for (u32 x = 0; x < 30; x++) EXPECT_TRUE(mask.get(x, 2)) << x;
  // From x = 0.2 to 29.7 the sliver crosses columns 0 to 29, all in row 2; the count shows that
  // nothing else was marked.
  EXPECT_EQ(mask.countSetBits(32, 5), 30u);
}

TEST(BilinearMargin, AddsTheTexelsWhoseSquareCrossesTheBoundary) {
  Record r;
  r.uvs = {Vector2(2.3f, 2.2f), Vector2(9.6f, 3.1f), Vector2(4.4f, 8.7f)};
  r.indices = {0, 1, 2};
  PackChart chart;
  chart.vertices = r.uvs.data();
  chart.indices = r.indices.data();
  chart.indexCount = 3;
  TexelMask mask, bilinear, rotatedBilinear;
  mask.resize(12, 12, true);
  bilinear.resize(12, 12, true);
  rotatedBilinear.resize(12, 12, true);
  rasterizeChart(chart, mask, nullptr);
  BoundaryEdgeGrid grid;
  addBilinearMargin(chart, mask, bilinear, &rotatedBilinear, grid);
  for (u32 y = 0; y < 12; y++) {
    for (u32 x = 0; x < 12; x++) {
      // The expected mask is worked out independently: covered texels stay set, and a free texel
      // joins if it touches a covered one, diagonally included, and its sampling square is crossed
      // by a chart edge.
      bool expected = mask.get(x, y);
      bool nearChart = false;
      for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
          const int nx = int(x) + dx, ny = int(y) + dy;
          if ((dx || dy) && nx >= 0 && ny >= 0 && nx < 12 && ny < 12 && mask.get(u32(nx), u32(ny))) nearChart = true;
        }
      if (!expected && nearChart) {
        // Any side of the 2 x 2 square around the texel centre crossing a triangle edge.
        const double c[4][2] = {{x - 0.5, y - 0.5}, {x + 1.5, y - 0.5}, {x + 1.5, y + 1.5}, {x - 0.5, y + 1.5}};
        for (int s = 0; s < 4 && !expected; s++) {
          for (int e = 0; e < 3 && !expected; e++) {
            const Vector2 a = r.uvs[e], b = r.uvs[(e + 1) % 3];
            const double rx = c[(s + 1) % 4][0] - c[s][0], ry = c[(s + 1) % 4][1] - c[s][1];
            const double sx = double(b.x) - a.x, sy = double(b.y) - a.y;
            // Cross product of the two directions. Zero means the lines are parallel and have no
            // single crossing point, so the division below would fail.
            const double d = rx * sy - ry * sx;
            if (d == 0.0) continue;
            const double wx = c[s][0] - a.x, wy = c[s][1] - a.y;
            // u is the position of the crossing along the triangle edge from a to b, and t the
            // position along the side of the square. Both must lie strictly between 0 and 1, so
            // meeting just at an end does not count.
            const double u = (wy * rx - wx * ry) / d, t = (wy * sx - wx * sy) / d;
            expected = u > 0 && u < 1 && t > 0 && t < 1;
          }
        }
      }
      EXPECT_EQ(bilinear.get(x, y), expected) << x << " " << y;
      // As with the chart mask, the rotated result has x and y swapped.
      EXPECT_EQ(rotatedBilinear.get(y, x), expected);
    }
  }
}

TEST(ChartIdImage, MarksChartMarginAndPaddingTexels) {
  TexelMask chart, bilinear, padding;
  chart.resize(5, 5, true);
  chart.set(2, 2);
  bilinear.copyFrom(chart);
  bilinear.set(3, 2);
  // The masks are nested: padding contains the margin, which contains the chart. A texel set in
  // several of them must get the mark of the innermost one.
  padding.copyFrom(bilinear);
  padding.dilate(1);
  ChartIdImage image;
  image.resize(8, 8);
  image.addChart(7, chart, &bilinear, &padding, 8, 8, 1, 1);
  // The chart is placed at (1, 1), so its texel (2, 2) lands on (3, 3) and the margin texel (3, 2)
  // on (4, 3). The padding reaches one texel further and covers (2, 2), but not (0, 0).
  EXPECT_EQ(image.get(3, 3), 7u | ChartIdImage::kChartBit);
  EXPECT_EQ(image.get(4, 3), 7u | ChartIdImage::kBilinearBits);
  EXPECT_EQ(image.get(2, 2), 7u | ChartIdImage::kPaddingBits);
  EXPECT_EQ(image.get(0, 0), 0u);
  // Only the used extents are written.
  ChartIdImage small;
  small.resize(8, 8);
  // With extents of 3 x 3 the chart texel at (3, 3) falls outside and stays 0, while the padding
  // at (2, 2) is still written.
  small.addChart(1, chart, &bilinear, &padding, 3, 3, 1, 1);
  EXPECT_EQ(small.get(3, 3), 0u);
  EXPECT_EQ(small.get(2, 2), 1u | ChartIdImage::kPaddingBits);
}

TEST(OrientedBox, AlignsWithTheRectangle) {
  for (float degrees : {0.0f, 30.0f, 90.0f, 137.0f}) {
    const float a = degrees * 3.14159265f / 180.0f;
    const Vector2 u(std::cos(a), std::sin(a)), v(-std::sin(a), std::cos(a));
    OrientedBox box;
    for (int i = 0; i <= 10; i++) {  // points along all four sides, collinear ones included
      const float t = float(i) / 10.0f;
      box.boundaryPoints.push_back(u * (4.0f * t));
      box.boundaryPoints.push_back(u * 4.0f + v * (2.0f * t));
      box.boundaryPoints.push_back(u * (4.0f * (1 - t)) + v * 2.0f);
      box.boundaryPoints.push_back(v * (2.0f * (1 - t)));
    }
    // Without vertices, the box comes from the boundary points alone.
    box.compute(nullptr, 0);
    const Vector2 size = box.maxCorner - box.minCorner;
    // The sides are 4 and 2, so the smallest box has area 8. The product is compared because
    // either side may come out as x.
    EXPECT_NEAR(size.x * size.y, 8.0f, 1e-3f) << degrees;
    // For a unit vector this sum is 1 only when it is parallel to u or v; at 45 degrees between
    // them it would be about 1.41. Sign and choice of axis are left open.
    EXPECT_NEAR(std::fabs(dot(box.majorAxis, u)) + std::fabs(dot(box.majorAxis, v)), 1.0f, 1e-4f);
    EXPECT_NEAR(dot(box.majorAxis, box.minorAxis), 0.0f, 1e-6f);
  }
}

TEST(OrientedBox, HullDropsNearlyCollinearPoints) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> pos(-10.0f, 10.0f);
  for (int round = 0; round < 50; round++) {
    std::vector<Vector2> points;
    for (int i = 0; i < 40; i++) points.push_back(Vector2(pos(rng), pos(rng)));
    // A point within 1e-6 of the segment between two others.
    points.push_back((points[0] + points[1]) * 0.5f + Vector2(0, 1e-6f));
    Array<Vector2> hull;
    // The last argument is the triangle area below which a corner counts as straight and is
    // dropped. The turns checked below must all exceed that same value.
    OrientedBox::convexHull(points.data(), u32(points.size()), hull, 1e-5f);
    ASSERT_GE(hull.size(), 3u);
    // Convex, one orientation, every point inside or on it, no nearly collinear hull point.
    float sign = 0.0f;
    for (u32 i = 0; i < hull.size(); i++) {
      const Vector2 a = hull[i], b = hull[(i + 1) % hull.size()], c = hull[(i + 2) % hull.size()];
      const float turn = triangleArea2(a, b, c) * 0.5f;
      EXPECT_GT(std::fabs(turn), 1e-5f);
      // The first turn sets the orientation, so a hull of either winding passes as long as the
      // other turns agree with it.
      if (sign == 0.0f) sign = turn;
      EXPECT_GT(turn * sign, 0.0f);
    }
    for (const Vector2& p : points) {
      for (u32 i = 0; i < hull.size(); i++) {
        const float side = triangleArea2(hull[i], hull[(i + 1) % hull.size()], p);
        // Dropped points may lie slightly outside the hull, hence the slack. Note that sign holds
        // the first turn's area rather than 1 or -1, so the limit applies to a scaled product and
        // not to a distance.
        EXPECT_GE(side * sign, -1e-3f);
      }
    }
  }
}

TEST(ChartPacker, NoChartsNoPages) {
  std::vector<int> seen;
  // The lambda captures nothing and reaches the vector through the user pointer, which packCharts
  // passes on unchanged.
  ProgressCallback callback = [](ProgressCategory, int p, void* user) {
    static_cast<std::vector<int>*>(user)->push_back(p);
    return true;
  };
  pack::Atlas packer;
  EXPECT_TRUE(packer.packCharts(PackOptions(), callback, &seen));
  // Start and end are reported even when there is nothing to pack, so a progress display still
  // completes.
  EXPECT_EQ(seen, (std::vector<int>{0, 100}));
  EXPECT_EQ(packer.getNumAtlases(), 0u);
}

TEST(ChartPacker, RepeatsExactly) {
  std::vector<std::vector<Vector2>> results;
  for (int run = 0; run < 2; run++) {
    // Both runs draw the same sizes from the same seed and use a new packer, so a difference can
    // only come from the packing itself.
    std::mt19937 rng(3);
    std::vector<Record> records;
    for (int i = 0; i < 60; i++) records.push_back(rectangle(float(1 + rng() % 20), float(1 + rng() % 20)));
    pack::Atlas packer;
    for (auto& r : records) packer.addChart(r.make(true));
    PackOptions options;
    options.padding = 1;
    options.texelsPerUnit = 1.0f;
    ASSERT_TRUE(packer.packCharts(options, nullptr, nullptr));
    std::vector<Vector2> all;
    for (auto& r : records) all.insert(all.end(), r.uvs.begin(), r.uvs.end());
    // Page width and utilization join the comparison, so a change in page size shows up even if
    // the UVs agree.
    all.push_back(Vector2(float(packer.getWidth()), packer.getUtilization(0)));
    results.push_back(all);
  }
  ASSERT_EQ(results[0].size(), results[1].size());
  for (size_t i = 0; i < results[0].size(); i++) {
    // Compared without tolerance: the placements must repeat to the last bit, random search
    // included.
    EXPECT_EQ(results[0][i].x, results[1][i].x);
    EXPECT_EQ(results[0][i].y, results[1][i].y);
  }
}

TEST(ChartPacker, FixedPagesScaleLargeChartsAndOpenNewPages) {
  // resolution 512, 10 texels per unit, padding 2: pages of 516 texels; a 60-unit chart (600 texels)
  // is scaled down to 511 on its longer side.
  std::vector<Record> records = {rectangle(60.0f, 30.0f), rectangle(40.0f, 40.0f), rectangle(40.0f, 40.0f)};
  pack::Atlas packer;
  for (auto& r : records) packer.addChart(r.make(false));
  PackOptions options;
  options.resolution = 512;
  options.texelsPerUnit = 10.0f;
  options.padding = 2;
  atlastest::PrintCapture capture(true);
  ASSERT_TRUE(packer.packCharts(options, nullptr, nullptr));
  EXPECT_NE(capture.text().find("   Resizing chart 0 from 600x300 to 512x512 to fit atlas\n"), std::string::npos)
      << capture.text();
  // The padding on both sides is taken off again: 516 - 2 * 2 = 512.
  EXPECT_EQ(packer.getWidth(), 512u);
  EXPECT_EQ(packer.getHeight(), 512u);
  // The squares take 400 texels a side, so two of them cannot stand next to each other in 516, and
  // the scaled chart is almost as wide as the page.
  EXPECT_EQ(packer.getNumAtlases(), 3u);  // each chart fills most of a page
  float maxU = 0.0f;
  for (const Vector2& t : records[0].uvs) maxU = std::max(maxU, t.x);
  EXPECT_NEAR(maxU, 511.5f, 1e-3f);  // 511 texels, plus half a texel, back by nothing after the padding
  // The two square charts have the larger keys and go first, the later one first of all.
  EXPECT_EQ(packer.getChart(2)->atlasIndex, 0);
  // getChart keeps the order in which charts were added, whatever the order of placement, so the
  // index names the record and atlasIndex its page.
  EXPECT_EQ(packer.getChart(1)->atlasIndex, 1);
  EXPECT_EQ(packer.getChart(0)->atlasIndex, 2);
}

TEST(ChartPacker, BlockAlignment) {
  std::vector<Record> records;
  // Sizes run from 3 x 2 to 14 x 24, so many are not multiples of the 4-texel block and leave gaps
  // that the alignment has to skip.
  for (int i = 0; i < 12; i++) records.push_back(rectangle(float(3 + i), float(2 + 2 * i)));
  pack::Atlas packer;
  for (auto& r : records) packer.addChart(r.make(false));
  PackOptions options;
  options.alignToBlocks = true;
  options.padding = 1;
  options.texelsPerUnit = 1.0f;
  ASSERT_TRUE(packer.packCharts(options, nullptr, nullptr));
  for (auto& r : records) {
    // Not shifted back by the padding: the chart starts at its block corner plus padding + 0.5.
    float minU = 1e9f, minV = 1e9f;
    for (const Vector2& t : r.uvs) {
      minU = std::min(minU, t.x);
      minV = std::min(minV, t.y);
    }
    // Padding 1 plus half a texel is 1.5. A chart in the second block starts at 5.5, and 5.5 - 1.5
    // = 4 leaves no remainder; without the alignment other remainders would appear.
    EXPECT_EQ(std::fmod(minU - 1.5f, 4.0f), 0.0f);
    EXPECT_EQ(std::fmod(minV - 1.5f, 4.0f), 0.0f);
  }
  EXPECT_EQ(packer.getWidth() % 4, 0u);
}

TEST(ChartPacker, EqualKeysPlaceTheLaterChartFirstAndEmptyChartsTakeNoTexels) {
  std::vector<Record> records = {rectangle(5, 5), rectangle(5, 5)};
  Record empty;
  // Three equal points give a chart of zero area, the case in which a scale derived from the areas
  // would divide by zero.
  empty.uvs = {Vector2(1, 1), Vector2(1, 1), Vector2(1, 1)};
  empty.indices = {0, 1, 2};
  pack::Atlas packer;
  packer.addChart(records[0].make(false));
  packer.addChart(records[1].make(false));
  packer.addChart(empty.make(false));
  PackOptions options;
  options.texelsPerUnit = 1.0f;
  options.padding = 1;
  options.bilinearMargin = false;
  ASSERT_TRUE(packer.packCharts(options, nullptr, nullptr));
  // The later equal chart sits at the origin.
  EXPECT_EQ(records[1].uvs[0].x, 0.5f);
  EXPECT_EQ(records[1].uvs[0].y, 0.5f);
  // A corner at the origin would sum to exactly 0.5 + 0.5 = 1, so a larger sum shows that the
  // earlier chart had to move aside.
  EXPECT_GT(records[0].uvs[0].x + records[0].uvs[0].y, 1.0f);
  for (const Vector2& t : empty.uvs) {
    // The points collapse onto one texel centre and remain finite.
    EXPECT_EQ(t.x - std::floor(t.x), 0.5f);
    EXPECT_EQ(t.x, empty.uvs[0].x);
  }
}

TEST(ChartPacker, RandomTrialsThatFindNothingFallBackToTheScan) {
  // A used page with a single 10 x 10 hole: 4096 random trials over 501 x 501 positions miss it.
  TexelMask page;
  page.resize(600, 600, true);
  for (u32 y = 0; y < 600; y++)
    for (u32 x = 0; x < 600; x++)
      if (!(x >= 100 && x < 110 && y >= 200 && y < 210)) page.set(x, y);
  TexelMask chart;
  chart.resize(10, 10, true);
  for (u32 y = 0; y < 10; y++)
    for (u32 x = 0; x < 10; x++) chart.set(x, y);
  pack::Atlas packer;
  pack::Atlas::Placement placement;
  // One position in 251001 fits, so 4096 trials have a chance of less than 2 percent. The miss is
  // repeatable because the packer's random sequence is the same in each new packer.
  EXPECT_FALSE(packer.findPlacementRandom(page, chart, 500, 500, 4096, false, 0, false, &placement));
  // The scan must return the one fit. With positions up to 500 the 10 x 10 chart ends well inside
  // the 600-texel page, so the free area beyond the border offers no other solution.
  ASSERT_TRUE(packer.findPlacementExhaustive(page, Vector2(0, 0), chart, nullptr, 500, 500, false, 0, false, &placement));
  EXPECT_EQ(placement.x, 100);
  EXPECT_EQ(placement.y, 200);
  // Packing many charts on one growing page never stops on a failed random search.
  std::mt19937 rng(21);
  std::vector<Record> records;
  for (int i = 0; i < 400; i++) records.push_back(rectangle(float(2 + rng() % 40), float(2 + rng() % 6)));
  pack::Atlas many;
  for (auto& r : records) many.addChart(r.make(true));
  PackOptions options;
  options.texelsPerUnit = 1.0f;
  ASSERT_TRUE(many.packCharts(options, nullptr, nullptr));
  // No resolution is set, so the page grows as needed. A search that gave up on a full page would
  // show as a failed call or a second page.
  EXPECT_EQ(many.getNumAtlases(), 1u);
}
