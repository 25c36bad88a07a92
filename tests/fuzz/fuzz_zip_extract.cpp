// The zip extraction of downloaded model archives on any archive bytes: the archive is written
// to a file and unpacked into a fresh folder with a small size limit. Whatever the archive
// holds, it is either refused with the framework's error or unpacked, and nothing ever lands
// outside the target folder: afterwards the work folder holds only the archive and the target,
// and the target holds no symbolic link and no more bytes than the limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qv_error_handling.h"
#include "qv_test_env.h"
#include "qv_zip_helpers.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSizeLimit = 1 << 20;
constexpr uint64_t kEntriesMax = 1000;

void check(bool condition, const std::string& what) {
  if (!condition) {
    std::fprintf(stderr, "zip extraction fault: %s\n", what.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Below the tests' own root folder: the target's parent is a folder of its own, so an entry
  // that escaped the target would show up beside it.
  static const fs::path work = fs::path(QVTest::testRootGet()) / "zip" / "work";
  const fs::path archive = work / "archive.zip";
  const fs::path target = work / "target";
  std::error_code ec;
  fs::remove_all(work.parent_path(), ec);
  fs::create_directories(target);
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  try {
    QV::ZipReadHelper zip(archive.string());
    zip.extractAllTo(target.string(), kSizeLimit, kEntriesMax);
  } catch (const QVException&) {
    // refused with the framework's error
  }

  for (const auto& entry : fs::directory_iterator(work.parent_path()))
    check(entry.path() == work, "written beside the work folder: " + entry.path().string());
  for (const auto& entry : fs::directory_iterator(work))
    check(entry.path() == archive || entry.path() == target, "written beside the target: " + entry.path().string());
  uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    const fs::file_status status = fs::symlink_status(entry.path());
    check(!fs::is_symlink(status), "a symbolic link: " + entry.path().string());
    if (fs::is_regular_file(status))
      bytes += fs::file_size(entry.path());
  }
  check(bytes <= kSizeLimit, "more bytes than the limit");
  return 0;
}
