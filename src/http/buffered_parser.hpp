// Private to the HTTP layer: what the server's request parser and the
// client's answer parser share over Beast's basic_parser. Beast finds the
// pieces; body bytes go straight into the buffer the reader gives, and each
// header field is charged its name, its value and a fixed overhead against
// a limit (a field as short as "a:" costs far more once stored than it took
// to send).
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <span>

#include "http/wire_rules.hpp"

namespace torvane::http::detail {

template <bool isRequest>
class BufferedParser : public boost::beast::http::basic_parser<isRequest> {
 public:
  using ErrorCode = boost::system::error_code;
  using StringView = boost::beast::string_view;

  // Where the next body bytes go.
  void setBodyBuffer(std::span<char> into) {
    into_ = into;
    filled_ = 0;
  }
  std::size_t bodyBytes() const { return filled_; }

 protected:
  explicit BufferedParser(std::size_t fieldLimit) : fieldLimit_(fieldLimit) {}

  // False, with "header limit", once the fields cost more than the limit.
  bool chargeField(StringView name, StringView value, ErrorCode& ec) {
    fieldBytes_ += name.size() + value.size() + kFieldOverhead;
    if (fieldBytes_ <= fieldLimit_) return true;
    ec = boost::beast::http::error::header_limit;
    return false;
  }

 private:
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(StringView body, ErrorCode& ec) override { return takeBody(body, ec); }
  void on_chunk_header_impl(std::uint64_t, StringView, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, StringView body, ErrorCode& ec) override {
    return takeBody(body, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  // As much as the reader's buffer holds; "need buffer" when the rest must
  // wait for the next read.
  std::size_t takeBody(StringView body, ErrorCode& ec) {
    std::size_t n = std::min(into_.size() - filled_, body.size());
    std::memcpy(into_.data() + filled_, body.data(), n);
    filled_ += n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  const std::size_t fieldLimit_;
  std::size_t fieldBytes_ = 0;
  std::span<char> into_;
  std::size_t filled_ = 0;
};

}  // namespace torvane::http::detail
