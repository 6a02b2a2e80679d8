// Feeds arbitrary bytes to the HTTP/1.1 request head parser and then to its
// body reader, as a connection would: nothing may crash, and a head it lets
// through must carry the shape handlers rely on.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http1_request.hpp"
#include "http/wire_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvane::http;
  namespace bhttp = boost::beast::http;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Request request;
  detail::RequestParser parser(request, 16 * 1024);
  parser.header_limit(8 * 1024);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  in.remove_prefix(used);

  std::string refusal = parser.finishHead();
  if (!refusal.empty()) {
    if (!refusal.starts_with("400 ") && !refusal.starts_with("505 ")) __builtin_trap();
    return 0;
  }
  if (request.proto != "HTTP/1.0" && request.proto != "HTTP/1.1") __builtin_trap();
  if (request.rawPath != "*" && !request.rawPath.starts_with('/')) __builtin_trap();
  if (detail::hasControlCharacter(request.path) || !detail::validHostHeader(request.host)) __builtin_trap();
  if (request.contentLength < -1) __builtin_trap();

  // The body in small pieces, as a handler with a small buffer reads it.
  parser.eager(true);
  char piece[64];
  std::uint64_t total = 0;
  while (!parser.is_done()) {
    parser.setBodyBuffer(piece);
    used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) break;
    if (parser.bodyBytes() > sizeof piece) __builtin_trap();
    in.remove_prefix(used);
    total += parser.bodyBytes();
    if (used == 0 && parser.bodyBytes() == 0) break;
  }
  if (parser.is_done() && request.contentLength >= 0 && total != static_cast<std::uint64_t>(request.contentLength)) {
    __builtin_trap();
  }
  return 0;
}
