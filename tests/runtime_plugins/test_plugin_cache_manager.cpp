// The plug-in cache directory: its name rule, the oldest files trimmed to the size limit, its
// creation, and the lock shared with other processes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv_error_log.h"
#include "qv_lock_holder_client.h"
#include "qv_plugin_cache_manager.h"
#include "qv_test_errors.h"

namespace fs = std::filesystem;
using QV::ErrorCode;
using QV::PluginCacheManager;

namespace {

// Lists a file to place in a cache directory before a manager opens it. The age decides the order
// of deletion, not the position in a list: a file listed first with an age of 1 hour is still the
// last to go among older ones.
struct CacheFileSpec {
  std::string name;  // relative to the cache directory; may lie in a subdirectory
  size_t size;
  int ageHours;  // older files have larger ages
};

void cacheFileWrite(const fs::path& dir, const CacheFileSpec& spec) {
  const fs::path path = dir / spec.name;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(spec.size, 'x');
  // The time is set after the write. The stream above is a temporary that closes the file at the
  // end of its statement, so no later flush can move the time back to now. Whole hours keep the
  // order clear for files written within the same instant.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(spec.ageHours));
}

// Returns paths relative to `dir` with forward slashes, as in "sub/blob". Directories are left
// out, and a set makes the comparison independent of the order in which the iterator meets the
// files.
std::set<std::string> filesBelow(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file())
      names.insert(fs::relative(entry.path(), dir).generic_string());
  return names;
}

// Works out the directory without asking the manager, so files can be put there before one exists.
fs::path cacheDirExpected(const std::string& name) { return fs::path(QV::appDataDirGet()) / name; }

}  // namespace

TEST(PluginCacheManager, NameMustBeAlphanumericOrUnderscore) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // The two bytes \xc3\xa9 are an accented letter in UTF-8 and are refused, so letters outside
  // ASCII do not count as alphanumeric. The empty name contains no wrong character and has a
  // message of its own.
  const Case cases[] = {
      {"openvino_cache", ""},
      {"Cache_09", ""},
      {"open-vino", "Input cache dir name open-vino needs to be alphanumeric / underscores"},
      {"open vino", "Input cache dir name open vino needs to be alphanumeric / underscores"},
      {"../cache", "Input cache dir name ../cache needs to be alphanumeric / underscores"},
      {"cache\xc3\xa9", "Input cache dir name cache\xc3\xa9 needs to be alphanumeric / underscores"},
      {"", "Input cache dir name must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      PluginCacheManager cache(c.name, 1000, 100);
      std::lock_guard<PluginCacheManager> guard(cache);
      EXPECT_EQ(cache.cacheDirGet(), cacheDirExpected(c.name));
      EXPECT_TRUE(fs::is_directory(cacheDirExpected(c.name)));
    } else {
      // Nothing locks the manager here, so the name has to be refused by the constructor itself.
      QVTest::expectRaise([&] { PluginCacheManager(c.name, 1000, 100); }, ErrorCode::IncorrectParameter, c.error);
    }
  }
}

// The limit is 1000 bytes; files are deleted oldest first until the directory fits.
TEST(PluginCacheManager, TrimsOldestTopLevelFilesUntilWithinLimit) {
  struct Case {
    const char* label;
    std::vector<CacheFileSpec> files;
    std::set<std::string> left;
  };
  // In the first case 300 + 400 + 400 + 400 makes 1500 bytes; without "oldest" it is 1100, without
  // "old" 700, and deletion stops. In the last case the top-level files hold only 200 bytes yet
  // both go, which shows that the 1500 bytes in the subdirectory count towards the total though
  // they are not deleted.
  const Case cases[] = {
      {"over the limit",
       {{"newest", 300, 1}, {"oldest", 400, 4}, {"old", 400, 3}, {"new", 400, 2}},
       {"new", "newest"}},
      {"exactly at the limit", {{"a", 500, 2}, {"b", 500, 1}}, {"a", "b"}},
      {"one byte over", {{"a", 1, 2}, {"b", 1000, 1}}, {"b"}},
      {"excess only in a subdirectory", {{"sub/blob", 1500, 3}}, {"sub/blob"}},
      {"top-level files cannot make up for a subdirectory",
       {{"sub/blob", 1500, 1}, {"a", 100, 3}, {"b", 100, 2}},
       {"sub/blob"}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case has a directory of its own, so files left by an earlier case cannot add to the
    // sum.
    const std::string name = "trim_case_" + std::to_string(index++);
    for (const CacheFileSpec& spec : c.files)
      cacheFileWrite(cacheDirExpected(name), spec);
    PluginCacheManager cache(name, 1000, 1000);
    std::lock_guard<PluginCacheManager> guard(cache);
    EXPECT_EQ(filesBelow(cache.cacheDirGet()), c.left);
  }
}

// The limit of 0 bytes is met by an empty directory, so creating it must work even then.
TEST(PluginCacheManager, MissingDirectoryIsCreated) {
  PluginCacheManager cache("fresh_cache", 0, 1000);
  std::lock_guard<PluginCacheManager> guard(cache);
  const fs::path dir = cache.cacheDirGet();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(PluginCacheManager, LockTimesOutWhileAnotherProcessHoldsIt) {
  // The mutex name is a fixed prefix followed by the cache name. If it differed from the one the
  // manager uses, the lock below would succeed.
  auto holder = QVTest::lockHolderStart({"mutex", "qv_plugin_cache_lk_held_cache", "hold"});
  ASSERT_TRUE(holder);
  PluginCacheManager cache("held_cache", 1000, 200);
  // The directory is written as a quoted path inside the single quotes.
  const std::string expected =
      "Failed to lock '\"" + cacheDirExpected("held_cache").string() + "\"' cache mutex for 200 ms";
  // Only the lower bound is checked, since a loaded machine may take longer than the timeout.
  const auto start = std::chrono::steady_clock::now();
  QVTest::expectRaise([&] { cache.lock(); }, ErrorCode::Timeout, expected);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  // A holder that dies leaves the mutex to the next one at once.
  QVTest::lockHolderKill(*holder);
  PluginCacheManager patient("held_cache", 1000, 0);
  EXPECT_NO_THROW(patient.lock());
  patient.unlock();
}

TEST(PluginCacheManager, UnlockLetsOthersIn) {
  PluginCacheManager cache("shared_cache", 1000, 0);
  {
    std::lock_guard<PluginCacheManager> guard(cache);
    EXPECT_EQ(QVTest::lockHolderRun({"mutex", "qv_plugin_cache_lk_shared_cache", "try", "0"}), QVTest::kHolderBusy);
    // A second manager in the same process must be kept out too. It tries from another thread, so
    // the result does not hang on what a repeated lock by the owning thread would do.
    std::thread other([] {
      PluginCacheManager second("shared_cache", 1000, 20);
      QVTest::expectRaise([&] { second.lock(); }, QV::ErrorCode::Timeout,
                          "Failed to lock '\"" + cacheDirExpected("shared_cache").string() + "\"' cache mutex for 20 ms");
    });
    // Joined inside the guard's scope, so the attempt has ended before the lock is released.
    other.join();
  }
  EXPECT_EQ(QVTest::lockHolderRun({"mutex", "qv_plugin_cache_lk_shared_cache", "try", "0"}), 0);
}
