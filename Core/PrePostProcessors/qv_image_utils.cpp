#include "qv_image_utils.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include <jpeglib.h>
// After jpeglib.h, which it needs: the message codes of the warnings.
#include <jerror.h>

#include "qv_checked_size.h"
#include "qv_error_handling.h"
#include "qv_preprocess_limits.h"

namespace QV {
namespace ImageUtils {

namespace {

// The library's error manager, extended by the jump target of the decoding phase in progress
// and the formatted text of the error that ended it.
struct JpegErrorManager {
  jpeg_error_mgr pub;  // first member: the library hands out pointers to it
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Fatal errors arrive here from inside the library's C frames. A C++ exception must not pass
// through those frames, so the handler only keeps the text and jumps back to the phase's
// setjmp; the C++ side destroys the decompressor and raises from there.
void my_error_exit(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  std::longjmp(manager->jump, 1);
}

// Warnings arrive here, and the library's trace messages. A warning that means lost or damaged
// pixel data (a premature end of the file, corrupt entropy data, markers out of place) ends the
// decoding like an error: left alone, the library fills the missing part grey and the frame
// would pass for a whole picture. Warnings about header details the pixels do not depend on are
// dropped. Nothing is printed: the library's own output would go to standard error.
void my_emit_message(j_common_ptr cinfo, int msg_level) {
  if (msg_level >= 0) {
    return;
  }
  cinfo->err->num_warnings++;
  switch (cinfo->err->msg_code) {
    case JWRN_ADOBE_XFORM:
    case JWRN_JFIF_MAJOR:
    case JWRN_NOT_SEQUENTIAL:
      return;
    default:
      my_error_exit(cinfo);
  }
}

// One decompressor with its error manager; destroyed on every way out of the decoder.
class JpegDecoder {
 public:
  JpegDecoder() {
    std::memset(&m_cinfo, 0, sizeof(m_cinfo));
    std::memset(&m_errors, 0, sizeof(m_errors));
    m_cinfo.err = jpeg_std_error(&m_errors.pub);
    m_errors.pub.error_exit = my_error_exit;
    m_errors.pub.emit_message = my_emit_message;
  }
  ~JpegDecoder() {
    // Safe also when creation failed half-way: the library frees only what it allocated.
    jpeg_destroy_decompress(&m_cinfo);
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  jpeg_decompress_struct& cinfoGet() { return m_cinfo; }
  std::string errorTextGet() const { return m_errors.message; }

  // The two phases run the library under a setjmp each and return false when it failed.
  // Nothing with a destructor lives in their frames, and what they change after the setjmp
  // lives in this object, so the jump back from my_error_exit leaves no state behind.
  bool headerRead(const unsigned char* bytes, size_t size);
  bool pixelsRead(unsigned char* pixels, size_t rowBytes, size_t rows);

 private:
  jpeg_decompress_struct m_cinfo;
  JpegErrorManager m_errors;
};

bool JpegDecoder::headerRead(const unsigned char* bytes, size_t size) {
  if (setjmp(m_errors.jump)) {
    return false;
  }
  jpeg_create_decompress(&m_cinfo);
  jpeg_mem_src(&m_cinfo, bytes, static_cast<unsigned long>(size));
  jpeg_read_header(&m_cinfo, TRUE);
  return true;
}

bool JpegDecoder::pixelsRead(unsigned char* pixels, size_t rowBytes, size_t rows) {
  if (setjmp(m_errors.jump)) {
    return false;
  }
  jpeg_start_decompress(&m_cinfo);
  // The buffer was sized from the header; the library must produce exactly that.
  if (static_cast<size_t>(m_cinfo.output_width) * static_cast<size_t>(m_cinfo.output_components) != rowBytes ||
      static_cast<size_t>(m_cinfo.output_height) != rows) {
    std::snprintf(m_errors.message, sizeof(m_errors.message), "output of %ux%ux%d differs from the header",
                  m_cinfo.output_width, m_cinfo.output_height, m_cinfo.output_components);
    return false;
  }
  while (m_cinfo.output_scanline < m_cinfo.output_height) {
    JSAMPROW row = pixels + static_cast<size_t>(m_cinfo.output_scanline) * rowBytes;
    jpeg_read_scanlines(&m_cinfo, &row, 1);
  }
  jpeg_finish_decompress(&m_cinfo);
  return true;
}

}  // namespace

BasicTensor tensorForOverwriteMake(int32_t id, const std::string& name, const std::vector<size_t>& shape, QVType type,
                                   const QuantParams& quant) {
  size_t bytes = 0;
  if (!shapeSizeFits(shape, size_t{1} << qvTypeSizeClass(type), bytes) ||
      bytes > static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    throw std::bad_alloc();
  }
  // An owned buffer is an array of bytes of exactly the byte size, which the tensor releases.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes]);
  BasicTensor tensor(id, name, shape, type, quant, buffer.get());
  tensor.dataNotOwned = false;
  buffer.release();
  return tensor;
}

BasicTensor jpeg_decompress(const BasicTensor& jpeg, PixelFormat format, const JpegHeaderCheck& headerCheck) {
  JpegDecoder decoder;
  jpeg_decompress_struct& cinfo = decoder.cinfoGet();

  if (!decoder.headerRead(static_cast<const unsigned char*>(jpeg.data), jpeg.byteSizeGet())) {
    QV_ERROR(ErrorCode::OperationFailed, "JPEG library error: " + decoder.errorTextGet());
  }

  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_RGB:
    case JCS_YCbCr:
    case JCS_EXT_BGR:
      break;
    default:
      QV_ERROR(ErrorCode::NotSupported, "JPEG color space " + std::to_string(static_cast<int>(cinfo.jpeg_color_space)) +
                                            " is not supported");
  }

  J_COLOR_SPACE outColorSpace = JCS_RGB;
  size_t components = 3;
  switch (format) {
    case RGB:
      outColorSpace = JCS_RGB;
      break;
    case BGR:
      outColorSpace = JCS_EXT_BGR;
      break;
    case RGBA:
      outColorSpace = JCS_EXT_RGBX;
      components = 4;
      break;
    default:
      QV_ERROR(ErrorCode::NotSupported,
               "JPEG pixel format " + std::to_string(static_cast<int>(format)) + " is not supported");
  }

  const std::vector<size_t> shape{1, static_cast<size_t>(cinfo.image_height), static_cast<size_t>(cinfo.image_width),
                                  components};
  // The caller's check first, whose text names the model's own size; the process's limit holds
  // for every caller.
  if (headerCheck) {
    headerCheck(shape);
  }
  preprocessLimitCheck("JPEG decoder",
                       "width x height = " + std::to_string(shape[2]) + "x" + std::to_string(shape[1]) + " =",
                       shape[1] * shape[2], kImagePixelsMax, "decoded pixels");

  cinfo.out_color_space = outColorSpace;
  BasicTensor result = tensorForOverwriteMake(0, std::string(), shape, QV_UINT8, QuantParams());
  if (!decoder.pixelsRead(result.dataGet<uint8_t>(), shape[2] * components, shape[1])) {
    QV_ERROR(ErrorCode::OperationFailed, "JPEG library error: " + decoder.errorTextGet());
  }
  return result;
}

}  // namespace ImageUtils
}  // namespace QV
