// Base of the post-processors that pick their input tensors by name.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "qv_postprocess.h"

namespace QV {

class PostprocessBasicSelectorIf : public Postprocess {
 public:
  // Narrows input, in input order, to the tensors named in known_tensors; empty tensors are
  // passed over. Raises when the selection does not hold exactly one tensor per known name.
  void inputSelect(const std::unordered_set<std::string>& known_tensors, std::vector<BasicTensor>& input);
};

}  // namespace QV
