#include "qv_file_utilities.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include "qv_error_handling.h"
#include "qv_platform.h"

namespace fs = std::filesystem;

namespace QV {
namespace FileHelper {

namespace {

// A directory opens like a file here but reads as nothing; report it as unreadable instead of
// handing back an empty text as if it were an empty file.
// Nor is anything but a regular file read: opening a FIFO waits for a writer, and a device
// such as /dev/zero never ends.
std::ifstream readableOpen(const std::string& path, bool byteMode, uint64_t sizeLimit) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  std::ifstream in;
  if (!ec && fs::exists(status) && !fs::is_directory(status)) {
    if (!fs::is_regular_file(status))
      QV_ERROR(ErrorCode::FileRead, "Error reading file " + path + ": not a regular file");
    const uintmax_t size = fs::file_size(path, ec);
    if (sizeLimit != 0 && !ec && size > sizeLimit)
      QV_ERROR(ErrorCode::FileRead,
               "Error reading file " + path + ": larger than " + std::to_string(sizeLimit) + " bytes");
    in.open(path, byteMode ? std::ios::in | std::ios::binary : std::ios::in);
  }
  if (!in.is_open())
    QV_ERROR(ErrorCode::FileRead, "Error reading file " + path);
  return in;
}

std::string ownModulePath() {
  // Every module links its own copy of this code, so an address inside it names the module.
  return Platform::modulePathOfAddress(reinterpret_cast<const void*>(&ownModulePath));
}

}  // namespace

std::string file2string(const std::string& path, bool byteMode, uint64_t sizeLimit) {
  std::ifstream in = readableOpen(path, byteMode, sizeLimit);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<unsigned char> file2vector(const std::string& path) {
  std::ifstream in = readableOpen(path, true, 0);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A stream without a size (a pipe, a device) cannot be read this way.
  if (size < 0 || static_cast<unsigned long long>(size) > std::vector<unsigned char>().max_size())
    QV_ERROR(ErrorCode::FileRead, "Error reading file " + path);
  std::vector<unsigned char> bytes(static_cast<size_t>(size), 0);
  in.seekg(0, std::ios::beg);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank while being read gives what was there.
  bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

void fileReadableCheck(const std::string& path) { readableOpen(path, true, 0); }

void modulePathGet(std::string* directory, std::string* name, bool executable) {
  std::string path = executable ? Platform::executablePathGet() : ownModulePath();
  std::replace(path.begin(), path.end(), '\\', '/');
  pathSplit(path, directory, name, nullptr);
}

void pathSplit(const std::string& path, std::string* directory, std::string* stem, std::string* extension) {
  const fs::path p(path);
  if (directory) {
    *directory = p.parent_path().string();
    if (!directory->empty() && directory->back() != '/')
      *directory += '/';
  }
  if (stem)
    *stem = p.stem().string();
  if (extension) {
    const std::string dotted = p.extension().string();
    *extension = dotted.empty() ? std::string() : dotted.substr(1);
  }
}

std::string moduleFileNameGet() { return ownModulePath(); }

bool configFileLocate(std::string* path) {
  std::string executableDir;
  modulePathGet(&executableDir, nullptr, true);
  std::string candidate = executableDir + "qv.json";
  bool found = fs::exists(candidate);
  if (!found) {
    candidate = (fs::current_path() / "qv.json").string();
    found = fs::exists(candidate);
  }
  if (path)
    *path = candidate;
  return found;
}

std::string tempDirectoryCreate(unsigned attempts, const std::string& parent) {
  const fs::path base = parent.empty() ? fs::temp_directory_path() : fs::path(parent);
  static std::mutex generatorMutex;
  static std::mt19937 generator{std::random_device{}()};
  for (unsigned attempt = 0; attempt < attempts; ++attempt) {
    uint64_t number;
    {
      std::lock_guard<std::mutex> lock(generatorMutex);
      const uint64_t high = generator();
      number = (high << 32) | static_cast<uint32_t>(generator());
    }
    const fs::path candidate = base / std::to_string(number);
    if (fs::create_directory(candidate))
      return candidate.string();
  }
  throw std::runtime_error("could not find non-existing directory");
}

bool directoryEnsure(const std::string& directory) {
  const fs::path target(directory);
  if (fs::exists(target))
    return false;
  // Every level made here is its owner's only, as per-user data folders are: logs, caches and
  // lock files inside must not be open to other local users.
  fs::path partial;
  for (const fs::path& part : target) {
    partial /= part;
    if (part.empty() || fs::exists(partial))
      continue;
    std::error_code ec;
    if (fs::create_directory(partial, ec))
      fs::permissions(partial, fs::perms::owner_all, fs::perm_options::replace);
    else if (ec && !fs::is_directory(partial))
      throw fs::filesystem_error("create_directories", partial, ec);
  }
  return true;
}

uint64_t directorySizeGet(const std::string& directory) {
  uint64_t total = 0;
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(directory, fs::directory_options::skip_permission_denied)) {
    if (entry.is_regular_file() && !entry.is_symlink())
      total += entry.file_size();
  }
  return total;
}

std::string trailingSlashAppend(const std::string& path) {
  if (path.empty())
    return std::string();
  std::string result = path;
  if (result.back() != '/' && result.back() != '\\')
    result += '/';
  std::replace(result.begin(), result.end(), '\\', '/');
  return result;
}

}  // namespace FileHelper

void osErrorCheck(const std::string& name, const std::string& context) {
  const int error = Platform::osErrorLast();
  if (error == 0)
    return;
  throw std::runtime_error(context + " '" + name + "': " + Platform::osErrorText(error));
}

}  // namespace QV
