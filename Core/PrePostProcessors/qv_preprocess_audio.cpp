/*
 * Turns a one-dimensional raw waveform into the log-mel spectrogram tensor that a model takes as
 * input. Configuration checks the settings, picks one of two pipelines from the frame, hop and
 * model dimensions, and sizes the buffers. Each forward call then converts the samples to floats
 * and hands them to the pipeline, which cuts windowed frames, transforms them, applies the mel
 * filters and the logarithm, and writes floats or quantised bytes. Configuration must succeed
 * before the first forward call, since no pipeline exists until then. The buffers are members
 * overwritten by each call, so calls on one object must not overlap.
 */
#include "qv_preprocess_audio.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "qv_audio_fft.h"
#include "qv_audio_spectrogram.h"
#include "qv_checked_size.h"
#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_preprocess_kernels.h"
#include "qv_preprocess_limits.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(AudioPreprocess);

namespace {

// ---- waveform conversion: signed types divided by their largest value, unsigned ones shifted
// by half their range and divided by it, floating types taken as they are.

template <typename T>
struct SampleScale;
template <> struct SampleScale<float> { static constexpr float shift = 0.0f, scale = 1.0f; };
template <> struct SampleScale<double> { static constexpr float shift = 0.0f, scale = 1.0f; };
// Maps 0 to -1, 128 to 0 and 255 to 0.9921875, so the top of the range stays just below 1.
template <> struct SampleScale<uint8_t> { static constexpr float shift = 128.0f, scale = 0x1p-7f; };
// The divisor is the largest positive value, so 127 gives 1 while -128 gives about -1.008,
// slightly outside [-1, 1].
template <> struct SampleScale<int8_t> { static constexpr float shift = 0.0f, scale = 1.0f / 127.0f; };
template <> struct SampleScale<uint16_t> { static constexpr float shift = 32768.0f, scale = 0x1p-15f; };
template <> struct SampleScale<int16_t> { static constexpr float shift = 0.0f, scale = 1.0f / 32767.0f; };
// As a float the largest int32 value rounds up to 2^31, so scaling by 2^-31 brings it to exactly
// 1.
template <> struct SampleScale<int32_t> { static constexpr float shift = 0.0f, scale = 0x1p-31f; };
// The sample becomes a float before the shift is taken off, so it is first rounded to 24
// significant bits: 2^31 + 1 ends as 0, like 2^31 itself.
template <> struct SampleScale<uint32_t> { static constexpr float shift = 0x1p31f, scale = 0x1p-31f; };
template <> struct SampleScale<int64_t> { static constexpr float shift = 0.0f, scale = 0x1p-63f; };
template <> struct SampleScale<uint64_t> { static constexpr float shift = 0x1p63f, scale = 0x1p-63f; };

// Converts the whole tensor into a buffer the caller has already sized; the buffer is checked,
// never resized. The sample count comes from the byte size, so 32000 bytes of int16 need a buffer
// of 16000 floats.
template <typename T>
void inputDataShiftScaleInto(const BasicTensor& input, std::vector<float>& vec) {
  const void* first = input.data;
  QV_CHECK(first != nullptr, "Input data pointer is null.");
  const size_t total_bytes = input.byteSizeGet();
  const size_t type_size = sizeof(T);
  QV_CHECK_EQ(total_bytes % type_size, 0u,
              "Input tensor byte size (" << total_bytes << ") is not divisible by target type size (" << type_size
                                         << ")");
  const size_t num_samples = total_bytes / type_size;
  QV_CHECK(vec.size() == num_samples,
           "Pre-allocated waveform buffer size mismatch. Expected: " << num_samples << ", Actual: " << vec.size());
  // memcpy per sample: the frame bytes need not be aligned for T.
  const unsigned char* bytes = static_cast<const unsigned char*>(first);
  float* out = vec.data();
  for (size_t i = 0; i < num_samples; ++i) {
    T x;
    std::memcpy(&x, bytes + i * type_size, type_size);
    // Floating samples are neither scaled nor clamped, so values outside [-1, 1] reach the
    // spectrogram as they are.
    if constexpr (std::is_floating_point_v<T>) {
      out[i] = static_cast<float>(x);
    } else {
      // A uint8 sample of 192 gives (192 - 128) / 128 = 0.5.
      out[i] = (static_cast<float>(x) - SampleScale<T>::shift) * SampleScale<T>::scale;
    }
  }
}

// Picks the conversion for the configured sample type. A type without a case leaves the switch and
// fails at the check below it.
void inputDataScale(QVType type, const BasicTensor& input, std::vector<float>& waveform) {
  QV_TRACE_SCOPE(AudioPreprocess, "AudioPreprocess::inputDataScale", Full);
  switch (type) {
    case QV_FLT: return inputDataShiftScaleInto<float>(input, waveform);
    case QV_UINT8: return inputDataShiftScaleInto<uint8_t>(input, waveform);
    case QV_INT8: return inputDataShiftScaleInto<int8_t>(input, waveform);
    case QV_UINT16: return inputDataShiftScaleInto<uint16_t>(input, waveform);
    case QV_INT16: return inputDataShiftScaleInto<int16_t>(input, waveform);
    case QV_INT32: return inputDataShiftScaleInto<int32_t>(input, waveform);
    case QV_INT64: return inputDataShiftScaleInto<int64_t>(input, waveform);
    case QV_DBL: return inputDataShiftScaleInto<double>(input, waveform);
    case QV_UINT32: return inputDataShiftScaleInto<uint32_t>(input, waveform);
    case QV_UINT64: return inputDataShiftScaleInto<uint64_t>(input, waveform);
    default: break;
  }
  QV_CHECK(0, "InputRawDataType value is not supported: '" << qvType2String(type) << "'");
}

// x * multiplier + offset, rounded half away from zero and clamped to a byte; non-finite gives 0.
inline uint8_t quantizeByte(float value, float multiplier, float offset) {
  // With multiplier 4 and offset 10, a value of 2.5 becomes 20. The offset is added before
  // rounding, and the clamp comes last.
  float x = value * multiplier + offset;
  // NaN would pass both comparisons below and reach a cast that is undefined for it. Infinity is
  // caught here too, so it gives 0 and not 255.
  if (!std::isfinite(x)) x = 0.0f;
  const float q = std::round(x);
  return q < 0.0f ? uint8_t(0) : q > 255.0f ? uint8_t(255) : static_cast<uint8_t>(q);
}

// A setting's number as the refusals show it: 6 significant digits (16, 44.1, 1e+30).
std::string numberText(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// A bank in which no band has a bin gives every waveform one value: a rate written in kHz (16
// for 16000) puts the spectrum's top below the mel range, and so does a range wholly above it.
// A spectrum of one point (InputFrameSize 1) has its only bin at 0 Hz, whatever the rate: that
// frame size is taken as it always was.
void melBandsCheck(const MelFilterBank& bank, float samplingRate, int fftLength, const std::vector<float>& range) {
  // An empty weight table means that no filter touches any bin. A bank without bands is let
  // through, as there is nothing to fill.
  if (bank.size() == 0 || fftLength < 2 || !bank.weights.empty())
    return;
  // The message gives the numbers that explain the failure: a rate of 16 with 512 points reaches 8
  // Hz in steps of 0.03125 Hz, far below a range that starts at 125 Hz.
  QV_ERROR(ErrorCode::IncorrectParameter,
           "Audio pre-processor: InputSamplingRate " + numberText(samplingRate) +
               " Hz leaves every mel band of InputMelFrequencyRange [" + numberText(range[0]) + ", " +
               numberText(range[1]) + "] Hz empty: the spectrum of " + std::to_string(fftLength) + " points reaches " +
               numberText(samplingRate / 2) + " Hz in steps of " + numberText(samplingRate / fftLength) + " Hz");
}

// The quantisation settings shared by both pipelines.
struct QuantSettings {
  bool enabled = false;
  int offset = 0;
  float scale = 0.0f;
  float multiplier = 1.0f;

  // Reads the settings and derives the multiplier, so that the inner loops multiply instead of
  // dividing. Without quantisation the offset and multiplier are set back to 0 and 1, which clears
  // what an earlier read left.
  void read(const ModelParamsReadAccess& params, size_t index) {
    enabled = params.InputQuantEn_get(index);
    // The range test is written as a negation so that NaN, which fails both comparisons, is
    // refused as well. The upper bound is 2^31, exact in a double and itself excluded:
    // 2147483647.5 still passes and is cut to 2147483647.
    const double offsetSet = params.InputQuantOffset_get(index);
    // Only an offset an int holds can be converted: past that the cast is undefined.
    if (enabled && !(offsetSet >= static_cast<double>(std::numeric_limits<int>::min()) &&
                     offsetSet < -static_cast<double>(std::numeric_limits<int>::min())))
      QV_ERROR(ErrorCode::IncorrectParameter, "Audio pre-processor: InputQuantOffset " + numberText(offsetSet) +
                                                  " lies beyond the offsets of a quantised output, " +
                                                  std::to_string(std::numeric_limits<int>::min()) + " to " +
                                                  std::to_string(std::numeric_limits<int>::max()));
    offset = enabled ? static_cast<int>(offsetSet) : 0;
    scale = params.InputQuantScale_get(index);
    if (enabled) {
      // A zero scale would make the multiplier below infinite.
      QV_CHECK_NE(scale, 0.0f, QV::operandName("InputQuantScale"));
      multiplier = 1.0f / scale;
    } else {
      multiplier = 1.0f;
    }
  }

  // Allocates the output under the input's id and name. A quantised output carries the same scale
  // and offset that quantizeByte works with, so a reader gets a value back as (byte - offset) *
  // scale.
  BasicTensor outputAlloc(const BasicTensor& input, const std::vector<size_t>& shape) const {
    BasicTensor out;
    if (enabled) {
      QuantParams quant;
      quant.axis = -1;
      quant.entries = {QuantScaleZero{static_cast<double>(scale), static_cast<int64_t>(offset)}};
      out.alloc(input.id, input.name, shape, QV_UINT8, quant);
    } else {
      out.alloc(input.id, input.name, shape, QV_FLT, QuantParams{});
    }
    return out;
  }
};

// `range` arrives holding the caller's default and is replaced as a whole when the setting is
// defined; a setting with one number is refused, not completed from the default.
std::vector<float> melRangeRead(const ModelParamsReadAccess& params, size_t index, std::vector<float> range) {
  if (params.InputMelFrequencyRange_defined(index)) {
    range.clear();
    for (const double v : params.InputMelFrequencyRange_get(index)) range.push_back(static_cast<float>(v));
  }
  QV_CHECK(range.size() == 2,
           "Mel frequency range must contain exactly 2 elements (fmin, fmax). Actual size: " << range.size());
  QV_CHECK_LT(range[0], range[1],
              "Mel frequency fmin must be strictly less than fmax. Actual fmin: " << range[0] << ", fmax: " << range[1]);
  return range;
}

// The sign is checked before the cast to size_t, where a negative size would turn into a huge one.
// Later code relies on a positive frame size when it subtracts and halves it.
int frameSizeRead(const ModelParamsReadAccess& params, size_t index) {
  const int frameSize = params.InputFrameSize_get(index);
  QV_CHECK_GT(frameSize, 0, "Input frame size must be greater than 0. Actual: " << frameSize);
  preprocessLimitCheck("Audio pre-processor", "InputFrameSize", static_cast<size_t>(frameSize), kAudioFrameSamplesMax,
                       "samples");
  return frameSize;
}

// Frames of `frameSize` samples `hop` apart that fit in `length` samples; fails when fewer
// than `required`.
size_t framesCount(size_t length, int frameSize, int hop, size_t required) {
  // Needs length >= frameSize and hop > 0: otherwise the unsigned subtraction wraps or the
  // division is by zero, so callers check both first. With 16000 samples, frames of 400 and a hop
  // of 160, 15600 / 160 = 97 and one more makes 98 frames.
  const size_t frames_all = (length - static_cast<size_t>(frameSize)) / static_cast<size_t>(hop) + 1;
  if (frames_all < required) {
    QV_CHECK(false, "Spectrogram produced fewer frames than required. "
                        << "frames_all: " << frames_all << ", frames_req: " << required);
  }
  // Returns the number asked for, not the number that fits; frames beyond it are dropped.
  return required;
}

// The tables of frames x `rowValues` values (windowed frames, spectra, log-mel rows).
void audioTableLimitCheck(const char* framesNamed, size_t frames, const char* rowNamed, size_t rowValues) {
  // Both pipelines call this before they assign their tables, so an excessive size is refused by
  // name and not met as a failed allocation.
  preprocessLimitCheck("Audio pre-processor",
                       std::string(framesNamed) + " x " + rowNamed + " = " + std::to_string(frames) + "x" +
                           std::to_string(rowValues) + " =",
                       mulSaturated(frames, rowValues), kAudioTableValuesMax, "values a table");
}

// The hop is a divisor in the frame counts, so this has to run before each of them.
void hopCheck(int hop) { QV_CHECK_GT(hop, 0, "InputFrameHopStepSize must be > 0, got " << hop); }

// The frame count is fixed by InputWaveformSize, since every frame must hold exactly that many
// samples: a model input of more frames than it gives is refused before any buffer is sized
// from it, not at every frame. `padded` is the samples the frames are cut from.
void framesFitCheck(int64_t required, size_t waveformSize, size_t padded, int frameSize, int hop) {
  hopCheck(hop);
  // A frame longer than the samples counts as no frames, since the unsigned subtraction would
  // wrap. For 480000 samples padded by 200 on both sides, frames of 400 and a hop of 160 give
  // 480000 / 160 + 1 = 3001.
  const size_t available = padded >= static_cast<size_t>(frameSize)
                               ? (padded - static_cast<size_t>(frameSize)) / static_cast<size_t>(hop) + 1
                               : 0;
  // The negative case is tested first, as the cast to unsigned would hide it. Asking for fewer
  // frames than are available is allowed, so 3000 of 3001 passes.
  if (required < 0 || static_cast<uint64_t>(required) > available)
    QV_ERROR(ErrorCode::IncorrectParameter,
             "Audio pre-processor: the model input takes " + std::to_string(required) + " frames, while " +
                 "InputWaveformSize " + std::to_string(waveformSize) + " gives " + std::to_string(available) +
                 " frames of InputFrameSize " + std::to_string(frameSize) + " samples every InputFrameHopStepSize " +
                 std::to_string(hop) + " samples");
}

// The settings both pipelines read first.
struct FrameSettings {
  float samplingRate = 0.0f;
  int frameSize = 0;
  int hop = 0;  // checked per frame
  int waveformSize = 0;
  QuantSettings quant;

  // Checks the rate and frame size at once, but leaves the hop to framesFitCheck, which each
  // pipeline calls later in its own configure.
  void read(const ModelParamsReadAccess& params, size_t index) {
    samplingRate = static_cast<float>(params.InputSamplingRate_get(index));
    // The mel bands are placed by it: 0, a negative rate or NaN gives one value for every waveform.
    QV_CHECK_GT(samplingRate, 0.0f, "InputSamplingRate must be > 0, got " << samplingRate);
    frameSize = frameSizeRead(params, index);
    hop = params.InputFrameHopStepSize_get(index);
    // Already known to be positive here: AudioPreproc_impl::configure checks the same setting
    // before it starts a pipeline, and the pipelines' casts to size_t rest on that.
    waveformSize = params.InputWaveformSize_get(index);
    quant.read(params, index);
  }
};

}  // namespace

// ---- the step and its pipelines

class AudioPreprocess::AudioPreproc_impl {
 public:
  // Name kept as callers know it; not to be renamed.
  class IPipeline {
   public:
    // The pipelines are deleted through a pointer to this base, which needs the destructor to be
    // virtual.
    virtual ~IPipeline() = default;
    // Reads the settings, refuses those that do not fit together and sizes the buffers; process
    // depends on all of it.
    virtual void configure(const ModelParamsReadAccess& params, size_t index) = 0;
    // The samples come from `waveform`, already converted to floats. `input` supplies only the id
    // and name of the output tensor.
    virtual BasicTensor process(const BasicTensor& input, const std::vector<float>& waveform) = 0;
  };
  class ClassicPipeline;
  class WhisperPipeline;

  void configure(const ModelParamsReadAccess& params, size_t index);
  std::vector<BasicTensor> forward(BasicTensor&& input);

 private:
  // The members' names below are kept as callers know them; not to be renamed.
  QVType m_input_raw_data_type = QV_UNDEFINED;
  int m_waveform_size = 0;
  // Holds the converted samples, m_waveform_size of them, and is overwritten by each forward call.
  std::vector<float> m_waveform;
  // Null until configure has run, and replaced by each further configure.
  std::unique_ptr<IPipeline> m_pipeline;
};

// Natural-log mel magnitudes of frames F x bands M, normalised like an image channel.
// The names of its steps (compute*) and members (m_*) are kept as callers know them;
// not to be renamed.
class AudioPreprocess::AudioPreproc_impl::ClassicPipeline : public IPipeline {
 public:
  // Takes InputH as the number of frames and InputW as the number of mel bands. Sizes are checked
  // and limited first and buffers assigned afterwards, so refused settings do not cause large
  // allocations.
  void configure(const ModelParamsReadAccess& params, size_t index) override {
    m_in.read(params, index);
    const int frames = params.InputH_get(index);
    const int mels = params.InputW_get(index);
    m_scale_en = params.InputScaleEn_get(index);
    m_scale_coeff = static_cast<float>(params.InputScaleCoeff_get(index));
    m_norm_mean = params.InputNormMean_get(index);
    m_norm_std = params.InputNormStd_get(index);
    QV_CHECK_EQ(m_norm_mean.size(), m_norm_std.size(),
                QV::operandName("InputNormMean")
                    << QV::operandName("InputNormStd")
                    << "Input data normalization mean and StDev arrays must have equal size");
    // A window above 2^30 has no power of two that fits the FFT length: the doubling stops and
    // the length check refuses it.
    m_fft_length = 1;
    // Finds the smallest power of two that holds a frame: 400 gives 512, while 512 stays 512.
    while (m_fft_length < m_in.frameSize) {
      if (m_fft_length > (1 << 29)) {
        m_fft_length = 0;
        break;
      }
      m_fft_length *= 2;
    }
    QV_CHECK_GT(m_fft_length, 0, "FFT length must be greater than 0. Actual: " << m_fft_length);
    // A real signal's spectrum is symmetric, so half the points and one more describe it: 512
    // points give 257 bins.
    m_fft_bins = m_fft_length / 2 + 1;
    m_mel_frequency_range_hz = melRangeRead(params, index, {125.0f, 7500.0f});

    // Checked before the cast to size_t, which would turn a negative number of bands into a huge
    // one.
    if (mels < 0)
      QV_ERROR(ErrorCode::IncorrectParameter,
               "Audio pre-processor: InputW (mel bands) must not be negative, while it is " + std::to_string(mels));
    const size_t waveformSize = static_cast<size_t>(m_in.waveformSize);
    if (waveformSize < static_cast<size_t>(m_in.frameSize))
      QV_ERROR(ErrorCode::IncorrectParameter, "Audio pre-processor: InputWaveformSize " + std::to_string(waveformSize) +
                                                  " is shorter than one frame of InputFrameSize " +
                                                  std::to_string(m_in.frameSize) + " samples");
    // These frames are cut from the waveform without padding, so both sizes are the same. A
    // negative frame count is refused here too, which the cast on the next line relies on.
    framesFitCheck(frames, waveformSize, waveformSize, m_in.frameSize, m_in.hop);
    m_frames_number = static_cast<size_t>(frames);
    m_mel_bins = static_cast<size_t>(mels);
    preprocessLimitCheck("Audio pre-processor", "InputW (mel bands)", m_mel_bins, kAudioMelBandsMax, "bands");
    audioTableLimitCheck("InputH (frames)", m_frames_number, "FFT length", static_cast<size_t>(m_fft_length));
    audioTableLimitCheck("InputH (frames)", m_frames_number, "InputW (mel bands)", m_mel_bins);

    // The tables start with two rows more than the model takes. The first process call shrinks
    // them to the exact frame count, and later calls find the size right and leave it alone.
    const size_t rows = checkedAdd(m_frames_number, 2, "Audio frame count");
    m_spectrogram_output.assign(checkedMul(rows, m_fft_bins, "Audio spectrogram"), 0.0f);
    m_mel_output.assign(m_mel_bins, 0.0f);
    m_frames.assign(checkedMul(rows, m_fft_length, "Audio frames"), 0.0);
    m_fft_output.assign(checkedMul(rows, m_fft_bins, "Audio spectrum"), {});
    // Called for its check alone; the size it returns is not used.
    checkedShapeSize(std::vector<size_t>{m_frames_number, m_mel_bins}, sizeof(float), "Audio model input");

    // Spans frameSize samples and not the longer FFT length. WhisperPipeline passes frameSize + 1
    // as the second argument, so the two windows are not interchangeable.
    m_window = hannWindow(m_in.frameSize, m_in.frameSize);
    m_fft = std::make_unique<RealFft<double>>(static_cast<size_t>(m_fft_length));
    // The filters are built for this rate, FFT length and band count, so a change to one of them
    // needs a new configure.
    m_filters = melFilterBankHtk(m_in.samplingRate, m_fft_length, m_fft_bins, m_mel_bins, m_mel_frequency_range_hz[0],
                                 m_mel_frequency_range_hz[1]);
    melBandsCheck(m_filters, m_in.samplingRate, m_fft_length, m_mel_frequency_range_hz);
  }

  // The first step leaves its result in m_spectrogram_output, where the second reads it, so the
  // order is fixed.
  BasicTensor process(const BasicTensor& input, const std::vector<float>& waveform) override {
    computeMagnitudeSpectrogramBatch(waveform);
    return computeMelLogNormQuant(input);
  }

 private:
  // Goes from samples to frames, to complex spectra, to magnitudes, one member buffer per stage
  // and one row per frame.
  void computeMagnitudeSpectrogramBatch(const std::vector<float>& x) {
    QV_TRACE_SCOPE(AudioPreprocess, "AudioPreprocess::ComputeSpectrogramPocketFFT", Detailed);
    hopCheck(m_in.hop);
    const size_t N = x.size();
    const size_t n_window = static_cast<size_t>(m_in.frameSize);
    // Repeated for the waveform actually passed in, because framesCount subtracts the frame size
    // from this length without a check of its own.
    if (N < n_window) {
      QV_CHECK_GE(N, n_window, "Waveform length must be greater than or equal to frame size (n_window). "
                                   << "Actual waveform length: " << N << ", Expected >= " << n_window);
    }
    // Comes out equal to m_frames_number or fails, so the resizes below take effect only on the
    // first call after configure.
    const size_t F = framesCount(N, m_in.frameSize, m_in.hop, m_frames_number);
    const size_t L = static_cast<size_t>(m_fft_length);
    const size_t B = static_cast<size_t>(m_fft_bins);
    if (m_frames.size() != F * L) m_frames.resize(F * L);
    // Rows lie L values apart, although the window covers just the frame size, for example 400 of
    // 512.
    framesWindow(x.data(), static_cast<size_t>(m_in.hop), m_window, L, F, m_frames.data());
    if (m_fft_output.size() != F * B) m_fft_output.resize(F * B);
    m_fft->forward(m_frames.data(), m_fft_output.data(), F);
    if (m_spectrogram_output.size() != F * B) m_spectrogram_output.resize(F * B);
    // This pipeline feeds magnitudes to its filters, whereas WhisperPipeline feeds powers.
    spectrumMagnitudes(m_fft_output.data(), F * B, m_spectrogram_output.data());
  }

  BasicTensor computeMelLogNormQuant(const BasicTensor& input) {
    const size_t B = static_cast<size_t>(m_fft_bins);
    // The row count is worked back from the buffer size. The two spare rows from configure would
    // make the check fail, so the spectrogram step has to come first.
    const size_t num_frames = m_spectrogram_output.size() / B;
    QV_CHECK_EQ(num_frames, m_frames_number,
                "Mismatch in spectrogram frame count. "
                    << "Calculated from output: " << num_frames << ", Expected (m_frames_number): " << m_frames_number);
    // The shape is fixed as one batch, frames, bands and one channel, like a grey image with time
    // running down.
    BasicTensor out = m_in.quant.outputAlloc(input, {1, m_frames_number, m_mel_bins, 1});
    uint8_t* outBytes = m_in.quant.enabled ? out.dataGet<uint8_t>() : nullptr;
    float* outFloats = m_in.quant.enabled ? nullptr : out.dataGet<float>();
    const void* out_data_raw = m_in.quant.enabled ? static_cast<void*>(outBytes) : static_cast<void*>(outFloats);
    // A model input of 0 frames or 0 bands has no values, so a null data pointer is accepted in
    // that case.
    QV_CHECK(out_data_raw != nullptr || out.linearSize == 0);

    QV_TRACE_SCOPE(AudioPreprocess, "AudioPreprocess::ClassicMel", Detailed);
    const size_t M = m_mel_bins;
    const float offset = static_cast<float>(m_in.quant.offset);
    for (size_t f = 0; f < m_frames_number; ++f) {
      const float* row = m_spectrogram_output.data() + f * B;
      // The added 0.001 keeps the logarithm finite for silence: a band of 0 gives ln(0.001), about
      // -6.91.
      for (size_t j = 0; j < M; ++j) m_mel_output[j] = std::log(m_filters.apply(j, row) + 0.001f);
      // Works in place on one frame's row, and before quantisation, so the quantisation scale has
      // to suit the normalised values.
      imageNormalize(m_scale_en, m_scale_coeff, m_norm_mean, m_norm_std, m_mel_output.data(), m_mel_output.data(), M);
      if (outBytes) {
        // Values are laid out frame by frame: with 64 bands, band 3 of frame 2 goes to 2 * 64 + 3
        // = 131.
        for (size_t j = 0; j < M; ++j) outBytes[f * M + j] = quantizeByte(m_mel_output[j], m_in.quant.multiplier, offset);
      } else {
        std::memcpy(outFloats + f * M, m_mel_output.data(), M * sizeof(float));
      }
    }
    return out;
  }

  FrameSettings m_in;
  size_t m_frames_number = 0;
  size_t m_mel_bins = 0;
  int m_fft_bins = 0;
  int m_fft_length = 0;
  std::vector<float> m_mel_frequency_range_hz;
  bool m_scale_en = false;
  float m_scale_coeff = 0.0f;
  std::vector<float> m_norm_mean;
  std::vector<float> m_norm_std;
  std::vector<float> m_window;
  MelFilterBank m_filters;
  // Frames and spectra in double precision: ln(s + 0.001) magnifies the absolute noise of a
  // single-precision transform in the quiet bands of a tone up to some 1e-3.
  std::unique_ptr<RealFft<double>> m_fft;
  std::vector<double> m_frames;
  std::vector<std::complex<double>> m_fft_output;
  std::vector<float> m_spectrogram_output;
  // One frame's bands only, reused for each frame. WhisperPipeline's member of the same name holds
  // all frames.
  std::vector<float> m_mel_output;
};

namespace {
// Tells a mel dimension by its size. Callers also pass plain ints; a negative one turns into a
// huge unsigned value and so does not match.
bool kLooksLikeMel(uint64_t dimension) { return dimension == 80 || dimension == 128; }
}  // namespace

// Base-10 log-mel power of reflect-padded frames, clamped to 8 decades below the top value and
// mapped by (v + 4) / 4, laid out mel-major or time-major.
// The names of its steps (compute*) and members (m_*) are kept as callers know them;
// not to be renamed.
class AudioPreprocess::AudioPreproc_impl::WhisperPipeline : public IPipeline {
 public:
  // Works out which model dimension is mel and which is time, then checks, limits and sizes as
  // ClassicPipeline does. The FFT length is the frame size itself, not rounded up to a power of
  // two.
  void configure(const ModelParamsReadAccess& params, size_t index) override {
    m_in.read(params, index);
    const int64_t input_n = params.InputN_get(index);
    const int64_t input_h = params.InputH_get(index);
    const int64_t input_w = params.InputW_get(index);
    const int64_t input_c = params.InputC_get(index);
    QV_CHECK_EQ(input_n, 1, "Whisper pre-processing currently requires N == 1. Provided N: " << input_n);

    const std::string layout = params.InputTensorLayout_get(index);
    // The comparison is exact, so a lower-case layout name is refused.
    if (layout == "NHWC") {
      m_layout_nhwc = true;
    } else if (layout == "NCHW") {
      m_layout_nhwc = false;
    } else {
      QV_ERROR(ErrorCode::NotSupported,
               "Unsupported InputTensorLayout for Whisper: '" + valueQuote(layout) + "'. Must be 'NHWC' or 'NCHW'.");
    }

    // Collected in the order channels, height, width, whatever the layout setting says. A model
    // input with C = 1, H = 80 and W = 3000 gives {80, 3000}.
    std::vector<uint64_t> non_unit_dims;
    for (const int64_t d : {input_c, input_h, input_w}) {
      // Sizes 0 and 1 are both left out. A negative size becomes huge through the cast and is
      // kept; as a frame count it is then refused by framesFitCheck.
      if (static_cast<uint64_t>(d) > 1) non_unit_dims.push_back(static_cast<uint64_t>(d));
    }
    QV_CHECK(non_unit_dims.size() == 2, "Whisper pre-processing requires exactly two non-unit dimensions (for Time "
                                        "and Mel). Shape provided was "
                                            << input_n << "x" << input_c << "x" << input_h << "x" << input_w);
    // The first of the two is tried first, so when both look like mel counts, as in 80 x 128, the
    // 80 is taken as mel and the 128 as frames.
    if (kLooksLikeMel(non_unit_dims[0])) {
      m_mel_bins = non_unit_dims[0];
      m_frames_number = non_unit_dims[1];
    } else {
      QV_CHECK(kLooksLikeMel(non_unit_dims[1]),
               "Could not deduce Mel dimension. Neither of the two non-unit dimensions ("
                   << non_unit_dims[0] << ", " << non_unit_dims[1] << ") is a probable Mel bin count.");
      m_mel_bins = non_unit_dims[1];
      m_frames_number = non_unit_dims[0];
    }
    const size_t waveformSize = static_cast<size_t>(m_in.waveformSize);
    const size_t pad = static_cast<size_t>(m_in.frameSize) / 2;
    // Reflection mirrors the samples around the first and last one without repeating them, so a
    // pad of 200 needs 201 samples.
    if (waveformSize < pad + 1)
      QV_ERROR(ErrorCode::IncorrectParameter,
               "Audio pre-processor: InputWaveformSize " + std::to_string(waveformSize) +
                   " is too short for the reflect padding of frames of InputFrameSize " +
                   std::to_string(m_in.frameSize) + " samples: at least " + std::to_string(pad + 1) +
                   " samples are needed");
    // Padding adds half a frame at both ends, so the count is taken from the padded length: 480000
    // samples and frames of 400 give 480400.
    framesFitCheck(static_cast<int64_t>(m_frames_number), waveformSize, waveformSize + 2 * pad, m_in.frameSize,
                   m_in.hop);
    audioTableLimitCheck("frames", m_frames_number, "InputFrameSize", static_cast<size_t>(m_in.frameSize));

    // The output is written M x T values whatever shape the model declares, so a shape of
    // another size would be overrun or left partly unwritten.
    m_output_shape = params.modelShapeGet(index, 0);
    const size_t melValues = checkedMul(m_mel_bins, m_frames_number, "Whisper log-mel spectrogram");
    const size_t shapeValues = checkedShapeSize(m_output_shape, 1, "Whisper input shape");
    QV_CHECK_EQ(shapeValues, melValues,
                QV::operandName("InputShape element count")
                    << QV::operandName("mel bins x frames")
                    << "Whisper input shape must hold " << m_mel_bins << " mel bins x " << m_frames_number
                    << " frames");

    // A frame of 400 samples gives 201 bins.
    m_fft_bins = m_in.frameSize / 2 + 1;
    m_mel_frequency_range_hz = melRangeRead(params, index, {0.0f, 8000.0f});

    const size_t rows = checkedAdd(m_frames_number, 2, "Audio frame count");
    const size_t n = static_cast<size_t>(m_in.frameSize);
    m_spectrogram_output.assign(checkedMul(rows, m_fft_bins, "Audio spectrogram"), 0.0f);
    // All frames are kept, since the lower clamp depends on the largest value over the whole
    // spectrogram.
    m_mel_output.assign(melValues, 0.0f);
    // Room for the samples and both pads, so 480000 samples with frames of 400 reserve 480400.
    if (m_in.waveformSize > 0) m_padded_waveform.reserve(static_cast<size_t>(m_in.waveformSize) + 2 * (n / 2));
    m_frames.assign(checkedMul(rows, n, "Audio frames"), 0.0f);
    m_fft_output.assign(checkedMul(rows, m_fft_bins, "Audio spectrum"), {});

    m_window = hannWindow(m_in.frameSize, m_in.frameSize + 1);
    m_fft = std::make_unique<RealFft<float>>(n);
    m_filters = melFilterBankSlaney(m_in.samplingRate, m_in.frameSize, m_fft_bins, m_mel_bins,
                                    m_mel_frequency_range_hz[0], m_mel_frequency_range_hz[1]);
    melBandsCheck(m_filters, m_in.samplingRate, m_in.frameSize, m_mel_frequency_range_hz);
  }

  // Runs in three passes: spectrogram, log-mel values with their maximum, and then clamping and
  // output. The last needs the maximum of all frames, so it cannot be merged into the second.
  BasicTensor process(const BasicTensor& input, const std::vector<float>& waveform) override {
    computePowerSpectrogramBatch(waveform);
    const size_t B = static_cast<size_t>(m_fft_bins);
    const size_t required_spec_size = B * m_frames_number;
    QV_CHECK(m_spectrogram_output.size() >= required_spec_size,
             "Spectrogram output buffer is too small. "
                 << "Size: " << m_spectrogram_output.size() << ", Required: " << required_spec_size
                 << " (Frames: " << m_frames_number << " * Bins: " << B << ")");
    const float top = computeLogMel();
    // configure has checked that this shape holds exactly mel bins x frames values, which is the
    // number finalize writes.
    BasicTensor out = m_in.quant.outputAlloc(input, m_output_shape);
    if (m_in.quant.enabled) {
      finalize<uint8_t>(out.dataGet<uint8_t>(), top);
    } else {
      finalize<float>(out.dataGet<float>(), top);
    }
    return out;
  }

 private:
  // Pads first, then goes through frames, spectra and powers in member buffers with one row per
  // frame.
  void computePowerSpectrogramBatch(const std::vector<float>& x) {
    QV_TRACE_SCOPE(AudioPreprocess, "AudioPreprocess::ComputeSpectrogramPocketFFT", Detailed);
    const size_t N = x.size();
    const size_t n = static_cast<size_t>(m_in.frameSize);
    const size_t pad = n / 2;
    // Checked again for the samples passed in, since both the reflection and framesCount need them
    // long enough.
    if (N < pad + 1u) {
      QV_CHECK_GE(N, pad + 1u, "Waveform too short for reflect padding. Waveform length: "
                                   << N << ", Required (pad + 1): " << (pad + 1));
    }
    reflectPad(x, pad, m_padded_waveform);
    hopCheck(m_in.hop);
    // Counts over the padded samples. Where 3001 frames fit and the model takes 3000, the last one
    // is left out.
    const size_t F = framesCount(m_padded_waveform.size(), m_in.frameSize, m_in.hop, m_frames_number);
    const size_t B = static_cast<size_t>(m_fft_bins);
    if (m_frames.size() != F * n) m_frames.resize(F * n);
    framesWindow(m_padded_waveform.data(), static_cast<size_t>(m_in.hop), m_window, n, F, m_frames.data());
    if (m_fft_output.size() != F * B) m_fft_output.resize(F * B);
    m_fft->forward(m_frames.data(), m_fft_output.data(), F);
    if (m_spectrogram_output.size() != F * B) m_spectrogram_output.resize(F * B);
    spectrumPowers(m_fft_output.data(), F * B, m_spectrogram_output.data());
  }

  // Fills m_mel_output frame by frame and returns the largest value, from which finalize derives
  // its lower clamp.
  float computeLogMel() {
    QV_TRACE_SCOPE(AudioPreprocess, "AudioPreprocess::WhisperMel", Detailed);
    // Starting from minus infinity lets the first ordinary value become the maximum, however
    // negative it is.
    float top = -std::numeric_limits<float>::infinity();
    const size_t B = static_cast<size_t>(m_fft_bins);
    const size_t M = m_mel_bins;
    for (size_t t = 0; t < m_frames_number; ++t) {
      const float* row = m_spectrogram_output.data() + t * B;
      float* mel = m_mel_output.data() + t * M;
      for (size_t m = 0; m < M; ++m) {
        const float s = m_filters.apply(m, row);
        // The natural logarithm is brought to base 10 by the factor. The lower limit of 1e-10
        // turns silence into -10 instead of minus infinity. NaN fails the comparison, so it passes
        // through here and does not become the maximum.
        const float v = std::log(1e-10f > s ? 1e-10f : s) * 0.4342945f;
        mel[m] = v;
        if (v > top) top = v;
      }
    }
    return top;
  }

  template <typename T>
  void finalize(T* out, float top) {
    QV_TRACE_SCOPE(AudioPreprocess, "AudioPreprocess::WhisperFinalize", Detailed);
    // The logarithms are base 10, so subtracting 8 sets the limit 8 decades below the peak: a top
    // of 1.5 gives -6.5.
    const float floor = top - 8.0f;
    const size_t M = m_mel_bins;
    const size_t T_ = m_frames_number;
    // Values are gathered for statistics only at full tracing, which spares a copy of the whole
    // output otherwise.
    const bool stats = QV_TRACE_ENABLED(AudioPreprocess, Full);
    std::vector<float> produced;
    const float offset = static_cast<float>(m_in.quant.offset);
    auto store = [&](size_t to, float v) {
      // With a top of 1.5, a silent value of -10 is raised to -6.5 and ends as (-6.5 + 4) / 4 =
      // -0.625, while the top itself gives 1.375.
      const float w = ((floor > v) ? floor : v) + 4.0f;
      const float scaled = w * 0.25f;
      if constexpr (std::is_same_v<T, uint8_t>) {
        out[to] = quantizeByte(scaled, m_in.quant.multiplier, offset);
      } else {
        out[to] = scaled;
      }
      // Keeps the value from before quantisation, so the traced figures describe floats even when
      // the output is bytes.
      if (stats) produced.push_back(scaled);
    };
    if (m_layout_nhwc) {
      // The source is already in time-major order, so indices carry over unchanged.
      for (size_t i = 0; i < M * T_; ++i) store(i, m_mel_output[i]);
    } else {
      for (size_t t = 0; t < T_; ++t) {
        // Transposes to one row per mel band. With 80 bands and 3000 frames, band 1 of frame 2 is
        // read from 2 * 80 + 1 = 161 and written to 1 * 3000 + 2 = 3002.
        for (size_t m = 0; m < M; ++m) store(m * T_ + t, m_mel_output[t * M + m]);
      }
    }
    // Empty when statistics are off, which also guards the reads of produced[0] and the division
    // by the count.
    if (!produced.empty()) {
      float sum = 0.0f;
      float lo = produced[0];
      float hi = produced[0];
      for (const float w : produced) {
        sum += w;
        lo = w < lo ? w : lo;
        hi = w > hi ? w : hi;
      }
      const float mean = sum / static_cast<float>(produced.size());
      const char* dtype = std::is_same_v<T, uint8_t> ? "uint8 (quantized)" : "float32";
      QV_TRACE_POINT(AudioPreprocess, "AudioPreprocess::MelSpecStats", Full, "  Shape: (%zu, %zu)", M, T_);
      QV_TRACE_POINT(AudioPreprocess, "AudioPreprocess::MelSpecStats", Full, "  DType: %s", dtype);
      QV_TRACE_POINT(AudioPreprocess, "AudioPreprocess::MelSpecStats", Full, "  Min:   %.8f", double(lo));
      QV_TRACE_POINT(AudioPreprocess, "AudioPreprocess::MelSpecStats", Full, "  Max:   %.8f", double(hi));
      QV_TRACE_POINT(AudioPreprocess, "AudioPreprocess::MelSpecStats", Full, "  Mean:  %.8f", double(mean));
      QV_TRACE_POINT(AudioPreprocess, "AudioPreprocess::MelSpecStats", Full, "  Sum:   %.8f", double(sum));
    }
  }

  FrameSettings m_in;
  size_t m_frames_number = 0;
  size_t m_mel_bins = 0;
  int m_fft_bins = 0;
  std::vector<float> m_mel_frequency_range_hz;
  bool m_layout_nhwc = true;
  std::vector<size_t> m_output_shape;
  std::vector<float> m_window;
  MelFilterBank m_filters;
  std::unique_ptr<RealFft<float>> m_fft;
  std::vector<float> m_padded_waveform;
  std::vector<float> m_frames;
  std::vector<std::complex<float>> m_fft_output;
  std::vector<float> m_spectrogram_output;
  std::vector<float> m_mel_output;
};

void AudioPreprocess::AudioPreproc_impl::configure(const ModelParamsReadAccess& params, size_t index) {
  // Read and checked before a pipeline is made, because the pipelines convert the same setting to
  // size_t without testing its sign.
  m_waveform_size = params.InputWaveformSize_get(index);
  // The frame is compared with this many samples and the buffers are sized from it.
  QV_CHECK_GT(m_waveform_size, 0, "Input waveform size must be greater than 0. Actual: " << m_waveform_size);
  preprocessLimitCheck("Audio pre-processor", "InputWaveformSize", static_cast<size_t>(m_waveform_size),
                       kAudioWaveformSamplesMax, "samples");
  const std::string rawTypeText = params.InputRawDataType_get(index);
  // An unknown type name is refused now, before any waveform arrives.
  m_input_raw_data_type = string2QvType(rawTypeText.c_str());
  QV_CHECK(m_input_raw_data_type != QVType::QV_UNDEFINED, "Input data type '" << valueQuote(rawTypeText) << "' is not supported");

  const int frameSize = params.InputFrameSize_get(index);
  const int hop = params.InputFrameHopStepSize_get(index);
  const int h = params.InputH_get(index);
  const int w = params.InputW_get(index);
  const int c = params.InputC_get(index);
  // The WhisperPipeline is chosen by its numbers: frames of 400, a hop of 160 and a height, width
  // or channel count of 80 or 128. A model of 98 frames x 64 bands with the same frame and hop
  // gets the ClassicPipeline.
  const bool whisper = frameSize == 400 && hop == 160 && (kLooksLikeMel(h) || kLooksLikeMel(w) || kLooksLikeMel(c));
  if (whisper) {
    m_pipeline = std::make_unique<WhisperPipeline>();
  } else {
    m_pipeline = std::make_unique<ClassicPipeline>();
  }
  // Runs on a newly made pipeline, so no buffer or setting of an earlier configuration carries
  // over.
  m_pipeline->configure(params, index);
  // Sized once the pipeline has accepted the waveform size.
  m_waveform.assign(static_cast<size_t>(m_waveform_size), 0.0f);
}

// Checks the tensor against the configured waveform, converts it and returns the pipeline's single
// output tensor.
std::vector<BasicTensor> AudioPreprocess::AudioPreproc_impl::forward(BasicTensor&& input) {
  QV_TRACE_SCOPE(AudioPreprocess, "AudioPreprocess::forward", Basic);
  QV_CHECK_EQ(input.shape.size(), 1u,
              QV::operandName("Input tensor shape") << "Input tensor shape does not match. 1-D tensor is expected.");
  // The size class is the power of two of the element size: class 1 means 2 bytes, so 16000
  // samples of int16 must come as 32000 bytes.
  const size_t elementSize = size_t(1) << qvTypeSizeClass(m_input_raw_data_type);
  const size_t expected_bytes = checkedMul(static_cast<size_t>(m_waveform_size), elementSize, "Audio waveform");
  const size_t actual_bytes = input.byteSizeGet();
  // The length must match exactly; a shorter or longer waveform is neither padded nor cut.
  // inputDataScale relies on this, as it fails when m_waveform has another size.
  QV_CHECK_EQ(actual_bytes, expected_bytes,
              QV::operandName("Input tensor size in bytes")
                  << QV::operandName("Expected waveform size in bytes") << "Input tensor data size mismatch. Expected "
                  << m_waveform_size << " samples of type " << qvType2String(m_input_raw_data_type));
  inputDataScale(m_input_raw_data_type, input, m_waveform);
  std::vector<BasicTensor> outputs;
  outputs.push_back(m_pipeline->process(input, m_waveform));
  return outputs;
}

AudioPreprocess::AudioPreprocess() : m_impl(std::make_unique<AudioPreproc_impl>()) {}
// Defined here and not in the class, because destroying the unique_ptr needs the full definition
// of AudioPreproc_impl, which this file holds.
AudioPreprocess::~AudioPreprocess() = default;

std::vector<BasicTensor> AudioPreprocess::forward(BasicTensor&& input) { return m_impl->forward(std::move(input)); }

void AudioPreprocess::configure(const ModelParamsReadAccess& params, size_t index) {
  m_impl->configure(params, index);
}

}  // namespace QV
