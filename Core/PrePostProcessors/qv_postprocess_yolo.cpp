/*
 * Turns the output rows of anchor-based YOLO heads into corner boxes in pixels and one score per
 * class. inputDataProcess sorts the inputs into box heads and optional row constants, checks
 * shapes and lengths, takes the constants from the model or lets constantsGenerate build them, and
 * then passes head after head to rowsDecode. The constants are addressed by a row number that runs
 * on across the heads, so generation and decoding must walk the box indices in the same order. The
 * pointers to the constants refer to input tensors or to member vectors and are meant for the
 * current call alone.
 */
#include "qv_postprocess_yolo.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <string>

#include "qv_checked_size.h"
#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_model_parameters.h"
#include "qv_postprocess_creators.h"
#include "qv_postprocess_yolov8_decode.h"
#include "qv_tensor_structs.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DECLARE(DetectionPostprocess);

std::unique_ptr<Postprocess> detectionPostprocessYoloCreate() { return std::make_unique<DetectionPostprocessYolo>(); }

namespace {

constexpr char kPrefix[] = "DetectionPostprocess: ";
constexpr char kFamily[] = "YOLO Detection";
constexpr size_t kAnchorsPerHead = 3;

// The row constants the decoder reads, generated or delivered.
struct RowConstants {
  // The three pointers are borrowed and share one index, the row number counted over all heads: if
  // head 0 has 19200 rows, row 0 of head 1 is entry 19200 here and pair 19200 in the two tables
  // below.
  const int32_t* stride;
  const float* grid;        // (gx, gy) per row
  const float* anchorGrid;  // (aw, ah) per row
};

// Element values of one box tensor, single precision: a table per tensor for stored bytes.
template <typename T>
struct RowValues;

// Floats need neither scale nor table, so the tensor is ignored; the constructor exists to let
// rowsDecode build either specialisation in the same way.
template <>
struct RowValues<float> {
  explicit RowValues(const BasicTensor&) {}
  float value(float v) const { return v; }
  float sigmoid(float v) const { return 1.0f / (std::exp(-v) + 1.0f); }
};

// A byte has only 256 values, so dequantisation and sigmoid are computed once per tensor and
// become lookups in the row loop. With scale 0.1 and zero 128, byte 148 gives the value 2.0 and
// the sigmoid 0.881.
template <>
struct RowValues<uint8_t> {
  explicit RowValues(const BasicTensor& tensor) {
    // Raises when the parameters are absent or the scale is zero or not finite, so the tables are
    // not filled from an unusable scale.
    const QuantScaleZero& q = YoloV8Decode::quantGet(&tensor, kFamily, "box", 0);
    const float z = static_cast<float>(q.zero), s = static_cast<float>(q.scale);
    for (int b = 0; b < 256; ++b) {
      values[b] = (static_cast<float>(b) - z) * s;
      sigmoids[b] = 1.0f / (std::exp(-values[b]) + 1.0f);
    }
  }
  float value(uint8_t v) const { return values[v]; }
  float sigmoid(uint8_t v) const { return sigmoids[v]; }
  float values[256];
  float sigmoids[256];
};

// Rows of one box tensor to candidates: a row whose objectness passes and one of whose classes
// then passes gives its box and all its class scores, scaled by the objectness.
template <typename T>
void rowsDecode(const BasicTensor& tensor, size_t firstRow, size_t K, double confThreshold,
                const RowConstants& constants, std::vector<NMS::BoxCornerEnc>& boxes, std::vector<float>& scores) {
  // Built anew for each head, since heads may be quantised with different scales.
  const RowValues<T> values(tensor);
  const T* data = tensor.dataGet<T>();
  const size_t rows = tensor.shape[1];
  const size_t width = K + 5;
  // The small addition keeps the divisor below from being zero when the threshold is 0.
  const double classBound = confThreshold + 1e-6;
  for (size_t r = 0; r < rows; ++r) {
    const T* row = data + r * width;
    // A row holds x, y, width and height, then the objectness at index 4, then K class values.
    const float o = values.sigmoid(row[4]);
    // At or below the threshold no finite class value can pass (a NaN objectness neither).
    if (!(static_cast<double>(o) > confThreshold))
      continue;
    // Solves o * sigmoid(c) > threshold for c, so classes are compared without an exponential per
    // value. With threshold 0.25 and objectness 0.5 the ratio is about 2 and the bound about 0,
    // where the score is 0.5 * 0.5 = 0.25. An objectness barely above the threshold makes the
    // logarithm's argument zero or negative; the bound is then infinite or NaN and no finite class
    // value passes.
    const float classThreshold = static_cast<float>(-std::log(static_cast<double>(o) / classBound - 1.0));
    const T* classes = row + 5;
    bool passes = false;
    // One passing class is enough to keep the row, so the scan stops there. With K = 0 no row is
    // kept.
    for (size_t k = 0; k < K && !passes; ++k)
      passes = values.value(classes[k]) > classThreshold;
    if (!passes)
      continue;
    // The constants need the row number over all heads, while the tensor data is read with the row
    // number inside this head.
    const size_t g = firstRow + r;
    const double stride = constants.stride[g];
    const double gx = constants.grid[2 * g], gy = constants.grid[2 * g + 1];
    const double aw = constants.anchorGrid[2 * g], ah = constants.anchorGrid[2 * g + 1];
    const double s0 = values.sigmoid(row[0]), s1 = values.sigmoid(row[1]);
    const double s2 = values.sigmoid(row[2]), s3 = values.sigmoid(row[3]);
    // The sigmoid lets the centre move from half a cell before the cell to half a cell past it.
    // With stride 8, grid offset 16 and a sigmoid of 0.5 the centre is (1 - 0.5) * 8 + 16 = 20,
    // the middle of the cell from 16 to 24.
    const double xc = (2 * s0 - 0.5) * stride + gx;
    const double yc = (2 * s1 - 0.5) * stride + gy;
    // Half sizes: the full width is (2 * s2)^2 * aw, at most four times the anchor. A sigmoid of
    // 0.5 with an anchor 30 wide gives 2 * 0.25 * 30 = 15, thus a box of exactly the anchor's
    // width.
    const double hw = 2 * s2 * s2 * aw;
    const double hh = 2 * s3 * s3 * ah;
    boxes.push_back(centredBoxMake(yc, xc, hh, hw));
    // Scores below the threshold are written too, so the list stays a dense table in which the
    // scores of box i start at i * K.
    for (size_t k = 0; k < K; ++k)
      scores.push_back(o / (std::exp(-values.value(classes[k])) + 1.0f));
  }
}

// Demands an exact length, not just a sufficient one: a longer constant tensor would mean that its
// rows belong to another set of heads. For heads of 19200, 4800 and 1200 rows the total is 25200,
// and a grid tensor must hold 50400 values.
void constantLengthCheck(const BasicTensor& tensor, size_t expected, size_t total) {
  if (tensor.linearSize != expected)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(kPrefix) + "the constant tensor '" + tensor.name + "' holds " +
                                            std::to_string(tensor.linearSize) + " values, while the " +
                                            std::to_string(total) + " rows of the box tensors need " +
                                            std::to_string(expected));
}

}  // namespace

// Missing anchors are accepted here, because a model that delivers its row constants does not need
// them. They are missed only in constantsGenerate, where an empty list no longer matches the
// number of strides.
void DetectionPostprocessYolo::configure(const ModelParamsReadAccess& params) {
  DetectionPostprocessBaseIf::configure(params);
  m_anchors = params.OutputYoloAnchors_getOr(std::vector<std::vector<std::vector<int>>>(), 0);
  m_strides = params.OutputYoloStrides_getOr(std::vector<int>{8, 16, 32}, 0);
}

// Tries three ways in turn: configured ids, heads alone ordered by size, and a mix told apart by
// rank and name. The caller passes -1 in the three constant indices and reads a remaining -1 as
// "not delivered".
void DetectionPostprocessYolo::findPostprocessorInputsOrder(std::vector<BasicTensor>& inputs,
                                                            std::vector<int>& boxIndices, int& xyMulIndex,
                                                            int& gridIndex, int& anchorGridIndex) {
  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::findPostprocessorInputsOrder", Full);
  // The ids are listed as boxes, strides, grid, anchor grid. An input with an id outside these
  // four is passed over.
  if (!m_postProcessorInputs.empty()) {
    inputSizeCheck(inputs, 4, kFamily);
    for (size_t i = 0; i < inputs.size(); ++i) {
      const int id = inputs[i].id;
      if (id == m_postProcessorInputs[0])
        boxIndices.push_back(static_cast<int>(i));
      else if (id == m_postProcessorInputs[1])
        xyMulIndex = static_cast<int>(i);
      else if (id == m_postProcessorInputs[2])
        gridIndex = static_cast<int>(i);
      else if (id == m_postProcessorInputs[3])
        anchorGridIndex = static_cast<int>(i);
    }
    return;
  }
  const bool allThreeDimensional =
      std::all_of(inputs.begin(), inputs.end(), [](const BasicTensor& t) { return t.shape.size() == 3; });
  // With only box heads present, the head with the most rows goes first, which is the one of the
  // smallest stride. This lines the heads up with m_strides and m_anchors by position: 19200, 4800
  // and 1200 rows meet strides 8, 16 and 32. Heads of equal size keep their input order.
  if (allThreeDimensional) {
    std::vector<int> order(inputs.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&inputs](int a, int b) {
      return inputs[static_cast<size_t>(a)].shape[1] > inputs[static_cast<size_t>(b)].shape[1];
    });
    boxIndices.insert(boxIndices.end(), order.begin(), order.end());
    return;
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    const BasicTensor& input_tensor = inputs[i];
    const std::string& name = input_tensor.name;
    switch (input_tensor.shape.size()) {
      case 1:
        QV_CHECK_EQ(name, std::string("xy_mul_concat"), operandName("name") << operandName("\"xy_mul_concat\""));
        QV_CHECK_EQ(input_tensor.typeGet(), QV_INT32,
                    operandName("input_tensor.dataTypeGet()") << "input tensor type is incompatible");
        xyMulIndex = static_cast<int>(i);
        break;
      case 2:
        if (name == "grid_concat")
          gridIndex = static_cast<int>(i);
        else if (name == "anchor_grid_concat")
          anchorGridIndex = static_cast<int>(i);
        else
          QV_ERROR(ErrorCode::NotSupported, "unknown input tensor name: " + name);
        break;
      case 3:
        // Heads stay in input order here, unsorted, so the rows of the delivered constants must
        // follow that same order.
        boxIndices.push_back(static_cast<int>(i));
        break;
      default:
        QV_ERROR(ErrorCode::NotSupported, "input tensor is unknown");
    }
  }
}

// Needs the box shapes after inputDataProcess has split side-by-side anchors into rows, and
// `total` as the sum of those rows. Head h takes stride h and anchor set h, whatever its position
// among the inputs.
void DetectionPostprocessYolo::constantsGenerate(const std::vector<BasicTensor>& input,
                                                 const std::vector<int>& boxIndices, size_t total) {
  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::generate_constant_tensors", Full);
  QV_CHECK_EQ(m_strides.size(), m_anchors.size(), operandName("m_strides.size()") << operandName("m_anchors.size()"));
  const size_t num_anchors_per_head = kAnchorsPerHead;
  for (const std::vector<std::vector<int>>& head_anchors : m_anchors) {
    QV_CHECK_EQ(head_anchors.size(), num_anchors_per_head);
    for (const std::vector<int>& anchor : head_anchors)
      QV_CHECK_EQ(anchor.size(), 2u, operandName("anchor.size()") << operandName("2"));
  }
  // Every head needs its stride, and every generated row its box row.
  if (m_strides.size() != boxIndices.size())
    QV_ERROR(ErrorCode::IncorrectValue, std::string(kPrefix) + std::to_string(m_strides.size()) +
                                            " strides are configured (OutputYoloStrides) for the " +
                                            std::to_string(boxIndices.size()) + " box tensors of the model");
  m_strideRows.assign(total, 0);
  m_gridRows.assign(checkedMul(total, 2, kPrefix), 0.0f);
  m_anchorGridRows.assign(checkedMul(total, 2, kPrefix), 0.0f);
  size_t firstRow = 0;
  for (size_t h = 0; h < m_strides.size(); ++h) {
    QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::generate_grid", Full);
    const int s = m_strides[h];
    const size_t rows = input[static_cast<size_t>(boxIndices[h])].shape[1];
    if (s <= 0)
      QV_ERROR(ErrorCode::IncorrectValue,
               std::string(kPrefix) + "stride #" + std::to_string(h) + " is " + std::to_string(s) +
                   ", while strides must be positive");
    // The division comes after the check for a positive stride. It truncates, so an input 650 wide
    // with stride 8 has 81 cells per row.
    const size_t gridW = static_cast<size_t>(std::max(m_imageWidth / s, 0));
    const size_t gridH = static_cast<size_t>(std::max(m_imageHeight / s, 0));
    // For 640x640 and stride 8 this is 80 * 80 * 3 = 19200. Requiring equality with the tensor's
    // rows also keeps the writes below inside the vectors, which were sized from those rows.
    const size_t generated = gridW * gridH * kAnchorsPerHead;
    if (generated != rows)
      QV_ERROR(ErrorCode::IncorrectValue,
               std::string(kPrefix) + "box tensor #" + std::to_string(h) + " has " + std::to_string(rows) +
                   " rows, while stride " + std::to_string(s) + " on the " + std::to_string(m_imageWidth) + "x" +
                   std::to_string(m_imageHeight) + " input gives " + std::to_string(gridW) + "x" +
                   std::to_string(gridH) + " cells of " + std::to_string(kAnchorsPerHead) + " anchors (" +
                   std::to_string(generated) + " rows)");
    // Rows run anchor fastest, then x, then y: an NHWC head [1, H, W, 3 (K + 5)].
    size_t g = firstRow;
    for (size_t y = 0; y < gridH; ++y)
      for (size_t x = 0; x < gridW; ++x)
        for (size_t a = 0; a < kAnchorsPerHead; ++a, ++g) {
          // Offsets are stored in pixels, not cells, because the decoder adds them after
          // multiplying by the stride: cell 2 on stride 8 gives 16.
          m_gridRows[2 * g] = static_cast<float>(x * static_cast<size_t>(s));
          m_gridRows[2 * g + 1] = static_cast<float>(y * static_cast<size_t>(s));
          m_anchorGridRows[2 * g] = static_cast<float>(m_anchors[h][a][0]);
          m_anchorGridRows[2 * g + 1] = static_cast<float>(m_anchors[h][a][1]);
        }
    std::fill(m_strideRows.begin() + static_cast<std::ptrdiff_t>(firstRow),
              m_strideRows.begin() + static_cast<std::ptrdiff_t>(firstRow + rows), s);
    firstRow += rows;
  }
}

void DetectionPostprocessYolo::inputDataProcess(std::vector<BasicTensor>& input, std::vector<NMS::BoxCornerEnc>& boxes,
                                                std::vector<float>& scores) {
  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::inputDataProcess", Full);
  // -1 means "not found"; the search leaves an index untouched when it meets no matching tensor.
  int xy_mul_concat_index = -1, grid_concat_index = -1, anchor_grid_concat_index = -1;
  std::vector<int> box_indices;
  findPostprocessorInputsOrder(input, box_indices, xy_mul_concat_index, grid_concat_index, anchor_grid_concat_index);
  QV_CHECK_NE(box_indices.size(), 0u, operandName("box_indices.size()") << operandName("0"));
  // Must precede the conversion to size_t, which would turn a negative count into a huge one.
  if (m_outputNumClasses < 0)
    QV_ERROR(ErrorCode::IncorrectParameter, std::string(kPrefix) + "OutputNumClasses must not be negative, while it is " +
                                                std::to_string(m_outputNumClasses));

  const size_t K = static_cast<size_t>(m_outputNumClasses);
  const size_t last_dim = K + 5;
  size_t total = 0;
  for (size_t h = 0; h < box_indices.size(); ++h) {
    // A reference, because the new shape must stay in the input for the generation and decoding
    // below; the data itself is not moved. With 80 classes, [1, 6400, 255] becomes [1, 19200, 85].
    BasicTensor& tensor = input[static_cast<size_t>(box_indices[h])];
    YoloV8Decode::rankCheck(&tensor, kFamily, "box", static_cast<int>(h));
    // Three anchors side by side in one row become three rows.
    if (tensor.shape[2] == 3 * last_dim)
      tensor.shape = {1, checkedMul(tensor.shape[1], 3, kPrefix), last_dim};
    QV_CHECK_EQ(tensor.shape[2], last_dim, operandName("input[ i ].shape()[ 2 ]") << operandName("last_dim"));
    // Checked on the final shape, so that the row pointers in rowsDecode stay inside the tensor.
    YoloV8Decode::elementsCheck(&tensor, tensor.shape[1], last_dim, kFamily, "box", static_cast<int>(h));
    total = checkedAdd(total, tensor.shape[1], kPrefix);
  }

  RowConstants constants{};
  // The stride tensor decides for all three constants: without it they are generated, with it the
  // other two must be present as well.
  if (xy_mul_concat_index == -1) {
    constantsGenerate(input, box_indices, total);
    constants = {m_strideRows.data(), m_gridRows.data(), m_anchorGridRows.data()};
  } else {
    QV_CHECK_NE(grid_concat_index, -1);
    QV_CHECK_NE(anchor_grid_concat_index, -1);
    const BasicTensor& xyMul = input[static_cast<size_t>(xy_mul_concat_index)];
    const BasicTensor& grid = input[static_cast<size_t>(grid_concat_index)];
    const BasicTensor& anchorGrid = input[static_cast<size_t>(anchor_grid_concat_index)];
    constants = {xyMul.dataGet<int32_t>(), grid.dataGet<float>(), anchorGrid.dataGet<float>()};
    const int32_t* input_xy_mul_concat_raw = constants.stride;
    const float* input_grid_concat_raw = constants.grid;
    const float* input_anchor_grid_concat_raw = constants.anchorGrid;
    QV_CHECK_NE(input_xy_mul_concat_raw, nullptr);
    QV_CHECK_NE(input_grid_concat_raw, nullptr);
    QV_CHECK_NE(input_anchor_grid_concat_raw, nullptr);
    constantLengthCheck(xyMul, total, total);
    constantLengthCheck(grid, 2 * total, total);
    constantLengthCheck(anchorGrid, 2 * total, total);
  }

  for (const int bi : box_indices) {
    const BasicTensor& tensor = input[static_cast<size_t>(bi)];
    QV_CHECK(tensor.dataGet<uint8_t>() != nullptr || tensor.dataGet<float>() != nullptr,
             operandName("input[ bi ].data< uint8_t >() != nullptr || input[ bi ].data< float32_t >() != nullptr"));
  }

  const BasicTensor& first = input[static_cast<size_t>(box_indices[0])];
  const bool quantised = first.dataGet<uint8_t>() != nullptr;
  if (!quantised && first.dataGet<float>() == nullptr)
    QV_ERROR(ErrorCode::NotSupported, std::string(kPrefix) + "input boxes tensor type is unknown");
  // The first box tensor chooses the decoding path for all of them.
  for (size_t h = 1; h < box_indices.size(); ++h) {
    const BasicTensor& tensor = input[static_cast<size_t>(box_indices[h])];
    // Without this, a head of another type would have its bytes read as the type of head 0.
    if (tensor.typeGet() != first.typeGet() || tensor.data == nullptr)
      QV_ERROR(ErrorCode::NotSupported, std::string(kPrefix) + "box tensor #" + std::to_string(h) + " is of type " +
                                            tensor.typeName() + ", while box tensor #0 is " + first.typeName());
  }

  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::decode", Full);
  boxes.clear();
  scores.clear();
  // Room for the case that each row becomes a candidate, so the lists do not grow during decoding.
  boxes.reserve(total);
  scores.reserve(checkedMul(K, total, kPrefix));
  size_t firstRow = 0;
  for (const int bi : box_indices) {
    const BasicTensor& tensor = input[static_cast<size_t>(bi)];
    if (quantised)
      rowsDecode<uint8_t>(tensor, firstRow, K, m_outputConfThreshold, constants, boxes, scores);
    else
      rowsDecode<float>(tensor, firstRow, K, m_outputConfThreshold, constants, boxes, scores);
    // Advances by the head's rows, not by its candidates, to keep the constants aligned with the
    // next head.
    firstRow += tensor.shape[1];
  }
}

}  // namespace QV
