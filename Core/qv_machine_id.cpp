/*
 * Walks a list of text files in order, reduces the first line of each to its printable bytes and
 * returns the first result that is not empty.
 */
#include "qv_machine_id.h"

#include <fstream>
#include <stdexcept>

namespace QV {

namespace {

constexpr size_t kSourceTextMax = 255;

std::string sourceTextRead(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::string();
  std::string text(kSourceTextMax, '\0');
  file.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(file.gcount()));
  // The explicit length 2 puts the NUL into the search set; without it the literal would end after
  // the newline.
  const size_t end = text.find_first_of(std::string("\n\0", 2));
  if (end != std::string::npos) text.resize(end);
  return text;
}

std::string idBytesKeep(const std::string& text) {
  std::string id;
  for (char c : text) {
    // Through unsigned char, because a plain char may be signed and bytes from 0xA0 up would then
    // compare as negative.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x21 && byte <= 0x7E) || byte >= 0xA0) id.push_back(c);
  }
  return id;
}

}  // namespace

const std::vector<std::string>& machineIdSourcesDefault() {
  static const std::vector<std::string> sources{"/etc/machine-id", "/var/lib/dbus/machine-id",
                                                "/sys/class/dmi/id/product_uuid"};
  return sources;
}

std::string machineIdGet(const std::vector<std::string>& sources) {
  for (const std::string& path : sources) {
    const std::string id = idBytesKeep(sourceTextRead(path));
    if (!id.empty()) return id;
  }
  throw std::runtime_error("Failed to obtain system ID");
}

}  // namespace QV
