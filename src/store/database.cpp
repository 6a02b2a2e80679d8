// The bucket store: one table `domain` in each SQLite file, one connection per
// file, statements prepared once per handle and always with bound parameters.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "store/domains_columns.hpp"
#include "store/store.hpp"

namespace torvane::store {
namespace {

constexpr std::string_view kDomainsBucket = "Domains";
constexpr int kBusyTimeoutMs = 5000;
// SQLite's default limit on the parameters of one statement is 32766.
constexpr int kMaxKeysInOneRead = 32000;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS domain (bucket TEXT, domain TEXT, value TEXT, PRIMARY KEY (bucket, domain))";
// Files of older releases lack the two columns; each statement fails
// harmlessly where the column already exists.
constexpr const char* kMigrations[] = {
    "ALTER TABLE domain ADD COLUMN parent_domain TEXT",
    "UPDATE domain SET parent_domain = '' WHERE parent_domain IS NULL",
    "ALTER TABLE domain ADD COLUMN owner TEXT",
    "UPDATE domain SET owner = '' WHERE owner IS NULL",
};

enum class Query { Put, Get, ForEach };

const char* queryText(Query q) {
  switch (q) {
    case Query::Put:
      return "INSERT OR REPLACE INTO domain (bucket, domain, value, parent_domain, owner) VALUES (?, ?, ?, ?, ?)";
    case Query::Get:
      return "SELECT value, COALESCE(parent_domain, ''), COALESCE(owner, '') FROM domain "
             "WHERE bucket = ? AND domain = ?";
    case Query::ForEach:
      return "SELECT domain, value, COALESCE(parent_domain, ''), COALESCE(owner, '') FROM domain WHERE bucket = ?";
  }
  return "";
}

}  // namespace

// A connection of one thread to one file, used only to read. Each event-loop
// thread reads through its own, so that lookups on different loops never wait
// for one another and, the file being in WAL mode, never for the panel's
// writer either. Statements are prepared once per connection.
class ReadConnection {
 public:
  explicit ReadConnection(sqlite3* connection) : connection_(connection) {}
  ReadConnection(const ReadConnection&) = delete;
  ReadConnection& operator=(const ReadConnection&) = delete;
  ~ReadConnection() {
    for (auto& [text, stmt] : prepared_) sqlite3_finalize(stmt);
    sqlite3_close_v2(connection_);
  }

  // The prepared statement for `sql`, reset and unbound after `use`.
  template <class Use>
  Error withStatement(const std::string& sql, Use&& use) {
    sqlite3_stmt*& stmt = prepared_[sql];
    if (stmt == nullptr && sqlite3_prepare_v2(connection_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      stmt = nullptr;
      prepared_.erase(sql);
      return Error(sqlite3_errmsg(connection_));
    }
    Error result = use(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return result;
  }

 private:
  sqlite3* connection_;
  std::unordered_map<std::string, sqlite3_stmt*> prepared_;
};

class Database {
 public:
  Database(sqlite3* connection, std::string file)
      : connection_(connection), file_(std::move(file)), serial_(nextSerial()) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() {
    for (sqlite3_stmt* s : prepared_) sqlite3_finalize(s);
    sqlite3_close_v2(connection_);
  }

  // Runs `use` with the query's statement while holding the connection; the
  // statement is reset and its parameters cleared afterwards.
  template <class Use>
  Error withStatement(Query query, Use&& use) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt*& stmt = prepared_[static_cast<int>(query)];
    if (stmt == nullptr && sqlite3_prepare_v2(connection_, queryText(query), -1, &stmt, nullptr) != SQLITE_OK) {
      stmt = nullptr;
      return lastError();
    }
    Error result = use(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return result;
  }

  Error lastError() const { return Error(sqlite3_errmsg(connection_)); }

  // Runs `use` with the calling thread's read connection to this file,
  // opening it on the thread's first read. Falls back to the shared
  // connection when a connection of its own cannot be opened.
  template <class Use>
  Error read(const std::string& sql, Use&& use) {
    if (ReadConnection* reader = threadReader()) return reader->withStatement(sql, use);
    std::lock_guard lock(mutex_);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(connection_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return lastError();
    Error result = use(stmt);
    sqlite3_finalize(stmt);
    return result;
  }

 private:
  static std::uint64_t nextSerial() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
  }

  ReadConnection* threadReader();

  std::mutex mutex_;
  sqlite3* connection_;
  sqlite3_stmt* prepared_[3] = {nullptr, nullptr, nullptr};
  std::string file_;
  std::uint64_t serial_;  // names this handle in the threads' reader tables; never reused
};

ReadConnection* Database::threadReader() {
  // A thread's readers, by handle; closed when the thread ends. Handles live
  // for the process, so an entry never outlives the file it reads.
  thread_local std::unordered_map<std::uint64_t, std::unique_ptr<ReadConnection>> readers;
  auto found = readers.find(serial_);
  if (found != readers.end()) return found->second.get();
  sqlite3* connection = nullptr;
  if (sqlite3_open_v2(file_.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(connection);
    return nullptr;
  }
  sqlite3_busy_timeout(connection, kBusyTimeoutMs);
  sqlite3_exec(connection, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
  auto& reader = readers[serial_];
  reader = std::make_unique<ReadConnection>(connection);
  return reader.get();
}

namespace {

// Parameters are bound without copying: the texts outlive the statement's use.
// An empty view may have no data pointer, which SQLite would bind as NULL.
bool bindTexts(sqlite3_stmt* stmt, std::initializer_list<std::string_view> texts) {
  int index = 1;
  for (std::string_view t : texts) {
    if (t.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    const char* data = t.data() != nullptr ? t.data() : "";
    if (sqlite3_bind_text(stmt, index++, data, static_cast<int>(t.size()), SQLITE_STATIC) != SQLITE_OK) return false;
  }
  return true;
}

// A NULL cell reads as empty text.
std::string columnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

Error statementError(sqlite3_stmt* stmt) { return Error(sqlite3_errmsg(sqlite3_db_handle(stmt))); }

// Like `mkdir -p` with mode 0755; failures show up when the file is opened.
void makeDirectories(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string prefix = dir.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
    if (slash == std::string::npos) return;
  }
}

// The last element of a path, as the file name inside the configuration
// directory: trailing slashes are ignored, "" gives ".", "///" gives "/".
std::string_view lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

OpenedDatabase openDatabase(const std::string& file) {
  sqlite3* connection = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error error(connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(rc));
    sqlite3_close_v2(connection);
    return {nullptr, error};
  }
  sqlite3_busy_timeout(connection, kBusyTimeoutMs);
  sqlite3_exec(connection, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(connection, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  if (sqlite3_exec(connection, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error error(sqlite3_errmsg(connection));
    sqlite3_close_v2(connection);
    return {nullptr, error};
  }
  for (const char* migration : kMigrations) sqlite3_exec(connection, migration, nullptr, nullptr, nullptr);
  return {std::make_shared<Database>(connection, file), Error()};
}

struct HandleCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Database>, std::less<>> handles;
};

HandleCache& handleCache() {
  static HandleCache* cache = new HandleCache();  // never destroyed: handles live for the process
  return *cache;
}

// The handles each subsystem uses, published once at start-up.
std::atomic<std::shared_ptr<Database>>& mainHandle() {
  static auto* handle = new std::atomic<std::shared_ptr<Database>>();
  return *handle;
}
std::atomic<std::shared_ptr<Database>>& blockerHandle() {
  static auto* handle = new std::atomic<std::shared_ptr<Database>>();
  return *handle;
}

std::shared_ptr<Database> openAndLog(std::string_view configDir, std::string_view name) {
  OpenedDatabase opened = detail::getSQLiteDBIn(configDir, name);
  if (opened.error) logf("[DB] Failed to open %s: %v", name, opened.error);
  return opened.db;
}

struct ReadRow {
  std::string key, value, parentDomain, owner;
};

}  // namespace

namespace detail {

OpenedDatabase getSQLiteDBIn(std::string_view configDir, std::string_view path) {
  HandleCache& cache = handleCache();
  std::lock_guard lock(cache.mutex);
  std::string file = joinPath({configDir, lastElement(path)});
  if (auto found = cache.handles.find(file); found != cache.handles.end()) return {found->second, Error()};
  makeDirectories(std::string(configDir));
  OpenedDatabase opened = openDatabase(file);
  if (opened.db) cache.handles.emplace(file, opened.db);
  return opened;
}

void initDatabasesIn(std::string_view configDir) {
  mainHandle().store(openAndLog(configDir, "torvane-web.db"));
  blockerHandle().store(openAndLog(configDir, "ipblocker.db"));
  logLine("[DB] Databases initialized and merged into torvane-web.db");
}

}  // namespace detail

OpenedDatabase getSQLiteDB(std::string_view path) { return detail::getSQLiteDBIn(kConfigDir, path); }

void initDatabases() { detail::initDatabasesIn(kConfigDir); }

std::shared_ptr<Database> mainDb() { return mainHandle().load(); }
std::shared_ptr<Database> blockerDb() { return blockerHandle().load(); }

Error sqlPut(Database& db, std::string_view bucket, std::string_view key, std::string_view value) {
  internal::DomainsRow row{std::string(value), {}, {}};
  if (bucket == kDomainsBucket) row = internal::splitDomainsValue(value);
  return db.withStatement(Query::Put, [&](sqlite3_stmt* stmt) {
    if (!bindTexts(stmt, {bucket, key, row.value, row.parentDomain, row.owner})) return statementError(stmt);
    return sqlite3_step(stmt) == SQLITE_DONE ? Error() : statementError(stmt);
  });
}

StoredValue sqlGet(Database& db, std::string_view bucket, std::string_view key) {
  static const std::string sql = queryText(Query::Get);
  ReadRow row;
  bool found = false;
  Error error = db.read(sql, [&](sqlite3_stmt* stmt) {
    if (!bindTexts(stmt, {bucket, key})) return statementError(stmt);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return Error();
    if (rc != SQLITE_ROW) return statementError(stmt);
    found = true;
    row = {{}, columnText(stmt, 0), columnText(stmt, 1), columnText(stmt, 2)};
    return Error();
  });
  if (error || !found) return {{}, error};
  if (bucket != kDomainsBucket) return {std::move(row.value), Error()};
  return {internal::mergeDomainsValue(row.value, row.parentDomain, row.owner), Error()};
}

Error sqlForEach(Database& db, std::string_view bucket, const BucketVisitor& visit) {
  static const std::string sql = queryText(Query::ForEach);
  std::vector<ReadRow> rows;
  // A query or read error ends the walk after the rows read before it were
  // visited (none for a query error).
  Error readError = db.read(sql, [&](sqlite3_stmt* stmt) {
    if (!bindTexts(stmt, {bucket})) return statementError(stmt);
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) return Error();
      if (rc != SQLITE_ROW) return statementError(stmt);
      rows.push_back({columnText(stmt, 0), columnText(stmt, 1), columnText(stmt, 2), columnText(stmt, 3)});
    }
  });
  for (ReadRow& row : rows) {
    if (bucket == kDomainsBucket) row.value = internal::mergeDomainsValue(row.value, row.parentDomain, row.owner);
    if (Error failure = visit(row.key, row.value)) return failure;
  }
  return readError;
}

FirstStoredValue sqlGetFirst(Database& db, std::string_view bucket, const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  if (keys.size() >= static_cast<std::size_t>(kMaxKeysInOneRead)) return {{}, 0, Error("too many keys in one read")};
  // One statement per number of keys; every row found comes back, and the
  // earliest key in `keys` wins.
  std::string sql =
      "SELECT domain, value, COALESCE(parent_domain, ''), COALESCE(owner, '') FROM domain "
      "WHERE bucket = ? AND domain IN (?";
  for (std::size_t i = 1; i < keys.size(); ++i) sql += ",?";
  sql += ")";
  ReadRow best;
  std::size_t bestIndex = keys.size();
  Error error = db.read(sql, [&](sqlite3_stmt* stmt) {
    if (!bindTexts(stmt, {bucket})) return statementError(stmt);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const char* data = keys[i].data();
      if (sqlite3_bind_text(stmt, static_cast<int>(i) + 2, data, static_cast<int>(keys[i].size()), SQLITE_STATIC) !=
          SQLITE_OK)
        return statementError(stmt);
    }
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) return Error();
      if (rc != SQLITE_ROW) return statementError(stmt);
      std::string key = columnText(stmt, 0);
      auto at = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
      if (at < bestIndex) {
        bestIndex = at;
        best = {std::move(key), columnText(stmt, 1), columnText(stmt, 2), columnText(stmt, 3)};
      }
    }
  });
  if (error || bestIndex == keys.size()) return {{}, 0, error};
  if (bucket != kDomainsBucket) return {std::move(best.value), bestIndex, Error()};
  return {internal::mergeDomainsValue(best.value, best.parentDomain, best.owner), bestIndex, Error()};
}

}  // namespace torvane::store
