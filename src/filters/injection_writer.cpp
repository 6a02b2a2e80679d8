// The injection response writer: holds an HTML page until the pipeline
// returns and sends it with the configured fragment before its closing tag.
#include <algorithm>
#include <cstring>

#include "filters/filters.hpp"

namespace torvane::filters {
namespace {

bool identityOrNone(std::string_view contentEncoding) {
  return contentEncoding.empty() || equalsIgnoreCase(contentEncoding, "identity");
}

bool isHtmlType(std::string_view contentType) { return toLower(contentType).find("text/html") != std::string::npos; }

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// The first occurrence of tag (written in lower case) in page, letters
// compared without regard to case; npos when there is none.
std::size_t findTagIgnoreCase(std::string_view page, std::string_view tag) {
  std::size_t at = 0;
  while (at + tag.size() <= page.size()) {
    const void* open = std::memchr(page.data() + at, '<', page.size() - at);
    if (!open) break;
    at = static_cast<std::size_t>(static_cast<const char*>(open) - page.data());
    if (startsWithIgnoreCase(page.substr(at), tag)) return at;
    ++at;
  }
  return std::string_view::npos;
}

// Where the fragment goes: before the first "</body>", else before the first
// "</html>", else at the end.
std::size_t injectionPoint(std::string_view page) {
  std::size_t at = findTagIgnoreCase(page, "</body>");
  if (at == std::string_view::npos) at = findTagIgnoreCase(page, "</html>");
  return at == std::string_view::npos ? page.size() : at;
}

}  // namespace

InjectionResponseWriter::InjectionResponseWriter(http::ResponseWriter& next, std::string additionalHtml)
    : next_(next), additionalHtml_(std::move(additionalHtml)) {}

void InjectionResponseWriter::writeHeader(int status) {
  if (state_ != State::undecided) return;
  // An interim answer carries no body; the decision waits for the final one.
  if (status >= 100 && status <= 199) {
    next_.writeHeader(status);
    return;
  }
  statusCode_ = status;
  http::Header& h = next_.header();
  if (isHtmlType(h.get("Content-Type")) && identityOrNone(h.get("Content-Encoding"))) {
    h.del("Content-Length");
    state_ = State::holding;
    return;  // the status goes on with the page, at flushInjection
  }
  state_ = State::passing;
  next_.writeHeader(status);
}

// A page written without a content type is taken for HTML when it starts
// like one; the type must be known before the head is decided.
void InjectionResponseWriter::sniffDoctype(std::string_view firstChunk) {
  http::Header& h = next_.header();
  if (h.has("Content-Type") || !identityOrNone(h.get("Content-Encoding"))) return;
  std::string_view text = trimSpace(firstChunk);
  if (startsWithIgnoreCase(text, "<!doctype") || startsWithIgnoreCase(text, "<html")) {
    h.set("Content-Type", "text/html; charset=utf-8");
  }
}

http::Task<Error> InjectionResponseWriter::write(std::string_view data) {
  if (state_ == State::undecided) {
    sniffDoctype(data);
    writeHeader(200);
  }
  if (state_ != State::holding) co_return co_await next_.write(data);
  if (page_.size() + data.size() > kInjectionBufferLimit) co_return co_await giveUpHolding(data);
  page_.append(data);
  co_return Error();
}

// A page too large to hold goes on as it comes, without the fragment: the
// head (still without a length), what was held, then the rest.
http::Task<Error> InjectionResponseWriter::giveUpHolding(std::string_view data) {
  state_ = State::passing;
  next_.writeHeader(statusCode_);
  std::string held = std::move(page_);
  page_ = std::string();
  if (Error e = co_await next_.write(held)) co_return e;
  co_return co_await next_.write(data);
}

http::Task<Error> InjectionResponseWriter::flush() {
  if (state_ == State::undecided) writeHeader(200);
  if (state_ == State::holding) co_return Error();
  co_return co_await next_.flush();
}

http::Task<Error> InjectionResponseWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  // Without a content type the first bytes decide, so they are read here.
  if (state_ == State::undecided && next_.header().has("Content-Type")) writeHeader(200);
  if (state_ == State::undecided || state_ == State::holding) {
    co_return co_await ResponseWriter::sendFile(fd, offset, length);
  }
  co_return co_await next_.sendFile(fd, offset, length);
}

int InjectionResponseWriter::status() const { return state_ == State::holding ? statusCode_ : next_.status(); }

bool InjectionResponseWriter::discardUnsent() {
  if (!next_.discardUnsent()) return false;
  state_ = State::undecided;
  statusCode_ = 0;
  page_ = std::string();
  return true;
}

http::Task<void> InjectionResponseWriter::flushInjection() {
  if (state_ != State::holding) co_return;
  state_ = State::done;
  std::string page = std::move(page_);
  next_.writeHeader(statusCode_ != 0 ? statusCode_ : 200);
  if (page.empty()) co_return;
  std::string_view body = page;
  std::size_t at = injectionPoint(body);
  // Three writes instead of one joined copy of a page that may be megabytes.
  if (at > 0) {
    if (Error e = co_await next_.write(body.substr(0, at))) co_return;
  }
  if (Error e = co_await next_.write(additionalHtml_)) co_return;
  if (at < body.size()) co_await next_.write(body.substr(at));
}

}  // namespace torvane::filters
