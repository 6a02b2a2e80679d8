// Response filters: gzip compression and HTML injection, each a
// ResponseWriter that wraps the next one. The pipeline installs them once per
// request and runs their finishing steps when it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace torvane::filters {

// What the pipeline knows when it decides which filters a request gets.
struct FilterSettings {
  bool siteGzip = false;       // the site's rule set switches compression on
  bool gzipEnabled = false;    // the web setting switches it on for every site
  std::string_view additionalHtml;  // the fragment to inject; empty for none
};

struct FilterChoice {
  bool compress = false;
  bool inject = false;
};

FilterChoice chooseFilters(const http::Request& r, const FilterSettings& settings);

// The lower-cased extension of the last path segment with its dot (".jpg"),
// or empty text when that segment has no dot.
std::string pathExtension(std::string_view path);

// Compresses the body into a gzip stream when, at the head, the answer can
// carry one: not for HEAD, 204, 206, 304 or a "Content-Range", nor for a body
// that already has a "Content-Encoding" other than identity, nor for an event
// stream (which must reach the client as produced). Otherwise every call goes
// to the writer beneath unchanged, sendfile included.
class GzipResponseWriter final : public http::ResponseWriter {
 public:
  GzipResponseWriter(http::ResponseWriter& next, bool headRequest);
  ~GzipResponseWriter() override;

  http::Header& header() override { return next_.header(); }
  void writeHeader(int status) override;
  http::Task<Error> write(std::string_view data) override;
  // Ends the current deflate block (Z_SYNC_FLUSH) so that the client can
  // decode everything written so far, then flushes the writer beneath.
  http::Task<Error> flush() override;
  http::Task<Error> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  int status() const override { return next_.status(); }
  bool headSent() const override { return next_.headSent(); }
  bool discardUnsent() override;
  void abort() override { next_.abort(); }
  http::Task<void> finish() override { return close(); }

  // Writes the rest of the compressed data and the gzip trailer; errors are
  // ignored, since the answer is over either way.
  http::Task<void> close();
  bool compressing() const { return state_ == State::compressing; }

  struct Deflater;  // zlib's stream state, private to the writer's source

 private:
  enum class State { undecided, compressing, passing, closed };

  void startCompressing();
  http::Task<Error> deflateInto(std::string_view data, int mode);

  http::ResponseWriter& next_;
  const bool headRequest_;
  State state_ = State::undecided;
  bool bodyStarted_ = false;
  std::unique_ptr<Deflater> deflater_;
};

// Holds an HTML page (a "text/html" answer without a "Content-Encoding") until
// flushInjection, then sends it with the fragment before the first "</body>",
// else before the first "</html>", else at the end. Any other answer passes
// through unchanged. A page that grows past kInjectionBufferLimit is sent on
// unchanged, as it comes, without the fragment.
class InjectionResponseWriter final : public http::ResponseWriter {
 public:
  static constexpr std::size_t kInjectionBufferLimit = 8u << 20;

  InjectionResponseWriter(http::ResponseWriter& next, std::string additionalHtml);

  http::Header& header() override { return next_.header(); }
  void writeHeader(int status) override;
  http::Task<Error> write(std::string_view data) override;
  // Nothing while a page is held; otherwise the writer beneath is flushed.
  http::Task<Error> flush() override;
  http::Task<Error> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  int status() const override;
  bool headSent() const override { return next_.headSent(); }
  bool discardUnsent() override;
  void abort() override { next_.abort(); }
  http::Task<void> finish() override { return flushInjection(); }

  // Sends a held page with the fragment inserted; an empty page gets only its
  // status and headers. Errors are ignored, since the answer is over.
  http::Task<void> flushInjection();

 private:
  enum class State { undecided, holding, passing, done };

  void sniffDoctype(std::string_view firstChunk);
  http::Task<Error> giveUpHolding(std::string_view data);

  http::ResponseWriter& next_;
  const std::string additionalHtml_;
  State state_ = State::undecided;
  int statusCode_ = 0;
  std::string page_;
};

// The filters of one request, installed innermost first: compression around
// the server's writer, injection around that, so that a page is injected
// before it is compressed.
class ResponseFilters {
 public:
  // Wraps `base` as chooseFilters decides and gives the writer that every
  // later stage writes to; `base` must outlive this object.
  http::ResponseWriter& install(http::ResponseWriter& base, const http::Request& r, const FilterSettings& settings);
  // The finishing steps in the reverse order of installation: the injection
  // flush, then the end of the gzip stream.
  http::Task<void> finish();

 private:
  std::optional<GzipResponseWriter> gzip_;
  std::optional<InjectionResponseWriter> injection_;
};

}  // namespace torvane::filters
