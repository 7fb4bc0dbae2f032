#include "TestMeshes.h"
#include <chrono>
#include <cstdio>
using namespace atlastest;
int main() {
  for (uint32_t n : {20000u, 100000u}) {
    for (int kind = 0; kind < 2; kind++) {
      TestMesh m = kind == 0 ? makeBumpySphere(n, 60.0f) : makeMechanicalPart(n, 1.0f);
      atlasgen::Atlas* atlas = atlasgen::Create();
      atlasgen::AddMesh(atlas, m.decl(), 0);
      auto t0 = std::chrono::steady_clock::now();
      atlasgen::ComputeCharts(atlas, viewerChartOptions());
      auto t1 = std::chrono::steady_clock::now();
      atlasgen::ParameterizeCharts(atlas, nullptr);
      auto t2 = std::chrono::steady_clock::now();
      atlasgen::PackCharts(atlas, viewerPackOptions());
      auto t3 = std::chrono::steady_clock::now();
      auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
      printf("%s %u faces: charts %.0f ms, param %.0f ms, pack %.0f ms, %u charts, %ux%u util %.3f\n",
             kind ? "part" : "bumpy", m.faceCount(), ms(t0, t1), ms(t1, t2), ms(t2, t3), atlas->chartCount,
             atlas->width, atlas->height, atlas->utilization ? atlas->utilization[0] : 0.0f);
      atlasgen::Destroy(atlas);
    }
  }
}
