// The image pre-processor on any JPEG file a client sends: the input's first byte picks one of
// a few model configurations (sizes, pixel formats, layouts, rotation, normalisation,
// quantisation, slicing), the rest is the file. A file is either refused with the framework's
// error or becomes exactly the model's input tensor.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qv_error_handling.h"
#include "qv_model_parameters.h"
#include "qv_preprocess_image.h"

namespace {

using Params = QV::ModelParams<QV::ModelParamsWriteAccess, 0>;

const char* const kEntries[] = {
    R"({"InputH": 16, "InputW": 16, "InputC": 3})",
    R"({"InputH": 8, "InputW": 24, "InputC": 3, "InputQuantEn": true, "InputColorSpace": "BGR", "InputTensorLayout": "NCHW"})",
    R"({"InputH": 32, "InputW": 32, "InputC": 4, "InputColorSpace": "RGBA", "InputImgRotation": 90, "InputScaleEn": true})",
    R"({"InputH": 16, "InputW": 16, "InputC": 3, "InputNormMean": [0.5, 0.4, 0.3], "InputNormStd": [0.2, 0.2, 0.2], "InputQuantEn": true, "InputQuantOffset": 3, "InputQuantScale": 0.02})",
    R"({"InputH": 16, "InputW": 16, "InputC": 3, "InputImgSliceType": "SLICE2", "InputImgRotation": 270})",
    R"({"InputH": 64, "InputW": 48, "InputC": 1})",
};
constexpr size_t kEntryCount = sizeof(kEntries) / sizeof(kEntries[0]);

struct Step {
  explicit Step(const char* entry) : params(std::string("{\"PRE_PROCESS\": [") + entry + "]}") {
    image.configure(params, 0);
  }
  Params params;
  QV::ImagePreprocess image;
};

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "image pre-processor fault: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<std::unique_ptr<Step>>* steps = [] {
    auto* made = new std::vector<std::unique_ptr<Step>>;
    for (const char* entry : kEntries)
      made->push_back(std::make_unique<Step>(entry));
    return made;
  }();
  if (size == 0)
    return 0;
  Step& step = *(*steps)[data[0] % kEntryCount];
  QV::BasicTensor file(0, "", {size - 1}, QV::QV_UINT8, QV::QuantParams());
  if (size > 1)
    std::copy(data + 1, data + size, static_cast<uint8_t*>(file.data));

  std::vector<QV::BasicTensor> outputs;
  try {
    outputs = step.image.forward(std::move(file));
  } catch (const QVException&) {
    return 0;  // refused with the framework's error
  }
  check(!outputs.empty(), "no output");
  for (const QV::BasicTensor& output : outputs)
    check(output.data != nullptr && output.linearSize != 0, "output without data");
  if (outputs.size() != 1)
    return 0;  // the slices
  const std::vector<size_t> shape = step.params.modelShapeGet(0, 4);
  size_t elements = 1;
  for (size_t extent : shape)
    elements *= extent;
  check(outputs[0].linearSize == elements, "output size differs from the model input");
  return 0;
}
