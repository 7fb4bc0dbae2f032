// The packer's summary of one chart: its indices and UVs, its areas and the minimum-area oriented box
// of its UVs.
#pragma once

#include "AtlasCommon.h"

namespace atlasgen {
namespace internal {

class Chart;

struct PackChart {
  i32 atlasIndex = -1;
  u32 material = 0;
  u32 indexCount = 0;
  const u32* indices = nullptr;
  float parametricArea = 0.0f;
  float surfaceArea = 0.0f;
  // Length of one of this chart's units in the packer's units (a power of two; 1 unless the meshes of
  // one atlas were rescaled differently). The areas above are in the packer's units.
  float unitLength = 1.0f;
  Vector2* vertices = nullptr;  // rewritten in place with page texel coordinates
  u32 vertexCount = 0;
  Array<u32> uniqueVertices;    // when not empty, only these vertices are transformed
  bool allowRotate = true;
  Vector2 majorAxis;
  Vector2 minorAxis;
  Vector2 minCorner;
  Vector2 maxCorner;
  const Array<u32>* boundaryEdges = nullptr;  // null: every edge counts
  Array<u32> faces;
};

class OrientedBox {
 public:
  // Fills the box from the boundary points and, when given, all vertices.
  void compute(const Vector2* vertices, u32 vertexCount);
  static void convexHull(const Vector2* points, u32 count, Array<Vector2>& hull, float epsilon);

  Vector2 majorAxis;
  Vector2 minorAxis;
  Vector2 minCorner;
  Vector2 maxCorner;
  Array<Vector2> boundaryPoints;

 private:
  Array<Vector2> m_hull;
};

// Summarises a parameterised chart for the packer (the chart mesh's UVs are refreshed first).
void buildPackChart(PackChart& record, Chart& chart, OrientedBox& box);

}  // namespace internal
}  // namespace atlasgen
