// The client address: the peer itself, or the address a trusted proxy in
// front of us reports in its forwarding headers.
#include <optional>
#include <utility>

#include "blocker/blocker.hpp"
#include "core/core.hpp"

namespace torvane::blocker {
namespace {

// Splits "host:port" or "[host]:port" the way the HTTP server forms peer
// addresses; nullopt for anything else (no port, stray brackets, an IPv6
// host without brackets). The port may be empty.
std::optional<std::string_view> splitHost(std::string_view hostPort) {
  const std::size_t lastColon = hostPort.rfind(':');
  if (lastColon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t openFrom = 0;   // no '[' may appear from here on
  std::size_t closeFrom = 0;  // no ']' may appear from here on
  if (hostPort.front() == '[') {
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos || close + 1 != lastColon) return std::nullopt;
    host = hostPort.substr(1, close - 1);
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = hostPort.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostPort.find('[', openFrom) != std::string_view::npos) return std::nullopt;
  if (hostPort.find(']', closeFrom) != std::string_view::npos) return std::nullopt;
  return host;
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

// Loopback and the private prefixes our own front proxies use. Plain text
// tests on purpose: 172.17.x.x and other spellings of loopback are not ours.
bool isTrustedProxy(std::string_view addr) {
  return addr == "127.0.0.1" || addr == "::1" || startsWithAny(addr, {"192.168.", "10.", "172.16."});
}

// Addresses a client outside could claim in order to pass for one of our own
// components.
bool isInternalClaim(std::string_view candidate) {
  return candidate == "127.0.0.1" || startsWithAny(candidate, {"192.168.", "10."});
}

// Peers that are themselves internal and may therefore forward an internal
// address; of the trusted proxies only the 172.16. range is not among them.
bool mayForwardInternal(std::string_view remote) {
  return remote == "127.0.0.1" || remote == "::1" || startsWithAny(remote, {"192.168.", "10."});
}

std::string_view forwardedCandidate(std::string_view xForwardedFor, std::string_view xRealIp) {
  if (xForwardedFor.empty()) return xRealIp;
  return trimSpace(xForwardedFor.substr(0, xForwardedFor.find(',')));
}

// The client address of a peer whose "host:port" split into `remote`;
// `forwarded()` gives the two forwarding headers, read only for a peer that
// is one of our proxies (most peers are not).
template <class ForwardingHeaders>
std::string clientAddressOf(std::string_view remote, const ForwardingHeaders& forwarded) {
  if (!isTrustedProxy(remote)) return std::string(remote);
  const auto [xForwardedFor, xRealIp] = forwarded();
  const std::string_view candidate = forwardedCandidate(xForwardedFor, xRealIp);
  if (candidate.empty()) return std::string(remote);
  if (isInternalClaim(candidate) && !mayForwardInternal(remote)) {
    logf("[SECURITY] Ignored spoofed internal IP header (%s) from public IP %s", candidate, remote);
    return std::string(remote);
  }
  return std::string(candidate);
}

}  // namespace

std::string extractClientIP(std::string_view remoteAddr, std::string_view xForwardedFor,
                            std::string_view xRealIp) {
  return clientAddressOf(splitHost(remoteAddr).value_or(std::string_view()),
                         [&] { return std::pair(xForwardedFor, xRealIp); });
}

std::string extractClientIP(const http::Request& r) {
  return clientAddressOf(splitHost(r.remoteAddr).value_or(std::string_view()), [&] {
    return std::pair(r.header.get("X-Forwarded-For"), r.header.get("X-Real-Ip"));
  });
}

}  // namespace torvane::blocker
