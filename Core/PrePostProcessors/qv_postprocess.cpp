/*
 * Holds the part common to the post-processors: configure copies the settings and the labels out
 * of the model parameters, and the two helpers then serve them to derived classes. Both helpers
 * read members that configure fills, so it has to run before them.
 */
#include "qv_postprocess.h"

#include "qv_class_labels.h"
#include "qv_model_parameters.h"
#include "qv_nms.h"

namespace QV {

void Postprocess::configure(const ModelParamsReadAccess& params) {
  // The image size is that of the first image input; a model without one keeps zeros.
  std::vector<size_t> shape(4, 0);
  const size_t inputCount = params.sectionSizeGet("PRE_PROCESS");
  for (size_t index = 0; index < inputCount; ++index) {
    if (params.InputType_get(index) == "Image") {
      shape = params.modelShapeGet(index, 4);
      break;
    }
  }
  // Dimension 1 is taken as height and 2 as width: a shape of {1, 480, 640, 3} gives height 480
  // and width 640.
  m_imageHeight = static_cast<int32_t>(shape[1]);
  m_imageWidth = static_cast<int32_t>(shape[2]);

  m_outputConfThreshold = params.OutputConfThreshold_get(0);
  m_outputNMSThreshold = params.OutputNMSThreshold_get(0);
  m_outputSoftmaxEn = params.OutputSoftmaxEn_get(0);
  m_outputClassIDAdjustment = params.OutputClassIDAdjustment_get(0);
  m_postProcessorInputs = params.PostProcessorInputs_get(0);

  m_labels = ClassLabelsRegistry::instance().dictionaryGet(params);
}

NMS::SuppressionOptions Postprocess::suppressionOptionsMake(int64_t numClasses, int maxDetections,
                                                           int maxDetectionsPerClass) const {
  // Box angles, grouping and classes per detection keep their defaults, so boxes count as
  // axis-aligned unless the caller sets angles afterwards.
  NMS::SuppressionOptions options;
  options.numClasses = numClasses;
  options.confThreshold = static_cast<float>(m_outputConfThreshold);
  options.iouThreshold = static_cast<float>(m_outputNMSThreshold);
  options.maxDetections = maxDetections;
  options.maxDetectionsPerClass = maxDetectionsPerClass;
  return options;
}

// The QV:: qualifier is needed: the unqualified name would find this member and hide the free
// function.
std::string Postprocess::labelGet(int32_t classIndex) const { return QV::labelGet(m_labels, classIndex); }

}  // namespace QV
