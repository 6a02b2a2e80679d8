// Private to the HTTP layer: the HTTP/1.1 request head parser. Beast finds
// the pieces; this fills the Request directly, checks the head as it goes,
// and hands body bytes to the buffer that the reader gives.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <span>
#include <string>

#include "http/http.hpp"

namespace torvane::http::detail {

// Beast's own request parser keeps fields in a container that throws on a
// value over 64 KiB, inside a completion handler where nothing could catch
// it; this one does not.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using ErrorCode = boost::system::error_code;
  using StringView = boost::beast::string_view;

  // fieldLimit: what the fields may cost in all, each charged its name, its
  // value and a fixed overhead.
  RequestParser(Request& request, std::size_t fieldLimit) : request_(request), fieldLimit_(fieldLimit) {}

  // Where the next body bytes go.
  void setBodyBuffer(std::span<char> into) {
    into_ = into;
    filled_ = 0;
  }
  std::size_t bodyBytes() const { return filled_; }

  // The reason of an answer that refuses the head ("400 Bad Request: ..."),
  // or empty text when the request may go to the handler.
  std::string finishHead();

 private:
  void on_request_impl(boost::beast::http::verb, StringView method, StringView target, int version,
                       ErrorCode&) override;
  void on_response_impl(int, StringView, int, ErrorCode&) override {}
  void on_field_impl(boost::beast::http::field, StringView name, StringView value, ErrorCode& ec) override;
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(StringView body, ErrorCode& ec) override { return takeBody(body, ec); }
  void on_chunk_header_impl(std::uint64_t, StringView, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, StringView body, ErrorCode& ec) override {
    return takeBody(body, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  std::size_t takeBody(StringView body, ErrorCode& ec);

  Request& request_;
  const std::size_t fieldLimit_;
  std::size_t fieldBytes_ = 0;
  int version_ = 11;
  int contentLengths_ = 0;
  bool conflictingLengths_ = false;
  std::string firstLength_;
  int transferEncodings_ = 0;
  std::string transferEncoding_;
  int hosts_ = 0;
  std::span<char> into_;
  std::size_t filled_ = 0;
};

}  // namespace torvane::http::detail
