// Evaluates random rule sets against random requests: the input is a
// .htaccess text and the request's path, query, host, User-Agent and Referer,
// separated by NUL bytes. Every matching rule's action runs as in a walk
// over a site's rules. Nothing may crash, and whatever the rules and the
// request hold, every response header stays free of CR, LF and NUL and every
// status is one that can be sent.
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string_view>

#include "rewrite/rewrite.hpp"

namespace {

using namespace torvane;
using namespace torvane::rewrite;

constexpr const char* kRoot = "/tmp/torvane-rules-fuzz";

class Writer final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  http::Task<Error> write(std::string_view) override {
    if (status_ == 0) status_ = 200;
    co_return Error();
  }
  http::Task<Error> flush() override { co_return Error(); }
  int status() const override { return status_; }
  bool headSent() const override { return false; }
  bool discardUnsent() override {
    status_ = 0;
    header_.clear();
    return true;
  }
  void abort() override {}

 private:
  http::Header header_;
  int status_ = 0;
};

void makeSite() {
  static bool made = [] {
    ::mkdir(kRoot, 0755);
    ::mkdir((std::string(kRoot) + "/blog").c_str(), 0755);
    std::ofstream(std::string(kRoot) + "/index.php") << "<?php";
    std::ofstream(std::string(kRoot) + "/blog/post.html") << "x";
    return true;
  }();
  (void)made;
}

// The rules in order, like the walk over one directory's rule file.
http::Task<void> walk(const HtaccessConfig& config, http::Request& r, Writer& w) {
  for (const Rule& rule : config.Rules) {
    RuleMatch m = checkConditions(r, rule.Conditions, kRoot, kRoot);
    if (!m.matched) continue;
    (void)replacePlaceholders(r.path + "$1%1{uri}", r, m.ruleCaptures, m.conditionCaptures);
    if (co_await executeAction(w, r, kRoot, kRoot, rule.Action, m.ruleCaptures, m.conditionCaptures)) break;
    if (rule.StopOnMatch) break;
  }
}

// Actions the parser never makes, with numbers taken from the input.
void addSyntheticRules(HtaccessConfig& config, std::string_view seed) {
  std::uint64_t n = 1469598103934665603ull;
  for (unsigned char c : seed) n = (n ^ c) * 1099511628211ull;
  Rule rule;
  rule.Conditions.push_back(Condition{"always", true, {}, false, false, false});
  rule.Action.Type = "rate_limit";
  rule.Action.Requests = static_cast<std::int64_t>(n % 7) - 2;
  rule.Action.PerSeconds = static_cast<std::int64_t>((n >> 8) % 5) - 1;
  rule.Action.Key = "{path}";
  config.Rules.push_back(rule);
  rule.Action = Action{};
  rule.Action.Type = "try_files";
  rule.Action.Paths = {"{path}", "/blog$1", "%1/index.php"};
  config.Rules.push_back(rule);
  rule.Action = Action{};
  rule.Action.Type = "cache_control";
  rule.Action.MaxAge = static_cast<std::int64_t>(n >> 16) - (1ll << 40);
  config.Rules.push_back(rule);
  rule.Action = Action{};
  rule.Action.Type = "error_page";
  rule.Action.Status = static_cast<std::int64_t>((n >> 24) % 1200);
  rule.Action.Content = std::string(seed.substr(0, 16));
  config.Rules.push_back(rule);
}

bool headerSafe(const http::Header& h) {
  for (const auto& f : h.fields()) {
    for (char c : f.value) {
      if (c == '\r' || c == '\n' || c == '\0') return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  makeSite();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view parts[6];
  for (auto& part : parts) {
    std::size_t end = input.find('\0');
    part = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  HtaccessConfig config = parseHtaccess(parts[0]);
  addSyntheticRules(config, parts[1]);

  http::Request r;
  r.method = "GET";
  r.path = "/" + std::string(parts[1]);
  r.rawPath = r.path;
  r.rawQuery = std::string(parts[2]);
  r.host = std::string(parts[3]);
  r.header.set("User-Agent", parts[4]);
  r.header.set("Referer", parts[5]);
  r.remoteAddr = "192.0.2.1:4242";

  Writer w;
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, walk(config, r, w), boost::asio::detached);
  ioc.run();
  if (!headerSafe(w.header())) __builtin_trap();
  if (w.status() != 0 && (w.status() < 200 || w.status() > 999)) __builtin_trap();
  return 0;
}
