// Image pre-processing against a plain decode of the same JPEG file.
//
// The pre-processor decodes the file and lays it out as the model input; the plain decode only
// turns the file into RGB bytes through the TurboJPEG interface. The difference is what the
// pre-processing adds: the goal is at most a quarter of the plain decode.
#include <benchmark/benchmark.h>

#include <turbojpeg.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv_image_utils.h"
#include "qv_model_parameters.h"
#include "qv_preprocess_base.h"

namespace {

// A camera-like frame: smooth gradients with some noise, so the file is neither trivial nor
// pure noise.
std::vector<uint8_t> jpegFileMake(int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int base[3] = {x * 255 / width, y * 255 / height, ((x + y) / 3) % 256};
      for (int c = 0; c < 3; ++c) {
        const int v = base[c] + noise(random);
        pixels[(static_cast<size_t>(y) * width + x) * 3 + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  tjhandle compressor = tjInitCompress();
  unsigned char* file = nullptr;
  unsigned long size = 0;
  if (tjCompress2(compressor, pixels.data(), width, 0, height, TJPF_RGB, &file, &size, TJSAMP_420, 90, 0) != 0) {
    throw std::runtime_error(tjGetErrorStr2(compressor));
  }
  std::vector<uint8_t> bytes(file, file + size);
  tjFree(file);
  tjDestroy(compressor);
  return bytes;
}

QV::BasicTensor frameTensorMake(const std::vector<uint8_t>& file) {
  QV::BasicTensor tensor(0, std::string(), {file.size()}, QV::QV_UINT8, QV::QuantParams());
  std::memcpy(tensor.data, file.data(), file.size());
  return tensor;
}

void BM_TurboJpegDecode(benchmark::State& state) {
  const int width = 640;
  const int height = static_cast<int>(state.range(0));
  const std::vector<uint8_t> file = jpegFileMake(width, height);
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  tjhandle decompressor = tjInitDecompress();
  for (auto _ : state) {
    if (tjDecompress2(decompressor, file.data(), file.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) != 0) {
      state.SkipWithError(tjGetErrorStr2(decompressor));
      break;
    }
    benchmark::DoNotOptimize(rgb.data());
    benchmark::ClobberMemory();
  }
  tjDestroy(decompressor);
}

// The decoder of the image utilities alone, into a new tensor per frame.
void BM_JpegDecompress(benchmark::State& state) {
  const std::vector<uint8_t> file = jpegFileMake(640, static_cast<int>(state.range(0)));
  const QV::BasicTensor frame = frameTensorMake(file);
  for (auto _ : state) {
    QV::BasicTensor decoded = QV::ImageUtils::jpeg_decompress(frame, QV::ImageUtils::RGB);
    benchmark::DoNotOptimize(decoded.data);
  }
}

void preprocessRun(benchmark::State& state, const std::string& settings) {
  const int height = static_cast<int>(state.range(0));
  const std::vector<uint8_t> file = jpegFileMake(640, height);
  const QV::ModelParams<QV::ModelParamsWriteAccess, 0> params(
      "{\"PRE_PROCESS\": [{\"InputH\": " + std::to_string(height) + ", \"InputW\": 640, \"InputC\": 3, " + settings +
      "}]}");
  QV::Preprocess preprocess(params);
  for (auto _ : state) {
    std::vector<QV::BasicTensor> frame;
    frame.push_back(frameTensorMake(file));
    std::vector<QV::BasicTensor> inputs = preprocess.forward(std::move(frame));
    benchmark::DoNotOptimize(inputs[0].data);
  }
}

// Float input scaled to 0..1, channel-last.
void BM_PreprocessFloat(benchmark::State& state) {
  preprocessRun(state, "\"InputScaleEn\": true");
}

// Float input scaled to 0..1, channel-first (the layout of the agents that take NCHW).
void BM_PreprocessFloatNCHW(benchmark::State& state) {
  preprocessRun(state, "\"InputScaleEn\": true, \"InputTensorLayout\": \"NCHW\"");
}

// uint8 input of a model quantised with scale 1/255 and no offset: the pixels pass unchanged.
void BM_PreprocessUint8(benchmark::State& state) {
  preprocessRun(state,
                "\"InputScaleEn\": true, \"InputQuantEn\": true, \"InputQuantScale\": 0.00392156862745098");
}

// uint8 input with a zero point: normalised and quantised again.
void BM_PreprocessUint8Offset(benchmark::State& state) {
  preprocessRun(state, "\"InputScaleEn\": true, \"InputQuantEn\": true, \"InputQuantScale\": 0.00392156862745098, "
                       "\"InputQuantOffset\": 2");
}

}  // namespace

// The argument is the image height: 640 x 480 frames, and 640 x 640 frames for a square model.
BENCHMARK(BM_TurboJpegDecode)->Arg(480)->Arg(640)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JpegDecompress)->Arg(480)->Arg(640)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreprocessFloat)->Arg(480)->Arg(640)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreprocessFloatNCHW)->Arg(480)->Arg(640)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreprocessUint8)->Arg(480)->Arg(640)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreprocessUint8Offset)->Arg(480)->Arg(640)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
