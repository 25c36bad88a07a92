// File helpers: path splitting, the module's own path, whole-file reads and their size limit,
// where the settings file is found, temporary and ensured directories, directory sizes, and
// system errors as exceptions.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv_error_handling.h"
#include "qv_file_utilities.h"
#include "qv_env_override.h"
#include "qv_lock_holder_client.h"
#include "qv_platform.h"
#include "qv_test_env.h"
#include "qv_test_errors.h"

namespace fs = std::filesystem;
using QV::FileHelper::configFileLocate;

namespace {

// Binary mode keeps bytes such as CR LF and NUL as given. Opening truncates, so a test may write
// the same path again, and the stream closes on return, so the content is on file before the
// caller reads it.
void filesFileWrite(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A fresh directory under the test root.
fs::path scratchMake(const std::string& name) {
  const fs::path dir = fs::path(QVTest::testRootGet()) / name;
  // Leftovers of an earlier run would upset tests that count sizes, expect an empty directory or
  // copy a file to a new name. A missing directory is no error for remove_all, so a first run
  // passes too.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Guard for the working directory, which belongs to the whole process. The old one is saved in the
// member initializer, before the constructor body changes it, and the destructor puts it back even
// when an ASSERT leaves the test early, so later tests see the directory they expect.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const fs::path& dir) : m_saved(fs::current_path()) { fs::current_path(dir); }
  ~CurrentDirectory() { fs::current_path(m_saved); }

 private:
  fs::path m_saved;
};

}  // namespace

// The directory keeps its trailing slash and the extension loses its dot. The last dot of the name
// splits it, so archive.tar.gz gives archive.tar and gz, while a dot that starts the name splits
// nothing: .profile is all stem.
TEST(FileHelper, PathSplitGivesDirectoryStemAndExtension) {
  struct Case {
    std::string path, directory, stem, extension;
  };
  const Case cases[] = {
      {"C:/a/b/x.pyd", "C:/a/b/", "x", "pyd"},
      {"x.pyd", "", "x", "pyd"},
      {"/opt/zoo/archive.tar.gz", "/opt/zoo/", "archive.tar", "gz"},
      {"/home/u/.profile", "/home/u/", ".profile", ""},
      {"/home/u/.config.json", "/home/u/", ".config", "json"},
      {"models/noext", "models/", "noext", ""},
      {"/x.so", "/", "x", "so"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    // Filled beforehand, so an empty part must really be written as empty: for "x.pyd" the
    // directory has to change from "stale" to "".
    std::string directory = "stale", stem = "stale", extension = "stale";
    QV::FileHelper::pathSplit(c.path, &directory, &stem, &extension);
    EXPECT_EQ(directory, c.directory) << c.path;
    EXPECT_EQ(stem, c.stem) << c.path;
    EXPECT_EQ(extension, c.extension) << c.path;
  }
  // Parts not asked for are left alone.
  std::string extension;
  QV::FileHelper::pathSplit("/a/b.c", nullptr, nullptr, &extension);
  EXPECT_EQ(extension, "c");
}

// Backslashes become slashes and exactly one slash ends the result, whether or not the input had
// one. An empty path stays empty, since a slash added to it would name the root directory.
TEST(FileHelper, TrailingSlashAppendGivesGenericDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"C:\\dir", "C:/dir/"},
      {"C:/dir/", "C:/dir/"},
      {"C:\\dir\\", "C:/dir/"},
      {"/var/cache", "/var/cache/"},
      {"rel", "rel/"},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(QV::FileHelper::trailingSlashAppend(path), expected) << path;
}

TEST(FileHelper, ModulePathNamesExecutableAndModule) {
  const std::string binDir = QVTest::binDirGet() + "/";

  std::string directory, name;
  // The last argument chooses whose path is meant: true the running executable, false the module
  // that contains the helper code. Both strings come back split, the directory with its slash and
  // the name without extension.
  QV::FileHelper::modulePathGet(&directory, &name, true);
  EXPECT_EQ(directory, binDir);
  EXPECT_EQ(name, "test_utilities");
  // The test program links the helpers itself, so it is also "this module".
  QV::FileHelper::modulePathGet(&directory, &name, false);
  EXPECT_EQ(directory, binDir);
  EXPECT_EQ(name, "test_utilities");
  EXPECT_EQ(QV::FileHelper::moduleFileNameGet(), QV::Platform::executablePathGet());

  // Inside a loaded module the module names itself, and only its last extension goes.
  const std::string modulePath = binDir + "qv_fixture_files.cpython-311-x86_64-linux-gnu.so";
  // RTLD_NOW resolves the module's functions at load, so a missing one fails here with dlerror's
  // text and not in the middle of a call. RTLD_LOCAL keeps its symbols from serving libraries
  // loaded later.
  void* handle = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using TextGet = const char* (*)();
  auto directoryGet = reinterpret_cast<TextGet>(dlsym(handle, "fixtureModuleDirectoryGet"));
  auto nameGet = reinterpret_cast<TextGet>(dlsym(handle, "fixtureModuleNameGet"));
  auto fileNameGet = reinterpret_cast<TextGet>(dlsym(handle, "fixtureModuleFileNameGet"));
  ASSERT_TRUE(directoryGet && nameGet && fileNameGet);
  // The functions live in the module, so they are called and their texts compared before dlclose,
  // after which the pointers may no longer be used.
  EXPECT_EQ(std::string(directoryGet()), binDir);
  // The name has several dots, and ".so" alone is dropped; the Python tag before it stays part of
  // the name.
  EXPECT_EQ(std::string(nameGet()), "qv_fixture_files.cpython-311-x86_64-linux-gnu");
  EXPECT_EQ(std::string(fileNameGet()), modulePath);
  dlclose(handle);
}

TEST(FileHelper, WholeFileReadsKeepEveryByte) {
  const fs::path dir = scratchMake("reads");
  // Empty content, mixed line ends and bytes outside plain text. The length 6 is given because a
  // string made from the bare literal would end at its leading NUL and be empty.
  const std::string contents[] = {
      "",
      "line one\r\nline two\n",
      std::string("\0\x01\xff\x7f\n\r", 6),
  };
  for (const std::string& content : contents) {
    const fs::path file = dir / "data.bin";
    filesFileWrite(file, content);
    // Either value of the second argument must give the same bytes for a file that can be read, so
    // CR LF is not turned into LF and a NUL does not end the text.
    EXPECT_EQ(QV::FileHelper::file2string(file.string(), true), content);
    EXPECT_EQ(QV::FileHelper::file2string(file.string(), false), content);
    EXPECT_EQ(QV::FileHelper::file2vector(file.string()), std::vector<unsigned char>(content.begin(), content.end()));
  }
}

TEST(FileHelper, UnreadableFileRaisesReadFailure) {
  const fs::path dir = scratchMake("unreadable");
  // A directory opens like a file here but has no content: it must not read as an empty file.
  const std::string paths[] = {(dir / "missing.json").string(), dir.string()};
  for (const std::string& path : paths) {
    // Both readers run on each path, 0 the string reader and 1 the vector reader, since they must
    // fail with the same code and text.
    for (int reader = 0; reader < 2; ++reader) {
      SCOPED_TRACE(path);
      const auto raised = QVTest::expectRaise(
          [&] {
            if (reader == 0)
              QV::FileHelper::file2string(path, true);
            else
              QV::FileHelper::file2vector(path);
          },
          QV::ErrorCode::FileRead, "Error reading file " + path);
      // expectRaise has already compared code and message; the error it returns lets the test
      // check severity and heading as well.
      EXPECT_EQ(raised.severity, static_cast<int>(QV::ErrorSeverity::Error));
      EXPECT_EQ(raised.head, "[ERROR]File reading failure");
    }
  }
}

TEST(FileHelper, OnlyRegularFilesAreReadAndASizeLimitIsCheckedFirst) {
  // Devices: /dev/zero would never end, and a FIFO would wait for a writer the same way.
  for (const std::string path : {"/dev/zero", "/dev/null"}) {
    for (int reader = 0; reader < 2; ++reader) {
      SCOPED_TRACE(path);
      QVTest::expectRaise(
          [&] {
            if (reader == 0)
              QV::FileHelper::file2string(path, false);
            else
              QV::FileHelper::file2vector(path);
          },
          QV::ErrorCode::FileRead, "Error reading file " + path + ": not a regular file");
    }
  }
  const fs::path dir = scratchMake("limited");
  const fs::path file = dir / "labels.json";
  filesFileWrite(file, std::string(100, 'x'));
  // The limit is inclusive: the file of 100 bytes passes with a limit of 100 and is refused with
  // 99. The refusal names the limit, not the size of the file.
  EXPECT_EQ(QV::FileHelper::file2string(file.string(), false, 100).size(), 100u);
  QVTest::expectRaise([&] { QV::FileHelper::file2string(file.string(), false, 99); }, QV::ErrorCode::FileRead,
                      "Error reading file " + file.string() + ": larger than 99 bytes");
}

// Works as long as no qv.json lies beside the test program, because that place is searched before
// the current directory.
TEST(FileHelper, ConfigFileFoundInCurrentDirectoryOrReportedMissing) {
  const fs::path withFile = scratchMake("cwd-with-config");
  filesFileWrite(withFile / "qv.json", "{}");
  const fs::path empty = scratchMake("cwd-empty");

  std::string path = "stale";
  {
    CurrentDirectory cwd(withFile);
    EXPECT_TRUE(configFileLocate(&path));
    // Compared with current_path() and not withFile, because the system reports the directory with
    // symbolic links resolved, which may differ from the path used to enter it.
    EXPECT_EQ(path, (fs::current_path() / "qv.json").string());
    EXPECT_TRUE(configFileLocate(nullptr));
  }
  {
    CurrentDirectory cwd(empty);
    // When nothing is found the result is false, yet the path is still written: it names the place
    // in the current directory where the file was expected, so a caller can report it.
    EXPECT_FALSE(configFileLocate(&path));
    EXPECT_EQ(path, (fs::current_path() / "qv.json").string());
  }
}

TEST(FileHelper, ConfigFileBesideExecutableComesFirst) {
  // A copy of a helper program next to its own qv.json; the current directory has one too.
  const fs::path exeDir = scratchMake("exe-with-config");
  const fs::path program = exeDir / "qv_lock_holder";
  // The search depends on where the running program lies, so a copy is placed in a directory of
  // its own. That leaves the real program directory without a qv.json, which other tests count on.
  fs::copy_file(QVTest::lockHolderPath(), program);
  filesFileWrite(exeDir / "qv.json", "{}");
  const fs::path cwdDir = scratchMake("cwd-also-config");
  filesFileWrite(cwdDir / "qv.json", "{}");
  const fs::path out = exeDir / "result.txt";

  // Changed before the child is started, so a child that inherits the directory finds a second
  // qv.json there and has to choose.
  CurrentDirectory cwd(cwdDir);
  QV::Platform::ChildProcess child(program.string(), {"config", out.string()});
  // The wait has a time limit, so a child that hangs fails the test. The exit code is checked
  // next, before the result file is read, as a failed child may not have written it.
  ASSERT_TRUE(child.wait(QVTest::kHolderWaitMs));
  ASSERT_EQ(child.exitGet().code, 0);
  // The file in exeDir is expected; the path of the one in cwdDir here would mean that the order
  // of the search had changed.
  EXPECT_EQ(QVTest::fileRead(out.string()), "1\n" + (exeDir / "qv.json").string());
}

TEST(FileHelper, TempDirectoryCreateMakesFreshDirectories) {
  const fs::path temp = scratchMake("tmp");
  QVTest::EnvOverride tmpdir("TMPDIR", temp.string());

  // With 0 as the first argument no directory is made and the call raises, where later calls with
  // 10 succeed.
  QVTest::expectRaise<std::runtime_error>([] { QV::FileHelper::tempDirectoryCreate(0); },
                                          "could not find non-existing directory");

  // A set drops duplicates, so a size of 3 after three calls proves that the names differ.
  std::set<std::string> made;
  for (int i = 0; i < 3; ++i) {
    const fs::path dir = QV::FileHelper::tempDirectoryCreate(10);
    EXPECT_EQ(dir.parent_path(), temp);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    // npos means that no character other than a digit was found in the name.
    EXPECT_EQ(dir.filename().string().find_first_not_of("0123456789"), std::string::npos) << dir;
    made.insert(dir.string());
  }
  EXPECT_EQ(made.size(), 3u);

  const fs::path parent = scratchMake("parent");
  // A parent given as second argument takes the place of TMPDIR, which is still overridden here.
  const fs::path inParent = QV::FileHelper::tempDirectoryCreate(10, parent.string());
  EXPECT_EQ(inParent.parent_path(), parent);
  EXPECT_TRUE(fs::is_directory(inParent));
}

TEST(FileHelper, DirectoryEnsureCreatesOnceWithParents) {
  const fs::path root = scratchMake("ensure");
  // Group read and execute are added on purpose: a parent wrongly closed to its owner alone would
  // then show in the check below.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::path nested = root / "a" / "b" / "c";
  EXPECT_TRUE(QV::FileHelper::directoryEnsure(nested.string()));
  EXPECT_TRUE(fs::is_directory(nested));
  // Only the levels it made are closed to others; the existing parent keeps its permissions.
  for (const fs::path& made : {root / "a", root / "a" / "b", nested})
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  filesFileWrite(nested / "kept.txt", "x");
  // False means that the directory was already there. It is no failure, and what the directory
  // holds must survive.
  EXPECT_FALSE(QV::FileHelper::directoryEnsure(nested.string()));
  EXPECT_TRUE(fs::exists(nested / "kept.txt"));

  // A file in the way is an error of the standard library, not a silent success.
  filesFileWrite(root / "file", "x");
  // The text is the standard library's own, with the full path that was asked for, so its wording
  // depends on that library.
  QVTest::expectRaise<fs::filesystem_error>(
      [&] { QV::FileHelper::directoryEnsure((root / "file" / "sub").string()); },
      "filesystem error: create_directories: Not a directory [" + (root / "file" / "sub").string() + "]");
}

TEST(FileHelper, DirectorySizeCountsRegularFilesOnly) {
  const fs::path root = scratchMake("size");
  fs::create_directories(root / "sub" / "deeper");
  // The sizes give each mistake its own sum: 100 + 0 + 1000 + 7 = 1107. Counting the link to a.bin
  // would add 100, following the link to sub would add 1007.
  filesFileWrite(root / "a.bin", std::string(100, 'a'));
  filesFileWrite(root / "empty.bin", "");
  filesFileWrite(root / "sub" / "b.bin", std::string(1000, 'b'));
  filesFileWrite(root / "sub" / "deeper" / "c.bin", std::string(7, 'c'));
  // Links are neither counted nor followed.
  fs::create_symlink(root / "a.bin", root / "link-to-file");
  fs::create_directory_symlink(root / "sub", root / "link-to-dir");
  EXPECT_EQ(QV::FileHelper::directorySizeGet(root.string()), 1107u);

  // A directory that denies access is skipped (a privileged user is not denied and counts it).
  fs::create_directory(root / "locked");
  filesFileWrite(root / "locked" / "d.bin", std::string(50, 'd'));
  fs::permissions(root / "locked", fs::perms::none);
  // With an error code the iterator reports a refusal instead of throwing. The probe tells whether
  // this user is denied: if so the sum stays 1107, otherwise the 50 bytes of d.bin make it 1157.
  std::error_code denied;
  fs::directory_iterator probe(root / "locked", denied);
  const uint64_t expected = denied ? 1107u : 1157u;
  EXPECT_EQ(QV::FileHelper::directorySizeGet(root.string()), expected);
  // Access is given back so that the next run's scratchMake can empty and remove the directory.
  fs::permissions(root / "locked", fs::perms::owner_all);

  QVTest::expectRaise<fs::filesystem_error>(
      [&] { QV::FileHelper::directorySizeGet((root / "missing").string()); },
      "filesystem error: recursive directory iterator cannot open directory: No such file or directory [" +
          (root / "missing").string() + "]");
}

TEST(OsErrorCheck, ThrowsSystemTextOnlyWhenErrorIsSet) {
  struct Case {
    int error;
    const char* expected;  // null: nothing thrown
  };
  const Case cases[] = {
      {0, nullptr},
      {ENOENT, "Fail to create mutex 'qv_mutex_DUMMY-DUMMY_0': No such file or directory"},
      {EACCES, "Fail to create mutex 'qv_mutex_DUMMY-DUMMY_0': Permission denied"},
  };
  for (const Case& c : cases) {
    // osErrorCheck takes the error from errno, so it is set right before the call; a library call
    // in between could change it.
    errno = c.error;
    // Caught by hand because one table serves both outcomes: error 0 must pass in silence, the
    // others must throw. The text is built from the message, the quoted name and the system's
    // text, although the name is the first argument.
    try {
      QV::osErrorCheck("qv_mutex_DUMMY-DUMMY_0", "Fail to create mutex");
      EXPECT_EQ(c.expected, nullptr) << "nothing thrown for " << c.error;
    } catch (const std::runtime_error& e) {
      // Stops here if nothing should have been thrown, so the null pointer does not reach the text
      // comparison.
      ASSERT_NE(c.expected, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.expected);
    }
  }
}
