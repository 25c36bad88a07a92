// The error log and the application data folder: the folder's choice (made owner-only), log file
// names and backups, the log's lock, error and warning entries, overlong and concurrent ones, a
// second process's numbered files, rotation by size, and the limiter of the records a client
// causes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qv_error_handling.h"
#include "qv_env_override.h"
#include "qv_error_log.h"
#include "qv_platform_file.h"
#include "qv_test_env.h"
#include "qv_trace_test_support.h"

namespace fs = std::filesystem;

namespace {

// The variable set to value, or unset, for the lifetime of the result.
std::unique_ptr<QVTest::EnvOverride> envFor(const char* name, const std::optional<std::string>& value) {
  return value ? std::make_unique<QVTest::EnvOverride>(name, *value) : std::make_unique<QVTest::EnvOverride>(name);
}

std::string scratchDirMake(const std::string& name) {
  const std::string dir = QVTest::testRootGet() + "/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void fileWrite(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

unsigned permissionsGet(const std::string& path) {
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all);
}

const std::regex& timeLineGet() {
  static const std::regex line(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d \d{4}\n)");
  return line;
}

}  // namespace

namespace {
// The path a log file of that name takes in dir, given up again at once.
std::string logFileTake(const std::string& dir, const std::string& name) {
  QV::LockedLogFile file;
  EXPECT_TRUE(file.open(dir, name));
  return file.pathGet();
}
}  // namespace

TEST(AppDataDir, ChosenFromTheEnvironmentAndCreatedOwnerOnly) {
  const std::string root = scratchDirMake("appdata-choice");
  const unsigned rootPermissions = permissionsGet(root);
  struct Case {
    const char* title;
    std::optional<std::string> appData, xdg, home;
    std::string expected;
  };
  const Case cases[] = {
      {"APPDATA first", root + "/roaming", root + "/xdg", root + "/home", root + "/roaming/Quorvan/"},
      {"backslashes become slashes", root + "\\win", std::nullopt, std::nullopt, root + "/win/Quorvan/"},
      {"then XDG_DATA_HOME", std::nullopt, root + "/xdg", root + "/home", root + "/xdg/Quorvan/"},
      {"a relative XDG_DATA_HOME is ignored", std::nullopt, std::string("relative"), root + "/home",
       root + "/home/.local/share/Quorvan/"},
      {"then the home folder", std::nullopt, std::nullopt, root + "/home2", root + "/home2/.local/share/Quorvan/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const auto appData = envFor("APPDATA", c.appData);
    const auto xdg = envFor("XDG_DATA_HOME", c.xdg);
    const auto home = envFor("HOME", c.home);
    EXPECT_EQ(QV::appDataDirGet(), c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected));
    EXPECT_EQ(permissionsGet(c.expected), 0700u);
    EXPECT_EQ(QV::traceDirGet(), c.expected + "traces/");
  }
  // Created parents are owner-only as well; existing folders keep their permissions.
  EXPECT_EQ(permissionsGet(root + "/home2/.local"), 0700u);
  EXPECT_EQ(permissionsGet(root), rootPermissions);
}

TEST(AppDataDir, ExistingFolderIsLeftAsItIs) {
  const std::string root = scratchDirMake("appdata-existing");
  fs::create_directories(root + "/Quorvan");
  fs::permissions(root + "/Quorvan", fs::perms(0750), fs::perm_options::replace);
  QVTest::EnvOverride appData("APPDATA", root);
  EXPECT_EQ(QV::appDataDirGet(), root + "/Quorvan/");
  EXPECT_EQ(permissionsGet(root + "/Quorvan"), 0750u);
}

TEST(TimeString, HasTheFormOfCtime) {
  const std::string text = QV::timeStringGet();
  EXPECT_EQ(text.size(), 25u);
  EXPECT_TRUE(std::regex_match(text, timeLineGet())) << text;
}

TEST(LockedLogFile, MovesThePreviousFileOrPicksTheNextFreeName) {
  struct Case {
    const char* title;
    std::vector<std::string> existing;  // files present before (content = own name)
    std::vector<std::string> locked;    // of those, held by another writer
    std::string expected;
    std::vector<std::pair<std::string, std::string>> after;  // file -> content ("" = absent)
  };
  const Case cases[] = {
      {"nothing there", {}, {}, "qv_log.X.txt", {{"qv_log.X.bak", ""}}},
      {"previous file becomes the backup, replacing the older one",
       {"qv_log.X.txt", "qv_log.X.bak"},
       {},
       "qv_log.X.txt",
       {{"qv_log.X.txt", ""}, {"qv_log.X.bak", "qv_log.X.txt"}}},
      {"a file in use stays, the next number is taken",
       {"qv_log.X.txt"},
       {"qv_log.X.txt"},
       "qv_log.X.1.txt",
       {{"qv_log.X.txt", "qv_log.X.txt"}, {"qv_log.X.bak", ""}}},
      {"a numbered file not in use is moved in turn",
       {"qv_log.X.txt", "qv_log.X.1.txt"},
       {"qv_log.X.txt"},
       "qv_log.X.1.txt",
       {{"qv_log.X.txt", "qv_log.X.txt"}, {"qv_log.X.1.txt", ""}, {"qv_log.X.1.bak", "qv_log.X.1.txt"}}},
      {"two files in use",
       {"qv_log.X.txt", "qv_log.X.1.txt"},
       {"qv_log.X.txt", "qv_log.X.1.txt"},
       "qv_log.X.2.txt",
       {{"qv_log.X.txt", "qv_log.X.txt"}, {"qv_log.X.1.txt", "qv_log.X.1.txt"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string dir = scratchDirMake("paths") + "/logs";
    fs::create_directories(dir);
    for (const std::string& name : c.existing)
      fileWrite(dir + "/" + name, name);
    std::vector<std::unique_ptr<QV::Platform::ExclusiveFileLock>> locks;
    for (const std::string& name : c.locked) {
      locks.push_back(std::make_unique<QV::Platform::ExclusiveFileLock>());
      ASSERT_TRUE(locks.back()->acquireTry(dir + "/" + name, false));
    }
    EXPECT_EQ(logFileTake(dir, "qv_log.X.txt"), dir + "/" + c.expected);
    for (const auto& [name, content] : c.after)
      EXPECT_EQ(QVTest::fileRead(dir + "/" + name), content) << name;
  }
}

TEST(LockedLogFile, UsesOnlyTheNameOfAStoredPathAndCreatesTheDirectory) {
  const std::string dir = scratchDirMake("paths-stored") + "/new/deeper";
  EXPECT_EQ(logFileTake(dir + "/", "/elsewhere/qv_trace.M.txt"), dir + "/qv_trace.M.txt");
  EXPECT_TRUE(fs::is_directory(dir));
  fileWrite(dir + "/qv_trace.M.txt", "old");
  EXPECT_EQ(logFileTake(dir, dir + "/qv_trace.M.txt"), dir + "/qv_trace.M.txt");
  EXPECT_EQ(QVTest::fileRead(dir + "/qv_trace.M.bak"), "old");
}

// Every name held by others: no file, and nothing opened or truncated; a symbolic link at a name
// is passed over, and the file is written through the handle that holds the lock.
TEST(LockedLogFile, OpensOnlyWhatItLocked) {
  const std::string dir = scratchDirMake("locked");
  std::vector<std::unique_ptr<QV::Platform::ExclusiveFileLock>> others;
  for (int i = 0; i < 100; ++i) {
    const std::string name = dir + "/qv_log.X" + (i == 0 ? std::string() : "." + std::to_string(i)) + ".txt";
    fileWrite(name, "theirs");
    others.push_back(std::make_unique<QV::Platform::ExclusiveFileLock>());
    ASSERT_TRUE(others.back()->acquireTry(name, false));
  }
  QV::LockedLogFile file;
  EXPECT_FALSE(file.open(dir, "qv_log.X.txt"));
  EXPECT_FALSE(file.is_open());
  EXPECT_TRUE(file.pathGet().empty());
  file << "lost";
  EXPECT_FALSE(file.good());
  EXPECT_EQ(QVTest::fileRead(dir + "/qv_log.X.txt"), "theirs");
  EXPECT_EQ(QVTest::fileRead(dir + "/qv_log.X.99.txt"), "theirs");

  others.pop_back();  // .99 is free again, and a link stands at .98's place
  others.pop_back();
  fs::remove(dir + "/qv_log.X.98.txt");
  fs::create_symlink(dir + "/elsewhere", dir + "/qv_log.X.98.txt");
  ASSERT_TRUE(file.open(dir, "qv_log.X.txt"));
  EXPECT_EQ(file.pathGet(), dir + "/qv_log.X.99.txt");
  EXPECT_FALSE(fs::exists(dir + "/elsewhere"));
  EXPECT_EQ(QVTest::fileRead(dir + "/qv_log.X.99.bak"), "theirs");
  EXPECT_EQ(fs::status(file.pathGet()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  file << "mine " << 42 << '\n';
  file.close();
  EXPECT_EQ(QVTest::fileRead(dir + "/qv_log.X.99.txt"), "mine 42\n");
}

TEST(ExclusiveFileLock, OneHolderAtATime) {
  const std::string path = scratchDirMake("locks") + "/file";
  QV::Platform::ExclusiveFileLock first;
  QV::Platform::ExclusiveFileLock second;
  EXPECT_FALSE(first.acquireTry(path, false));  // missing and not to be created
  EXPECT_TRUE(first.acquireTry(path, true));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(second.acquireTry(path, false));
  first.release();
  EXPECT_TRUE(second.acquireTry(path, false));
  // A name moved away while locking does not count as locked by us.
  fs::rename(path, path + ".moved");
  QV::Platform::ExclusiveFileLock third;
  EXPECT_FALSE(third.acquireTry(path, false));
}

// The raiser's report: a level-0 point in the facility in use and an entry in the error log.
class RaiseReport : public testing::Test {
 protected:
  void SetUp() override {
    m_own = manageTracingFacility(nullptr);
    m_facility = std::make_unique<QVTest::TestFacility>();
    manageTracingFacility(m_facility.get());
  }
  void TearDown() override {
    manageTracingFacility(QVTrace::facilityOverrideClear());
    ASSERT_EQ(manageTracingFacility(nullptr), m_own);
  }
  std::vector<std::string> recordsGet() {
    std::vector<std::string> rests;
    static const std::regex prefix(R"(^[\[*] *\d+\.\d{6}\.\d : *\d+\.\d\] [A-Z]{2} )");
    for (const std::string& line : QVTest::recordLinesGet(m_facility->traceFileRead(0, ~uint64_t{0})))
      rests.push_back(std::regex_replace(line, prefix, ""));
    return rests;
  }
  // Text appended to this program's error log by f.
  template <class F>
  std::string logAppendGet(F f) {
    QV::ErrorLog::instance().messageWrite("\n");  // opens the log when this is the first write
    const std::string path = QV::ErrorLog::instance().fileNameGet();
    const size_t before = QVTest::fileRead(path).size();
    f();
    return QVTest::fileRead(path).substr(before);
  }

  QVTrace::TracingFacility* m_own = nullptr;
  std::unique_ptr<QVTest::TestFacility> m_facility;
};

TEST_F(RaiseReport, ErrorIsTracedAtLevelZeroAndLoggedWithTheTime) {
  std::string text;
  std::string location;
  const std::string appended = logAppendGet([&] {
    try {
      location = QV::errorLocationFormat(__FILE__, QV_LINE_TEXT, __PRETTY_FUNCTION__); QV_ERROR(QV::ErrorCode::IncorrectParameter, "m");
    } catch (const QVException& e) {
      text = e.what();
    }
  });
  EXPECT_EQ(text, "[ERROR]Incorrect value of parameter\nm\n" + location + "\n");
  ASSERT_GT(appended.size(), 25u);
  EXPECT_TRUE(std::regex_match(appended.substr(0, 25), timeLineGet())) << appended;
  EXPECT_EQ(appended.substr(25), text);
  // Written although no trace group is enabled.
  EXPECT_EQ(recordsGet(), std::vector<std::string>{"[0] - Incorrect value of parameter: m (" + location + ")"});
}

TEST_F(RaiseReport, WarningLeavesTheSameReportAndReturns) {
  std::string location;
  const std::string appended = logAppendGet([&] {
    location = QV::errorLocationFormat(__FILE__, QV_LINE_TEXT, __PRETTY_FUNCTION__); QV_WARNING(QV::ErrorCode::Timeout, "slow");
  });
  ASSERT_GT(appended.size(), 25u);
  EXPECT_EQ(appended.substr(25), "[WARNING]Timeout detected\nslow\n" + location + "\n");
  EXPECT_EQ(recordsGet(), std::vector<std::string>{"[0] - Timeout detected: slow (" + location + ")"});
}

TEST_F(RaiseReport, OverlongEntryIsCutTo2047Characters) {
  const std::string message(3000, 'q');
  const std::string appended = logAppendGet([&] {
    try {
      QV_ERROR(QV::ErrorCode::OperationFailed, message);
    } catch (const QVException&) {
    }
  });
  EXPECT_EQ(appended.size(), 2047u);
  EXPECT_EQ(appended.find('\0'), std::string::npos);
  EXPECT_EQ(appended.substr(25, 30), "[ERROR]Operation failed\nqqqqqq");
}

TEST_F(RaiseReport, ConcurrentErrorsAreLoggedAsWholeEntries) {
  constexpr int kThreads = 4;
  constexpr int kErrors = 100;
  const std::string appended = logAppendGet([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kErrors; ++i) {
          try {
            QV_ERROR(QV::ErrorCode::DeviceBusy, "thread " + std::to_string(t) + " error " + std::to_string(i));
          } catch (const QVException&) {
          }
        }
      });
    for (std::thread& thread : threads)
      thread.join();
  });
  // Each entry: time line, code line, message line, location line.
  const std::vector<std::string> lines = QVTest::linesSplit(appended);
  ASSERT_EQ(lines.size(), static_cast<size_t>(4 * kThreads * kErrors));
  std::vector<int> next(kThreads, 0);
  static const std::regex message(R"(thread (\d) error (\d+))");
  for (size_t i = 0; i < lines.size(); i += 4) {
    EXPECT_TRUE(std::regex_match(lines[i] + "\n", timeLineGet())) << lines[i];
    EXPECT_EQ(lines[i + 1], "[ERROR]Device is busy");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i + 2], m, message)) << lines[i + 2];
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
    EXPECT_EQ(lines[i + 3].find("test_error_log.cpp: "), 0u) << lines[i + 3];
  }
  EXPECT_EQ(recordsGet().size(), static_cast<size_t>(kThreads * kErrors));
}

// Two processes of one module at once: the second sees the first one's files in use and takes
// the numbered names, and neither loses its entries.
TEST(ErrorLogProcesses, SecondProcessOfAModuleWritesTheNumberedFiles) {
  const std::string dir = QV::traceDirGet();
  for (const char* name : {"qv_log.qv_trace_probe.txt", "qv_log.qv_trace_probe.1.txt", "qv_log.qv_trace_probe.bak",
                           "qv_trace.qv_trace_probe.txt", "qv_trace.qv_trace_probe.1.txt"})
    fs::remove(dir + name);
  const std::string release = QVTest::testRootGet() + "/probe-release";
  fs::remove(release);
  struct Release {
    std::string path;
    ~Release() { fileWrite(path, ""); }  // also when an assertion leaves early
  } releaseAtEnd{release};

  QVTest::TraceProbe first(release);
  const nlohmann::json firstReport = first.reportWait();
  ASSERT_TRUE(firstReport.is_object());
  QVTest::TraceProbe second(release);
  const nlohmann::json secondReport = second.reportWait();
  ASSERT_TRUE(secondReport.is_object());
  fileWrite(release, "");
  EXPECT_EQ(first.exitWait(), 0);
  EXPECT_EQ(second.exitWait(), 0);

  EXPECT_EQ(firstReport["log"], dir + "qv_log.qv_trace_probe.txt");
  EXPECT_EQ(secondReport["log"], dir + "qv_log.qv_trace_probe.1.txt");
  EXPECT_EQ(firstReport["trace"], dir + "qv_trace.qv_trace_probe.txt");
  EXPECT_EQ(secondReport["trace"], dir + "qv_trace.qv_trace_probe.1.txt");
  for (const nlohmann::json* report : {&firstReport, &secondReport}) {
    const std::string message = (*report)["message"];
    EXPECT_NE(QVTest::fileRead((*report)["log"]).find("\n" + message + "\n"), std::string::npos) << message;
    EXPECT_NE(QVTest::fileRead((*report)["trace"]).find("- Operation failed: " + message + " ("), std::string::npos)
        << message;
  }
  // Nothing of the first run was moved to a backup.
  EXPECT_FALSE(fs::exists(dir + "qv_log.qv_trace_probe.bak"));
}

TEST(ErrorLogRotation, AnEntryPastTheSizeLimitIsTheFilesLastAndTheLogStartsAnew) {
  QV::ErrorLog& log = QV::ErrorLog::instance();
  log.messageWrite("first entry of the run\n");  // opens the log when this is the first write
  const std::string path = log.fileNameGet();
  ASSERT_EQ(path.substr(path.size() - 4), ".txt");
  const std::string backup = path.substr(0, path.size() - 4) + ".bak";
  const std::string entry = std::string(2000, 'r') + "\n";
  uint64_t size = fs::file_size(path);
  while (size <= QV::kErrorLogSizeMax) {
    ASSERT_TRUE(log.messageWrite(entry));
    size += entry.size();
  }
  // The entry that passed the limit went to the old file, now the backup.
  EXPECT_EQ(log.fileNameGet(), path);
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_EQ(fs::file_size(backup), size);
  EXPECT_NE(QVTest::fileRead(backup).find("first entry of the run\n"), std::string::npos);
  const std::string fresh = QVTest::fileRead(path);
  EXPECT_EQ(fresh.rfind("Started: ", 0), 0u) << fresh.substr(0, 80);
  EXPECT_LT(fresh.size(), 200u);
  // Later entries go to the new file.
  ASSERT_TRUE(log.messageWrite("after the rotation\n"));
  EXPECT_NE(QVTest::fileRead(path).find("after the rotation\n"), std::string::npos);
}

// Another process's log beside this one's, held while this process took its name and then let
// go (that process ended): the rotations move only this process's own file, to its own backup.
TEST(ErrorLogRotation, MovesOnlyTheProcesssOwnFileToABackupOfItsOwn) {
  QV::ErrorLog& log = QV::ErrorLog::instance();
  const std::string dir = QV::traceDirGet();
  const std::string theirs = dir + log.fileNameGet();  // not opened yet: the bare name
  const std::string theirsBackup = theirs.substr(0, theirs.size() - 4) + ".bak";
  fs::create_directories(dir);
  fileWrite(theirs, "their records\n");
  auto other = std::make_unique<QV::Platform::ExclusiveFileLock>();
  ASSERT_TRUE(other->acquireTry(theirs, false));
  ASSERT_TRUE(log.messageWrite("first entry of the run\n"));
  const std::string mine = log.fileNameGet();
  ASSERT_EQ(mine, theirs.substr(0, theirs.size() - 4) + ".1.txt");
  other.reset();

  const std::string entry = std::string(2000, 'r') + "\n";
  const size_t perFile = QV::kErrorLogSizeMax / entry.size() + 1;
  for (size_t i = 0; i < 2 * perFile + 10; ++i)  // two rotations
    ASSERT_TRUE(log.messageWrite(entry));
  ASSERT_TRUE(log.messageWrite("last entry\n"));

  EXPECT_EQ(QVTest::fileRead(theirs), "their records\n");
  EXPECT_FALSE(fs::exists(theirsBackup));
  EXPECT_EQ(log.fileNameGet(), mine);
  EXPECT_NE(QVTest::fileRead(mine).find("last entry\n"), std::string::npos);
  const std::string backup = QVTest::fileRead(mine.substr(0, mine.size() - 4) + ".bak");
  EXPECT_EQ(backup.rfind("Started: ", 0), 0u) << backup.substr(0, 80);
  EXPECT_GT(backup.size(), QV::kErrorLogSizeMax);
}

// A rotation whose rename fails keeps the bound: the log's own file deleted from under it (the
// name is taken anew), then something that is no file at its backup's name (the full file is
// left and the next name taken).
TEST(ErrorLogRotation, ARotationThatCannotMoveTheFileStillStartsAFileAtTheBound) {
  QV::ErrorLog& log = QV::ErrorLog::instance();
  ASSERT_TRUE(log.messageWrite("first entry of the run\n"));
  const std::string path = log.fileNameGet();
  const std::string stem = path.substr(0, path.size() - 4);
  const std::string entry = std::string(2000, 'r') + "\n";
  const size_t perFile = QV::kErrorLogSizeMax / entry.size() + 1;
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string next;  // the file written after the rotation
  };
  const Case cases[] = {{"the file deleted", [&] { fs::remove(path); }, path},
                        {"a folder at the backup's name", [&] { fs::create_directories(stem + ".bak/inside"); },
                         stem + ".1.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    for (size_t i = 0; i < perFile + 10; ++i)
      ASSERT_TRUE(log.messageWrite(entry));
    ASSERT_TRUE(log.messageWrite(std::string("after: ") + c.what + "\n"));
    EXPECT_EQ(log.fileNameGet(), c.next);
    ASSERT_TRUE(fs::exists(c.next));
    const std::string fresh = QVTest::fileRead(c.next);
    EXPECT_EQ(fresh.rfind("Started: ", 0), 0u) << fresh.substr(0, 80);
    EXPECT_LT(fs::file_size(c.next), 100000u);
    EXPECT_NE(fresh.find(std::string("after: ") + c.what + "\n"), std::string::npos);
  }
  // The full file left at the first name holds no more than the bound and the entry past it.
  EXPECT_LE(fs::file_size(path), QV::kErrorLogSizeMax + entry.size());
  EXPECT_TRUE(fs::is_directory(stem + ".bak/inside"));
}

TEST(ClientErrorScope, AClientsRecordsAreWrittenOncePerKindWithinTheInterval) {
  QV::ErrorLog& log = QV::ErrorLog::instance();
  log.messageWrite("the limiter's test\n");  // opens the log when this is the first write
  const std::string path = log.fileNameGet();
  const auto count = [&path](const std::string& text) {
    const std::string content = QVTest::fileRead(path);
    size_t found = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
      ++found;
    return found;
  };
  // A tag of this run: the log may hold earlier runs' records.
  const std::string tag = "limited " + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const auto code = QV::ErrorCode::OperationFailed;
  for (int i = 0; i < 3; ++i)
    QV_WARNING(code, tag + " unscoped\n");
  {
    const QV::ClientErrorScope scope;
    for (int i = 0; i < 5; ++i)
      QV_WARNING(code, tag + " site a\n");
    for (int i = 0; i < 5; ++i)
      QV_WARNING(code, tag + " site b\n");
    // What is raised stays whole: only its record is passed over.
    for (int i = 0; i < 3; ++i) {
      try {
        QV_ERROR(code, tag + " raised\n");
      } catch (const QVException& e) {
        EXPECT_NE(std::string(e.what()).find(tag + " raised\n"), std::string::npos);
      }
    }
    {
      // Two sites of one named kind.
      const QV::ClientErrorScope named(tag + " kind");
      QV_WARNING(code, tag + " kind first\n");
      QV_WARNING(code, tag + " kind second\n");
    }
  }
  EXPECT_EQ(QV::ClientErrorScope::currentGet(), nullptr);
  QV_WARNING(code, tag + " after\n");
  EXPECT_EQ(count(tag + " unscoped\n"), 3u);
  EXPECT_EQ(count(tag + " site a\n"), 1u);
  EXPECT_EQ(count(tag + " site b\n"), 1u);
  EXPECT_EQ(count(tag + " raised\n"), 1u);
  EXPECT_EQ(count(tag + " kind first\n"), 1u);
  EXPECT_EQ(count(tag + " kind second\n"), 0u);
  EXPECT_EQ(count(tag + " after\n"), 1u);

  // The next record of a kind after the interval is told how many were passed over.
  uint64_t passedOver = 99;
  EXPECT_TRUE(QV::errorLogKindAdmit(tag + " direct", &passedOver));
  EXPECT_EQ(passedOver, 0u);
  EXPECT_FALSE(QV::errorLogKindAdmit(tag + " direct", &passedOver));
  EXPECT_FALSE(QV::errorLogKindAdmit(tag + " direct", nullptr));
  EXPECT_TRUE(QV::errorLogKindAdmit(tag + " other", &passedOver));
  EXPECT_EQ(QV::errorLogPassedOverText(0), "");
  EXPECT_EQ(QV::errorLogPassedOverText(2), "(2 more records of this kind were passed over since the last one)\n");
}
