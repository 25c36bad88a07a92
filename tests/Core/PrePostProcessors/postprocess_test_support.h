// Helpers of the post-processor tests: files under the per-run test folder and small tensors.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_model_parameters.h"
#include "qv_postprocess.h"
#include "qv_postprocess_factory.h"
#include "qv_tensor_structs.h"
#include "qv_test_errors.h"
#include "qv_test_env.h"

namespace PostprocessTest {

// A file with the given content under a folder of its own for this test run.
inline std::string fileWrite(const std::string& name, const std::string& content) {
  const std::filesystem::path dir = std::filesystem::path(QVTest::testRootGet()) / "postprocess";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / name).string();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

template <typename T>
QV::BasicTensor tensorMake(QV::QVType type, const std::vector<size_t>& shape, const std::vector<T>& values,
                           const QV::QuantParams& quant = QV::QuantParams(), int32_t id = 0,
                           const std::string& name = "out") {
  QV::BasicTensor tensor(id, name, shape, type, quant);
  if (!values.empty())
    std::memcpy(tensor.data, values.data(), values.size() * sizeof(T));
  return tensor;
}

inline std::vector<float> floatsOf(const std::vector<uint8_t>& bytes) {
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// A configured post-processor of the model parameters.
inline std::unique_ptr<QV::Postprocess> postprocessorMake(const nlohmann::json& params) {
  const QV::ModelParamsReadAccess access(params);
  return QV::postprocessorCreate(access);
}

// The parameters of a model with one NHWC image input of height x width and one post-processor.
inline nlohmann::json imageModelParams(const nlohmann::json& post, int height, int width) {
  return {{"ConfigVersion", 11},
          {"PRE_PROCESS", nlohmann::json::array({{{"InputType", "Image"}, {"InputShape", {1, height, width, 3}}}})},
          {"POST_PROCESS", nlohmann::json::array({post})}};
}

// The "bbox" of a detection object, to 1e-4.
inline void expectBox(const nlohmann::json& d, double x1, double y1, double x2, double y2) {
  ASSERT_TRUE(d.contains("bbox")) << d.dump();
  EXPECT_NEAR(d["bbox"][0].get<double>(), x1, 1e-4) << d.dump();
  EXPECT_NEAR(d["bbox"][1].get<double>(), y1, 1e-4) << d.dump();
  EXPECT_NEAR(d["bbox"][2].get<double>(), x2, 1e-4) << d.dump();
  EXPECT_NEAR(d["bbox"][3].get<double>(), y2, 1e-4) << d.dump();
}

}  // namespace PostprocessTest
