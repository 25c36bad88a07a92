// The reader/writer lock on a lock file (FileSharedMutex): exclusion in the process and against
// other processes, shared holders, standard guards, moves, misuse, a missing directory.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "qv_error_handling.h"
#include "qv_file_lock.h"
#include "qv_lock_holder_client.h"
#include "qv_test_env.h"
#include "qv_test_errors.h"

using QV::file_shared_mutex;
using QVTest::expectRaise;

namespace {

std::string lockPathMake(const std::string& name) {
  const std::string dir = QVTest::testRootGet() + "/locks";
  std::filesystem::create_directories(dir);
  return dir + "/" + name + ".lock";
}

}  // namespace

// Two objects on one file are two holders, as two processes would be.
TEST(FileSharedMutex, ObjectsOnOneFileExcludeEachOther) {
  struct Case {
    bool firstExclusive;
    bool secondExclusive;
    bool granted;
  };
  const Case cases[] = {
      {false, false, true},
      {false, true, false},
      {true, false, false},
      {true, true, false},
  };
  const std::string path = lockPathMake("pair");
  for (const Case& c : cases) {
    file_shared_mutex first(path);
    file_shared_mutex second(path);
    ASSERT_TRUE(first.do_lock(c.firstExclusive, true));
    EXPECT_EQ(second.do_lock(c.secondExclusive, true), c.granted)
        << "first exclusive " << c.firstExclusive << ", second exclusive " << c.secondExclusive;
    EXPECT_EQ(second.isLocked(), c.granted);
    if (c.granted)
      second.do_unlock();
    first.do_unlock();
    // Once the first lets go, the second gets anything.
    EXPECT_TRUE(second.do_lock(c.secondExclusive, true));
    second.do_unlock();
  }
  EXPECT_TRUE(std::filesystem::exists(path));
}

// A lock file removed by its remover (who held it exclusively) while another object had it open:
// the lock that object takes then is on a file no newcomer opens, and it says so; taken again on
// the new file, it excludes the newcomer as before. Replaced by renaming, the same.
TEST(FileSharedMutex, AHolderTellsALockFileRemovedOrReplacedAndTakesItAnew) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    const std::string path = lockPathMake(replaced ? "replaced" : "removed");
    file_shared_mutex early(path);
    {
      file_shared_mutex remover(path);
      ASSERT_TRUE(remover.try_lock());
      if (replaced) {
        file_shared_mutex(path + ".new").pathGet();  // made, then closed
        std::filesystem::rename(path + ".new", path);
      } else {
        std::filesystem::remove(path);
      }
      remover.unlock();
    }
    ASSERT_TRUE(early.try_lock_shared());
    EXPECT_FALSE(early.pathStillNamesIt());
    file_shared_mutex newcomer(path);
    EXPECT_TRUE(newcomer.try_lock());  // the early lock excludes no one
    newcomer.unlock();
    early.reopen();
    EXPECT_FALSE(early.isLocked());
    ASSERT_TRUE(early.try_lock_shared());
    EXPECT_TRUE(early.pathStillNamesIt());
    EXPECT_FALSE(newcomer.try_lock());
    early.unlock_shared();
  }
}

TEST(FileSharedMutex, StandardGuardsHoldIt) {
  const std::string path = lockPathMake("guards");
  file_shared_mutex held(path);
  file_shared_mutex other(path);
  {
    std::shared_lock<file_shared_mutex> reading(held);
    EXPECT_FALSE(other.try_lock());
    EXPECT_TRUE(other.try_lock_shared());
    other.unlock_shared();
  }
  {
    std::unique_lock<file_shared_mutex> writing(held);
    EXPECT_FALSE(other.try_lock_shared());
  }
  EXPECT_FALSE(held.isLocked());
  EXPECT_TRUE(other.try_lock());
  other.unlock();
}

TEST(FileSharedMutex, BlockingLockWaitsForRelease) {
  const std::string path = lockPathMake("blocking");
  file_shared_mutex writer(path);
  writer.lock();
  std::atomic<bool> got{false};
  std::thread reader([&] {
    file_shared_mutex mine(path);
    mine.lock_shared();
    got = true;
    mine.unlock_shared();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got);
  writer.unlock();
  reader.join();
  EXPECT_TRUE(got);
}

TEST(FileSharedMutex, MisuseRaisesIncorrectApiUsage) {
  const std::string path = lockPathMake("misuse");
  expectRaise([&] { file_shared_mutex(path).do_unlock(); }, QV::ErrorCode::IncorrectApiUsage,
              "Attempting to unlock when not locked: " + path);
  expectRaise(
      [&] {
        file_shared_mutex m(path);
        m.lock_shared();
        m.lock_shared();  // not recursive: raises instead of deadlocking
      },
      QV::ErrorCode::IncorrectApiUsage, "Attempting to acquire lock when already locked: " + path);
}

TEST(FileSharedMutex, MoveTransfersTheLock) {
  const std::string path = lockPathMake("move");
  file_shared_mutex source(path);
  source.lock();
  file_shared_mutex target(std::move(source));
  EXPECT_TRUE(target.isLocked());
  EXPECT_EQ(target.pathGet(), path);
  EXPECT_FALSE(source.isLocked());

  expectRaise([&] { source.lock(); }, QV::ErrorCode::IncorrectApiUsage,
              "Attempting to lock with invalid file handle (moved-from object?): ");
  expectRaise([&] { source.try_lock_shared(); }, QV::ErrorCode::IncorrectApiUsage,
              "Attempting to lock with invalid file handle (moved-from object?): ");
  expectRaise([&] { source.unlock(); }, QV::ErrorCode::IncorrectApiUsage, "Attempting to unlock when not locked: ");

  // The target still holds the lock it took over.
  file_shared_mutex other(path);
  EXPECT_FALSE(other.try_lock_shared());

  // Assigning over a holder gives up the holder's own lock.
  file_shared_mutex reused(lockPathMake("move-other"));
  reused.lock();
  reused = std::move(target);
  EXPECT_TRUE(reused.isLocked());
  EXPECT_EQ(reused.pathGet(), path);
  file_shared_mutex formerlyHeld(lockPathMake("move-other"));
  EXPECT_TRUE(formerlyHeld.try_lock());
  reused.unlock();
  EXPECT_TRUE(other.try_lock());
}

TEST(FileSharedMutex, MissingDirectoryRaisesOpenFailure) {
  const std::string path = QVTest::testRootGet() + "/no-such-dir/model.lock";
  expectRaise([&] { file_shared_mutex m(path); }, QV::ErrorCode::FileOperation, "Failed to open lock file: " + path);
}

TEST(FileSharedMutex, ExcludesAnotherProcessUntilItIsKilled) {
  const std::string path = lockPathMake("cross-exclusive");
  auto holder = QVTest::lockHolderStart({"file", path, "exclusive", "hold"});
  ASSERT_TRUE(holder);
  file_shared_mutex mine(path);
  EXPECT_FALSE(mine.try_lock_shared());
  EXPECT_FALSE(mine.try_lock());
  QVTest::lockHolderKill(*holder);
  EXPECT_TRUE(mine.try_lock());
  mine.unlock();
}

TEST(FileSharedMutex, SharedHoldersCoexistAcrossProcesses) {
  const std::string path = lockPathMake("cross-shared");
  auto holder = QVTest::lockHolderStart({"file", path, "shared", "hold"});
  ASSERT_TRUE(holder);
  file_shared_mutex mine(path);
  EXPECT_FALSE(mine.try_lock());
  EXPECT_TRUE(mine.try_lock_shared());
  mine.unlock_shared();
}

TEST(FileSharedMutex, DestroyingHolderFreesLockForAnotherProcess) {
  const std::string path = lockPathMake("cross-destroy");
  {
    file_shared_mutex mine(path);
    mine.lock();
    EXPECT_EQ(QVTest::lockHolderRun({"file", path, "shared", "try"}), QVTest::kHolderBusy);
    EXPECT_EQ(QVTest::lockHolderRun({"file", path, "exclusive", "try"}), QVTest::kHolderBusy);
  }
  EXPECT_EQ(QVTest::lockHolderRun({"file", path, "exclusive", "try"}), 0);
}
