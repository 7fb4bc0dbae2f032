/*
 * Runs the whole pipeline on one mesh while its printing is captured, and returns the atlas
 * output, copied before the atlas is destroyed, together with the printed text.
 */
#include <gtest/gtest.h>

#include "TestMeshes.h"

namespace atlastest {

Outcome generateQuietly(const TestMesh& mesh, float epsilon) {
  Outcome r;
  PrintCapture capture(false);
  atlasgen::Atlas* atlas = atlasgen::Create();
  atlasgen::MeshDecl decl = mesh.decl();
  decl.epsilon = epsilon;
  EXPECT_EQ(atlasgen::AddMesh(atlas, decl, 0), atlasgen::AddMeshError::Success);
  atlasgen::Generate(atlas, viewerChartOptions(), nullptr, viewerPackOptions());
  r.out = captureOutput(atlas);
  atlasgen::Destroy(atlas);
  r.printed = capture.text();
  return r;
}

}  // namespace atlastest
