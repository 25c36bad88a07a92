// Classification: class scores to a ranked list of classes with their labels.
#pragma once

#include <cstddef>

#include "qv_postprocess.h"

namespace QV {

class ClassificationPostprocess : public Postprocess {
 public:
  void configure(const ModelParamsReadAccess& params) override;

  // Reads the first output only: a float tensor of scores, or a uint8 one that is dequantised
  // with its own parameters first. Best score first.
  nlohmann::json forward(std::vector<BasicTensor>& outputs) override;

 private:
  size_t m_topK = 0;  // fixed number of classes to report; 0 reports by threshold instead
};

}  // namespace QV
