// The machine id: the first usable line among the sources and the bytes kept of it, the failure
// when no source has one, and the system's sources in order.
#include "qv_machine_id.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv_test_env.h"
#include "qv_test_errors.h"

namespace {

namespace fs = std::filesystem;

// Checks how the machine id is picked from an ordered list of source files. The fixture gives each
// test a directory of its own, where sourceMake writes sources byte for byte and missing names a
// path that is never created. The tests pass those paths to machineIdGet and compare the id or the
// error. The default source list is checked as plain data, without reading the files.
class MachineIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::path(QVTest::testRootGet()) /
            ("machine_id_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::string sourceMake(const std::string& name, const std::string& content) {
    const fs::path path = m_dir / name;
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is returned. Binary mode keeps "\r\n" as written, and reusing a name replaces the
    // old content.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::string missing() const { return (m_dir / "missing").string(); }

  fs::path m_dir;
};

TEST_F(MachineIdTest, FirstSourceWithAnIdWins) {
  // Literals are split after some hex escapes because an escape takes every hex digit that
  // follows: "\x01d" would be the single byte 0x1d.
  const struct {
    const char* what;
    std::vector<std::string> contents;  // "<missing>" for a source that does not exist
    std::string expected;
  } cases[] = {
      {"first source", {"abc123\n", "other\n"}, "abc123"},
      {"missing source skipped", {"<missing>", "second\n"}, "second"},
      {"blank source skipped", {" \t\r\n", "third"}, "third"},
      {"empty source skipped", {"", "fourth"}, "fourth"},
      {"only the first line counts", {"line1\nline2\n"}, "line1"},
      {"text ends at a NUL", {std::string("ab\0cd", 5)}, "ab"},
      {"blanks and control bytes dropped inside",
       {std::string("  a b\tc\x01" "d\x7f" "e\x80\x9f" "f  ")},
       "abcdef"},
      {"bytes from 0xA0 kept", {"x\xa0\xff" "y"}, "x\xa0\xff" "y"},
      {"at most 255 bytes", {std::string(300, 'k')}, std::string(255, 'k')},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sources;
    // The index sets the order of preference: {"<missing>", "second\n"} becomes the absent path,
    // then source1.
    for (size_t i = 0; i < c.contents.size(); i++)
      sources.push_back(c.contents[i] == "<missing>" ? missing()
                                                     : sourceMake("source" + std::to_string(i), c.contents[i]));
    EXPECT_EQ(QV::machineIdGet(sources), c.expected) << c.what;
  }
}

TEST_F(MachineIdTest, NoUsableSourceFails) {
  const std::vector<std::vector<std::string>> sourceLists = {
      {},
      {missing()},
      {sourceMake("blank", " \n"), sourceMake("controls", "\x01\x02\x7f\x85"), missing()},
  };
  for (const auto& sources : sourceLists) {
    // The sizes 0, 1 and 3 differ, so the trace identifies the failing list.
    SCOPED_TRACE(sources.size());
    QVTest::expectRaise<std::runtime_error>([&] { QV::machineIdGet(sources); }, "Failed to obtain system ID");
  }
}

TEST(MachineIdDefaults, SystemSourcesInOrder) {
  // The parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(QV::machineIdSourcesDefault(),
            (std::vector<std::string>{"/etc/machine-id", "/var/lib/dbus/machine-id", "/sys/class/dmi/id/product_uuid"}));
}

}  // namespace
