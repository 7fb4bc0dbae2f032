// The bake task of a solver: steps the solver, then writes its results as an image file chosen by
// the path's extension. The normal and the colour task differ only in the image writer.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <utility>

#include "Baking/compute.h"
#include "Baking/meshmapping.h"

namespace bake {

// Solver: runStep(bool&), getResults() (a new[] array or null), and the fields map, processed, total.
template <typename Solver>
class SolverTask : public BakeryTask {
 public:
  using Writer = bool (*)(const Vector3* data, const CompressedMapUV* map, const char* path, int dilation);

  SolverTask(std::unique_ptr<Solver> solver, const char* path_, int dilation_, Writer writer_)
      : _solver(std::move(solver)), path(path_ ? path_ : ""), dilation(dilation_), writer(writer_) {
    assert(_solver && "_solver");
  }
  bool runStep(bool& ok) override { return _solver->runStep(ok); }
  // False when the results cannot be read back or the image cannot be written; true, writing nothing,
  // for an extension other than ".png", ".tga" and ".exr".
  bool finish() override {
    std::unique_ptr<Vector3[]> data(_solver->getResults());
    if (!data || !_solver->map) return false;
    return writer(data.get(), _solver->map.get(), path.c_str(), dilation);
  }
  float progress() const override {
    return _solver->total ? float(_solver->processed) / float(_solver->total) : 0.0f;
  }

 private:
  std::unique_ptr<Solver> _solver;
  std::string path;
  int dilation = 0;
  Writer writer;
};

}  // namespace bake
