// Platform layer: the only place that knows which operating system the framework runs on.
// Everything else calls these functions instead of including system headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Marks the few symbols a module exports (plug-in entry points, the tracing-facility
// accessor); everything else stays hidden inside its module.
#define QV_EXPORT __attribute__((visibility("default")))

namespace QV {
namespace Platform {

// Full path of the shared object (or executable) that contains the given address;
// empty when the address belongs to no mapped file.
std::string modulePathOfAddress(const void* address);

// Full path of the running executable.
std::string executablePathGet();

}  // namespace Platform
}  // namespace QV
