// The audio pre-processing step (InputType "Audio"): converts one frame's raw waveform into
// samples in about [-1, 1] and turns them into the log-mel grid the model takes, through the
// classic pipeline or, for the Whisper geometry (400-sample window, 160-sample hop, a dimension
// of 80 or 128 mel bands), the Whisper pipeline.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "qv_preprocess_base.h"

namespace QV {

class AudioPreprocess : public PreprocessBase {
 public:
  AudioPreprocess();
  ~AudioPreprocess() override;

  std::vector<BasicTensor> forward(BasicTensor&& input) override;
  void configure(const ModelParamsReadAccess& params, size_t index) override;

  // Name kept as callers know it; not to be renamed.
  class AudioPreproc_impl;

 private:
  std::unique_ptr<AudioPreproc_impl> m_impl;
};

}  // namespace QV
