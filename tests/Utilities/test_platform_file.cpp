// The platform layer's private directories: only this user may enter one, and the owning object
// removes it with what it still holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qv_platform.h"
#include "qv_platform_file.h"

namespace fs = std::filesystem;

TEST(PrivateDirectory, IsThisUsersAloneAndGoesWithWhatItHolds) {
  const fs::path parent = fs::temp_directory_path();
  std::string path;
  {
    QV::Platform::PrivateDirectory directory;
    EXPECT_TRUE(directory.pathGet().empty());
    ASSERT_TRUE(directory.create(parent.string(), "qv-test-private-"));
    path = directory.pathGet();
    EXPECT_EQ(fs::path(path).parent_path(), parent);
    EXPECT_EQ(fs::path(path).filename().string().rfind("qv-test-private-", 0), 0u) << path;
    ASSERT_TRUE(fs::is_directory(path));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::create_directory(fs::path(path) / "inner");
    std::ofstream(fs::path(path) / "inner" / "socket") << "x";

    // A failed creation keeps the directory it holds.
    EXPECT_FALSE(directory.create((fs::path(path) / "missing").string(), "qv-"));
    EXPECT_NE(QV::Platform::osErrorLast(), 0);
    EXPECT_EQ(directory.pathGet(), path);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(PrivateDirectory, AReplacedOneIsLeftAsItIs) {
  // A holder replaces its directory only once that is gone: what stands at the old path then
  // is not its own to remove.
  QV::Platform::PrivateDirectory directory;
  ASSERT_TRUE(directory.create(fs::temp_directory_path().string(), "qv-test-private-"));
  const std::string first = directory.pathGet();
  ASSERT_TRUE(directory.create(fs::temp_directory_path().string(), "qv-test-private-"));
  EXPECT_NE(directory.pathGet(), first);
  EXPECT_TRUE(fs::is_directory(first));
  fs::remove_all(first);
}
