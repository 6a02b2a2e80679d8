// Address blocker: which address a request comes from, how many requests it
// sends per second, and whether it may be served (block lists, whitelist).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace torvane::blocker {

// ---- client address ------------------------------------------------------------

// The client address of a request. remoteAddr is the connection's peer as
// "ip:port" (an IPv6 host in brackets); the two header values are the first
// "X-Forwarded-For" and "X-Real-IP" values, empty when absent. The headers are
// believed only when the peer is a trusted proxy (loopback or a private
// prefix, tested as plain text). Empty only when remoteAddr has no valid
// host:port form. Pure apart from the log line about a spoofed internal
// address; safe to call from any thread.
std::string extractClientIP(std::string_view remoteAddr, std::string_view xForwardedFor,
                            std::string_view xRealIp);

// The same for a request: its peer and its first forwarding header values.
std::string extractClientIP(const http::Request& r);

// ---- block lists and whitelist ---------------------------------------------------

// Whether a request from the client address to a domain of `owner` is
// refused: the whitelist wins, then the system-wide block set, then the
// owner's own set (not consulted for "root" or an empty owner). Entries are
// exact texts or CIDR blocks. Safe from any thread.
bool isIpBlocked(std::string_view ip, std::string_view owner);

// Rebuild the whitelist / the block sets from the blocker database. A failed
// read keeps the sets as they were and logs one line. They read the database
// and may wait on the panel's lock: never call them on an event-loop thread.
void loadWhitelistCache();
void loadBlockedIPCache();

// Start-up, once the databases are open: when the blocker database is open,
// loads both lists and starts the tracker sweep and the 30-second list
// reloader on the blocking pool; otherwise does nothing.
void initIpBlocker();

// The two endless background tasks that initIpBlocker starts.
http::Task<void> startIPCacheReloader();   // every 30 s: whitelist, then block sets
http::Task<void> cleanupRequestTracker();  // every 300 s: drops trackers idle for 600 s

// ---- request tracking ------------------------------------------------------------

// The per-request hook: true when the request is to be refused, either
// because the address is blocked for this owner or because this request
// took it over the per-second threshold (which blocks it from now on).
// Whitelisted addresses are not counted.
bool trackIpBlockerRequest(std::string_view ip, std::string_view domain, std::string_view path,
                           std::string_view owner);

// Records a block: in the blocker database (written on the blocking pool;
// a failure is logged) and at once in the in-memory sets. An empty owner is
// "root", an empty scope "SYSTEM".
void blockIP(std::string_view ip, int count, std::string_view reason, std::string_view domain,
             std::string_view requestedUrl, std::string_view owner, std::string_view scope);

// The pipeline's step: when trackIpBlockerRequest refuses the request,
// answers 403 with the refusal text, logs it and gives true.
http::Task<bool> refuseBlockedRequest(http::ResponseWriter& w, std::string_view ip, std::string_view host,
                                      std::string_view path, std::string_view owner);

// Its answer alone, for a caller that asked trackIpBlockerRequest itself
// (and so spares a coroutine for the many requests that pass): logs the
// refusal and answers 403 with its text.
http::Task<void> answerBlockedRequest(http::ResponseWriter& w, std::string_view ip, std::string_view host,
                                      std::string_view path);

// ---- seams for tests and benchmarks ------------------------------------------------

namespace detail {
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kTrackerCapacity = 1'000'000;

bool trackIpBlockerRequestAt(std::string_view ip, std::string_view domain, std::string_view path,
                             std::string_view owner, Clock::time_point now);
void sweepRequestTrackerAt(Clock::time_point now);
std::size_t trackedAddresses();
// Empties the tracker table and the three sets, and sets the table's capacity.
void resetBlocker(std::size_t trackerCapacity = kTrackerCapacity);

// The threshold for a "fail2ban_retrieval" text: 100 unless it is a
// positive decimal integer.
std::int64_t thresholdOf(std::string_view text);

// "2006-01-02T15:04:05.123Z" in local time: RFC 3339, fraction without
// trailing zeros (none when zero), "Z" or the offset.
std::string formatBlockTime(std::chrono::system_clock::time_point t);

// The stored block record, members in alphabetical order.
std::string blockRecordJson(std::string_view ip, int count, std::string_view reason, std::string_view domain,
                            std::string_view requestedUrl, std::string_view owner, std::string_view scope,
                            std::string_view timestamp);

// Waits until every block record handed to the blocking pool so far is written.
void waitForBlockWrites();
}  // namespace detail

}  // namespace torvane::blocker
