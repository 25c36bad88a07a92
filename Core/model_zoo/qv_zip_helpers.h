// Reading zip archives: the cloud zoo unpacks the model archives it downloads.
#pragma once

#include <cstdint>
#include <string>

namespace QV {

// One archive open for reading; closed with the object.
class ZipReadHelper {
 public:
  // Raises FileRead "Error opening .zip archive '<path>' for reading (error code <n>)".
  explicit ZipReadHelper(const std::string& path);
  ~ZipReadHelper();
  ZipReadHelper(const ZipReadHelper&) = delete;
  ZipReadHelper& operator=(const ZipReadHelper&) = delete;

  // Writes every entry below directory. The archive comes from outside, so before anything is
  // written every entry is checked: an absolute name, a drive letter, a backslash, a ".."
  // component or a symbolic link refuses the whole archive, and so do declared sizes adding up
  // to more than sizeLimit bytes, or more than entriesMax entries; the bytes actually unpacked
  // are held to the same limit. The texts of the two limits name their settings
  // (zip_extract_limit_bytes, zip_extract_entries_max).
  // Raises FileRead "Error extracting files from .zip archive '<path>' to '<directory>'..."
  // with the reason.
  void extractAllTo(const std::string& directory, uint64_t sizeLimit, uint64_t entriesMax);

 private:
  [[noreturn]] void extractFail(const std::string& directory, const std::string& reason) const;

  std::string m_path;
  void* m_zip = nullptr;
};

}  // namespace QV
