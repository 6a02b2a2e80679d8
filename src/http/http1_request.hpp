// Private to the HTTP layer: the HTTP/1.1 request head parser. Beast finds
// the pieces; this fills the Request directly and checks the head as it
// goes; body bytes go to the buffer that the reader gives.
#pragma once

#include <string>

#include "http/buffered_parser.hpp"
#include "http/http.hpp"

namespace torvane::http::detail {

// Beast's own request parser keeps fields in a container that throws on a
// value over 64 KiB, inside a completion handler where nothing could catch
// it; this one does not.
class RequestParser final : public BufferedParser<true> {
 public:
  // fieldLimit: what the fields may cost in all, each charged its name, its
  // value and a fixed overhead.
  RequestParser(Request& request, std::size_t fieldLimit) : BufferedParser(fieldLimit), request_(request) {}

  // The reason of an answer that refuses the head ("400 Bad Request: ..."),
  // or empty text when the request may go to the handler.
  std::string finishHead();

 private:
  void on_request_impl(boost::beast::http::verb, StringView method, StringView target, int version,
                       ErrorCode&) override;
  void on_response_impl(int, StringView, int, ErrorCode&) override {}
  void on_field_impl(boost::beast::http::field, StringView name, StringView value, ErrorCode& ec) override;

  Request& request_;
  int version_ = 11;
  int contentLengths_ = 0;
  bool conflictingLengths_ = false;
  std::string firstLength_;
  int transferEncodings_ = 0;
  std::string transferEncoding_;
  int hosts_ = 0;
};

}  // namespace torvane::http::detail
