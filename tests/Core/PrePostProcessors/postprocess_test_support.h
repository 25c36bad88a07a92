// Helpers of the post-processor tests: files under the per-run test folder and small tensors.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qv_tensor_structs.h"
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

}  // namespace PostprocessTest
