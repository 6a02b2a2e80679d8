// The block record as the panel reads it from the bucket "fail2ban_blocked".
#include <time.h>

#include <cstdio>

#include "blocker/blocker.hpp"
#include "store/store.hpp"

namespace torvane::blocker::detail {

// Splits the instant into whole seconds and nanoseconds, renders the seconds as local wall time
// with strftime, then appends the trimmed fraction and the zone designator.
std::string formatBlockTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto sinceEpoch = t.time_since_epoch();
  auto secs = duration_cast<seconds>(sinceEpoch);
  auto nanos = duration_cast<nanoseconds>(sinceEpoch - secs).count();
  // Example: 0.25 s before the epoch truncates to secs 0 and nanos -250000000, which becomes secs
  // -1 and nanos 750000000, so the result reads 23:59:59.75 local on the last day of 1969.
  if (nanos < 0) {  // before 1970: the fraction counts forward from the earlier second
    secs -= seconds(1);
    nanos += 1'000'000'000;
  }
  const time_t whole = static_cast<time_t>(secs.count());
  struct tm local {};
  localtime_r(&whole, &local);
  char text[64];
  std::size_t n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(text, n);
  if (nanos != 0) {
    char fraction[32];
    std::snprintf(fraction, sizeof(fraction), ".%09lld", static_cast<long long>(nanos));
    // Example: nanos 500000000 prints ".500000000", which trims to ".5"; the trimming stops before
    // the dot because nanos is non-zero.
    std::string_view digits(fraction);
    while (digits.back() == '0') digits.remove_suffix(1);
    out += digits;
  }
  // Seconds east of UTC. For example, 19800 gives "+05:30" and -12600 gives "-03:30"; any leftover
  // seconds are dropped.
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long magnitude = offset < 0 ? -offset : offset;
    std::snprintf(text, sizeof(text), "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude / 60 % 60);
    out += text;
  }
  return out;
}

std::string blockRecordJson(std::string_view ip, int count, std::string_view reason, std::string_view domain,
                            std::string_view requestedUrl, std::string_view owner, std::string_view scope,
                            std::string_view timestamp) {
  // Keys are listed in alphabetical order, and count is widened to a 64-bit integer.
  return store::encodeFlatJsonObject({{"count", std::int64_t(count)},
                                      {"domain", domain},
                                      {"ip", ip},
                                      {"owner", owner},
                                      {"reason", reason},
                                      {"requested_url", requestedUrl},
                                      {"scope", scope},
                                      {"timestamp", timestamp}});
}

}  // namespace torvane::blocker::detail
