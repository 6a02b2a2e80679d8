// The actions that decide whether a client may go on: the token-bucket rate
// limiter and the HTTP Basic credential check.
#include <crypt.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unordered_map>

#include "blocker/blocker.hpp"
#include "rewrite/internal.hpp"

namespace torvane::rewrite {
namespace {

using http::Request;
using http::ResponseWriter;
using http::Task;
using Clock = std::chrono::steady_clock;

// ---- rate limiting ---------------------------------------------------------------

// Below this many limiters the table is never swept.
constexpr std::size_t kMinSweepSize = 1024;

struct RateLimiterTable {
  std::mutex mutex;  // taken before a limiter's own lock, never after it
  std::unordered_map<std::string, std::shared_ptr<RateLimiter>, detail::StringHash, std::equal_to<>> limiters;
  std::size_t sweepAt = kMinSweepSize;
};

RateLimiterTable& rateLimiters() {
  static auto* table = new RateLimiterTable;  // never destroyed: requests may outlive statics
  return *table;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Drops the limiters that no request holds and that have refilled to their
// burst: a new one made at the next request starts full, so the answers stay
// the same while the table stays bounded by the clients of the last period.
void sweepIdle(RateLimiterTable& table) {
  const Clock::time_point now = Clock::now();
  std::erase_if(table.limiters, [&](const auto& entry) {
    return entry.second.use_count() == 1 && entry.second->isFull(now);
  });
  table.sweepAt = std::max(kMinSweepSize, table.limiters.size() * 2);
}

std::shared_ptr<RateLimiter> limiterFor(const std::string& key, const Action& a) {
  auto& table = rateLimiters();
  std::lock_guard lock(table.mutex);
  auto it = table.limiters.find(key);
  if (it != table.limiters.end()) return it->second;
  if (table.limiters.size() >= table.sweepAt) sweepIdle(table);
  auto limiter = std::make_shared<RateLimiter>();
  limiter->tokens = limiter->burst = static_cast<double>(a.Requests);
  limiter->rate = static_cast<double>(a.Requests) / static_cast<double>(a.PerSeconds);
  limiter->lastTime = Clock::now();
  table.limiters.emplace(key, limiter);
  return limiter;
}

// ---- credentials -------------------------------------------------------------------

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, strictly: nothing else is accepted.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + static_cast<std::size_t>(k)];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// The password of an "Authorization: Basic" header; nothing when the header
// is absent or malformed.
std::optional<std::string> basicPassword(const Request& r) {
  std::string_view auth = r.header.get("Authorization");
  if (auth.size() < 6 || !equalsIgnoreCase(auth.substr(0, 6), "Basic ")) return std::nullopt;
  auto decoded = decodeBase64(auth.substr(6));
  if (!decoded) return std::nullopt;
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

bool isBcryptHash(std::string_view hash) {
  return hash.size() == 60 && (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Runs on the blocking pool: bcrypt takes tens of milliseconds by design.
// A password holding NUL never matches (the hash function would see only
// the part before it).
boost::asio::awaitable<bool> passwordMatches(std::string hash, std::string password) {
  if (!isBcryptHash(hash) || password.find('\0') != std::string::npos) co_return false;
  auto data = std::make_unique<crypt_data>();
  const char* out = ::crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  co_return out != nullptr && sameText(out, hash);
}

}  // namespace

bool RateLimiter::Allow() {
  std::lock_guard lock(mu);
  const Clock::time_point now = Clock::now();
  tokens += secondsBetween(lastTime, now) * rate;
  if (tokens > burst) tokens = burst;
  lastTime = now;
  if (tokens >= 1) {
    tokens -= 1;
    return true;
  }
  return false;
}

bool RateLimiter::isFull(Clock::time_point now) {
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock) return false;  // in use right now
  return tokens + secondsBetween(lastTime, now) * rate >= burst;
}

namespace detail {

Task<bool> applyRateLimit(ResponseWriter& w, const Request& r, const Action& a, const Captures& ruleCaptures,
                          const Captures& conditionCaptures) {
  // Without a positive size and period the bucket has no meaning: no limit.
  if (a.Requests <= 0 || a.PerSeconds <= 0) co_return false;
  const std::string key = format("%s:%s", replacePlaceholders(a.Key, r, ruleCaptures, conditionCaptures),
                                 blocker::extractClientIP(r));
  std::shared_ptr<RateLimiter> limiter = limiterFor(key, a);
  if (limiter->Allow()) co_return false;
  w.writeHeader(429);
  co_await w.write("Rate limit exceeded");
  co_return true;
}

std::size_t rateLimiterCount() {
  auto& table = rateLimiters();
  std::lock_guard lock(table.mutex);
  return table.limiters.size();
}

Task<bool> demandCredentials(ResponseWriter& w, const Request& r, const Action& a) {
  if (auto password = basicPassword(r)) {
    bool ok = co_await boost::asio::co_spawn(blockingPool(), passwordMatches(a.HtpasswdHash, std::move(*password)),
                                             boost::asio::use_awaitable);
    if (ok) co_return false;
  }
  w.header().set("WWW-Authenticate", detail::headerSafe("Basic realm=\"" + a.Realm + "\""));
  w.writeHeader(401);
  co_await w.write("Unauthorized");
  co_return true;
}

}  // namespace detail
}  // namespace torvane::rewrite
