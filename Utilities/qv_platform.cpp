#include "qv_platform.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace QV {
namespace Platform {

std::string modulePathOfAddress(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
    return {};
  return info.dli_fname;
}

std::string executablePathGet() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0)
    return {};
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace Platform
}  // namespace QV
