// Segmentation results: semantic class maps and score tensors leave as tensor records, integer
// ones in the narrowest integer type that holds their values.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "qv_postprocess.h"
#include "qv_tensor_structs.h"

namespace QV {

class SegmentationPostprocess : public Postprocess {
 public:
  // One tensor record per output, in order; null when there is none. The outputs stay as they are.
  nlohmann::json forward(std::vector<BasicTensor>& inputs) override;
};

// A copy of an integer tensor in the smallest unsigned (no negative element) or signed integer
// type that holds every element, never wider than its own; an empty one keeps its type.
BasicTensor tensorConvert(const BasicTensor& tensor);

}  // namespace QV
