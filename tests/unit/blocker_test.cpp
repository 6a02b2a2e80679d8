#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "blocker/address_set.hpp"
#include "blocker/blocker.hpp"
#include "core/core.hpp"
#include "store/store.hpp"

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
    // The same from a request that carries the texts.
    http::Request r;
    r.remoteAddr = c.remote;
    if (!c.forwardedFor.empty()) r.header.add("X-Forwarded-For", c.forwardedFor);
    if (!c.realIp.empty()) r.header.add("X-Real-IP", c.realIp);
    EXPECT_EQ(extractClientIP(r), c.want);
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

// ---- CIDR entries and addresses ----------------------------------------------------

TEST(AddressEntries, CidrBlocksMatchTheAddressesInsideThem) {
  struct Case {
    std::string_view entry, address;
    bool inside;
  } cases[] = {
      {"198.51.100.0/24", "198.51.100.77", true},
      {"198.51.100.0/24", "198.51.101.0", false},
      {"198.51.100.77/24", "198.51.100.1", true},  // host bits are masked off
      {"198.51.100.0/33", "198.51.100.1", false},
      {"198.51.100.0/", "198.51.100.1", false},
      {"198.51.100.0/+24", "198.51.100.1", false},
      {"198.51.100.0/24/8", "198.51.100.1", false},
      {"198.51.100.0/0024", "198.51.100.1", true},  // leading zeros in the length are read
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"10.0.0.0/8", "::ffff:10.20.30.40", true},  // a mapped address is its IPv4 address
      {"::ffff:10.0.0.0/104", "10.20.30.40", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      {"::ffff:0:0/95", "10.0.0.1", false},  // not inside the mapped prefix: an IPv6 block
      {"::/0", "10.0.0.1", false},
      {"::/0", "2001:db8::1", true},
      {"2001:db8::/32", "2001:DB8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/129", "2001:db8::1", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::2", false},
      {"fe80::/10", "fe80::1%eth0", false},  // a zone is no address
      {"fe80::%eth0/10", "fe80::1", false},
      {"198.51.100.0/24", "198.51.100.077", false},  // no octal
      {"010.0.0.0/8", "10.0.0.1", false},
      {"198.51.100.0/24", "not an address", false},
      {"198.51.100.0/24", "", false},
      {"255.255.255.255/32", "255.255.255.255", true},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.entry << " ? " << c.address);
    const auto set = internal::AddressSet::fromEntries({std::string(c.entry)});
    std::optional<internal::ParsedAddress> parsed;
    EXPECT_EQ(set.contains(c.address, parsed), c.inside);
  }
}

TEST(AddressEntries, ExactEntriesAreComparedAsText) {
  const auto set = internal::AddressSet::fromEntries({"2001:DB8::5", "198.51.100.0/33", "not-an-ip", ""});
  struct Case {
    std::string_view address;
    bool hit;
  } cases[] = {
      {"2001:DB8::5", true}, {"2001:db8::5", false}, {"198.51.100.0/33", true}, {"198.51.100.0", false},
      {"not-an-ip", true},   {"", true},             {"NOT-AN-IP", false},
  };
  for (const Case& c : cases) {
    std::optional<internal::ParsedAddress> parsed;
    EXPECT_EQ(set.contains(c.address, parsed), c.hit) << c.address;
  }
}

TEST(AddressEntries, OverlappingAndAdjacentBlocksMerge) {
  const auto set = internal::AddressSet::fromEntries(
      {"10.0.0.0/24", "10.0.1.0/24", "10.0.0.128/25", "10.0.3.0/24", "0.0.0.0/32", "2001:db8::/48", "2001:db8:0:1::/64"});
  struct Case {
    std::string_view address;
    bool inside;
  } cases[] = {
      {"10.0.0.0", true},  {"10.0.1.255", true}, {"10.0.2.0", false},       {"10.0.3.7", true},
      {"10.0.4.0", false}, {"0.0.0.0", true},    {"0.0.0.1", false},        {"9.255.255.255", false},
      {"2001:db8::9", true}, {"2001:db8:0:1::9", true}, {"2001:db8:1::", false},
  };
  for (const Case& c : cases) {
    std::optional<internal::ParsedAddress> parsed;
    EXPECT_EQ(set.contains(c.address, parsed), c.inside) << c.address;
  }
}

// ---- the blocker with its database ---------------------------------------------------

namespace fs = std::filesystem;
using detail::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string uniqueDir() {
  static int counter = 0;
  std::string dir = ::testing::TempDir() + "blocker_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  fs::create_directories(dir);
  return dir;
}

// The panel's own connection to ipblocker.db.
class PanelConnection {
 public:
  explicit PanelConnection(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~PanelConnection() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
  }
  void put(std::string_view bucket, std::string_view key, std::string_view value) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO domain (bucket, domain, value) VALUES (?,?,?)", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, bucket.data(), int(bucket.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, key.data(), int(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, value.data(), int(value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }
  void block(std::string_view key, std::string_view owner, std::string_view scope) {
    put("fail2ban_blocked", key, format(R"({"ip":%q,"owner":%q,"scope":%q})", key, owner, scope));
  }
  std::string value(std::string_view bucket, std::string_view key) {
    std::string out = "<absent>";
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "SELECT value FROM domain WHERE bucket=? AND domain=?", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, bucket.data(), int(bucket.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, key.data(), int(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string capturedLog(const std::function<void()>& action) {
  flushLog();
  ::testing::internal::CaptureStderr();
  action();
  flushLog();
  return ::testing::internal::GetCapturedStderr();
}

// A fresh blocker over a fresh ipblocker.db, the threshold from `retrieval`.
class Blocker : public ::testing::Test {
 protected:
  void SetUp() override { useDatabaseIn(uniqueDir()); }
  void TearDown() override {
    detail::resetBlocker();
    torvane::detail::setConfigForTests(Config{});
  }
  void useDatabaseIn(const std::string& dir) {
    detail::resetBlocker();
    dir_ = dir;
    capturedLog([&] { store::detail::initDatabasesIn(dir_); });
    panel_ = std::make_unique<PanelConnection>(dir_ + "/ipblocker.db");
  }
  void setThreshold(std::string text) {
    Config c;
    c.IpBlockerRetrieval = std::move(text);
    torvane::detail::setConfigForTests(c);
  }
  void reload() {
    loadWhitelistCache();
    loadBlockedIPCache();
  }
  // Requests from one address at the given offsets from t0; the index of the
  // first refused one, or -1.
  int firstRefused(std::string_view ip, const std::vector<milliseconds>& offsets) {
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      if (detail::trackIpBlockerRequestAt(ip, "example.com", "/x", "alice", t0 + offsets[i])) return int(i);
    }
    return -1;
  }
  static std::vector<milliseconds> burst(int n, milliseconds start = milliseconds(0)) {
    return std::vector<milliseconds>(n, start);
  }

  Clock::time_point t0 = Clock::now() + std::chrono::hours(1);
  std::string dir_;
  std::unique_ptr<PanelConnection> panel_;
};

TEST(Threshold, IsAPositiveIntegerOrOneHundred) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  } cases[] = {
      {"", 100},  {"0", 100}, {"-5", 100},  {"2.5", 100}, {"5", 5},     {"+5", 5}, {"250", 250},
      {"5 ", 100}, {" 5", 100}, {"1e3", 100}, {"many", 100}, {"99999999999999999999", 100},
      {"9223372036854775807", 9223372036854775807},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::thresholdOf(c.text), c.want) << c.text;
}

TEST_F(Blocker, RefusesTheRequestThatGoesOverTheThresholdInOneWindow) {
  struct Case {
    std::string threshold;
    std::vector<milliseconds> offsets;
    int want;  // index of the first refused request, -1 for none
  } cases[] = {
      {"", burst(101), 100},
      {"", burst(100), -1},
      {"5", burst(6), 5},
      {"0", burst(101), 100},
      {"-5", burst(101), 100},
      {"2.5", burst(101), 100},
      // the window starts at its first request and is fixed, not sliding
      {"2", {milliseconds(0), milliseconds(500), milliseconds(999)}, 2},
      {"2", {milliseconds(0), milliseconds(500), milliseconds(1000)}, -1},
      {"2", {milliseconds(0), milliseconds(999), milliseconds(1000), milliseconds(1500), milliseconds(1999)}, 4},
      {"2", {milliseconds(0), milliseconds(999), milliseconds(1001), milliseconds(1500), milliseconds(2000)}, 4},
      {"2", {milliseconds(0), milliseconds(999), milliseconds(1001), milliseconds(1500), milliseconds(2001)}, -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << ", case " << n);
    setThreshold(c.threshold);
    std::string ip = "198.51.100." + std::to_string(++n);
    capturedLog([&] { EXPECT_EQ(firstRefused(ip, c.offsets), c.want); });
  }
}

TEST_F(Blocker, ABlockIsStoredForThePanelAndRefusesAtOnce) {
  std::string log = capturedLog([&] {
    EXPECT_EQ(firstRefused("203.0.113.9", burst(101)), 100);
    detail::waitForBlockWrites();
  });
  EXPECT_NE(log.find("[IPBLOCKER] Blocked IP: 203.0.113.9 (Owner: root, Scope: SYSTEM, Reason: Exceeded rate limit: "
                     "101 requests/second, Domain: example.com, URL: /x)\n"),
            std::string::npos)
      << log;
  const std::string record = panel_->value("fail2ban_blocked", "203.0.113.9");
  const std::regex form(
      R"re(\{"count":101,"domain":"example.com","ip":"203.0.113.9","owner":"root",)re"
      R"re("reason":"Exceeded rate limit: 101 requests/second","requested_url":"/x","scope":"SYSTEM",)re"
      R"re("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)"\})re");
  EXPECT_TRUE(std::regex_match(record, form)) << record;
  // Refused by the block lists before any counting, on every domain, and the
  // record survives a reload.
  reload();
  EXPECT_TRUE(detail::trackIpBlockerRequestAt("203.0.113.9", "other.example", "/", "bob", t0 + seconds(5)));
  EXPECT_TRUE(isIpBlocked("203.0.113.9", ""));
}

TEST_F(Blocker, RecordTextIsEscapedAsThePanelsEncoderWritesIt) {
  EXPECT_EQ(detail::blockRecordJson("2001:db8::1", 7, "r", "a<b>&c.example", "/p\"q\x01\xff\xe2\x80\xa8", "root",
                                    "SYSTEM", "2026-12-14T10:00:00Z"),
            R"({"count":7,"domain":"a\u003cb\u003e\u0026c.example","ip":"2001:db8::1","owner":"root","reason":"r",)"
            R"("requested_url":"/p\"q\u0001\ufffd\u2028","scope":"SYSTEM","timestamp":"2026-12-14T10:00:00Z"})");
}

TEST(BlockTime, IsRfc3339InLocalTimeWithTheFractionTrimmed) {
  const char* saved = getenv("TZ");
  std::string savedTz = saved ? saved : "";
  struct Case {
    const char* tz;
    std::int64_t nanos;  // since the epoch
    std::string_view want;
  } cases[] = {
      {"UTC0", 1'765'706'400'000'000'000, "2025-12-14T10:00:00Z"},
      {"UTC0", 1'765'706'400'120'000'000, "2025-12-14T10:00:00.12Z"},
      {"UTC0", 1'765'706'400'000'000'001, "2025-12-14T10:00:00.000000001Z"},
      {"UTC0", 1'765'706'400'999'999'999, "2025-12-14T10:00:00.999999999Z"},
      {"IST-5:30", 1'765'706'400'500'000'000, "2025-12-14T15:30:00.5+05:30"},
      {"EST5", 1'765'706'400'000'000'000, "2025-12-14T05:00:00-05:00"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    std::chrono::system_clock::time_point t{std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(c.nanos))};
    EXPECT_EQ(detail::formatBlockTime(t), c.want) << c.tz;
  }
  if (saved) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(Blocker, OwnerScopesAndTheWhitelist) {
  panel_->block("198.51.100.0/24", "root", "SYSTEM");
  panel_->block("192.0.2.1", "alice", "OWNER");
  panel_->block("192.0.2.2", "alice", "SYSTEM");
  panel_->block("192.0.2.3", "root", "OWNER");
  panel_->block("192.0.2.4", "", "OWNER");
  panel_->block("2001:db8:a::/48", "alice", "DOMAIN");
  panel_->block("192.0.2.5", "bob", "OWNER");
  panel_->put("fail2ban_blocked", "192.0.2.6", "not json");
  panel_->put("fail2ban_blocked", "192.0.2.7", R"({"ip":"192.0.2.7","owner":5,"scope":"SYSTEM"})");
  panel_->put("fail2ban_blocked", "192.0.2.8", R"({"scope":"SYSTEM","count":"x"})");  // others are not read
  panel_->put("fail2ban_whitelist", "10.0.0.0/8", "");
  panel_->put("fail2ban_whitelist", "192.0.2.9", "");
  panel_->block("10.20.30.40", "root", "SYSTEM");
  panel_->block("192.0.2.9", "alice", "OWNER");
  reload();
  struct Case {
    std::string_view ip, owner;
    bool blocked;
  } cases[] = {
      {"198.51.100.77", "alice", true}, {"198.51.100.77", "root", true}, {"198.51.100.77", "", true},
      {"192.0.2.1", "alice", true},     {"192.0.2.1", "bob", false},     {"192.0.2.1", "root", false},
      {"192.0.2.1", "", false},         {"192.0.2.2", "bob", true},      {"192.0.2.3", "bob", true},
      {"192.0.2.4", "alice", false},    {"192.0.2.4", "", false},        {"2001:db8:a:1::9", "alice", true},
      {"2001:db8:a:1::9", "bob", false}, {"2001:db8:b::9", "alice", false}, {"192.0.2.5", "bob", true},
      {"192.0.2.5", "alice", false},    {"192.0.2.6", "root", false},    {"192.0.2.7", "root", false},
      {"192.0.2.8", "carol", true},
      // the whitelist wins over every block
      {"10.20.30.40", "alice", false},  {"192.0.2.9", "alice", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isIpBlocked(c.ip, c.owner), c.blocked) << c.ip << " for " << c.owner;
  // Nor does the rate limit refuse a whitelisted address or store a block for it.
  EXPECT_EQ(firstRefused("10.1.2.3", burst(300)), -1);
  detail::waitForBlockWrites();
  EXPECT_EQ(panel_->value("fail2ban_blocked", "10.1.2.3"), "<absent>");
}

TEST_F(Blocker, PanelEditsTakeEffectAtTheNextReload) {
  reload();
  EXPECT_FALSE(isIpBlocked("198.51.100.7", "alice"));
  panel_->block("198.51.100.7", "alice", "OWNER");
  EXPECT_FALSE(isIpBlocked("198.51.100.7", "alice"));
  reload();
  EXPECT_TRUE(isIpBlocked("198.51.100.7", "alice"));
  panel_->put("fail2ban_whitelist", "198.51.100.0/24", "");
  reload();
  EXPECT_FALSE(isIpBlocked("198.51.100.7", "alice"));
  panel_->exec("DELETE FROM domain WHERE bucket='fail2ban_whitelist'");
  reload();
  EXPECT_TRUE(isIpBlocked("198.51.100.7", "alice"));
  panel_->exec("DELETE FROM domain WHERE bucket='fail2ban_blocked'");
  reload();
  EXPECT_FALSE(isIpBlocked("198.51.100.7", "alice"));

  // A block this process made is lifted the same way once its record was read.
  capturedLog([&] {
    EXPECT_EQ(firstRefused("203.0.113.50", burst(101)), 100);
    detail::waitForBlockWrites();
  });
  reload();
  EXPECT_TRUE(isIpBlocked("203.0.113.50", "alice"));
  panel_->exec("DELETE FROM domain WHERE bucket='fail2ban_blocked'");
  reload();
  EXPECT_FALSE(isIpBlocked("203.0.113.50", "alice"));
}

TEST_F(Blocker, AFailedReloadKeepsThePreviousLists) {
  panel_->block("198.51.100.7", "root", "SYSTEM");
  panel_->put("fail2ban_whitelist", "198.51.100.8", "");
  panel_->block("198.51.100.8", "root", "SYSTEM");
  reload();
  panel_->exec("DROP TABLE domain");
  std::string log = capturedLog([&] { reload(); });
  EXPECT_TRUE(isIpBlocked("198.51.100.7", "alice"));
  EXPECT_FALSE(isIpBlocked("198.51.100.8", "alice"));
  EXPECT_NE(log.find("[IPBLOCKER] Whitelist reload failed"), std::string::npos) << log;
  EXPECT_NE(log.find("[IPBLOCKER] Block list reload failed"), std::string::npos) << log;
}

TEST_F(Blocker, WithoutADatabaseBlocksLastInMemory) {
  const std::string dir = uniqueDir();
  fs::create_directories(dir + "/ipblocker.db");  // cannot be opened as a database
  useDatabaseIn(dir);
  ASSERT_EQ(store::blockerDb(), nullptr);
  initIpBlocker();  // does nothing
  capturedLog([&] { EXPECT_EQ(firstRefused("203.0.113.60", burst(101)), 100); });
  loadBlockedIPCache();
  EXPECT_TRUE(isIpBlocked("203.0.113.60", ""));
}

TEST_F(Blocker, AForwardedNetworkTextIsNotStoredAsABlock) {
  std::string log = capturedLog([&] {
    EXPECT_EQ(firstRefused("0.0.0.0/0", burst(101)), 100);
    detail::waitForBlockWrites();
  });
  EXPECT_NE(log.find("[IPBLOCKER] Not storing a block for \"0.0.0.0/0\""), std::string::npos) << log;
  EXPECT_EQ(panel_->value("fail2ban_blocked", "0.0.0.0/0"), "<absent>");
  EXPECT_TRUE(isIpBlocked("0.0.0.0/0", ""));
  EXPECT_FALSE(isIpBlocked("203.0.113.1", ""));
}

TEST_F(Blocker, IdleTrackersAreSweptAndTheTableIsCapped) {
  detail::resetBlocker(3);
  setThreshold("2");
  for (std::string ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) detail::trackIpBlockerRequestAt(ip, "d", "/", "", t0);
  // Full: a fourth address passes uncounted, however often it comes.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(detail::trackIpBlockerRequestAt("192.0.2.4", "d", "/", "", t0));
  EXPECT_EQ(detail::trackedAddresses(), 3u);
  // Keep one tracker busy; after ten idle minutes the others go at the next sweep.
  detail::trackIpBlockerRequestAt("192.0.2.1", "d", "/", "", t0 + seconds(300));
  detail::sweepRequestTrackerAt(t0 + seconds(600));
  EXPECT_EQ(detail::trackedAddresses(), 3u);
  detail::sweepRequestTrackerAt(t0 + seconds(601));
  EXPECT_EQ(detail::trackedAddresses(), 1u);
  // A swept address starts again from 1: two more in the same window pass.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(detail::trackIpBlockerRequestAt("192.0.2.2", "d", "/", "", t0 + seconds(700)));
  EXPECT_EQ(detail::trackedAddresses(), 2u);
  // Full again, with one entry idle since 300 s: an early sweep makes room.
  detail::trackIpBlockerRequestAt("192.0.2.3", "d", "/", "", t0 + seconds(700));
  EXPECT_EQ(detail::trackedAddresses(), 3u);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(detail::trackIpBlockerRequestAt("192.0.2.4", "d", "/", "", t0 + seconds(1000)));
  capturedLog([&] { EXPECT_TRUE(detail::trackIpBlockerRequestAt("192.0.2.4", "d", "/", "", t0 + seconds(1000))); });
  EXPECT_EQ(detail::trackedAddresses(), 3u);
}

}  // namespace
}  // namespace torvane::blocker
