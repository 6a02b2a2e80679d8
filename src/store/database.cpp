// The bucket store: one table `domain` in each SQLite file, one connection per
// file, statements prepared once per handle and always with bound parameters.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "store/domains_columns.hpp"
#include "store/store.hpp"

namespace torvane::store {
namespace {

constexpr std::string_view kDomainsBucket = "Domains";
constexpr int kBusyTimeoutMs = 5000;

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

class Database {
 public:
  explicit Database(sqlite3* connection) : connection_(connection) {}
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

 private:
  std::mutex mutex_;
  sqlite3* connection_;
  sqlite3_stmt* prepared_[3] = {nullptr, nullptr, nullptr};
};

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
  return {std::make_shared<Database>(connection), Error()};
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
  ReadRow row;
  bool found = false;
  Error error = db.withStatement(Query::Get, [&](sqlite3_stmt* stmt) {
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
  std::vector<ReadRow> rows;
  // A query or read error ends the walk after the rows read before it were
  // visited (none for a query error).
  Error readError = db.withStatement(Query::ForEach, [&](sqlite3_stmt* stmt) {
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

}  // namespace torvane::store
