// The platform layer's named mutex: recursion by the owning thread, waits and time-outs, owners
// that end (threads and killed processes), exclusion of other processes, and the lock files of
// the names in the runtime directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "qv_env_override.h"
#include "qv_error_log.h"
#include "qv_lock_holder_client.h"
#include "qv_platform.h"
#include "qv_platform_named_mutex.h"
#include "qv_test_env.h"

namespace fs = std::filesystem;
using QV::Platform::NamedMutex;
using QV::Platform::NamedMutexLock;
using Clock = std::chrono::steady_clock;

namespace {

// Runs fn on another thread and returns its result.
template <typename Fn>
auto onOtherThread(Fn fn) {
  return std::async(std::launch::async, fn).get();
}

std::string lockDirGet() { return QV::Platform::envGet("XDG_RUNTIME_DIR") + "/quorvan"; }


std::string createFailure(const std::string& name) {
  try {
    NamedMutex mutex(name);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(NamedMutex, OwningThreadRecursesOthersWaitAndTimeOut) {
  NamedMutex mutex("qv_mutex_TEST-RECURSE_0");
  ASSERT_TRUE(mutex.wait(0));
  EXPECT_TRUE(mutex.wait(-1));
  EXPECT_TRUE(mutex.wait(10));

  EXPECT_FALSE(onOtherThread([&] { return mutex.wait(0); }));
  const auto start = Clock::now();
  EXPECT_FALSE(onOtherThread([&] { return mutex.wait(40); }));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
  // Only the owner releases.
  EXPECT_FALSE(onOtherThread([&] { return mutex.release(); }));

  // Held until released as often as taken.
  EXPECT_TRUE(mutex.release());
  EXPECT_TRUE(mutex.release());
  EXPECT_FALSE(onOtherThread([&] { return mutex.wait(0); }));
  EXPECT_TRUE(mutex.release());
  EXPECT_FALSE(mutex.release());
  EXPECT_TRUE(onOtherThread([&] {
    const bool got = mutex.wait(0);
    return got && mutex.release();
  }));
}

TEST(NamedMutex, ObjectsOfOneNameShareOwnership) {
  NamedMutex first("qv_mutex_TEST-SHARED_0");
  NamedMutex second("qv_mutex_TEST-SHARED_0");
  NamedMutex unrelated("qv_mutex_TEST-SHARED_1");
  ASSERT_TRUE(first.wait(0));
  EXPECT_TRUE(second.wait(0));  // the same mutex, taken again by its owner
  EXPECT_FALSE(onOtherThread([&] {
    NamedMutex third("qv_mutex_TEST-SHARED_0");
    return third.wait(0);
  }));
  EXPECT_TRUE(onOtherThread([&] {
    const bool got = unrelated.wait(0);
    return got && unrelated.release();
  }));
  EXPECT_TRUE(second.release());
  EXPECT_TRUE(first.release());
  EXPECT_FALSE(first.release());
}

TEST(NamedMutex, UnlimitedWaitGetsItOnRelease) {
  NamedMutex mutex("qv_mutex_TEST-HANDOVER_0");
  ASSERT_TRUE(mutex.wait(0));
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    got = mutex.wait(-1);
    mutex.release();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got);
  mutex.release();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(NamedMutex, ThreadEndingAsOwnerLeavesItFree) {
  NamedMutex mutex("qv_mutex_TEST-ABANDONED_0");
  std::thread([&] { ASSERT_TRUE(mutex.wait(0)); }).join();
  EXPECT_TRUE(mutex.wait(1000));
  // Another process sees it held by us now, not by the ended thread.
  EXPECT_EQ(QVTest::lockHolderRun({"mutex", mutex.nameGet(), "try", "0"}), QVTest::kHolderBusy);
  EXPECT_TRUE(mutex.release());
}

TEST(NamedMutex, ScopeLockReleasesOnExit) {
  NamedMutex mutex("qv_mutex_TEST-SCOPE_0");
  {
    NamedMutexLock lock(mutex, 0);
    EXPECT_TRUE(lock.ownsLock());
    EXPECT_FALSE(onOtherThread([&] { return NamedMutexLock(mutex, 0).ownsLock(); }));
  }
  EXPECT_FALSE(mutex.release());
  EXPECT_TRUE(onOtherThread([&] { return NamedMutexLock(mutex, 0).ownsLock(); }));
}

TEST(NamedMutex, ExcludesAnotherProcessUntilItIsKilled) {
  const std::string name = "qv_mutex_DUMMY-DUMMY_1";
  auto holder = QVTest::lockHolderStart({"mutex", name, "hold"});
  ASSERT_TRUE(holder);
  NamedMutex mutex(name);
  EXPECT_FALSE(mutex.wait(0));
  const auto start = Clock::now();
  EXPECT_FALSE(mutex.wait(50));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_FALSE(mutex.release());

  // A holder that dies leaves the mutex free.
  QVTest::lockHolderKill(*holder);
  EXPECT_TRUE(mutex.wait(0));
  EXPECT_TRUE(mutex.release());
}

TEST(NamedMutex, LimitedWaitGetsItWhenAnotherProcessLetsGo) {
  const std::string name = "qv_mutex_TEST-CROSS-HANDOVER_0";
  auto holder = QVTest::lockHolderStart({"mutex", name, "hold"});
  ASSERT_TRUE(holder);
  NamedMutex mutex(name);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    holder->signalSend(QV::Platform::ProcessSignal::Kill);
  });
  EXPECT_TRUE(mutex.wait(QVTest::kHolderWaitMs));
  killer.join();
  EXPECT_TRUE(mutex.release());
}

TEST(NamedMutex, HeldByAnyThreadExcludesOtherProcesses) {
  NamedMutex mutex("qv_mutex_TEST-CROSS_0");
  std::promise<void> taken, done;
  std::thread owner([&] {
    mutex.wait(-1);
    taken.set_value();
    done.get_future().wait();
    mutex.release();
  });
  taken.get_future().wait();
  EXPECT_EQ(QVTest::lockHolderRun({"mutex", mutex.nameGet(), "try", "20"}), QVTest::kHolderBusy);
  done.set_value();
  owner.join();
  EXPECT_EQ(QVTest::lockHolderRun({"mutex", mutex.nameGet(), "try", "0"}), 0);
}

TEST(NamedMutex, NamesMapOneToOneOntoFilesInsideTheDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"qv_mutex_OPENVINO-CPU_0", "qv_mutex_OPENVINO-CPU_0.lock"},
      {"qv_plugin_cache_lk_openvino_cache", "qv_plugin_cache_lk_openvino_cache.lock"},
      {"../../escape", "%2E%2E%2F%2E%2E%2Fescape.lock"},
      {"/etc/passwd", "%2Fetc%2Fpasswd.lock"},
      {"Global\\dev", "Global%5Cdev.lock"},
      {"a b%2F", "a%20b%252F.lock"},
      {"a/b", "a%2Fb.lock"},
      {"a%2Fb", "a%252Fb.lock"},
      {".", "%2E.lock"},
  };
  const std::string dir = lockDirGet();
  for (const auto& [name, file] : cases) {
    NamedMutex mutex(name);
    EXPECT_EQ(mutex.filePathGet(), dir + "/" + file) << name;
    EXPECT_TRUE(fs::is_regular_file(mutex.filePathGet())) << name;
  }
  EXPECT_FALSE(fs::exists(fs::path(dir).parent_path().parent_path() / "escape.lock"));
  EXPECT_FALSE(fs::exists(fs::path(dir).parent_path() / "escape.lock"));
}

TEST(NamedMutex, UnusableNamesRaiseCreateFailure) {
  EXPECT_EQ(createFailure(""), "Fail to create mutex '': Invalid argument");
  const std::string longest(250, 'n');  // with ".lock" the longest file name there is
  EXPECT_EQ(createFailure(longest), "no error");
  EXPECT_EQ(createFailure(longest + "n"), "Fail to create mutex '" + longest + "n': File name too long");
  // Encoding counts towards the limit.
  const std::string slashes(84, '/');
  EXPECT_EQ(createFailure(slashes), "Fail to create mutex '" + slashes + "': File name too long");
}

// One device, one lock, whatever the runtime folder was when each process started: a process
// holds the lock with the runtime folder as one case gives it, another finds it busy with the
// folder as the case then has it.
TEST(NamedMutex, ALockHeldWhateverTheRuntimeFolderWasIsBusyForAnotherProcess) {
  const fs::path root = fs::path(QVTest::testRootGet()) / "runtime-cases";
  struct Case {
    const char* what;
    const char* holder;  // XDG_RUNTIME_DIR of the holder: "" unset, else a folder under root
    const char* taker;
    bool madeBetween;  // the folder is missing when the holder starts, made before the taker
    const char* takerAppData;  // APPDATA of the taker, a folder under root; nullptr: the holder's
  };
  const Case cases[] = {{"unset, then set", "", "run", false, nullptr},
                        {"set, then unset", "run", "", false, nullptr},
                        {"missing, then made", "login", "login", true, nullptr},
                        {"unset, then set, another application data folder", "", "run", false, "appdata-other"},
                        {"missing, then made, another application data folder", "login", "login", true,
                         "appdata-other"}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "qv_mutex_TEST-RUNTIME-CASE_" + std::to_string(number++);
    const auto folder = [&](const char* which) {
      return std::string(which).empty() ? std::string() : (root / which).string();
    };
    fs::remove_all(root / "login");
    fs::create_directories(root / "run");
    std::unique_ptr<QV::Platform::ChildProcess> holder;
    {
      QVTest::EnvOverride runtime("XDG_RUNTIME_DIR", folder(c.holder));
      holder = QVTest::lockHolderStart({"mutex", name, "hold"});
      ASSERT_TRUE(holder);
    }
    if (c.madeBetween)
      fs::create_directories(root / "login");
    QVTest::EnvOverride runtime("XDG_RUNTIME_DIR", folder(c.taker));
    std::unique_ptr<QVTest::EnvOverride> appData;
    if (c.takerAppData) {
      fs::create_directories(root / c.takerAppData);
      appData = std::make_unique<QVTest::EnvOverride>("APPDATA", (root / c.takerAppData).string());
    }
    NamedMutex mutex(name);
    EXPECT_FALSE(mutex.wait(0)) << mutex.filePathGet();
    EXPECT_EQ(QVTest::lockHolderRun({"mutex", name, "try", "0"}), QVTest::kHolderBusy);
    QVTest::lockHolderKill(*holder);
    EXPECT_TRUE(mutex.wait(QVTest::kHolderWaitMs));
    EXPECT_TRUE(mutex.release());
  }
}

TEST(NamedMutex, WithoutRuntimeDirUsesPrivateTempDirectory) {
  const fs::path temp = fs::path(QVTest::testRootGet()) / "tmp-fallback";
  fs::create_directories(temp);
  QVTest::EnvOverride runtime("XDG_RUNTIME_DIR", "");
  QVTest::EnvOverride tmpdir("TMPDIR", temp.string());
  const fs::path dir = temp / ("quorvan-" + std::to_string(geteuid()));

  {
    NamedMutex mutex("qv_mutex_TEST-FALLBACK_0");
    EXPECT_EQ(mutex.filePathGet(), (dir / "qv_mutex_TEST-FALLBACK_0.lock").string());
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(mutex.filePathGet()).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
  }

  // A directory of ours that others could enter is closed again.
  fs::permissions(dir, fs::perms::all);
  { NamedMutex mutex("qv_mutex_TEST-FALLBACK_0"); }
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);

  // Something planted in its place is not used: the lock files go to the user's own application
  // data folder instead.
  const std::string fallback = QV::appDataDirGet() + "locks/qv_mutex_TEST-FALLBACK_0.lock";
  fs::remove_all(dir);
  fs::create_directories(temp / "elsewhere");
  fs::create_directory_symlink(temp / "elsewhere", dir);
  EXPECT_EQ(NamedMutex("qv_mutex_TEST-FALLBACK_0").filePathGet(), fallback);
  fs::remove(dir);
  { std::ofstream(dir.string()) << "x"; }
  EXPECT_EQ(NamedMutex("qv_mutex_TEST-FALLBACK_0").filePathGet(), fallback);
  EXPECT_EQ(fs::status(fs::path(fallback).parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
}
