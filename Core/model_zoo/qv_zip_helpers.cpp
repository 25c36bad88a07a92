/*
 * Opens a zip archive through minizip and unpacks it below a directory in two passes. The first
 * pass walks the archive's directory, puts each name through entryRefusalGet and adds up the
 * declared sizes, so a refused archive leaves the disk untouched. The second pass walks the same
 * entries again in the same order and writes them, counting the real bytes against the same limit.
 * Failures of the archive, the limits and the file system all leave through extractFail, which
 * gives them one form of message.
 */
#include "qv_zip_helpers.h"

#include <unzip.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <vector>

#include "qv_checked_size.h"
#include "qv_error_handling.h"
#include "qv_settings.h"

namespace QV {

namespace fs = std::filesystem;

namespace {

// Zip's "made by" system number of Unix, and the file-type bits of its attributes.
constexpr unsigned kZipHostUnix = 3;
constexpr unsigned long kUnixTypeMask = 0170000;
constexpr unsigned long kUnixTypeSymlink = 0120000;
constexpr size_t kCopyChunk = 64 * 1024;

struct EntryInfo {
  std::string name;
  unz_file_info64 info{};
};

// Why an entry may not be unpacked below the target directory; empty when it may.
std::string entryRefusalGet(const EntryInfo& entry) {
  const std::string& name = entry.name;
  if (name.empty())
    return "has no name";
  if (name.find('\0') != std::string::npos)
    return "holds a NUL character";
  if (name.find('\\') != std::string::npos)
    return "holds a backslash";
  if (name.front() == '/')
    return "has an absolute path";
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) != 0 && name[1] == ':')
    return "names a drive";
  size_t start = 0;
  // The bound includes name.size() so that the last component is checked too: in "a/.." the second
  // round starts at 2, finds no slash, takes 4 as the end and compares "..". A name such as "..a"
  // passes, since its component is three characters long.
  while (start <= name.size()) {
    const size_t slash = std::min(name.find('/', start), name.size());
    if (name.compare(start, slash - start, "..") == 0 && slash - start == 2)
      return "leaves the archive's folder";
    start = slash + 1;
  }
  // The high byte of the version tells which system wrote the attributes; only for Unix do their
  // upper 16 bits hold a file mode. A link with mode 0120777 masks to 0120000 and is refused.
  if ((entry.info.version >> 8) == kZipHostUnix && ((entry.info.external_fa >> 16) & kUnixTypeMask) == kUnixTypeSymlink)
    return "is a symbolic link";
  return std::string();
}

}  // namespace

ZipReadHelper::ZipReadHelper(const std::string& path) : m_path(path) {
  m_zip = unzOpen64(path.c_str());
  if (m_zip == nullptr) {
    std::error_code ec;
    // unzOpen64 gives only null, so the code for the message is chosen here: a path that exists
    // counts as a bad archive, any other as a file error. The error_code overload keeps exists
    // from throwing its own error instead.
    const int code = fs::exists(path, ec) ? UNZ_BADZIPFILE : UNZ_ERRNO;
    QV_ERROR(ErrorCode::FileRead,
             "Error opening .zip archive '" + path + "' for reading (error code " + std::to_string(code) + ")");
  }
}

ZipReadHelper::~ZipReadHelper() {
  if (m_zip != nullptr)
    unzClose(m_zip);
}

void ZipReadHelper::extractFail(const std::string& directory, const std::string& reason) const {
  QV_ERROR(ErrorCode::FileRead,
           "Error extracting files from .zip archive '" + m_path + "' to '" + directory + "'" + reason);
}

void ZipReadHelper::extractAllTo(const std::string& directory, uint64_t sizeLimit, uint64_t entriesMax) {
  const auto codeText = [](int code) { return " (error code " + std::to_string(code) + ")"; };
  const std::string limitText = ": the unpacked size passes the limit of " + std::to_string(sizeLimit) +
                                " bytes (setting " + kSettingZipExtractLimitBytes + ")";

  // Every entry is checked before the first byte is written.
  std::vector<EntryInfo> entries;
  uint64_t declared = 0;
  for (int result = unzGoToFirstFile(m_zip); result != UNZ_END_OF_LIST_OF_FILE; result = unzGoToNextFile(m_zip)) {
    if (result != UNZ_OK)
      extractFail(directory, codeText(result));
    // Empty entries cost no bytes, but each one is a file on the disk and a record here.
    if (entries.size() >= entriesMax)
      extractFail(directory, ": the archive holds more than " + std::to_string(entriesMax) + " entries (setting " +
                                 kSettingZipExtractEntriesMax + ")");
    EntryInfo entry;
    result = unzGetCurrentFileInfo64(m_zip, &entry.info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (result != UNZ_OK)
      extractFail(directory, codeText(result));
    // The first call asked only for the sizes; this buffer fits the name it reported plus a
    // terminating NUL.
    std::vector<char> name(entry.info.size_filename + 1, '\0');
    result = unzGetCurrentFileInfo64(m_zip, &entry.info, name.data(), static_cast<uLong>(name.size()), nullptr, 0,
                                     nullptr, 0);
    if (result != UNZ_OK)
      extractFail(directory, codeText(result));
    // Assigned by length, not as a C string, so that a NUL inside the name survives for
    // entryRefusalGet to find.
    entry.name.assign(name.data(), entry.info.size_filename);
    const std::string refusal = entryRefusalGet(entry);
    if (!refusal.empty())
      extractFail(directory, ": entry '" + entry.name + "' " + refusal);
    // A running total over the entries: with a limit of 100, sizes 60 and 50 are refused at the
    // second entry.
    declared = checkedAdd(declared, entry.info.uncompressed_size, "zip archive '" + m_path + "'");
    if (declared > sizeLimit)
      extractFail(directory, limitText);
    entries.push_back(std::move(entry));
  }

  // Counts over the whole archive, not per entry, like the declared total.
  uint64_t written = 0;
  std::vector<char> buffer(kCopyChunk);
  int result = unzGoToFirstFile(m_zip);
  for (const EntryInfo& entry : entries) {
    if (result != UNZ_OK)
      extractFail(directory, codeText(result));
    const fs::path target = fs::path(directory) / fs::path(entry.name).lexically_normal();
    try {
      // A trailing slash marks a folder entry. back() needs a name that is not empty, which the
      // first pass ensured.
      if (entry.name.back() == '/') {
        fs::create_directories(target);
      } else {
        // An archive may list a file without listing its folders, so they are made here.
        fs::create_directories(target.parent_path());
        result = unzOpenCurrentFile(m_zip);
        if (result != UNZ_OK)
          extractFail(directory, codeText(result));
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out)
          extractFail(directory, ": cannot write '" + target.string() + "'");
        int read = 0;
        while ((read = unzReadCurrentFile(m_zip, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
          // Declared sizes may lie; the bytes themselves count.
          written += static_cast<uint64_t>(read);
          if (written > sizeLimit) {
            unzCloseCurrentFile(m_zip);
            extractFail(directory, limitText);
          }
          out.write(buffer.data(), read);
        }
        // Closing is where minizip reports a checksum mismatch, once the entry was read to its
        // end, so its result counts as much as that of the reads.
        const int closed = unzCloseCurrentFile(m_zip);
        if (read < 0 || closed != UNZ_OK)
          extractFail(directory, codeText(read < 0 ? read : closed));
        // A failed write above leaves the stream in a failed state, so this one test covers those
        // writes as well as the flush.
        if (!out.flush())
          extractFail(directory, ": cannot write '" + target.string() + "'");
      }
    } catch (const fs::filesystem_error& e) {
      extractFail(directory, std::string(": ") + e.what());
    }
    // Keeps the archive's position in step with the list. The result is tested at the top of the
    // next round, so the end-of-list code after the last entry raises nothing.
    result = unzGoToNextFile(m_zip);
  }
}

}  // namespace QV
