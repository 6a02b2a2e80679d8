// Private to the proxies: copying an upstream's answer to the client, and
// both directions of a switched connection.
#pragma once

#include <string>
#include <string_view>

#include "http/http.hpp"

namespace torvane::proxy::detail {

// Calls visit for every comma-separated token of every value of the key.
template <class Visit>
void forEachToken(const http::Header& header, std::string_view key, Visit visit) {
  for (std::string_view value : header.values(key)) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view token = trimSpace(value.substr(0, comma));
      if (!token.empty()) visit(token);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
}

// A text the server puts into a field of its own, from the request or the
// registry: CR, LF and NUL (which a decoded path may hold) are written as
// their percent escapes, so they can neither split the field nor fail the
// exchange.
std::string fieldSafe(std::string_view text);

// Drops the fields that "Connection" names and leaves "Connection" asking
// only for the upgrade, when it asked for one: a handshake passed on keeps
// what the next hop needs to switch, and the client's name list cannot strike
// a field the server sets.
void keepOnlyUpgradeInConnection(http::Header& header);

// Whether a Content-Type names an event stream, whose events must reach the
// client as they come.
bool isEventStream(std::string_view contentType);

// Sends the answer's status and body (the caller has set the fields). Bodies
// of unknown length and event streams are flushed piece by piece; a body that
// breaks off is aborted towards the client, never finished as whole.
http::Task<void> relayAnswer(http::ResponseWriter& w, http::ClientResponse& upstream);

// Copies both directions of a switched connection, the client's
// already-buffered bytes first, until one direction ends. A direction waiting
// for bytes holds a small buffer; bursts go through a buffer of the shared
// pool. Then the upstream and the client connection are closed, which ends
// the other direction. Gives the first direction's failure; the end of either
// stream is none.
http::Task<Error> copyBothWays(http::HijackedConnection& client, http::ClientResponse& upstream);

}  // namespace torvane::proxy::detail
