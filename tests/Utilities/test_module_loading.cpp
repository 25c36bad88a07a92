// Unloading a shared module built with the foundation: dlclose removes it from the process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "qv_test_env.h"

// A module carrying the foundation must really leave the process on dlclose: a merged
// (unique) symbol from inline code would pin it and share its statics with the host.
TEST(ModuleLoading, ModuleBuiltFromFoundationUnloads) {
  const std::string path = QVTest::binDirGet() + "/qv_fixture_module.so";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto fn = reinterpret_cast<const char* (*)()>(dlsym(handle, "fixtureModulePath"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(std::string(fn()), path);
  EXPECT_TRUE(QVTest::moduleIsMapped(path));
  ASSERT_EQ(dlclose(handle), 0);
  EXPECT_FALSE(QVTest::moduleIsMapped(path));
}
