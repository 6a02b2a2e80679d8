// The response filters over any page a script or an upstream may produce,
// cut into any writes: the client decodes exactly the page, with the
// fragment once where the page's closing tags put it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filters/filters.hpp"
#include "tests/support/gunzip.hpp"

namespace {

using namespace torvane;

// Collects what reaches the connection.
class Collector final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  http::Task<Error> write(std::string_view data) override {
    body.append(data);
    co_return Error();
  }
  http::Task<Error> flush() override { co_return Error(); }
  int status() const override { return status_; }
  bool headSent() const override { return false; }
  bool discardUnsent() override { return false; }
  void abort() override {}

  http::Header header_;
  int status_ = 0;
  std::string body;
};

}  // namespace

// Input: the page; every 0xFF byte cuts it into a new write (and is dropped),
// every 0xFE byte asks for a flush. The first byte picks the content type.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // 0xFF never reaches the page, so the fragment is found only where it was put.
  static const std::string fragment = "\xFF<!--fragment-->";
  bool typed = data[0] & 1;
  std::vector<std::string> writes(1);
  std::vector<bool> flushAfter(1, false);
  std::string page;
  for (std::size_t i = 1; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (data[i] == 0xFF || data[i] == 0xFE) {
      flushAfter.back() = data[i] == 0xFE;
      writes.emplace_back();
      flushAfter.push_back(false);
      continue;
    }
    writes.back().push_back(c);
    page.push_back(c);
  }

  http::Request request;
  request.method = "GET";
  request.path = "/";
  request.header.set("Accept-Encoding", "gzip");
  Collector base;
  filters::ResponseFilters filters;
  http::ResponseWriter& w = filters.install(base, request, {true, false, fragment});
  boost::asio::io_context io;
  auto run = [&]() -> http::Task<void> {
    if (typed) w.header().set("Content-Type", "text/html");
    for (std::size_t i = 0; i < writes.size(); ++i) {
      co_await w.write(writes[i]);
      if (flushAfter[i]) co_await w.flush();
    }
    co_await filters.finish();
  };
  boost::asio::co_spawn(io, run(), boost::asio::detached);
  io.run();

  std::optional<std::string> whole = testsupport::gunzip(base.body);
  if (!whole) std::abort();  // not one whole gzip stream
  const std::string& decoded = *whole;
  if (decoded == page) return 0;  // not taken for a page
  // Otherwise the page with the fragment inserted exactly once.
  std::size_t at = decoded.find(fragment);
  if (decoded.size() != page.size() + fragment.size() || at == std::string::npos) std::abort();
  std::string before = decoded.substr(0, at), after = decoded.substr(at + fragment.size());
  if (before + after != page) std::abort();
  // Before the first closing body tag, else the first closing html tag, else at the end.
  std::string lowerPage = toLower(page), lowerBefore = toLower(before), lowerAfter = toLower(after);
  for (std::string_view tag : {"</body>", "</html>"}) {
    if (lowerPage.find(tag) == std::string::npos) continue;
    if (!lowerAfter.starts_with(tag) || lowerBefore.find(tag) != std::string::npos) std::abort();
    return 0;
  }
  if (!after.empty()) std::abort();
  return 0;
}
