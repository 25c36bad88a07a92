#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "qv_test_env.h"

namespace {

bool isMapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path) != std::string::npos)
      return true;
  return false;
}

}  // namespace

// A module carrying the foundation must really leave the process on dlclose: a merged
// (unique) symbol from inline code would pin it and share its statics with the host.
TEST(ModuleLoading, ModuleBuiltFromFoundationUnloads) {
  const std::string path = QVTest::binDirGet() + "/qv_fixture_module.so";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto fn = reinterpret_cast<const char* (*)()>(dlsym(handle, "fixtureModulePath"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(std::string(fn()), path);
  EXPECT_TRUE(isMapped(path));
  ASSERT_EQ(dlclose(handle), 0);
  EXPECT_FALSE(isMapped(path));
}
