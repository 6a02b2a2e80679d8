/*
 * Tests the store: the canonical JSON writer, the SQLite bucket store (put, get, iteration, async
 * put, opening and migrating files), decoding of domain records, exact and recursive domain
 * lookups with their time-limited cache, document-root paths, suspension files, tunnel pairs, web
 * settings and marking a domain's SSL status. Cache expiry is tested by passing explicit clock
 * readings rather than by sleeping. The database handles and caches are process-wide, so the
 * StoreTest fixture reinitialises the databases in a new directory, clears the domain cache and
 * takes a later epoch before each test. RawFile opens a second connection so tests can check the
 * real columns, bypassing the store's merging.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "store/store.hpp"

namespace torvane::store {
namespace {

namespace fs = std::filesystem;
using detail::Clock;
using std::chrono::seconds;

// Each test runs an hour after the previous one on the store's clocks, so
// nothing a test cached is still fresh for the next.
Clock::time_point freshEpoch() {
  // The static keeps its value across calls, so epochs strictly increase through the whole run,
  // starting one hour after the real clock at first use.
  static Clock::time_point next = Clock::now();
  next += std::chrono::hours(1);
  return next;
}

std::string uniqueDir() {
  static int counter = 0;
  // The process id together with the counter keeps directories apart across parallel test
  // processes and repeated calls. For example, the second call in process 42 gives TempDir() +
  // "store_test_42_2".
  std::string dir = ::testing::TempDir() + "store_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  fs::create_directories(dir);
  return dir;
}

// The temporary stream is destroyed at the end of the statement, which closes the file, so later
// lines read the full text. Binary mode writes the bytes unchanged.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A second connection to a database file, as the panel has one.
class RawFile {
 public:
  // sqlite3_open creates the file if it is absent, which OldFileGainsTheTwoColumns relies on to
  // build a legacy file.
  explicit RawFile(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~RawFile() { sqlite3_close(db_); }
  // A failed fatal assertion returns only from this helper. The calling test keeps running, but
  // the failure is still recorded.
  void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  // Rows as "a|b|c" texts, NULL written as "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    // The lambda captures nothing, so it converts to the plain function pointer sqlite3_exec
    // expects. The output vector travels through the void* argument, and returning 0 asks for the
    // next row.
    sqlite3_exec(
        db_, sql.c_str(),
        [](void* sink, int n, char** values, char**) {
          std::string row;
          // The separator goes before every value except the first, so a row of "abc", NULL and
          // "x" becomes "abc|NULL|x".
          for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
          static_cast<std::vector<std::string>*>(sink)->push_back(row);
          return 0;
        },
        &out, nullptr);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// flushLog is called before capturing so output from earlier steps stays out of the capture. It is
// called again before GetCapturedStderr so the action's own lines are included.
std::string capturedLog(const std::function<void()>& action) {
  flushLog();
  ::testing::internal::CaptureStderr();
  action();
  flushLog();
  return ::testing::internal::GetCapturedStderr();
}

// ---- canonical JSON ------------------------------------------------------------

TEST(CanonicalJson, WritesTheStoreForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({ "b" : 1 , "a" : [ 1 , 2 ] })", R"({"a":[1,2],"b":1})"},
      {R"({"z":{"y":1,"x":[{"d":1,"c":2}]}})", R"({"z":{"x":[{"c":2,"d":1}],"y":1}})"},
      {"{\"b\":1,\"B\":2,\"\xC3\xA9\":3,\"a\":4}", "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"("<a href='x'>&amp;</a>")", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {R"("\u0001\b\f\n\r\t\"\\\/\u007f")", "\"\\u0001\\u0008\\u000c\\n\\r\\t\\\"\\\\/\x7f\""},
      {R"("\u2028\u2029\u00e9")", "\"\\u2028\\u2029\xC3\xA9\""},
      {"\"a\xFF\xC0\x80\xED\xA0\x80z\"", R"("a\ufffd\ufffd\ufffd\ufffd\ufffd\ufffdz")"},
      {"\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
      {"8080", "8080"},
      {"8080.0", "8080"},
      {"1.50", "1.5"},
      {"1e2", "100"},
      {"-0", "-0"},
      {"0.1", "0.1"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"-1.5e-7", "-1.5e-7"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"123456789012345678901", "123456789012345680000"},
      {"-0.0", "-0"},
      {"1e-6", "0.000001"},
      {"9.999999999999999e20", "999999999999999900000"},
      {" 7 \t\r\n", "7"},
      {"12345678901234567890", "12345678901234567890"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"123456789e-2", "1234567.89"},
      {"5.409760742964738e+124", "5.409760742964738e+124"},
      {"1.3927926388013963e-143", "1.3927926388013963e-143"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"1e-400", "0"},
      {"[true,false,null]", "[true,false,null]"},
  };
  // A rejected input has no value and shows as "<not JSON>", so the failure message names the
  // input instead of throwing.
  for (const auto& c : cases) EXPECT_EQ(detail::canonicalJson(c.in).value_or("<not JSON>"), c.want) << c.in;
}

TEST(CanonicalJson, RejectsWhatIsNotOneJsonValue) {
  // Rejected inputs are: empty text, text after a value, a missing member value, numbers
  // overflowing a double (unlike 1e-400, which becomes 0), a trailing comma and single quotes.
  for (std::string_view in : {"", "abc", R"({"a":1} x)", "{\"a\":}", "1e400", "-1e400", "[1,]", "{'a':1}"}) {
    EXPECT_FALSE(detail::canonicalJson(in)) << in;
  }
}

// ---- bucket store ----------------------------------------------------------------

class StoreTest : public ::testing::Test {
 protected:
  // The order matters. initDatabasesIn must run before mainDb() so db_ points at this test's file.
  // Clearing the domain cache drops records cached from an earlier test's directory. A fresh epoch
  // makes the settings and tunnel lists left by earlier tests stale.
  void SetUp() override {
    dir_ = uniqueDir();
    detail::initDatabasesIn(dir_);
    detail::clearDomainCache();
    db_ = mainDb();
    ASSERT_TRUE(db_);
    now_ = freshEpoch();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // sqlPut returns an Error that tests as true only on failure. The key is streamed into the
  // failure message.
  void put(std::string_view bucket, std::string_view key, std::string_view value) {
    ASSERT_FALSE(sqlPut(*db_, bucket, key, value)) << key;
  }
  // A missing key gives an empty value with no error, so through this helper a missing row and an
  // empty value look the same.
  std::string get(std::string_view bucket, std::string_view key) {
    StoredValue got = sqlGet(*db_, bucket, key);
    EXPECT_FALSE(got.error);
    return got.value;
  }
  // Each call opens a new connection to the main file, so it sees only what the store has written,
  // in raw column form.
  std::vector<std::string> rawRows(const std::string& sql) { return RawFile(dir_ + "/torvane-web.db").rows(sql); }

  std::string dir_;
  // This is the process-wide main handle after SetUp, and the one put and get use.
  std::shared_ptr<Database> db_;
  // This is the base time for this test's cache checks. Offsets such as now_ + seconds(10) are
  // traced from it.
  Clock::time_point now_;
};

// The store moves owner and parent_domain into their own columns and drops is_subdomain from the
// stored text. get merges them back, adds is_subdomain true because a parent is set, and sorts the
// keys.
TEST_F(StoreTest, DomainsValueKeepsOwnerAndParentInColumns) {
  put("Domains", "shop.example.com",
      R"({"domain":"shop.example.com","owner":"alice","parent_domain":"example.com","is_subdomain":true,"app_path":"shop"})");
  EXPECT_EQ(rawRows("SELECT value, parent_domain, owner FROM domain WHERE domain = 'shop.example.com'"),
            std::vector<std::string>{R"({"app_path":"shop","domain":"shop.example.com"}|example.com|alice)"});
  EXPECT_EQ(get("Domains", "shop.example.com"),
            R"({"app_path":"shop","domain":"shop.example.com","is_subdomain":true,"owner":"alice","parent_domain":"example.com"})");
}

// An empty parent and a non-string owner (7) both end up as empty columns and are dropped from the
// stored value. With no parent, get adds no is_subdomain, even though the input said true.
TEST_F(StoreTest, EmptyParentDomainLeavesNoSubdomainMembers) {
  put("Domains", "a.example", R"({"domain":"a.example","parent_domain":"","is_subdomain":true,"owner":7})");
  EXPECT_EQ(rawRows("SELECT parent_domain, owner FROM domain"), std::vector<std::string>{"|"});
  EXPECT_EQ(get("Domains", "a.example"), R"({"domain":"a.example"})");
}

// Text that is not JSON is kept byte for byte, and both extra columns are left empty.
TEST_F(StoreTest, NonJsonDomainsValueIsStoredAndReturnedAsIs) {
  put("Domains", "x.example", "abc");
  EXPECT_EQ(rawRows("SELECT value, parent_domain, owner FROM domain"), std::vector<std::string>{"abc||"});
  EXPECT_EQ(get("Domains", "x.example"), "abc");
}

// Bucket and key together identify a row, so the later value replaces the earlier one and only one
// row remains.
TEST_F(StoreTest, SecondPutReplacesTheRow) {
  put("Config", "gzip_enabled", "false");
  put("Config", "gzip_enabled", "true");
  EXPECT_EQ(rawRows("SELECT value FROM domain"), std::vector<std::string>{"true"});
}

// A default string_view is stored as the empty key and found again under "".
TEST_F(StoreTest, KeysAndBucketsAreComparedExactly) {
  put("Config", "default_domain", "example.com");
  EXPECT_EQ(get("Config", "default_domain"), "example.com");
  EXPECT_EQ(get("Config", "DEFAULT_DOMAIN"), "");
  EXPECT_EQ(get("config", "default_domain"), "");
  EXPECT_EQ(get("Config", "missing"), "");
  put("Config", std::string_view(), "empty key");
  EXPECT_EQ(get("Config", ""), "empty key");
}

// The same text is rewritten into canonical form only under Domains (escaped <, > and 1.0 becoming
// 1). Under Config it comes back unchanged, spaces included.
TEST_F(StoreTest, OnlyDomainsValuesAreRewritten) {
  const std::string value = R"({"app_path": "<x>", "b": 1.0})";
  put("Domains", "lt.example", value);
  put("Config", "additional_html", value);
  EXPECT_EQ(get("Domains", "lt.example"), R"({"app_path":"\u003cx\u003e","b":1})");
  EXPECT_EQ(get("Config", "additional_html"), value);
}

// The key's quote and SQL text are stored as data. A count of one shows the table is still there.
TEST_F(StoreTest, BoundParametersKeepQuotesAsData) {
  const std::string key = "x'); DROP TABLE domain; --";
  put("Config", key, "it's");
  EXPECT_EQ(get("Config", key), "it's");
  EXPECT_EQ(rawRows("SELECT COUNT(*) FROM domain"), std::vector<std::string>{"1"});
}

// The first pass sees only the three Domains rows, each with the owner merged back from its
// column. The Config row is skipped. In the second pass the visitor fails on its second call, and
// calls == 2 shows that no third row was visited and that the error is passed through.
TEST_F(StoreTest, ForEachMergesColumnsAndStopsAtVisitorError) {
  put("Domains", "a.example", R"({"owner":"alice"})");
  put("Domains", "b.example", R"({"owner":"bob"})");
  put("Domains", "c.example", R"({"owner":"carol"})");
  put("Config", "x", "y");

  std::map<std::string, std::string> seen;
  EXPECT_FALSE(sqlForEach(*db_, "Domains", [&](std::string_view key, std::string_view value) {
    seen.emplace(key, value);
    return Error();
  }));
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"a.example", R"({"owner":"alice"})"},
                                                     {"b.example", R"({"owner":"bob"})"},
                                                     {"c.example", R"({"owner":"carol"})"}}));

  int calls = 0;
  Error result = sqlForEach(*db_, "Domains", [&](std::string_view, std::string_view) {
    return ++calls == 2 ? Error("stop here") : Error();
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(result.message(), "stop here");
}

// The visitor writes through the same handle while the iteration is running. Both rows must be
// visited and the copies readable afterwards.
TEST_F(StoreTest, VisitorMayUseTheSameHandle) {
  put("Config", "a", "1");
  put("Config", "b", "2");
  int visited = 0;
  EXPECT_FALSE(sqlForEach(*db_, "Config", [&](std::string_view key, std::string_view value) {
    ++visited;
    return sqlPut(*db_, "Copy", key, value);
  }));
  EXPECT_EQ(visited, 2);
  EXPECT_EQ(get("Copy", "b"), "2");
}

// Only the file name decides the handle: a nested path gives the same shared pointer as the plain
// name, which is also mainDb(). "ipblocker.db" maps to the separate blocker handle.
TEST_F(StoreTest, PathElementsBeforeTheFileNameAreIgnored) {
  OpenedDatabase plain = detail::getSQLiteDBIn(dir_, "torvane-web.db");
  OpenedDatabase nested = detail::getSQLiteDBIn(dir_, "/some/where/torvane-web.db");
  ASSERT_FALSE(plain.error);
  EXPECT_EQ(plain.db, nested.db);
  EXPECT_EQ(plain.db, db_);
  EXPECT_EQ(detail::getSQLiteDBIn(dir_, "ipblocker.db").db, blockerDb());
  EXPECT_NE(blockerDb(), db_);
}

// The legacy table has no parent_domain or owner column. Opening it must add both, filled with
// empty text rather than NULL, as the "k||" rows show. The owner stays inside the old value and is
// read from there. The inner block closes the raw connection before the store opens the file.
TEST_F(StoreTest, OldFileGainsTheTwoColumns) {
  const std::string file = dir_ + "/old.db";
  {
    RawFile old(file);
    old.exec("CREATE TABLE domain (bucket TEXT, domain TEXT, value TEXT, PRIMARY KEY (bucket, domain))");
    old.exec(R"(INSERT INTO domain VALUES ('Domains', 'old.example', '{"owner":"x","app_path":"p"}'), ('Config', 'k', 'v'))");
  }
  OpenedDatabase opened = detail::getSQLiteDBIn(dir_, "old.db");
  ASSERT_TRUE(opened.db) << opened.error.message();
  EXPECT_EQ(RawFile(file).rows("SELECT domain, parent_domain, owner FROM domain ORDER BY domain"),
            (std::vector<std::string>{"k||", "old.example||"}));
  EXPECT_EQ(sqlGet(*opened.db, "Domains", "old.example").value, R"({"app_path":"p","owner":"x"})");
  EXPECT_FALSE(sqlPut(*opened.db, "Domains", "new.example", R"({"owner":"y"})"));
}

// result starts as an error, so a coroutine that never ran fails EXPECT_FALSE. io.run() returns
// once the coroutine ends. Equal thread ids show the await resumed on the thread running the
// io_context.
TEST_F(StoreTest, AsyncPutResumesOnTheCallersThread) {
  boost::asio::io_context io;
  std::thread::id before, after;
  Error result("not run");
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        before = std::this_thread::get_id();
        result = co_await sqlPutAsync(db_, "Config", "k", "v");
        after = std::this_thread::get_id();
      },
      boost::asio::detached);
  io.run();
  EXPECT_FALSE(result);
  EXPECT_EQ(before, after);
  EXPECT_EQ(get("Config", "k"), "v");
}

// A file of 4096 'x' bytes is not a database. Opening it is logged as a failure, while the blocker
// file still opens and the final initialisation line is still written. With no main handle, every
// lookup answers empty: no record, an empty path and no tunnel pair.
TEST(StoreOpen, FileThatIsNotSqliteLeavesTheHandleAbsent) {
  const std::string dir = uniqueDir();
  writeFile(dir + "/torvane-web.db", std::string(4096, 'x'));
  std::string log = capturedLog([&] { detail::initDatabasesIn(dir); });
  EXPECT_NE(log.find("[DB] Failed to open torvane-web.db: file is not a database\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to open ipblocker.db"), std::string::npos) << log;
  EXPECT_NE(log.find("[DB] Databases initialized and merged into torvane-web.db\n"), std::string::npos);
  EXPECT_FALSE(mainDb());
  EXPECT_TRUE(blockerDb());

  detail::clearDomainCache();
  EXPECT_FALSE(findDomainRecord("example.com"));
  EXPECT_FALSE(findDomainRecordRecursive("www.example.com"));
  EXPECT_EQ(findRecordPath("example.com"), "");
  EXPECT_FALSE(detail::isTunnelAppPairAt("app", "root", freshEpoch()));
  fs::remove_all(dir);
}

// ---- domain registry -------------------------------------------------------------------

TEST(DomainRecordDecoding, WrongTypesLeaveOnlyTheirFieldEmpty) {
  // Each field with the wrong JSON type is left empty without affecting the others. Owner 5 gives
  // "", ssl_status "yes" gives false and a null created_at gives "". An alias with a non-string
  // target is kept with an empty target. The unknown "extra" member is ignored.
  DomainRecord r = decodeDomainRecord(
      R"({"domain":"a.example","owner":5,"app_path":"site","php_version":"8.2","ssl_status":"yes",
          "created_at":null,"is_subdomain":true,"parent_domain":"example","aliases":{"/a":"/srv/a","/b":5},
          "service_type":"tunnel_proxy","tunnel_target":"t1","tunnel_port":3000,"extra":[1]})");
  EXPECT_EQ(r.Domain, "a.example");
  EXPECT_EQ(r.Owner, "");
  EXPECT_EQ(r.AppPath, "site");
  EXPECT_EQ(r.PHPVersion, "8.2");
  EXPECT_FALSE(r.SSLStatus);
  EXPECT_EQ(r.CreatedAt, "");
  EXPECT_TRUE(r.IsSubdomain);
  EXPECT_EQ(r.ParentDomain, "example");
  EXPECT_TRUE(r.HasAliases);
  EXPECT_EQ(r.Aliases, (std::map<std::string, std::string>{{"/a", "/srv/a"}, {"/b", ""}}));
  EXPECT_EQ(r.ServiceType, "tunnel_proxy");
  EXPECT_EQ(r.TunnelTarget, "t1");
  EXPECT_EQ(r.TunnelPort, 3000);
}

// HasAliases is set only for an object, even an empty one. A port is taken only from an in-range
// integer literal: -8 is accepted, while 8080.5, the integral 1e3, a string and a value beyond 64
// bits all give 0.
TEST(DomainRecordDecoding, AliasTableAndPortForms) {
  struct Case {
    std::string json;
    bool hasAliases;
    std::int64_t port;
  } cases[] = {
      {R"({"aliases":{}})", true, 0},        {R"({"aliases":null})", false, 0},
      {R"({"aliases":"x"})", false, 0},      {R"({"aliases":[]})", false, 0},
      {R"({"tunnel_port":-8})", false, -8},  {R"({"tunnel_port":8080.5})", false, 0},
      {R"({"tunnel_port":1e3})", false, 0},  {R"({"tunnel_port":"8080"})", false, 0},
      {R"({"tunnel_port":99999999999999999999})", false, 0},
  };
  for (const auto& c : cases) {
    DomainRecord r = decodeDomainRecord(c.json);
    EXPECT_EQ(r.HasAliases, c.hasAliases) << c.json;
    EXPECT_EQ(r.TunnelPort, c.port) << c.json;
  }
}

TEST(DomainRecordDecoding, TextThatIsNotAnObjectGivesAnEmptyRecord) {
  for (std::string_view text : {"abc", "[1]", "\"x\"", "null", "{\"domain\":\"a\""}) {
    DomainRecord r = decodeDomainRecord(text);
    EXPECT_EQ(r.Domain, "") << text;
    EXPECT_FALSE(r.HasAliases) << text;
  }
  EXPECT_EQ(decodeDomainRecord("{\"owner\":\"a\xFF\"}").Owner, "a\xEF\xBF\xBD");
}

// The names one lookup of `host` asks for, with nothing cached.
std::vector<std::string> candidatesTried(std::string_view host) {
  // The cache is cleared so no earlier result cuts the list short. The reader records the names it
  // is asked for and reports nothing found. Zero reads means the host was refused before any read,
  // which gives an empty list.
  detail::clearDomainCache();
  std::vector<std::string> tried;
  int reads = 0;
  detail::findDomainRecordRecursiveWith(
      host,
      [&](const std::vector<std::string>& names) {
        ++reads;
        tried = names;
        return detail::FoundRecord();
      },
      [] { return freshEpoch(); });
  EXPECT_LE(reads, 1) << "a miss costs one read";
  return tried;
}

TEST(RecursiveLookup, TriesNamesInOrder) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string host;
    Names want;
  } cases[] = {
      {"a.b.example.com",
       {"a.b.example.com", "www.a.b.example.com", "b.example.com", "www.b.example.com", "example.com",
        "www.example.com"}},
      {"WWW.Example.COM", {"www.example.com", "example.com", "example.com", "www.example.com"}},
      {"localhost", {"localhost", "www.localhost"}},
      {"com", {"com", "www.com"}},
      {"example.com.", {"example.com.", "www.example.com.", "com.", "www.com."}},
      {"", {"", "www."}},
  };
  for (const auto& c : cases) EXPECT_EQ(candidatesTried(c.host), c.want) << c.host;
}

TEST(RecursiveLookup, StopsAtTheFirstFoundName) {
  detail::clearDomainCache();
  const Clock::time_point now = freshEpoch();
  // The same empty record is returned on every read. Tests compare pointers, so a cached hit and a
  // fresh read are told apart only by the read count.
  auto found = std::make_shared<const DomainRecord>();
  std::vector<std::vector<std::string>> reads;
  auto lookup = [&](const std::vector<std::string>& names) {
    reads.push_back(names);
    return detail::FoundRecord{found, 3};  // "www.b.example.com"
  };
  EXPECT_EQ(detail::findDomainRecordRecursiveWith("a.b.example.com", lookup, [&] { return now; }), found);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].size(), 6u);
  // The found name is cached; the names before it are misses and are read
  // again, together, but the cached parent ends the list.
  EXPECT_EQ(detail::findDomainRecordRecursiveWith("x.a.b.example.com", lookup, [&] { return now; }), found);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1], (std::vector<std::string>{"x.a.b.example.com", "www.x.a.b.example.com", "a.b.example.com",
                                                "www.a.b.example.com", "b.example.com"}));
  EXPECT_EQ(detail::findDomainRecordRecursiveWith("www.b.example.com", lookup, [&] { return now; }), found);
  EXPECT_EQ(reads.size(), 2u) << "a cached exact name reads nothing";
  // Clearing the cache keeps this test's fake record from being served to later tests.
  detail::clearDomainCache();
}

// name253 is 63+1+63+1+63+1+61 = 253 bytes, the longest accepted name. labels127 is 126 "a." pairs
// plus "a", which gives 127 labels in 253 bytes. One more byte, a 64-byte label, a run of 127 dots
// or 100000 bytes are all refused before any read.
TEST(RecursiveLookup, NamesThatCannotBeRegisteredAreNotLookedUp) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  std::string labels127;
  for (int i = 0; i < 126; ++i) labels127 += "a.";
  labels127 += "a";

  EXPECT_FALSE(candidatesTried(name253).empty());
  EXPECT_FALSE(candidatesTried(labels127).empty());
  EXPECT_FALSE(candidatesTried(label63 + ".example").empty());
  for (const std::string& host : {name253 + "c", std::string(64, 'a') + ".example", std::string(127, '.'),
                                  std::string(100000, 'a')}) {
    EXPECT_TRUE(candidatesTried(host).empty()) << host.size();
  }
}

// Stored rows do not help names that break the limits. The 254-byte name and the 253-byte name
// with a 249-byte label are refused by both the plain and the clock-taking lookup. Two 63-byte
// labels under .com are accepted.
TEST_F(StoreTest, LongNamesHaveNoRecordEvenWhenStored) {
  const std::string longName = std::string(250, 'a') + ".com";  // 254 bytes
  const std::string fitting = std::string(249, 'a') + ".com";   // 253 bytes, but a 249-byte label
  const std::string valid = std::string(63, 'a') + "." + std::string(63, 'b') + ".com";
  for (const std::string& name : {longName, fitting, valid}) put("Domains", name, R"({"owner":"x"})");
  EXPECT_FALSE(findDomainRecord(longName));
  EXPECT_FALSE(detail::findDomainRecordCachedAt(longName, now_));
  EXPECT_FALSE(findDomainRecord(fitting));
  EXPECT_TRUE(findDomainRecord(valid));
  EXPECT_TRUE(detail::findDomainRecordCachedAt(valid, now_));
}

TEST_F(StoreTest, RecursiveLookupFindsVariantsAndParents) {
  put("Domains", "example.com", R"({"domain":"example.com","owner":"alice"})");
  put("Domains", "www.other.org", R"({"domain":"www.other.org","owner":"bob"})");
  for (std::string_view host : {"WWW.Example.COM", "shop.example.com", "a.b.example.com", "example.com"}) {
    RecordPtr r = findDomainRecordRecursive(host);
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->Owner, "alice") << host;
  }
  ASSERT_TRUE(findDomainRecordRecursive("other.org"));
  EXPECT_EQ(findDomainRecordRecursive("other.org")->Owner, "bob");
  EXPECT_FALSE(findDomainRecordRecursive("example.com."));
  EXPECT_FALSE(findDomainRecordRecursive("example.net"));
}

TEST_F(StoreTest, RecursiveLookupTakesTheEarliestStoredNameOfOneRead) {
  put("Domains", "example.com", R"({"owner":"parent"})");
  put("Domains", "www.b.example.com", R"({"owner":"www-variant"})");
  put("Domains", "c.b.example.com", R"({"owner":"exact"})");
  struct Case {
    std::string host, owner;
  } cases[] = {
      {"c.b.example.com", "exact"},
      {"a.b.example.com", "www-variant"},
      {"b.example.com", "www-variant"},
      {"z.example.com", "parent"},
  };
  for (const auto& c : cases) {
    detail::clearDomainCache();
    RecordPtr r = findDomainRecordRecursive(c.host);
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->Owner, c.owner) << c.host;
  }
  // A host of 122 labels (251 bytes) is one read that finds its stored parent.
  std::string deep;
  for (int i = 0; i < 120; ++i) deep += "a.";
  deep += "example.com";
  RecordPtr r = findDomainRecordRecursive(deep);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Owner, "parent");
}

// The clock is read twice: now_ for the cache check and now_+3 after the read. readings.at throws
// if it is read more often. The entry dated +3 is still served at +12, nine seconds later, and is
// replaced at +13.
TEST_F(StoreTest, CachedRecordLifetimeStartsAfterTheRead) {
  put("Domains", "slow.example", R"({"app_path":"v1"})");
  // The first reading of the clock is the cache check; the second comes
  // after a database read that took three seconds.
  std::vector<Clock::time_point> readings{now_, now_ + seconds(3)};
  std::size_t next = 0;
  RecordPtr first = detail::findDomainRecordCachedWith("slow.example", [&] { return readings.at(next++); });
  ASSERT_TRUE(first);
  put("Domains", "slow.example", R"({"app_path":"v2"})");
  EXPECT_EQ(detail::findDomainRecordCachedAt("slow.example", now_ + seconds(12)), first);
  EXPECT_EQ(detail::findDomainRecordCachedAt("slow.example", now_ + seconds(13))->AppPath, "v2");
}

// Hosts are lower-cased before lookup. A row that is not JSON still counts as found, with empty
// fields. A stored parent makes IsSubdomain true.
TEST_F(StoreTest, ExactLookupLowerCasesAndCountsBrokenValuesAsFound) {
  put("Domains", "broken.example", "abc");
  put("Domains", "ok.example", R"({"domain":"ok.example","owner":"alice","parent_domain":"example"})");
  RecordPtr broken = findDomainRecord("Broken.Example");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->Domain, "");
  RecordPtr ok = findDomainRecord("OK.example");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Owner, "alice");
  EXPECT_TRUE(ok->IsSubdomain);
  EXPECT_FALSE(findDomainRecord("missing.example"));
}

// The miss at now_ leaves no entry, so the row put afterwards is found at +1. That entry serves
// the same pointer at +10 and is reloaded at +11, ten seconds on. The new entry from +11 still
// answers at +20 after the rows are deleted and expires at +21.
TEST_F(StoreTest, CachedRecordsLiveTenSecondsAndMissesAreNotCached) {
  EXPECT_FALSE(detail::findDomainRecordCachedAt("new.example", now_));
  put("Domains", "new.example", R"({"app_path":"v1"})");
  RecordPtr first = detail::findDomainRecordCachedAt("NEW.example", now_ + seconds(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->AppPath, "v1");

  put("Domains", "new.example", R"({"app_path":"v2"})");
  EXPECT_EQ(detail::findDomainRecordCachedAt("new.example", now_ + seconds(10)), first);
  EXPECT_EQ(detail::findDomainRecordCachedAt("new.example", now_ + seconds(11))->AppPath, "v2");

  // A record gone from the database is not served once its entry expired.
  RawFile(dir_ + "/torvane-web.db").exec("DELETE FROM domain");
  EXPECT_TRUE(detail::findDomainRecordCachedAt("new.example", now_ + seconds(20)));
  EXPECT_FALSE(detail::findDomainRecordCachedAt("new.example", now_ + seconds(21)));
}

// A record found again, in the same or another spelling, is the cached one
// until the cache is cleared or its entry expires; then the database's.
TEST_F(StoreTest, CachedRecordsFollowEveryChangeToTheCache) {
  put("Domains", "again.example", R"({"app_path":"v1"})");
  RecordPtr first = detail::findDomainRecordCachedAt("again.example", now_);
  ASSERT_TRUE(first);
  put("Domains", "again.example", R"({"app_path":"v2"})");
  struct Step {
    std::string_view host;
    seconds at;
    bool clearFirst;
    std::string_view want;
  } steps[] = {
      {"AGAIN.example", seconds(1), false, "v1"}, {"again.example", seconds(2), false, "v1"},
      {"again.example", seconds(3), true, "v2"},  {"again.example", seconds(4), false, "v2"},
      {"again.example", seconds(9), false, "v2"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.host << " at " << step.at.count());
    if (step.clearFirst) detail::clearDomainCache();
    RecordPtr found = detail::findDomainRecordCachedAt(step.host, now_ + step.at);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->AppPath, step.want);
  }
  put("Domains", "again.example", R"({"app_path":"v3"})");
  EXPECT_EQ(detail::findDomainRecordCachedAt("again.example", now_ + seconds(12))->AppPath, "v2");
  EXPECT_EQ(detail::findDomainRecordCachedAt("again.example", now_ + seconds(13))->AppPath, "v3");
}

// Owner "alice" and a relative app_path resolve under /home/alice. An absolute path is kept as it
// is, and an empty one gives the home directory. "a/../../bob" is normalised to /home/bob. A host
// with no record gives "". The JSON is built by concatenation, so the cases must not contain
// quotes.
TEST_F(StoreTest, RecordPathIsTheDocumentRoot) {
  struct Case {
    std::string owner, appPath, want;
  } cases[] = {
      {"alice", "public_html", "/home/alice/public_html"},
      {"alice", "/srv/site", "/srv/site"},
      {"root", "site", "/home/root/site"},
      {"alice", "", "/home/alice"},
      {"alice", "a/../../bob", "/home/bob"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string host = "site" + std::to_string(++n) + ".example";
    put("Domains", host, R"({"owner":")" + c.owner + R"(","app_path":")" + c.appPath + R"("})");
    EXPECT_EQ(findRecordPath(host), c.want) << c.appPath;
  }
  EXPECT_EQ(findRecordPath("none.example"), "");
}

// Only a JSON object whose "suspended" is the literal true counts. "yes", non-objects, an empty
// object and a missing file do not. With duplicate keys the last one wins, so dave's later false
// makes him not suspended.
TEST(Suspension, ReadsTheOwnersFile) {
  const std::string dir = uniqueDir();
  struct Case {
    std::string owner, content;
    bool want;
  } cases[] = {
      {"alice", R"({"suspended": true, "plan": 3})", true},
      {"bob", R"({"suspended": false})", false},
      {"carol", R"({"suspended": "yes"})", false},
      {"dave", R"({"suspended": true, "suspended": false})", false},
      {"erin", "not json", false},
      {"frank", "[true]", false},
      {"gina", "{}", false},
  };
  for (const auto& c : cases) writeFile(dir + "/" + c.owner + ".json", c.content);
  for (const auto& c : cases) EXPECT_EQ(detail::isUserSuspendedIn(dir, c.owner), c.want) << c.owner;
  EXPECT_FALSE(detail::isUserSuspendedIn(dir, "missing"));

  writeFile(dir + "/alice.json", R"({"suspended": false})");
  EXPECT_FALSE(detail::isUserSuspendedIn(dir, "alice"));  // read again on every call
  fs::remove_all(dir);
}

// Symlinks are followed. A link to a regular file counts, while a dangling link, a directory and a
// missing path do not.
TEST(FileExists, RegularFilesOnly) {
  const std::string dir = uniqueDir();
  writeFile(dir + "/file", "x");
  fs::create_symlink(dir + "/file", dir + "/link");
  fs::create_symlink(dir + "/gone", dir + "/dangling");
  fs::create_directory(dir + "/sub");
  EXPECT_TRUE(fileExists(dir + "/file"));
  EXPECT_TRUE(fileExists(dir + "/link"));
  EXPECT_FALSE(fileExists(dir + "/dangling"));
  EXPECT_FALSE(fileExists(dir + "/sub"));
  EXPECT_FALSE(fileExists(dir + "/missing"));
  fs::remove_all(dir);
}

// Only tunnel_proxy and web_tunnel_proxy records give pairs, matched on both app path and owner.
// t2 has no owner, and its app matches both "root" and "". The list built at now_ does not contain
// t5 at +9, and isTunnelAppPairAt sees it at +10.
TEST_F(StoreTest, TunnelPairsComeFromTunnelDomains) {
  put("Domains", "t1.example", R"({"service_type":"tunnel_proxy","app_path":"app1","owner":"bob"})");
  put("Domains", "t2.example", R"({"service_type":"web_tunnel_proxy","app_path":"app2"})");
  put("Domains", "p.example", R"({"service_type":"proxy","app_path":"app3","owner":"bob"})");
  put("Domains", "s.example", R"({"app_path":"app4","owner":"bob"})");
  struct Case {
    std::string appPath, owner;
    bool want;
  } cases[] = {
      {"app1", "bob", true},  {"app2", "root", true},  {"app2", "", true},   {"app1", "root", false},
      {"app3", "bob", false}, {"app4", "bob", false},  {"app", "bob", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::isTunnelAppPairAt(c.appPath, c.owner, now_), c.want) << c.appPath << "/" << c.owner;
  }
  put("Domains", "t5.example", R"({"service_type":"tunnel_proxy","app_path":"app5","owner":"eve"})");
  EXPECT_FALSE(detail::isTunnelAppPairAt("app5", "eve", now_ + seconds(9)));
  EXPECT_TRUE(detail::isTunnelAppPairAt("app5", "eve", now_ + seconds(10)));
}

// keep stores background tasks instead of running them. At +10 the aged list still answers false
// for app6 and queues one rebuild, and +11 queues none. After the rebuild runs, app6 is found at
// +12. The +19 check queues nothing.
TEST_F(StoreTest, TunnelPairsAreRebuiltInTheBackground) {
  put("Domains", "t1.example", R"({"service_type":"tunnel_proxy","app_path":"app1","owner":"bob"})");
  ASSERT_TRUE(detail::isTunnelAppPairAt("app1", "bob", now_));
  put("Domains", "t6.example", R"({"service_type":"tunnel_proxy","app_path":"app6","owner":"eve"})");
  std::vector<std::function<void()>> background;
  auto keep = [&](std::function<void()> task) { background.push_back(std::move(task)); };
  auto at = [&](int s) { return [this, s] { return now_ + seconds(s); }; };
  // An aged list still answers, and one rebuild is started, not one per request.
  EXPECT_FALSE(detail::isTunnelAppPairWith("app6", "eve", at(10), keep));
  EXPECT_FALSE(detail::isTunnelAppPairWith("app6", "eve", at(11), keep));
  ASSERT_EQ(background.size(), 1u);
  background[0]();
  EXPECT_TRUE(detail::isTunnelAppPairWith("app6", "eve", at(12), keep));
  EXPECT_TRUE(detail::isTunnelAppPairWith("app1", "bob", at(19), keep));
  EXPECT_EQ(background.size(), 1u) << "the rebuilt list is fresh for ten seconds from its read";
}

// ---- web settings --------------------------------------------------------------------

TEST_F(StoreTest, WebSettingsReloadAfterFiveSeconds) {
  put("Config", "additional_html", "<b>");
  put("Config", "gzip_enabled", "true");
  put("Config", "default_domain", "fallback.example");
  std::string log = capturedLog([&] {
    WebConfigPtr c = detail::getWebConfigAt(now_);
    EXPECT_EQ(c->additional_html, "<b>");
    EXPECT_TRUE(c->gzip_enabled);
    EXPECT_EQ(c->default_domain, "fallback.example");
  });
  EXPECT_NE(log.find("[INJECTOR] Web config loaded: gzip=true, htmlLen=3\n"), std::string::npos) << log;

  put("Config", "additional_html", "");
  put("Config", "gzip_enabled", "false");
  log = capturedLog([&] { EXPECT_EQ(detail::getWebConfigAt(now_ + seconds(4))->additional_html, "<b>"); });
  EXPECT_EQ(log, "");
  log = capturedLog([&] {
    WebConfigPtr c = detail::getWebConfigAt(now_ + seconds(5));
    EXPECT_EQ(c->additional_html, "");
    EXPECT_FALSE(c->gzip_enabled);
  });
  EXPECT_NE(log.find("[INJECTOR] Web config loaded: gzip=false, htmlLen=0\n"), std::string::npos) << log;
}

// Loading at now_-60 leaves settings that are stale at now_, so the first call reloads. Its second
// clock reading (+3) dates the load, so +7 still gives the first value and +8 gives the second.
TEST_F(StoreTest, WebSettingsLifetimeStartsAfterTheRead) {
  put("Config", "default_domain", "first.example");
  detail::loadWebConfigAt(now_ - seconds(60));  // settings loaded once before, as after start-up
  std::vector<Clock::time_point> readings{now_, now_ + seconds(3)};
  std::size_t next = 0;
  EXPECT_EQ(detail::getWebConfigWith([&] { return readings.at(next++); })->default_domain, "first.example");
  put("Config", "default_domain", "second.example");
  EXPECT_EQ(detail::getWebConfigAt(now_ + seconds(7))->default_domain, "first.example");
  EXPECT_EQ(detail::getWebConfigAt(now_ + seconds(8))->default_domain, "second.example");
}

// A new epoch for each case makes every stored value be read again. Only the exact text "true"
// turns gzip on.
TEST_F(StoreTest, GzipOnlyForExactTrue) {
  struct Case {
    std::string stored;
    bool want;
  } cases[] = {{"true", true}, {"TRUE", false}, {"True", false}, {"1", false}, {"yes", false}, {" true", false}, {"", false}};
  for (const auto& c : cases) {
    put("Config", "gzip_enabled", c.stored);
    EXPECT_EQ(detail::getWebConfigAt(freshEpoch())->gzip_enabled, c.want) << c.stored;
  }
}

// The settings loaded at now_ are stale by +60. With no main handle, the old settings are still
// returned and nothing is logged. The next test's SetUp restores the databases.
TEST_F(StoreTest, AbsentMainDatabaseChangesNothing) {
  put("Config", "default_domain", "kept.example");
  detail::loadWebConfigAt(now_);

  const std::string broken = uniqueDir();
  writeFile(broken + "/torvane-web.db", std::string(4096, 'x'));
  detail::initDatabasesIn(broken);
  ASSERT_FALSE(mainDb());
  std::string log = capturedLog([&] {
    EXPECT_EQ(detail::getWebConfigAt(now_ + seconds(60))->default_domain, "kept.example");
  });
  EXPECT_EQ(log, "");
  fs::remove_all(broken);
}

// ---- marking a domain as certified ---------------------------------------------

TEST_F(StoreTest, SslStatusIsSetInTheStoredRecordKeepingEverythingElse) {
  // Cases cover two kinds of stored value: one with members this server does not know, and one
  // whose owner and parent live in their own columns.
  struct Case {
    std::string stored;  // the value as the panel wrote it under "example.com"
    std::string expected;
  };
  const Case cases[] = {
      // Members this server does not know, an empty alias table and exact integers stay.
      {R"({"domain":"example.com","aliases":{},"panel_only":{"x":[1,2]},"tunnel_port":9007199254740993,"ssl_status":false})",
       R"({"aliases":{},"domain":"example.com","panel_only":{"x":[1,2]},"ssl_status":true,"tunnel_port":9007199254740993})"},
      // Owner and parent stay in their columns and come back merged.
      {R"({"domain":"example.com","owner":"alice","parent_domain":"example.org"})",
       R"({"domain":"example.com","is_subdomain":true,"owner":"alice","parent_domain":"example.org","ssl_status":true})"},
  };
  for (const Case& c : cases) {
    put("Domains", "example.com", c.stored);
    // The mixed-case host is lower-cased to the stored key. ssl_status becomes true while every
    // other member stays. 9007199254740993 is 2^53+1, which a double cannot hold, so keeping it
    // shows integers are not rounded.
    SslMarkResult marked = markDomainSslStatus(*db_, "Example.COM");
    EXPECT_TRUE(marked.found) << c.stored;
    EXPECT_FALSE(marked.error) << marked.error.message();
    EXPECT_EQ(get("Domains", "example.com"), c.expected);
  }
}

TEST_F(StoreTest, SslStatusWithoutARecordOrWithABrokenOneWritesNothing) {
  // A missing record gives found false with no error and writes no row.
  SslMarkResult missing = markDomainSslStatus(*db_, "missing.example");
  EXPECT_FALSE(missing.found);
  EXPECT_FALSE(missing.error);
  EXPECT_EQ(get("Domains", "missing.example"), "");

  // A stored value that is valid JSON but not an object counts as found, gives an error and is
  // left unchanged.
  put("Domains", "broken.example", "[1,2]");
  SslMarkResult broken = markDomainSslStatus(*db_, "broken.example");
  EXPECT_TRUE(broken.found);
  EXPECT_TRUE(broken.error);
  EXPECT_EQ(get("Domains", "broken.example"), "[1,2]");
}

}  // namespace
}  // namespace torvane::store
