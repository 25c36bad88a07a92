// Image utilities of the image pre-processor: decoding of JPEG files held in tensors (the one
// user of the JPEG library), and tensors made for kernels that write every element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qv_tensor_structs.h"

namespace QV {
namespace ImageUtils {

// Pixel layout the JPEG decoder produces. The values are printed in error messages.
enum PixelFormat : int {
  RGBA = 20,
  RGB = 45,
  BGR = 46,
};

// Called with the decoded shape [1, height, width, components] as soon as the file header is
// known, before any buffer is sized from it; it may raise to refuse the image.
using JpegHeaderCheck = std::function<void(const std::vector<size_t>& decodedShape)>;

// A tensor like the allocating constructor makes, except that its owned buffer is not
// zero-filled: for kernels that write every element, where the fill would be a wasted pass
// over the whole buffer.
BasicTensor tensorForOverwriteMake(int32_t id, const std::string& name, const std::vector<size_t>& shape, QVType type,
                                   const QuantParams& quant);

// Decodes the whole JPEG file held in the bytes of `jpeg` into a new tensor: id 0, empty name,
// shape [1, height, width, components], QV_UINT8, one quantisation entry {1.0, 0}.
// Grayscale, RGB and YCbCr files are accepted; the library's errors, and its warnings of
// missing or corrupt data (a file cut short, damaged entropy data), are raised with
// ErrorCode::OperationFailed, unsupported colour spaces and formats with ErrorCode::NotSupported.
// The library prints nothing.
// Name kept as callers know it; not to be renamed.
BasicTensor jpeg_decompress(const BasicTensor& jpeg, PixelFormat format,
                            const JpegHeaderCheck& headerCheck = JpegHeaderCheck());

}  // namespace ImageUtils
}  // namespace QV
