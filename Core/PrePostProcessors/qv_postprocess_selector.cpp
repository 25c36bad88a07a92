/*
 * Moves the wanted model outputs out of the caller's vector into a new one that then takes its
 * place, so the tensors change hands without being reordered.
 */
#include "qv_postprocess_selector.h"

#include "qv_checks.h"
#include "qv_tensor_structs.h"

namespace QV {
namespace {

// A default tensor, or one whose content was moved away.
bool tensorIsEmpty(const BasicTensor& t) {
  const auto& entries = t.quantization.entries;
  return t.id == -1 && t.name.empty() && t.shape.empty() && t.data == nullptr && !t.dataNotOwned &&
         t.linearSize == 0 && t.elementSize == 0 && t.elementType == nullptr && t.quantization.axis == -1 &&
         (entries.empty() || (entries.size() == 1 && entries[0].zero == 0));
}

}  // namespace

void PostprocessBasicSelectorIf::inputSelect(const std::unordered_set<std::string>& known_tensors,
                                             std::vector<BasicTensor>& input) {
  std::vector<BasicTensor> selection;
  for (BasicTensor& tensor : input) {
    if (tensorIsEmpty(tensor))
      continue;
    if (known_tensors.count(tensor.name) != 0)
      selection.push_back(std::move(tensor));
  }
  // The list is replaced before its size is checked: when the check raises, the caller already
  // holds the narrowed list and the tensors not selected are gone.
  input = std::move(selection);
  QV_CHECK_EQ(input.size(), known_tensors.size(),
              operandName("number of input tensors") << operandName("number of expected tensors"));
}

}  // namespace QV
