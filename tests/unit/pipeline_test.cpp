/*
 * Table-driven checks of three pipeline helpers: reading a port number from a tunnel label,
 * matching a request host against a configured domain, and forming a document root from an app
 * path and its owner. Each test walks a fixed array of cases and tags a failure with its input,
 * either streamed into the expectation or set through SCOPED_TRACE. The document-root test feeds
 * every case into the same output string, so its cases form an ordered sequence rather than
 * independent rows.
 */
#include <gtest/gtest.h>

#include "pipeline/internal.hpp"

namespace torvane::pipeline {
namespace {

// Only a lowercase p followed by at most one sign and then decimal digits is accepted. The full
// signed 64-bit range is kept, so 3000000000 reads as is, while 9223372036854775808, one past
// INT64_MAX, gives no value.
TEST(TunnelPortPrefix, ReadsADecimalNumberOfSixtyFourBits) {
  struct Case {
    std::string_view label;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"p8080", 8080},
      {"p+8080", 8080},
      {"p-1", -1},
      {"p0", 0},
      {"p3000000000", 3000000000},  // past 32 bits
      {"p9223372036854775807", INT64_MAX},
      {"p9223372036854775808", std::nullopt},  // past 64 bits
      {"p", std::nullopt},
      {"p+", std::nullopt},
      {"p+-1", std::nullopt},
      {"p--1", std::nullopt},
      {"p80a", std::nullopt},
      {"p 80", std::nullopt},
      {"q8080", std::nullopt},
      {"P8080", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnelPortPrefix(c.label), c.want) << c.label;
}

TEST(HostCheck, HostMatchesTheDomainItsWwwFormOrANameBelowIt) {
  struct Case {
    std::string_view host, domain;
    bool want;
  } cases[] = {
      {"example.com", "example.com", true},
      {"Example.COM", "example.com", true},
      {"www.example.com", "example.com", true},
      {"WWW.Example.com", "EXAMPLE.com", true},
      {"example.com", "www.example.com", true},
      {"shop.eu.example.com", "example.com", true},
      {"badexample.com", "example.com", false},
      {"example.com.evil.net", "example.com", false},
      {"wwwexample.com", "example.com", false},
      {"www.example.com", "ww.example.com", false},
      {"a.ww.example.com", "ww.example.com", true},
      {"ww.example.com", "www.example.com", false},
      {"example.org", "example.com", false},
      {"", "example.com", false},
      {"x.", "", true},
      {"www.", "", true},
      {"", "", true},
      {"x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostMatchesDomain(c.host, c.domain), c.want) << c.host << " / " << c.domain;
}

}  // namespace
// Cases in order: each one forms after the one before, so a repeat, a
// changed owner under the same app path and a changed path are all met.
TEST(DocumentRoot, FormedFromTheAppPathAndOwnerOfEachRequest) {
  struct Case {
    std::string_view appPath, owner, root;
  };
  // Absolute app paths are cleaned and the owner is ignored: a trailing slash is dropped and a ..
  // step is folded, so /srv/a/../b becomes /srv/b. Relative app paths go under /home/ followed by
  // the owner.
  const Case cases[] = {
      {"/srv/site", "root", "/srv/site"},
      {"/srv/site", "root", "/srv/site"},
      {"/srv/site/", "root", "/srv/site"},
      {"/srv/a/../b", "root", "/srv/b"},
      {"public_html", "alice", "/home/alice/public_html"},
      {"public_html", "bob", "/home/bob/public_html"},
      {"public_html", "bob", "/home/bob/public_html"},
      {"shop/www", "bob", "/home/bob/shop/www"},
      {"/srv/site", "alice", "/srv/site"},
  };
  // Starting from a non-empty value shows that each call replaces the whole string instead of
  // appending to it.
  std::string root = "left over";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.appPath) + " of " + std::string(c.owner));
    setDocumentRoot(root, c.appPath, c.owner);
    EXPECT_EQ(root, c.root);
  }
}

}  // namespace torvane::pipeline
