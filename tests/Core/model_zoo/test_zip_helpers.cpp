// Unpacking downloaded archives: entries that would land outside the target folder, links and
// oversized archives refuse the whole archive before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud_stand_in.h"
#include "qv_test_errors.h"
#include "qv_zip_helpers.h"

namespace fs = std::filesystem;
using nlohmann::json;
using QV::ErrorCode;

namespace {

// Counts files and folders at every depth below the directory, without the directory itself. The
// default iterator options list a symbolic link but do not follow it, so a stray link adds one to
// the count. The directory must exist, or the iterator throws and the test fails.
size_t entriesBelow(const fs::path& directory) {
  size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(directory); it != fs::recursive_directory_iterator(); ++it)
    ++count;
  return count;
}

TEST(ZipReadHelper, UnsafeEntriesRefuseTheWholeArchive) {
  struct Case {
    std::string name;
    json entry;
    std::string reason;
  };
  // "parent inside" starts with a harmless folder: m goes one level down, the first ".." returns
  // to the target and the second leaves it for the root. A check of the name's beginning alone
  // would miss that. Each reason is the tail of the message, after the quoted entry name.
  const Case cases[] = {
      {"absolute", {{"name", "/tmp/evil.txt"}, {"text", "x"}}, "has an absolute path"},
      {"parent", {{"name", "../evil.txt"}, {"text", "x"}}, "leaves the archive's folder"},
      {"parent inside", {{"name", "m/../../evil.txt"}, {"text", "x"}}, "leaves the archive's folder"},
      {"backslash", {{"name", "m\\..\\..\\evil.txt"}, {"text", "x"}}, "holds a backslash"},
      {"drive", {{"name", "C:/evil.txt"}, {"text", "x"}}, "names a drive"},
      {"link", {{"name", "m/link"}, {"symlink", "/etc/passwd"}}, "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = QVTest::scratchDirectoryMake();
    // The target sits one level below the scratch root, beside the archive, so a "../evil.txt"
    // that got through would land in the root, where the count below sees it.
    const fs::path target = root / "target";
    fs::create_directories(target);
    const std::string archive = (root / "a.zip").string();
    // A harmless entry first: nothing at all is written when a later one is refused.
    QVTest::zipMake({{"entries", {{{"name", "m/m.json"}, {"text", "{}"}}, c.entry}}}, archive);
    // Opened outside expectRaise: the refusal has to come from extractAllTo, and a failure to open
    // the archive fails the test instead of passing for it.
    QV::ZipReadHelper zip(archive);
    // 1 << 20 is 1048576 bytes, and the archive has two tiny entries, so neither limit can be what
    // refuses it.
    QVTest::expectRaise([&] { zip.extractAllTo(target.string(), 1 << 20, 100); }, ErrorCode::FileRead,
                        "Error extracting files from .zip archive '" + archive + "' to '" + target.string() +
                            "': entry '" + c.entry["name"].get<std::string>() + "' " + c.reason);
    // Had the harmless entry been unpacked, the folder m and its m.json would bring the count to
    // 5.
    EXPECT_EQ(entriesBelow(root), 3u);  // a.zip, its spec, target
    EXPECT_TRUE(fs::is_empty(target));
  }
}

TEST(ZipReadHelper, ArchivesPastTheSizeOrEntryLimitAreRefused) {
  const fs::path root = QVTest::scratchDirectoryMake();
  const std::string archive = (root / "a.zip").string();
  // Three entries, the folder included, and 600 + 600 = 1200 bytes unpacked. Each file alone stays
  // under 1000 bytes, so the first case fails on the sum.
  QVTest::zipMake({{"entries", {{{"name", "m/"}},
                                {{"name", "m/a"}, {"text", std::string(600, 'a')}},
                                {{"name", "m/b"}, {"text", std::string(600, 'b')}}}}},
                  archive);
  struct Case {
    uint64_t bytes;
    uint64_t entries;
    std::string refusal;  // empty: unpacked
  };
  // Both limits are inclusive: 1200 bytes and 3 entries just pass. A limit of 2 refuses two files
  // and a folder, so folder entries count too, and 0 means no entries, not unlimited.
  const Case cases[] = {
      {1000, 3, ": the unpacked size passes the limit of 1000 bytes (setting zip_extract_limit_bytes)"},
      {1200, 2, ": the archive holds more than 2 entries (setting zip_extract_entries_max)"},
      {1200, 0, ": the archive holds more than 0 entries (setting zip_extract_entries_max)"},
      {1200, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + std::to_string(c.entries) + " entries");
    // A target for each case, such as t1000_3, keeps one case's files out of another's checks. It
    // is not created beforehand.
    const fs::path target = root / ("t" + std::to_string(c.bytes) + "_" + std::to_string(c.entries));
    if (c.refusal.empty()) {
      QV::ZipReadHelper(archive).extractAllTo(target.string(), c.bytes, c.entries);
      // m/b is the last entry, so its full text shows that unpacking ran to the end.
      EXPECT_EQ(QVTest::fileRead((target / "m" / "b").string()), std::string(600, 'b'));
      continue;
    }
    QVTest::expectRaise([&] { QV::ZipReadHelper(archive).extractAllTo(target.string(), c.bytes, c.entries); },
                        ErrorCode::FileRead,
                        "Error extracting files from .zip archive '" + archive + "' to '" + target.string() + "'" +
                            c.refusal);
    // Holds whether or not the target folder itself was made; what counts is that the first entry
    // left nothing behind.
    EXPECT_FALSE(fs::exists(target / "m"));
  }
}

TEST(ZipReadHelper, UnreadableArchivesRaiseWithTheirCode) {
  const fs::path root = QVTest::scratchDirectoryMake();
  const std::string corrupt = (root / "corrupt.zip").string();
  QVTest::zipMake({{"corrupt", true}}, corrupt);
  // The constructor itself raises, before any extraction is asked for. Both failures here carry
  // the same ErrorCode, so the number in the message tells an unreadable archive from an absent
  // one.
  QVTest::expectRaise([&] { QV::ZipReadHelper zip(corrupt); }, ErrorCode::FileRead,
                      "Error opening .zip archive '" + corrupt + "' for reading (error code -103)");
  const std::string missing = (root / "missing.zip").string();
  QVTest::expectRaise([&] { QV::ZipReadHelper zip(missing); }, ErrorCode::FileRead,
                      "Error opening .zip archive '" + missing + "' for reading (error code -1)");
}

TEST(ZipReadHelper, NestedFoldersAndDotComponentsUnpackBelowTheTarget) {
  const fs::path root = QVTest::scratchDirectoryMake();
  const std::string archive = (root / "a.zip").string();
  // m/sub/deep has no folder entry of its own, so the missing parents must be made from the file's
  // name. The "." components drop out: ./m/./g.txt becomes m/g.txt.
  QVTest::zipMake({{"entries", {{{"name", "m/"}},
                                {{"name", "m/sub/deep/f.txt"}, {"text", "deep"}},
                                {{"name", "./m/./g.txt"}, {"text", "dot"}}}}},
                  archive);
  const fs::path target = root / "t";
  QV::ZipReadHelper(archive).extractAllTo(target.string(), 1 << 20, 100);
  EXPECT_EQ(QVTest::fileRead((target / "m" / "sub" / "deep" / "f.txt").string()), "deep");
  EXPECT_EQ(QVTest::fileRead((target / "m" / "g.txt").string()), "dot");
}

}  // namespace
