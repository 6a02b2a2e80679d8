// Storage shared with the control panel: the bucket store over the two SQLite
// files, the domain registry read from it, and the web settings.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/core.hpp"

namespace torvane::store {

// ---- bucket store ----------------------------------------------------------

// One open database file. Writes go through one shared connection, which a
// mutex of its own serialises; reads go through a connection of the calling
// thread's own. The busy timeout (5 s) orders both against the panel's
// process. Handles are cached and live for the whole process.
class Database;

struct OpenedDatabase {
  std::shared_ptr<Database> db;  // null when the open failed
  Error error;
};

// Opens (once) and returns the handle of the file named by the last element
// of `path`, always inside the configuration directory. Creates the table and
// adds the columns older files lack. A failed open is not cached.
OpenedDatabase getSQLiteDB(std::string_view path);

// Start-up: opens "torvane-web.db" and "ipblocker.db" and publishes them as
// mainDb() and blockerDb(), logging what failed.
void initDatabases();

// The handles published by initDatabases; null when that file failed to open.
std::shared_ptr<Database> mainDb();
std::shared_ptr<Database> blockerDb();

// Stores a value under (bucket, key), replacing any earlier row. May wait up
// to the busy timeout on the panel's lock: request code uses sqlPutAsync.
// Values of the bucket "Domains" keep "owner" and "parent_domain" in columns
// of their own and are stored in canonical JSON form.
Error sqlPut(Database& db, std::string_view bucket, std::string_view key, std::string_view value);

// sqlPut run on blockingPool(); the awaiting coroutine resumes on its own
// executor. A null handle gives an error.
boost::asio::awaitable<Error> sqlPutAsync(std::shared_ptr<Database> db, std::string bucket, std::string key,
                                          std::string value);

struct StoredValue {
  std::string value;  // empty when the key is absent or on error
  Error error;        // a missing key is not an error
};

// Reads one value; keys are compared exactly. "Domains" values come back with
// their columns merged in, as canonical JSON.
StoredValue sqlGet(Database& db, std::string_view bucket, std::string_view key);

struct FirstStoredValue {
  std::string value;      // empty when none of the keys is present or on error
  std::size_t index = 0;  // which of the keys it was stored under
  Error error;
};

// Reads the value of the earliest of `keys` that is present, in one
// statement whatever the number of keys.
FirstStoredValue sqlGetFirst(Database& db, std::string_view bucket, const std::vector<std::string>& keys);

// Calls the visitor for every row of a bucket, in no particular order. A
// visitor error ends the walk and is returned. The rows are read before the
// first call, so a visitor may use the same handle.
using BucketVisitor = std::function<Error(std::string_view key, std::string_view value)>;
Error sqlForEach(Database& db, std::string_view bucket, const BucketVisitor& visit);

// ---- records shared with the panel as JSON -------------------------------------

// A flat JSON object written the way the panel's own encoder writes its
// records: members in byte order of their names, HTML-safe escapes, invalid
// UTF-8 replaced by U+FFFD.
using JsonScalar = std::variant<std::string_view, std::int64_t>;
std::string encodeFlatJsonObject(std::initializer_list<std::pair<std::string_view, JsonScalar>> members);

// The named text members of a JSON object, as the panel's decoder fills a
// record of text fields: a missing or null member is empty text, a JSON null
// document gives all empty; nullopt when the document is not JSON, not an
// object, or a named member holds something other than text.
std::optional<std::vector<std::string>> decodeTextMembers(std::string_view json,
                                                          std::initializer_list<std::string_view> names);

// ---- domain registry ---------------------------------------------------------

// One hosted domain, decoded from its "Domains" value. A member that is
// missing, null or of the wrong type leaves its field empty.
struct DomainRecord {
  std::string Domain;
  std::string Owner;
  std::string AppPath;
  std::string PHPVersion;
  bool SSLStatus = false;
  std::string CreatedAt;
  bool IsSubdomain = false;
  std::string ParentDomain;
  std::map<std::string, std::string> Aliases;
  bool HasAliases = false;  // "aliases" held an object, possibly an empty one
  std::string ServiceType;
  std::string TunnelTarget;
  std::int64_t TunnelPort = 0;
};

// Records are shared by concurrent requests and never changed once made.
using RecordPtr = std::shared_ptr<const DomainRecord>;

// Decodes a "Domains" value; text that is not JSON gives an all-empty record.
DomainRecord decodeDomainRecord(std::string_view json);

// The record stored under the lower-cased name; always reads the database.
RecordPtr findDomainRecord(std::string_view host);
// The same through a 10-second cache of found records (misses are not cached).
RecordPtr findDomainRecordCached(std::string_view host);
// Exact name, its www. variant, then each parent domain with its www.
// variant, never going down to a single label: the first of them that is
// cached or, failing that, stored (one database read for all of them).
RecordPtr findDomainRecordRecursive(std::string_view host);
// Document root of the exact name's record; empty text without a record.
std::string findRecordPath(std::string_view host);

// The member "suspended" of the owner's user file, read on every call; false
// when the file is missing or does not decode.
bool isUserSuspended(std::string_view owner);

// True for an existing path (after symbolic links) that is not a directory.
bool fileExists(const std::string& path);

// Whether (appPath, owner) belongs to a registered "tunnel_proxy" or
// "web_tunnel_proxy" domain; an empty owner counts as "root". The answer
// comes from the last set read; a set 10 seconds old is read again on the
// blocking pool, so a request never waits for the database (but the first).
bool isTunnelAppPair(std::string_view appPath, std::string_view owner);

struct SslMarkResult {
  bool found = false;  // a record is stored under the name
  Error error;
};

// Sets "ssl_status" to true in the "Domains" record of the lower-cased name,
// keeping every other stored member; without a record nothing is written.
// Writes to SQLite: call it off the event loops.
SslMarkResult markDomainSslStatus(Database& db, std::string_view domain);

// ---- web settings ------------------------------------------------------------

struct WebConfig {
  std::string additional_html;
  bool gzip_enabled = false;
  std::string default_domain;
};

// Reloads the settings from the bucket "Config"; with the main database
// absent nothing changes.
void loadWebConfig();
// The settings, reloaded first when they are 5 seconds old or more. Shared
// and never changed: a reload makes new ones.
using WebConfigPtr = std::shared_ptr<const WebConfig>;
WebConfigPtr getWebConfig();

// ---- seams for tests -----------------------------------------------------------

namespace detail {
using Clock = std::chrono::steady_clock;
using ClockReading = std::function<Clock::time_point()>;
struct FoundRecord {
  RecordPtr record;       // null when no name has a record
  std::size_t index = 0;  // which of the names it was found under
};
// Finds the earliest of `names` that has a record.
using FirstRecordLookup = std::function<FoundRecord(const std::vector<std::string>& names)>;

OpenedDatabase getSQLiteDBIn(std::string_view configDir, std::string_view path);
void initDatabasesIn(std::string_view configDir);

// The canonical form the store writes "Domains" values in; nullopt when the
// text is not JSON.
std::optional<std::string> canonicalJson(std::string_view json);

RecordPtr findDomainRecordCachedAt(std::string_view host, Clock::time_point now);
// `now` is read for the cache check and again after a database read.
RecordPtr findDomainRecordCachedWith(std::string_view host, const ClockReading& now);
void clearDomainCache();
// The names the fall-back rules try for a host, in order: the exact name,
// its www. variant, then each parent domain and its www. variant, never down
// to a single label. None for a name that cannot be registered.
std::vector<std::string> fallbackNames(std::string_view host);
// The cached names are consulted first; the names before the first cached
// one go to `lookup` together.
RecordPtr findDomainRecordRecursiveWith(std::string_view host, const FirstRecordLookup& lookup,
                                        const ClockReading& now);
bool isUserSuspendedIn(std::string_view usersDir, std::string_view owner);
bool isTunnelAppPairAt(std::string_view appPath, std::string_view owner, Clock::time_point now);
// Runs a task elsewhere (the blocking pool), or at once in tests.
using BackgroundRunner = std::function<void(std::function<void()> task)>;
// Answers from the last list built; a list that has aged past its lifetime
// is rebuilt through `runInBackground`, and `now` is read again after the
// rebuild's database read.
bool isTunnelAppPairWith(std::string_view appPath, std::string_view owner, const ClockReading& now,
                         const BackgroundRunner& runInBackground);
void loadWebConfigAt(Clock::time_point now);
WebConfigPtr getWebConfigAt(Clock::time_point now);
// `now` is read for the age check and again after the database read.
void loadWebConfigWith(const ClockReading& now);
WebConfigPtr getWebConfigWith(const ClockReading& now);
}  // namespace detail

}  // namespace torvane::store
