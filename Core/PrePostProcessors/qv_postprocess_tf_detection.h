// Detection models whose graph already ends in a TFLite-style detection layer: boxes, classes,
// scores and the detection count come decoded; this thresholds them, suppresses per class and
// writes detection objects in model-input pixels.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_postprocess.h"

namespace QV {

class TFLiteDetectionPostprocess : public Postprocess {
 public:
  // Adds the bound on class ids: OutputNumClasses when given, else the largest numeric key of
  // the label dictionary plus one (dictionaries may skip ids), else none.
  void configure(const ModelParamsReadAccess& params) override;
  // Inputs: boxes [1, N, 4] (ymin, xmin, ymax, xmax, normalised), classes [1, N], scores [1, N]
  // and the detection count [1], all float; only the first count rows are read. The inputs are
  // not changed.
  nlohmann::json forward(std::vector<BasicTensor>& inputs) override;

 private:
  int64_t m_knownClasses = 0;
};

}  // namespace QV
