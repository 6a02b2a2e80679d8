// The HTTP/1.1 request head parser: fields into the Request, framing and
// host checks, the request target.
#include "http/http1_request.hpp"

#include <cstdint>

#include "http/wire_rules.hpp"

namespace torvane::http::detail {

namespace bhttp = boost::beast::http;
using namespace std::string_view_literals;

namespace {

std::string_view view(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

}  // namespace

void RequestParser::on_request_impl(bhttp::verb, StringView method, StringView target, int version, ErrorCode&) {
  request_.method = view(method);
  request_.requestUri = view(target);
  version_ = version;
}

void RequestParser::on_field_impl(bhttp::field, StringView nameText, StringView valueText, ErrorCode& ec) {
  if (!chargeField(nameText, valueText, ec)) return;
  std::string_view name = view(nameText);
  std::string_view value = view(valueText);
  // Told apart by length first: most fields are none of these.
  if (name.size() == "Content-Length"sv.size() && equalsIgnoreCase(name, "Content-Length"sv)) {
    if (contentLengths_ > 0 && value != firstLength_) conflictingLengths_ = true;
    if (contentLengths_ == 0) firstLength_ = value;
    ++contentLengths_;
  } else if (name.size() == "Transfer-Encoding"sv.size() && equalsIgnoreCase(name, "Transfer-Encoding"sv)) {
    transferEncoding_ = value;
    ++transferEncodings_;
  } else if (name.size() == "Host"sv.size() && equalsIgnoreCase(name, "Host"sv)) {
    ++hosts_;
    request_.host = value;
    return;  // the host is a request field, not a header
  }
  request_.header.add(name, value);
}

std::string RequestParser::finishHead() {
  Request& r = request_;
  if (version_ / 10 != 1) return "505 HTTP Version Not Supported: unsupported protocol version";
  r.proto = version_ == 10 ? "HTTP/1.0" : "HTTP/1.1";
  // Framing that two parsers could read differently is refused outright.
  if (conflictingLengths_) return "400 Bad Request: conflicting Content-Length";
  if (transferEncodings_ > 0 && contentLengths_ > 0) return "400 Bad Request: both Content-Length and Transfer-Encoding";
  if (transferEncodings_ > 1 || (transferEncodings_ == 1 && !equalsIgnoreCase(trimSpace(transferEncoding_), "chunked"))) {
    return "400 Bad Request: unsupported Transfer-Encoding";
  }
  if (hosts_ > 1) return "400 Bad Request: too many Host headers";
  if (hosts_ == 0 && version_ == 11) return "400 Bad Request: missing required Host header";
  if (!validHostHeader(r.host)) return "400 Bad Request: malformed Host header";
  if (auto length = content_length()) {
    // A length beyond what a signed count holds would read as "unknown".
    if (*length > static_cast<std::uint64_t>(INT64_MAX)) return "400 Bad Request: bad Content-Length";
    r.contentLength = static_cast<std::int64_t>(*length);
  }
  if (transferEncodings_ == 0 && contentLengths_ == 0) r.contentLength = 0;

  std::string_view target = r.requestUri;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // The authority of an absolute target names the host, whatever the Host header says.
    std::size_t authority = target.find("//") + 2;
    std::size_t end = target.find_first_of("/?", authority);
    std::string_view urlHost = target.substr(authority, end == std::string_view::npos ? target.npos : end - authority);
    if (!validHostHeader(urlHost)) return "400 Bad Request: malformed Host header";
    if (!urlHost.empty()) r.host = urlHost;
    target = end == std::string_view::npos ? std::string_view() : target.substr(end);
    // "http://host" and "http://host?q" name the root.
    if (target.empty() || target.front() == '?') return takeRequestTarget(r, "/" + std::string(target));
  }
  return takeRequestTarget(r, target);
}

}  // namespace torvane::http::detail
