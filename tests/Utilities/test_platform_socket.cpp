// The platform layer's socket helpers that need no peer: which address texts count as this
// machine's loopback.
#include <gtest/gtest.h>

#include <string>

#include "qv_platform_socket.h"

TEST(PlatformSocket, AddressIsLoopback) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.0.0.10", true},
      {"127.255.255.255", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.8.7", true},
      {"::FFFF:7f00:1", true},
      {"", false},
      {"10.0.0.7", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"0.0.0.0", false},
      {"10.127.0.0", false},
      {"192.168.127.0", false},
      {"1127.0.0.1", false},
      {"127.0.0.1 ", false},
      {" 127.0.0.1", false},
      {"127.0.0.1:8778", false},
      {"127.0.0.1\0.9"s, false},
      {"127.1", false},
      {"localhost", false},
      {"x127.0.0.1", false},
      {"::", false},
      {"::2", false},
      {"::127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:0:127.0.0.1", false},
      {"fe80::1", false},
      {"[::1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QV::Platform::addressIsLoopback(c.text), c.loopback);
  }
}
