// The platform layer's reading of system error numbers: which say that the process ran out of
// something, and which that a signal interrupted the call. The numbers come from the standard
// library's portable names, not from the system's headers.
#include <gtest/gtest.h>

#include <system_error>

#include "qv_platform.h"

TEST(PlatformErrors, ResourceExhaustionAndInterruptionAreToldApart) {
  const struct {
    std::errc error;
    bool exhaustion;
    bool interrupted;
  } cases[] = {
      {std::errc::too_many_files_open, true, false},
      {std::errc::too_many_files_open_in_system, true, false},
      {std::errc::no_buffer_space, true, false},
      {std::errc::not_enough_memory, true, false},
      {std::errc::interrupted, false, true},
      {std::errc::resource_unavailable_try_again, false, false},
      {std::errc::connection_aborted, false, false},
      {std::errc::connection_reset, false, false},
      {std::errc::bad_file_descriptor, false, false},
      {std::errc::invalid_argument, false, false},
      {std::errc::permission_denied, false, false},
      {std::errc::timed_out, false, false},
  };
  for (const auto& c : cases) {
    const int value = static_cast<int>(c.error);
    SCOPED_TRACE(std::make_error_code(c.error).message());
    EXPECT_EQ(QV::Platform::isResourceExhaustion(value), c.exhaustion);
    EXPECT_EQ(QV::Platform::isInterrupted(value), c.interrupted);
  }
  EXPECT_FALSE(QV::Platform::isResourceExhaustion(0));
  EXPECT_FALSE(QV::Platform::isInterrupted(0));
}
