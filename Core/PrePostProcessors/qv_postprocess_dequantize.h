// The tensor-record post-processors: every output tensor returned as a tensor record, either
// dequantised to float or as it came; and the null post-processor, which returns nothing.
#pragma once

#include "qv_postprocess.h"

namespace QV {

// Both list builders start from null, so no outputs give null rather than an empty array.
class DequantizePostprocess : public Postprocess {
 public:
  // Dequantises every tensor in place with its own quantisation parameters, which stay on the
  // record.
  nlohmann::json forward(std::vector<BasicTensor>& outputs) override;
};

class PassThroughPostprocess : public Postprocess {
 public:
  nlohmann::json forward(std::vector<BasicTensor>& outputs) override;
};

}  // namespace QV

// Always the empty array, whatever the outputs.
class NullPostprocess : public QV::Postprocess {
 public:
  nlohmann::json forward(std::vector<QV::BasicTensor>& outputs) override;
};
