#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/core.hpp"

namespace torvane {
namespace {

TEST(Format, FillsVerbsInOrder) {
  EXPECT_EQ(format("a %s b %d c %v %q %%", "x", 42, true, "q\"\n"), "a x b 42 c true \"q\\\"\\n\" %");
  EXPECT_EQ(format("%s %s", "only"), "only %!s(MISSING)");
}

TEST(Paths, JoinAndClean) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {joinPath({"/home", "alice", "public_html"}), "/home/alice/public_html"},
      {joinPath({"/home", "alice", ""}), "/home/alice"},
      {joinPath({"/srv/site/", "/a/../../../b"}), "/b"},
      {joinPath({"/", "..", "etc"}), "/etc"},
      {joinPath({"", ""}), ""},
      {joinPath({"/home/root/torvane/users", "../x.json"}), "/home/root/torvane/x.json"},
      {cleanPath("a/../../b"), "../b"},
      {cleanPath("//a//b/./c/"), "/a/b/c"},
      {cleanPath(""), "."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Text, HtmlEscapeAndCase) {
  EXPECT_EQ(htmlEscape("<a href=\"x\">&'"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;");
  EXPECT_EQ(toLower("WwW.Ex"), "www.ex");
  EXPECT_TRUE(equalsIgnoreCase("Content-Type", "content-TYPE"));
  EXPECT_EQ(trimSpace(" \t a b \r\n"), "a b");
}

class ConfigFile : public ::testing::Test {
 protected:
  Config decode(const std::string& text) {
    std::string path = ::testing::TempDir() + "serverconfig.json";
    std::ofstream(path) << text;
    Config c;
    loadConfigFrom(path, c);
    return c;
  }
};

TEST_F(ConfigFile, DecodesKnownMembers) {
  Config c = decode(R"({"bind_config":{"ns1":"a","server_ip":"panel.example"},"timezone":"UTC",
    "fail2ban_retrieval":250,"php_socket_dir":"/srv/sock","unknown":[1,{"x":2}]})");
  EXPECT_EQ(c.bindConfig.ServerIP, "panel.example");
  EXPECT_EQ(c.bindConfig.NS1, "a");
  EXPECT_EQ(c.IpBlockerRetrieval, "250");
  EXPECT_EQ(c.PhpSocketDir, "/srv/sock");
}

TEST_F(ConfigFile, RetrievalAsNumericStringOrNumberKeepsItsText) {
  EXPECT_EQ(decode(R"({"fail2ban_retrieval":"250"})").IpBlockerRetrieval, "250");
  EXPECT_EQ(decode(R"({"fail2ban_retrieval":1.50e2})").IpBlockerRetrieval, "1.50e2");
}

TEST_F(ConfigFile, NonNumericRetrievalStopsDecodingThere) {
  Config c = decode(R"({"timezone":"UTC","fail2ban_retrieval":"many","php_socket_dir":"/x"})");
  EXPECT_EQ(c.TimeZone, "UTC");
  EXPECT_EQ(c.IpBlockerRetrieval, "");
  EXPECT_EQ(c.PhpSocketDir, "");
}

TEST_F(ConfigFile, WrongTypeIsSkippedAndTheRestDecoded) {
  Config c = decode(R"({"timezone":5,"bind_config":{"server_ip":["x"],"ns2":"b"},"php_socket_dir":"/y"})");
  EXPECT_EQ(c.TimeZone, "");
  EXPECT_EQ(c.bindConfig.ServerIP, "");
  EXPECT_EQ(c.bindConfig.NS2, "b");
  EXPECT_EQ(c.PhpSocketDir, "/y");
}

TEST_F(ConfigFile, SyntaxErrorKeepsEarlierMembers) {
  Config c = decode(R"({"timezone":"UTC", "php_socket_dir": /oops, "phpmyadmin_path":"p"})");
  EXPECT_EQ(c.TimeZone, "UTC");
  EXPECT_EQ(c.PhpMyAdminPath, "");
  EXPECT_EQ(decode("not json").TimeZone, "");
}

TEST(Pools, BufferPoolReusesBuffers) {
  BufferPool pool;
  auto a = pool.get();
  std::byte* raw = a.get();
  pool.put(std::move(a));
  EXPECT_EQ(pool.get().get(), raw);
}

}  // namespace
}  // namespace torvane
