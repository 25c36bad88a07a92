// The cloud zoo and its disk cache against the loopback stand-in: download and install, reuse,
// updates, the cloud being down, other holders of a model, refused archives and names, and the
// clean-up; the core comes in as fakes (zoo_test_support.h).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_stand_in.h"
#include "qv_cloud_session.h"
#include "qv_file_lock.h"
#include "qv_lock_holder_client.h"
#include "qv_model_zoo_cloud.h"
#include "qv_platform_process.h"
#include "qv_server_zoo.h"
#include "qv_test_errors.h"
#include "zoo_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using QV::ErrorCode;
using QV::ModelZooCloud;

namespace {

const std::string kCloudZooName = "org/zoo/det";

class ModelZooCloudTest : public ::testing::Test {
 protected:
  // Tests run in one process share its application data folder: each starts from an empty cache.
  void SetUp() override {
    for (const auto& item : fs::directory_iterator(m_zoo->cacheDirectoryGet()))
      fs::remove_all(item.path());
    modelPublish("v1");
  }

  // The service now holds version `checksum` of the model, with optional rules.
  void modelPublish(const std::string& checksum, const json& rules = json::array()) {
    m_service.scriptSet({{"models", {{kCloudZooName, {{"checksum", checksum}, {"archive", QVTest::dummyArchiveMake("det", checksum)}}}}},
                         {"rules", rules}});
  }

  json overrides() const { return {{"CloudURL", m_service.urlGet()}, {"CloudToken", "tok"}}; }

  std::shared_ptr<QV::ModelParamsRw> fetch(bool cachedUse, bool updateCheck, const std::string& name = kCloudZooName) {
    const json o = overrides();
    return m_zoo->modelInfoGet(name, QV::ModelParamsReadAccess(o), cachedUse, updateCheck);
  }

  fs::path folderGet(const std::string& name = kCloudZooName) const {
    return m_zoo->cacheDirectoryGet() / QV::cacheNameGet(name, m_service.urlGet(), ".");
  }
  std::string lockPathGet(const std::string& name = kCloudZooName) const { return folderGet(name).string() + ".lock"; }

  // The version of the model file a collection points to.
  static std::string versionOf(const QV::ModelParamsRw& params) { return QVTest::fileRead(params.ModelPath_get(0)); }

  // Names in the cache folder.
  std::set<std::string> cacheListGet() const {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(m_zoo->cacheDirectoryGet()))
      names.insert(item.path().filename().string());
    return names;
  }

  // The zoo asks it which devices exist.
  QVTest::FakeCore m_core;
  QVTest::CloudStandIn m_service;
  std::shared_ptr<ModelZooCloud> m_zoo = std::make_shared<ModelZooCloud>(30.0, uint64_t{1} << 30, m_core.supportCheckGet());
};

TEST_F(ModelZooCloudTest, ADownloadedModelIsInstalledLockedAndReused) {
  auto first = fetch(false, true);
  // Nothing cached: the download comes first, then the installed copy is checked.
  EXPECT_EQ(m_service.countGet("download"), 1u);
  EXPECT_EQ(m_service.countGet("check"), 1u);
  EXPECT_EQ(first->CloudModelName_get(0), kCloudZooName);
  EXPECT_EQ(first->ModelPath_get(0), (folderGet() / "dummy.model").string());
  EXPECT_EQ(versionOf(*first), "v1");
  const std::string folder = folderGet().filename().string();
  EXPECT_EQ(cacheListGet(),
            (std::set<std::string>{folder, folder + ".lock", "__cleanup.lock__", "__downloads", "__removing"}));
  EXPECT_TRUE(fs::is_empty(m_zoo->cacheDirectoryGet() / "__downloads"));
  EXPECT_TRUE(fs::is_empty(m_zoo->cacheDirectoryGet() / "__removing"));

  // While the collection lives nobody may replace or evict the folder.
  QV::file_shared_mutex other(lockPathGet());
  EXPECT_FALSE(other.try_lock());
  first.reset();
  EXPECT_TRUE(other.try_lock());
  other.unlock();

  const auto second = fetch(false, true);
  EXPECT_EQ(m_service.countGet("check"), 2u);
  EXPECT_EQ(m_service.countGet("download"), 1u);
  EXPECT_EQ(m_service.requestsGet().back()["headers"]["token"], "tok");
  const size_t before = m_service.requestsGet().size();
  const auto third = fetch(true, false);  // two holders at once: both shared
  EXPECT_EQ(m_service.requestsGet().size(), before);
  EXPECT_EQ(versionOf(*third), "v1");
}

TEST_F(ModelZooCloudTest, AnOutdatedModelIsDownloadedOnceEvenWhenTheCloudStillCallsItOutdated) {
  fetch(false, true);
  modelPublish("v2", json::array({{{"route", "check"}, {"json", {{"status", false}}}}}));
  const auto updated = fetch(false, true);
  EXPECT_EQ(versionOf(*updated), "v2");
  EXPECT_EQ(m_service.countGet("download"), 2u);
  EXPECT_EQ(m_service.countGet("check"), 3u);
  EXPECT_EQ(updated->Checksum_get(0), "v2");
}

TEST_F(ModelZooCloudTest, WithTheCloudDownOnlyACachedUseMaySucceed) {
  fetch(false, true);
  m_service.stop();
  QVTest::expectRaise([&] { fetch(false, true); }, ErrorCode::OperationFailed,
                      "AI server model zoo: No response from cloud server " + m_service.urlGet() +
                          " when checking model " + kCloudZooName);
  EXPECT_EQ(versionOf(*fetch(true, true)), "v1");
  EXPECT_EQ(versionOf(*fetch(true, false)), "v1");
}

TEST_F(ModelZooCloudTest, ANewVersionOfAModelInUseIsInstalledBesideItAndTheOldGoesWithItsLastUser) {
  auto old = fetch(false, true);
  modelPublish("v2");
  auto holder = QVTest::lockHolderStart({"file", lockPathGet(), "shared", "hold"});
  ASSERT_NE(holder, nullptr);
  // Held here and by another process: the new version goes beside the old, and is what new
  // requests get, checked or not.
  const auto fresh = fetch(false, true);
  EXPECT_EQ(versionOf(*fresh), "v2");
  EXPECT_EQ(fresh->ModelPath_get(0), (folderGet().string() + ".v1/dummy.model"));
  EXPECT_EQ(versionOf(*fetch(true, false)), "v2");
  EXPECT_EQ(m_service.countGet("download"), 2u);
  EXPECT_EQ(versionOf(*old), "v1");
  // The old one's last user here ends, but the other process holds it still.
  old.reset();
  EXPECT_TRUE(fs::exists(folderGet()));
  // Killed, it never releases it in person: the next clean-up removes the version it held.
  QVTest::lockHolderKill(*holder);
  m_zoo->zooCleanup().wait();
  EXPECT_FALSE(fs::exists(folderGet()));
  EXPECT_FALSE(fs::exists(lockPathGet()));
  EXPECT_EQ(versionOf(*fetch(false, true)), "v2");

  // A third version while the second is in use, whose last user then ends in this process.
  modelPublish("v3");
  auto third = fetch(false, true);
  EXPECT_EQ(third->ModelPath_get(0), (folderGet().string() + ".v2/dummy.model"));
  EXPECT_EQ(versionOf(*third), "v3");
  EXPECT_TRUE(fs::exists(folderGet().string() + ".v1"));
  const std::string folder = folderGet().filename().string();
  EXPECT_EQ(cacheListGet(), (std::set<std::string>{folder + ".v1", folder + ".v1.lock", folder + ".v2",
                                                   folder + ".v2.lock", "__cleanup.lock__", "__downloads",
                                                   "__removing"}));
}

TEST_F(ModelZooCloudTest, AVersionThatNoOneHoldsIsReplacedInItsFolder) {
  // A cache of an older build (no versions) is read as version 0; once nothing holds it, a new
  // copy replaces it in place.
  fetch(false, true);
  modelPublish("v2");
  const auto fresh = fetch(false, true);
  EXPECT_EQ(versionOf(*fresh), "v2");
  EXPECT_EQ(fresh->ModelPath_get(0), (folderGet() / "dummy.model").string());
  EXPECT_FALSE(fs::exists(folderGet().string() + ".v1"));
}

TEST_F(ModelZooCloudTest, AVersionAtTheHighestNumberInUseGetsNoCopyBesideItThatNoRequestFinds) {
  // A version folder made by hand with the highest number a version can have, held by a stream.
  fetch(false, true);
  const std::string top = folderGet().string() + ".v999999999999999999";
  fs::rename(folderGet(), top);
  fs::rename(lockPathGet(), top + ".lock");
  const auto old = fetch(false, true);
  ASSERT_EQ(old->ModelPath_get(0), top + "/dummy.model");
  modelPublish("v2");
  // No next number is a version: the stream is served the copy there is, and the download leaves
  // no folder that no request would ever take nor a clean-up remove as superseded.
  EXPECT_EQ(versionOf(*fetch(false, true)), "v1");
  const std::string folder = folderGet().filename().string();
  EXPECT_EQ(cacheListGet(), (std::set<std::string>{folder + ".v999999999999999999",
                                                   folder + ".v999999999999999999.lock", "__cleanup.lock__",
                                                   "__downloads", "__removing"}));
}

TEST_F(ModelZooCloudTest, AnUninstallableNewModelIsFetchedUntilTheBudgetIsSpent) {
  m_zoo = std::make_shared<ModelZooCloud>(0.5, uint64_t{1} << 30, m_core.supportCheckGet());
  auto holder = QVTest::lockHolderStart({"file", lockPathGet(), "shared", "hold"});
  ASSERT_NE(holder, nullptr);
  QVTest::expectRaise([&] { fetch(false, true); }, ErrorCode::OperationFailed,
                      "AI server model zoo: timeout getting cloud model: " + kCloudZooName);
  EXPECT_GE(m_service.countGet("download"), 2u);
  EXPECT_FALSE(fs::exists(folderGet()));
  QVTest::lockHolderKill(*holder);
}

TEST_F(ModelZooCloudTest, RefusedArchivesInstallNothingAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    json archive;
    ErrorCode code;
    std::string message;
  };
  json noChecksum = QVTest::dummyCloudModelMake("v1");
  noChecksum.erase("Checksum");
  const std::string prefix = "AI server model zoo: ";
  const Case cases[] = {
      {"org/zoo/flat", QVTest::archiveOf("", {{"flat.json", QVTest::dummyCloudModelMake("v1").dump()}}),
       ErrorCode::OperationFailed,
       prefix + "Error loading model 'org/zoo/flat': [ERROR]File reading failure\nError reading file " +
           (m_zoo->cacheDirectoryGet() / "__downloads" / "{name}" / "flat" / "flat.json").string() +
           "\nqv_file_utilities.cpp: {line} [QV::FileHelper::{anonymous}::readableOpen]\n"},
      {"org/zoo/nosum", QVTest::archiveOf("nosum", {{"nosum.json", noChecksum.dump()}}), ErrorCode::OperationFailed,
       prefix + "'Checksum' parameter is not specified for model 'org/zoo/nosum'"},
      {"org/zoo/escape",
       {{"entries", {{{"name", "escape/escape.json"}, {"text", QVTest::dummyCloudModelMake("v1").dump()}},
                     {{"name", "../../evil.txt"}, {"text", "x"}}}}},
       ErrorCode::FileRead,
       "Error extracting files from .zip archive '" +
           (m_zoo->cacheDirectoryGet() / "__downloads" / "{name}" / "escape.zip").string() + "' to '" +
           (m_zoo->cacheDirectoryGet() / "__downloads" / "{name}").string() +
           "': entry '../../evil.txt' leaves the archive's folder"},
      {"org/zoo/corrupt", {{"corrupt", true}}, ErrorCode::FileRead,
       "Error opening .zip archive '" +
           (m_zoo->cacheDirectoryGet() / "__downloads" / "{name}" / "corrupt.zip").string() +
           "' for reading (error code -103)"},
  };
  json models = json::object();
  for (const Case& c : cases)
    models[c.name] = {{"checksum", "v1"}, {"archive", c.archive}};
  m_service.scriptSet({{"models", models}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVTest::expectRaise([&] { fetch(false, true, c.name); }, c.code, c.message);
    EXPECT_FALSE(fs::exists(folderGet(c.name)));
  }
  // Only lock files stay: no model folder, no download folder, nothing outside the cache.
  for (const std::string& name : cacheListGet())
    EXPECT_TRUE(name.find(".lock") != std::string::npos || name == "__downloads" || name == "__removing") << name;
  EXPECT_TRUE(fs::is_empty(m_zoo->cacheDirectoryGet() / "__downloads"));
  EXPECT_FALSE(fs::exists(m_zoo->cacheDirectoryGet().parent_path() / "evil.txt"));
  EXPECT_FALSE(fs::exists(m_zoo->cacheDirectoryGet() / "evil.txt"));
}

TEST_F(ModelZooCloudTest, NamesNotOfTheCloudFormAreRefused) {
  for (const std::string name : {"a/b", "a/b/c/d", "model", "o/z/..", "o/z/."})
    QVTest::expectRaise([&] { fetch(false, true, name); }, ErrorCode::IncorrectParameter,
                        "AI server model zoo: Invalid cloud model name: " + name);
  EXPECT_TRUE(m_service.requestsGet().empty());
}

TEST_F(ModelZooCloudTest, NamesThatOnceSharedAFolderAreModelsOfTheirOwn) {
  const std::vector<std::string> names = {"team.a/zoo/det", "team/a.zoo/det", "org/zoo/m", "org/zoo/m.lock"};
  json models = json::object();
  for (const std::string& name : names) {
    const std::string part = QV::cloudModelNameSplit(name)[2];
    models[name] = {{"checksum", name}, {"archive", QVTest::dummyArchiveMake(part, name)}};
  }
  m_service.scriptSet({{"models", models}});
  for (const std::string& name : names)
    EXPECT_EQ(versionOf(*fetch(false, true, name)), name);
  // The in-process runtime's way, with no traffic: each cached copy is its own model's.
  const size_t before = m_service.requestsGet().size();
  for (const std::string& name : names) {
    const auto params = fetch(true, false, name);
    EXPECT_EQ(versionOf(*params), name);
    EXPECT_EQ(params->Checksum_get(0), name);
  }
  EXPECT_EQ(m_service.requestsGet().size(), before);
  EXPECT_EQ(m_service.countGet("download"), names.size());
}

// What an eviction or a replacement cut short in place left (an older version removed folders
// where they stood), or a hand's removal: the folder counts as absent and is fetched again.
TEST_F(ModelZooCloudTest, AFolderWithoutItsFilesIsFetchedAgain) {
  struct Case {
    std::string removed;
    bool cachedUse;
    bool updateCheck;
  };
  const Case cases[] = {{"det.json", false, true}, {"det.json", true, false}, {"dummy.model", false, true},
                        {"dummy.model", true, false}, {"", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed + (c.cachedUse ? " cached use" : "") + (c.updateCheck ? " update check" : ""));
    fetch(false, true);
    const size_t downloads = m_service.countGet("download");
    if (!c.removed.empty())
      fs::remove(folderGet() / c.removed);
    else
      fs::remove_all(folderGet());
    const auto params = fetch(c.cachedUse, c.updateCheck);
    EXPECT_EQ(versionOf(*params), "v1");
    EXPECT_TRUE(fs::exists(folderGet() / "det.json"));
    EXPECT_EQ(m_service.countGet("download"), downloads + 1);
  }
  // An archive that lacks a file its parameter file names is refused, not installed.
  m_service.scriptSet(
      {{"models", {{"org/zoo/lacking", {{"checksum", "v1"},
                                        {"archive", QVTest::archiveOf("lacking", {{"lacking.json",
                                                                                   QVTest::dummyCloudModelMake("v1").dump()}})}}}}}});
  QVTest::expectRaise([&] { fetch(false, true, "org/zoo/lacking"); }, ErrorCode::OperationFailed,
                      "AI server model zoo: the archive of cloud model org/zoo/lacking lacks the file dummy.model that "
                      "its parameter file lacking.json names");
  EXPECT_FALSE(fs::exists(folderGet("org/zoo/lacking")));
}

TEST_F(ModelZooCloudTest, AWaitForAModelHeldElsewhereEndsWithTheBudgetOrACancellation) {
  fetch(false, true);
  auto holder = QVTest::lockHolderStart({"file", lockPathGet(), "exclusive", "hold"});
  ASSERT_NE(holder, nullptr);
  m_zoo = std::make_shared<ModelZooCloud>(0.5, uint64_t{1} << 30, m_core.supportCheckGet());
  const auto started = std::chrono::steady_clock::now();
  QVTest::expectRaise([&] { fetch(false, true); }, ErrorCode::OperationFailed,
                      "AI server model zoo: cloud model " + kCloudZooName + " stayed locked by another process past the "
                      "request's budget of 0.5 s: the lock file " + lockPathGet() +
                          " is held exclusively (an install or an eviction)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // A cancellation (a server that stops) ends the wait well inside the zoo's own budget.
  m_zoo = std::make_shared<ModelZooCloud>(60.0, uint64_t{1} << 30, m_core.supportCheckGet());
  const auto cancelAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  QV::CloudFetchBounds bounds;
  bounds.cancelled = [cancelAt] { return std::chrono::steady_clock::now() >= cancelAt; };
  const json o = overrides();
  QVTest::expectRaise([&] { m_zoo->modelInfoGet(kCloudZooName, QV::ModelParamsReadAccess(o), false, true, bounds); },
                      ErrorCode::OperationFailed,
                      "AI server model zoo: the request for cloud model " + kCloudZooName +
                          " was cancelled while another process held its lock file " + lockPathGet());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelAt, std::chrono::seconds(10));
  QVTest::lockHolderKill(*holder);
  EXPECT_EQ(versionOf(*fetch(false, true)), "v1");
}

// Builds a cache of models with the given last uses (seconds ago) and sizes.
struct CachedModel {
  std::string name;
  int secondsAgo;
  size_t bytes;
  bool withLock = true;
  bool withFolder = true;
};

void cacheBuild(const fs::path& cache, const std::vector<CachedModel>& models) {
  fs::create_directories(cache);
  for (const CachedModel& m : models) {
    if (m.withFolder) {
      fs::create_directories(cache / m.name);
      std::ofstream(cache / m.name / "model.bin") << std::string(m.bytes, 'x');
    }
    if (m.withLock) {
      std::ofstream(cache / (m.name + ".lock")).flush();
      fs::last_write_time(cache / (m.name + ".lock"),
                          fs::file_time_type::clock::now() - std::chrono::seconds(m.secondsAgo));
    }
  }
}

std::set<std::string> foldersGet(const fs::path& cache) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(cache))
    names.insert(item.path().filename().string());
  return names;
}

TEST(CloudCacheCleanup, EvictsLeastRecentlyUsedFirstSkippingModelsInUse) {
  struct Case {
    std::string name;
    std::vector<CachedModel> models;
    uint64_t limit;
    std::string inUse;  // a model held shared meanwhile
    std::set<std::string> remaining;
  };
  const Case cases[] = {
      // An evicted model's lock file goes with it, once no one holds it.
      {"the oldest goes", {{"old", 300, 1000}, {"new", 100, 1000}}, 1500, "", {"new", "new.lock"}},
      {"in use: the newer goes instead", {{"old", 300, 1000}, {"new", 100, 1000}}, 1500, "old",
       {"old", "old.lock"}},
      {"under the limit nothing goes", {{"old", 300, 1000}, {"new", 100, 1000}}, 2000, "",
       {"old", "old.lock", "new", "new.lock"}},
      {"until it fits", {{"a", 400, 1000}, {"b", 300, 1000}, {"c", 200, 1000}}, 1000, "",
       {"c", "c.lock"}},
      {"a folder without a lock file is never a candidate",
       {{"bare", 0, 5000, false, true}, {"kept", 100, 100}}, 1000, "", {"bare", "kept", "kept.lock"}},
      // Each name a client asked for leaves a lock file; once its model is absent and no one holds
      // it, it goes too.
      {"a lock file without its folder goes", {{"gone", 500, 0, true, false}, {"m", 100, 2000}}, 1000, "", {}},
      {"a lock file without its folder held by someone stays", {{"held", 500, 0, true, false}}, 1000, "held",
       {"held.lock"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cache = fs::path(QVTest::scratchDirectoryMake()) / "cache";
    cacheBuild(cache, c.models);
    std::unique_ptr<QV::file_shared_mutex> user;
    if (!c.inUse.empty()) {
      user = std::make_unique<QV::file_shared_mutex>((cache / (c.inUse + ".lock")).string());
      user->lock_shared();
    }
    QV::file_shared_mutex cleanupLock((cache / "__cleanup.lock__").string());
    ASSERT_TRUE(cleanupLock.try_lock());
    ModelZooCloud::cleanup_logic(cache, c.limit, std::move(cleanupLock));
    std::set<std::string> remaining = foldersGet(cache);
    remaining.erase("__cleanup.lock__");
    // Evicted folders pass through it on their way out.
    if (remaining.erase("__removing") != 0) {
      EXPECT_TRUE(fs::is_empty(cache / "__removing"));
    }
    EXPECT_EQ(remaining, c.remaining);
  }
}

TEST(CloudCacheCleanup, LeftoversOfKilledProcessesGoAndDownloadsInProgressCount) {
  const fs::path cache = fs::path(QVTest::scratchDirectoryMake()) / "cache";
  cacheBuild(cache, {{"old", 300, 1000}});
  const fs::path downloads = cache / "__downloads";
  const auto downloadMake = [&](const std::string& name, size_t bytes, bool withLock) {
    fs::create_directories(downloads / name);
    std::ofstream(downloads / name / "part.zip") << std::string(bytes, 'z');
    if (withLock)
      std::ofstream(downloads / name / "download.lock").flush();
  };
  downloadMake("live", 2000, true);
  downloadMake("dead", 5000, true);
  downloadMake("young", 10, false);  // made this instant, its lock not yet taken
  downloadMake("stale", 10, false);  // its owner was killed before it took its lock
  fs::last_write_time(downloads / "stale", fs::file_time_type::clock::now() - std::chrono::minutes(5));
  fs::create_directories(cache / "__removing" / "half" / "sub");
  std::ofstream(cache / "__removing" / "half" / "sub" / "left.bin") << "x";
  auto owner = QVTest::lockHolderStart({"file", (downloads / "live" / "download.lock").string(), "exclusive", "hold"});
  ASSERT_NE(owner, nullptr);

  QV::file_shared_mutex cleanupLock((cache / "__cleanup.lock__").string());
  ASSERT_TRUE(cleanupLock.try_lock());
  // 1000 bytes of models fit 2500, but not beside the 2000 bytes of the live download.
  ModelZooCloud::cleanup_logic(cache, 2500, std::move(cleanupLock));
  EXPECT_EQ(foldersGet(cache), (std::set<std::string>{"__cleanup.lock__", "__downloads", "__removing"}));
  EXPECT_EQ(foldersGet(downloads), (std::set<std::string>{"live", "young"}));
  EXPECT_TRUE(fs::is_empty(cache / "__removing"));
  EXPECT_TRUE(fs::exists(downloads / "live" / "part.zip"));
  QVTest::lockHolderKill(*owner);
}

// A clean-up killed with SIGKILL while it removes a model: the model's folder is whole or absent,
// never half there, and the next request and clean-up find a whole cache.
TEST_F(ModelZooCloudTest, AnEvictionKilledMidwayLeavesTheModelWholeOrAbsent) {
  fetch(false, true);
  // Enough files that their removal takes a while.
  for (int i = 0; i < 4000; ++i)
    std::ofstream(folderGet() / ("extra" + std::to_string(i))) << i;
  const fs::path paramsFile = folderGet() / "det.json";
  QV::Platform::ChildProcess evictor(QVTest::binDirGet() + "/qv_cache_evict",
                                     {m_zoo->cacheDirectoryGet().string(), "0"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::exists(paramsFile) && !evictor.wait(0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  evictor.signalSend(QV::Platform::ProcessSignal::Kill);
  ASSERT_TRUE(evictor.wait(20000));
  if (fs::exists(folderGet())) {
    EXPECT_TRUE(fs::exists(paramsFile));
    EXPECT_TRUE(fs::exists(folderGet() / "dummy.model"));
    EXPECT_TRUE(fs::exists(folderGet() / "extra3999"));
  }
  const auto whole = fetch(false, true);
  EXPECT_EQ(versionOf(*whole), "v1");
  EXPECT_TRUE(fs::exists(whole->ModelPath_get(0)));
  // The next clean-up removes what the killed one left renamed away.
  std::future<void> cleanup = m_zoo->zooCleanup();
  ASSERT_EQ(cleanup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(fs::is_empty(m_zoo->cacheDirectoryGet() / "__removing"));
  EXPECT_TRUE(fs::is_empty(m_zoo->cacheDirectoryGet() / "__downloads"));
}

TEST_F(ModelZooCloudTest, OneCleanupAtATime) {
  const fs::path cache = m_zoo->cacheDirectoryGet();
  auto small = std::make_shared<ModelZooCloud>(30.0, 10, m_core.supportCheckGet());
  cacheBuild(cache, {{"a", 100, 1000}});
  {
    // Another clean-up runs: none is started, and the handle is ready at once.
    QV::file_shared_mutex running((cache / "__cleanup.lock__").string());
    ASSERT_TRUE(running.try_lock());
    std::future<void> none = small->zooCleanup();
    EXPECT_EQ(none.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(fs::exists(cache / "a"));
  }
  std::future<void> started = small->zooCleanup();
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(fs::exists(cache / "a"));
  EXPECT_FALSE(fs::exists(cache / "a.lock"));
}

}  // namespace
