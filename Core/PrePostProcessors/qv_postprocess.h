// The post-processor base: turns the output tensors of one inference into the result JSON and
// holds the settings every post-processor shares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace QV {

class BasicTensor;
class ModelParamsReadAccess;
namespace NMS {
struct SuppressionOptions;
}

class Postprocess {
 public:
  Postprocess() = default;
  Postprocess(const Postprocess&) = delete;
  Postprocess& operator=(const Postprocess&) = delete;
  virtual ~Postprocess() = default;

  // Reads the shared settings; called once, by the factory, before the first forward.
  // Overrides call this first.
  virtual void configure(const ModelParamsReadAccess& params);

  // One inference's outputs to one result; the outputs may be changed or consumed.
  virtual nlohmann::json forward(std::vector<BasicTensor>& outputs) = 0;

  // Label text of a class index from this model's dictionary, or the index in decimal.
  std::string labelGet(int32_t classIndex) const;

 protected:
  // Suppression options with the configured thresholds, the given class count and caps, and the
  // options' own defaults otherwise.
  NMS::SuppressionOptions suppressionOptionsMake(int64_t numClasses, int maxDetections,
                                                 int maxDetectionsPerClass) const;

  // Size of the model's first image input, in pixels; 0 when the model has no image input.
  int32_t m_imageWidth = 0;
  int32_t m_imageHeight = 0;
  bool m_outputSoftmaxEn = true;
  double m_outputConfThreshold = 0.1;
  double m_outputNMSThreshold = 0.6;
  int32_t m_outputClassIDAdjustment = 0;
  std::vector<int32_t> m_postProcessorInputs;
  // Shared read-only with the label registry and every post-processor of the same model;
  // never null after configure.
  std::shared_ptr<const nlohmann::json> m_labels;
};

}  // namespace QV
