#include <gtest/gtest.h>

#include "blocker/blocker.hpp"
#include "core/core.hpp"

namespace torvane::blocker {
namespace {

TEST(ClientAddress, TrustsForwardingHeadersOnlyFromOwnProxies) {
  struct Case {
    std::string_view remote, forwardedFor, realIp, want;
    std::string_view spoofClaim;  // the address the security line names; empty: no line
  } cases[] = {
      // a public peer: headers ignored
      {"203.0.113.9:5000", "198.51.100.7", "198.51.100.8", "203.0.113.9", ""},
      {"172.20.0.1:5000", "198.51.100.7", "198.51.100.8", "172.20.0.1", ""},
      {"[::ffff:127.0.0.1]:80", "198.51.100.7", "", "::ffff:127.0.0.1", ""},
      // trusted peers: first forwarded element, trimmed; else X-Real-IP as sent
      {"127.0.0.1:5000", "198.51.100.7, 10.0.0.2", "", "198.51.100.7", ""},
      {"127.0.0.1:5000", "127.0.0.1", "", "127.0.0.1", ""},
      {"127.0.0.1:5000", " \t198.51.100.7 ,x", "", "198.51.100.7", ""},
      {"10.1.1.1:5000", "", "198.51.100.8", "198.51.100.8", ""},
      {"10.1.1.1:5000", "", " 198.51.100.8 ", " 198.51.100.8 ", ""},
      {"10.1.1.1:5000", "", "", "10.1.1.1", ""},
      {"192.168.1.5:5000", ",198.51.100.7", "198.51.100.8", "192.168.1.5", ""},
      {"192.168.1.5:5000", "   ", "198.51.100.8", "192.168.1.5", ""},
      {"[::1]:5000", "", "2001:db8::5", "2001:db8::5", ""},
      // 172.16. proxies may not hand us an internal address
      {"172.16.4.4:5000", " 10.0.0.7", "", "172.16.4.4", "10.0.0.7"},
      {"172.16.4.4:5000", "", "127.0.0.1", "172.16.4.4", "127.0.0.1"},
      {"172.16.4.4:5000", "192.168.0.9, 1.2.3.4", "", "172.16.4.4", "192.168.0.9"},
      {"172.16.4.4:5000", "198.51.100.7", "", "198.51.100.7", ""},
      {"172.16.4.4:5000", "172.16.9.9", "", "172.16.9.9", ""},
      // peer addresses that do not split into host and port
      {"127.0.0.1", "198.51.100.7", "", "", ""},
      {"::1:5000", "198.51.100.7", "", "", ""},
      {"[::1]", "198.51.100.7", "", "", ""},
      {"[::1:5000", "198.51.100.7", "", "", ""},
      {"[::1]x:5000", "198.51.100.7", "", "", ""},
      {"10.0.0.1]:5000", "198.51.100.7", "", "", ""},
      {"", "198.51.100.7", "", "", ""},
      // an empty port still splits
      {"10.0.0.1:", "198.51.100.7", "", "198.51.100.7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.remote << " | " << c.forwardedFor << " | " << c.realIp);
    testing::internal::CaptureStderr();
    EXPECT_EQ(extractClientIP(c.remote, c.forwardedFor, c.realIp), c.want);
    flushLog();
    const std::string log = testing::internal::GetCapturedStderr();
    if (!c.spoofClaim.empty()) {
      EXPECT_TRUE(log.ends_with(format("[SECURITY] Ignored spoofed internal IP header (%s) from public IP %s\n",
                                       c.spoofClaim, c.want)))
          << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

}  // namespace
}  // namespace torvane::blocker
