// What one frame's pre-processing may allocate, whatever the model parameters say: a network
// client may override InputN/H/W/C, InputShape and the audio sizes in its stream's config, and
// every table and buffer of a step is sized from them. The limits are the process's own; a step
// checks them when it is configured, and the JPEG decoder checks the pixels of every header
// before it sizes a buffer, as a decompression bomb is refused by its header.
#pragma once

#include <cstddef>
#include <string>

namespace QV {

// Pixels of one decoded frame: N x H x W of an image input, width x height of a JPEG file
// (4096 x 4096).
inline constexpr size_t kImagePixelsMax = size_t{1} << 24;
// Values of one image input, N x H x W x C: the float stage holds four bytes of each.
inline constexpr size_t kImageValuesMax = size_t{1} << 26;
// Samples of one audio frame (InputWaveformSize), each held as a float.
inline constexpr size_t kAudioWaveformSamplesMax = size_t{1} << 24;
// Samples of one analysis window (InputFrameSize), which sets the FFT length.
inline constexpr size_t kAudioFrameSamplesMax = size_t{1} << 16;
// Mel bands of the classic pipeline (InputW); the Whisper pipeline takes 80 or 128.
inline constexpr size_t kAudioMelBandsMax = 1024;
// Values of one table the audio pipelines size from the frame count: frames x FFT length,
// frames x mel bands.
inline constexpr size_t kAudioTableValuesMax = size_t{1} << 23;

// Raises IncorrectParameter "<step>: <what> <value> is above the limit of <limit> <unit>" when
// value is above limit; `what` names the parameter, or the parameters and how they combine.
void preprocessLimitCheck(const char* step, const std::string& what, size_t value, size_t limit, const char* unit);

}  // namespace QV
