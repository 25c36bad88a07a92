// The image pre-processing step: JPEG or raw pixels to the model input tensor, through
// decoding, reshaping, rotation, normalisation, quantisation, SLICE2 and the NCHW layout.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qv_image_utils.h"
#include "qv_preprocess_base.h"

namespace QV {

// InputType "Image". configure decides once which stages run; forward runs them per frame.
class ImagePreprocess : public PreprocessBase {
 public:
  enum ImageFormat : int { JPEG = 0, RAW = 1 };
  enum SliceType : int { NONE = 0, SLICE2 = 1 };

  std::vector<BasicTensor> forward(BasicTensor&& input) override;
  void configure(const ModelParamsReadAccess& params, size_t index) override;

 private:
  // The model input's dimensions, as m_modelShape holds them.
  struct ImageDimensions {
    size_t images;
    size_t height;
    size_t width;
    size_t channels;
  };
  ImageDimensions dimensionsGet() const { return {m_modelShape[0], m_modelShape[1], m_modelShape[2], m_modelShape[3]}; }

  // The stages of forward, in their order; each takes the frame's tensor in place.
  BasicTensor decode(BasicTensor&& input) const;
  void rotate(BasicTensor& tensor) const;
  // True when the planar fast path wrote the channel-first layout already.
  bool normalize(BasicTensor& tensor) const;
  void quantizeStage(BasicTensor& tensor) const;
  void slice(BasicTensor& tensor) const;

  bool m_quantEn = false;  // the model takes quantised uint8 input, else float
  bool m_nchw = false;     // the model input layout is NCHW, else NHWC
  float m_quantOffset = 0.0f;
  float m_quantMultiplier = 1.0f;  // 1 / InputQuantScale, 1 for a scale of 0
  std::vector<size_t> m_modelShape;  // N, H, W, C
  ImageFormat m_imageFormat = JPEG;
  SliceType m_sliceType = NONE;
  ImageUtils::PixelFormat m_pixelFormat = ImageUtils::RGB;
  QVType m_rawDataType = QV_UINT8;  // QV_FLT or QV_UINT8
  bool m_scaleEn = false;
  double m_scaleCoeff = 1.0 / 255.0;
  std::vector<float> m_normMean;
  std::vector<float> m_normStd;
  int m_rotationQuarters = 0;
  bool m_rotateStage = false;
  bool m_normalizeStage = false;
  bool m_quantizeStage = false;
  bool m_sliceStage = false;
};

// The layout decision for input `index`: InputTensorLayout upper-cased is "NCHW", or it is
// "AUTO" and the first device's RuntimeAgent is one of the agents that take NCHW.
bool inputLayoutIsNCHW(const ModelParamsReadAccess& params, size_t index);

}  // namespace QV
