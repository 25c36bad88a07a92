#include "qv_preprocess_image.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "qv_checked_size.h"
#include "qv_error_handling.h"
#include "qv_preprocess_kernels.h"
#include "qv_preprocess_limits.h"
#include "qv_quant_utils.h"
#include "qv_string_utilities.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(ImagePreprocess);

namespace {

// Channel-first order image by image. The tensor's own layout change treats the whole tensor
// as one matrix, which for a batch would put each channel of all images into one plane instead
// of the planes of each image after one another, as the normalised path writes them.
void imagesToChannelFirst(BasicTensor& tensor) {
  const size_t images = tensor.shape.size() == 4 ? tensor.shape[0] : 1;
  if (images <= 1 || tensor.linearSize == 0) {
    tensor.NHWCToNCHW();
    return;
  }
  const std::vector<size_t> imageShape{1, tensor.shape[1], tensor.shape[2], tensor.shape[3]};
  const size_t imageBytes = tensor.byteSizeGet() / images;
  auto* bytes = static_cast<uint8_t*>(tensor.data);
  for (size_t n = 0; n < images; ++n) {
    BasicTensor image(tensor.id, std::string(), imageShape, tensor.typeGet(), QuantParams(), bytes + n * imageBytes);
    image.NHWCToNCHW();
  }
  tensor.shape = {images, imageShape[3], imageShape[1], imageShape[2]};
}

// Every buffer of a frame is sized from the model shape, which a client's config may set.
void imageShapeLimitCheck(const ModelParamsReadAccess& params, size_t index, const std::vector<size_t>& shape) {
  const bool given = params.InputShape_defined(index) && !params.InputShape_get(index).empty();
  const std::string named = given ? "N x H x W of InputShape " + shapeToString(shape) + " ="
                                  : "InputN x InputH x InputW = " + shapeToString({shape[0], shape[1], shape[2]}) + " =";
  preprocessLimitCheck("Image pre-processor", named, shapeSizeSaturated({shape[0], shape[1], shape[2]}, 1),
                       kImagePixelsMax, "decoded pixels");
  const std::string valuesNamed =
      given ? "N x H x W x C of InputShape " + shapeToString(shape) + " ="
            : "InputN x InputH x InputW x InputC = " + shapeToString(shape) + " =";
  preprocessLimitCheck("Image pre-processor", valuesNamed, shapeSizeSaturated(shape, 1), kImageValuesMax, "values");
}

}  // namespace

bool inputLayoutIsNCHW(const ModelParamsReadAccess& params, size_t index) {
  const std::string layout = stringToUpper(params.InputTensorLayout_get(index));
  if (layout == "NCHW") {
    return true;
  }
  if (layout == "AUTO") {
    const std::string agent = params.RuntimeAgent_get(0);
    return agent == "OPENVINO" || agent == "ONNX" || agent == "TENSORRT";
  }
  return false;
}

void ImagePreprocess::configure(const ModelParamsReadAccess& params, size_t index) {
  m_quantEn = params.InputQuantEn_get(index);
  m_quantOffset = params.InputQuantOffset_get(index);
  const float quantScale = params.InputQuantScale_get(index);
  m_quantMultiplier = quantScale == 0.0f ? 1.0f : static_cast<float>(1.0 / static_cast<double>(quantScale));

  const std::string imageFormat = params.InputImgFmt_get(index);
  if (imageFormat == "JPEG") {
    m_imageFormat = JPEG;
  } else if (imageFormat == "RAW") {
    m_imageFormat = RAW;
  } else {
    QV_ERROR(ErrorCode::IncorrectParameter, "Unknown image format " + valueQuote(imageFormat));
  }

  const std::string colorSpace = params.InputColorSpace_get(index);
  if (colorSpace == "RGB") {
    m_pixelFormat = ImageUtils::RGB;
  } else if (colorSpace == "BGR") {
    m_pixelFormat = ImageUtils::BGR;
  } else if (colorSpace == "RGBA") {
    m_pixelFormat = ImageUtils::RGBA;
  } else {
    QV_ERROR(ErrorCode::IncorrectParameter, "Unknown image color space " + valueQuote(colorSpace));
  }

  const std::string sliceType = params.InputImgSliceType_get(index);
  m_sliceType = sliceType == "SLICE2" ? SLICE2 : NONE;

  if (m_imageFormat == RAW) {
    const std::string rawType = params.InputRawDataType_get(index);
    m_rawDataType = string2QvType(rawType.c_str());
    if (m_rawDataType != QV_FLT && m_rawDataType != QV_UINT8) {
      QV_ERROR(ErrorCode::IncorrectParameter, "Not supported raw data type " + valueQuote(rawType));
    }
  }

  m_normMean = params.InputNormMean_get(index);
  m_normStd = params.InputNormStd_get(index);
  m_scaleEn = params.InputScaleEn_get(index);
  m_scaleCoeff = params.InputScaleCoeff_get(index);
  if (m_normMean.size() != m_normStd.size()) {
    QV_ERROR(ErrorCode::IncorrectParameter, "Image normalization mean and StDev arrays must have equal size");
  }

  m_modelShape = params.modelShapeGet(index, 4);
  imageShapeLimitCheck(params, index, m_modelShape);
  m_nchw = inputLayoutIsNCHW(params, index);

  // Halves round away from zero; the remainder keeps the sign, so negative angles give -1..-3.
  const int rotation = params.InputImgRotation_get(index);
  m_rotationQuarters = static_cast<int>(std::round(rotation / 90.0)) % 4;

  m_rotateStage = m_rotationQuarters != 0 && m_modelShape[1] == m_modelShape[2];
  m_normalizeStage = m_scaleEn || (!m_normMean.empty() && !m_normStd.empty());
  m_quantizeStage = m_quantEn;
  m_sliceStage = m_sliceType == SLICE2;

  // Scaling followed by quantising with no offset and no mean/std is taken to undo itself:
  // the pixels go to the model unchanged as uint8. The two scales are deliberately not compared.
  if (m_normalizeStage && m_quantizeStage && m_quantOffset == 0.0f && !meanStdInForce(m_normMean, m_normStd)) {
    m_normalizeStage = false;
    m_quantizeStage = false;
  }
}

std::vector<BasicTensor> ImagePreprocess::forward(BasicTensor&& input) {
  QV_TRACE_SCOPE(ImagePreprocess, "ImagePreprocess::forward", Detailed);
  BasicTensor tensor = decode(std::move(input));
  tensor.reshapeTo(m_modelShape, m_imageFormat == JPEG ? QV_UNDEFINED : m_rawDataType);
  if (m_rotateStage)
    rotate(tensor);
  const bool laidOut = m_normalizeStage && normalize(tensor);
  quantizeStage(tensor);
  if (m_sliceStage)
    slice(tensor);
  if (m_nchw && !laidOut) {
    QV_TRACE_SCOPE(ImagePreprocess, "ImagePreprocess::forward::roll_dimensions", Full);
    imagesToChannelFirst(tensor);
  }
  std::vector<BasicTensor> outputs;
  outputs.push_back(std::move(tensor));
  return outputs;
}

BasicTensor ImagePreprocess::decode(BasicTensor&& input) const {
  if (m_imageFormat != JPEG)
    return std::move(input);
  QV_TRACE_SCOPE(ImagePreprocess, "ImagePreprocess::forward::jpeg_decompress", Full);
  // A header that promises more pixels than the model takes fails the reshape after decoding
  // anyway; refusing it here keeps a crafted header from sizing a huge buffer. The reshape of a
  // view (no buffer behind it) raises exactly the error the decoded image would get.
  const auto headerCheck = [this](const std::vector<size_t>& decodedShape) {
    // The usual mistake, a photo not letterboxed to the model's size first, is named as such
    // (a picture of the same byte count is taken as it is, reinterpreted).
    if ((decodedShape[1] != m_modelShape[1] || decodedShape[2] != m_modelShape[2]) &&
        shapeSizeSaturated(decodedShape, 1) != shapeSizeSaturated(m_modelShape, 1)) {
      QV_ERROR(ErrorCode::IncorrectParameter,
               "The model expects " + std::to_string(m_modelShape[2]) + "x" + std::to_string(m_modelShape[1]) +
                   " pictures (InputW x InputH; frames are not resized), but the JPEG is " +
                   std::to_string(decodedShape[2]) + "x" + std::to_string(decodedShape[1]) +
                   ". Cannot reshape the tensor: incompatible linear sizes. Original linear size of shape " +
                   shapeToString(decodedShape) + " of type QV_UINT8 is " +
                   std::to_string(shapeSizeSaturated(decodedShape, 1)) +
                   ", while the linear size after reshaping to shape " + shapeToString(m_modelShape) +
                   " of type QV_UINT8 is " + std::to_string(shapeSizeSaturated(m_modelShape, 1)));
    }
    if (shapeSizeSaturated(decodedShape, 1) > shapeSizeSaturated(m_modelShape, 1)) {
      uint8_t noPixels = 0;
      BasicTensor header(0, std::string(), decodedShape, QV_UINT8, QuantParams(), &noPixels);
      header.reshapeTo(m_modelShape);
    }
  };
  BasicTensor jpeg = std::move(input);
  return ImageUtils::jpeg_decompress(jpeg, m_pixelFormat, headerCheck);
}

void ImagePreprocess::rotate(BasicTensor& tensor) const {
  QV_TRACE_SCOPE(ImagePreprocess, "ImagePreprocess::decode_image::rotate", Full);
  const size_t images = m_modelShape[0];
  const size_t pixelBytes = m_modelShape[3] * tensor.elementSize;
  const size_t imageBytes = m_modelShape[1] * m_modelShape[2] * pixelBytes;
  auto* pixels = static_cast<uint8_t*>(tensor.data);
  for (size_t n = 0; n < images; ++n)
    imageRotate(pixels + n * imageBytes, m_modelShape[1], pixelBytes, m_rotationQuarters);
}

bool ImagePreprocess::normalize(BasicTensor& tensor) const {
  QV_TRACE_SCOPE(ImagePreprocess, "ImagePreprocess::forward::normalize", Full);
  const auto [images, height, width, channels] = dimensionsGet();
  const float scaleCoeff = static_cast<float>(m_scaleCoeff);
  // Normalised bytes that go to a channel-first float input unchanged otherwise are written in
  // that layout at once, saving a pass over the image and its scratch copy.
  if (m_nchw && !m_quantizeStage && !m_sliceStage && tensor.typeGet() == QV_UINT8 && tensor.shape.size() == 4) {
    BasicTensor planar = ImageUtils::tensorForOverwriteMake(tensor.id, tensor.name, {images, channels, height, width},
                                                            QV_FLT, tensor.quantization);
    const size_t imageElements = height * width * channels;
    bool laidOut = true;
    for (size_t n = 0; n < images && laidOut; ++n)
      laidOut = imageNormalizePlanar(m_scaleEn, scaleCoeff, m_normMean, m_normStd,
                                     tensor.dataGet<uint8_t>() + n * imageElements,
                                     planar.dataGet<float>() + n * imageElements, height * width, channels);
    if (laidOut) {
      tensor = std::move(planar);
      return true;
    }
  }
  if (tensor.typeGet() == QV_FLT) {
    imageNormalize(m_scaleEn, scaleCoeff, m_normMean, m_normStd, tensor.dataGet<float>(), tensor.dataGet<float>(),
                   tensor.linearSize);
  } else {
    BasicTensor normalized =
        ImageUtils::tensorForOverwriteMake(tensor.id, tensor.name, tensor.shape, QV_FLT, tensor.quantization);
    imageNormalize(m_scaleEn, scaleCoeff, m_normMean, m_normStd, tensor.dataGet<uint8_t>(),
                   normalized.dataGet<float>(), tensor.linearSize);
    tensor = std::move(normalized);
  }
  return false;
}

// Quantises for a uint8 model input; a float model input gets bytes as floats.
void ImagePreprocess::quantizeStage(BasicTensor& tensor) const {
  if (!m_quantizeStage) {
    if (!m_quantEn && tensor.typeGet() == QV_UINT8)
      tensor = tensor.convert<float>();
    return;
  }
  QV_TRACE_SCOPE(ImagePreprocess, "ImagePreprocess::forward::quantize", Full);
  const bool isBytes = tensor.typeGet() == QV_UINT8;
  if (isBytes && m_quantMultiplier == 1.0f && m_quantOffset == 0.0f)
    return;
  if (isBytes) {
    uint8_t* bytes = tensor.dataGet<uint8_t>();
    quantize<uint8_t, uint8_t>(bytes, bytes, tensor.linearSize, m_quantMultiplier, m_quantOffset);
  } else {
    BasicTensor quantized =
        ImageUtils::tensorForOverwriteMake(tensor.id, tensor.name, tensor.shape, QV_UINT8, tensor.quantization);
    quantize<const float, uint8_t>(tensor.dataGet<float>(), quantized.dataGet<uint8_t>(), tensor.linearSize,
                                   m_quantMultiplier, m_quantOffset);
    tensor = std::move(quantized);
  }
  tensor.quantization.axis = -1;
  tensor.quantization.entries = {
      QuantScaleZero{static_cast<double>(1.0f / m_quantMultiplier), static_cast<int64_t>(m_quantOffset)}};
}

void ImagePreprocess::slice(BasicTensor& tensor) const {
  QV_TRACE_SCOPE(ImagePreprocess, "ImagePreprocess::forward::slice", Full);
  const auto [images, height, width, channels] = dimensionsGet();
  const size_t pixelBytes = channels * tensor.elementSize;
  const size_t imageBytes = height * width * pixelBytes;
  const size_t slicedImageBytes = (height / 2) * (width / 2) * 4 * pixelBytes;
  BasicTensor sliced = tensor.copy();
  const auto* from = static_cast<const uint8_t*>(tensor.data);
  auto* to = static_cast<uint8_t*>(sliced.data);
  for (size_t n = 0; n < images; ++n)
    imageSpaceToDepth(from + n * imageBytes, to + n * slicedImageBytes, height, width, pixelBytes);
  tensor = std::move(sliced);
  tensor.reshapeTo({images, height / 2, width / 2, 4 * channels});
}

}  // namespace QV
