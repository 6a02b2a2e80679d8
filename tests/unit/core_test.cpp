#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "core/core.hpp"
#include "core/log_parts.hpp"

namespace torvane {
namespace {

TEST(Format, FillsVerbsInOrder) {
  EXPECT_EQ(format("a %s b %d c %v %q %%", "x", 42, true, "q\"\n"), "a x b 42 c true \"q\\\"\\n\" %");
  EXPECT_EQ(format("%s %s", "only"), "only %!s(MISSING)");
  EXPECT_EQ(format("50% off, %x and %", "unused"), "50% off, %x and %");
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
      {cleanPath("../../a"), "../../a"},
      {cleanPath("..//../x/./y/.."), "../../x"},
      {cleanPath("a/b/../.."), "."},
      {cleanPath("abc/./../def"), "def"},
      {cleanPath("/a/b/../../../c"), "/c"},
      {cleanPath("/.."), "/"},
      {cleanPath("./"), "."},
      {cleanPath("/a/..b/.c./..."), "/a/..b/.c./..."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Text, HtmlEscapeAndCase) {
  EXPECT_EQ(htmlEscape("<a href=\"x\">&'"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;");
  EXPECT_EQ(toLower("WwW.Ex"), "www.ex");
  EXPECT_TRUE(equalsIgnoreCase("Content-Type", "content-TYPE"));
  EXPECT_EQ(trimSpace(" \t a b \r\n"), "a b");
}

// Standard error turned into a pipe for as long as this lives; `readEnd`
// gives what the logger writes.
class StderrPipe {
 public:
  StderrPipe() {
    flushLog();
    int ends[2];
    if (::pipe(ends) != 0) return;
    readEnd = ends[0];
    savedStderr_ = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
  }
  ~StderrPipe() {
    restore();
    if (readEnd >= 0) ::close(readEnd);
  }
  // Puts standard error back, which closes the pipe's last write end.
  void restore() {
    if (savedStderr_ < 0) return;
    ::dup2(savedStderr_, STDERR_FILENO);
    ::close(savedStderr_);
    savedStderr_ = -1;
  }
  int readEnd = -1;

 private:
  int savedStderr_ = -1;
};

TEST(Logger, LinesPastTheQueueCapAreCountedAndTheCountTold) {
  // Standard error becomes a pipe that nobody reads until every line was
  // handed over, as when a journal reader is stuck.
  StderrPipe pipe;
  ASSERT_GE(pipe.readEnd, 0);
  const int kLines = 200000;  // about 20 MB: far more than the queue holds
  const std::string padding(80, 'x');
  for (int i = 0; i < kLines; ++i) logLine("line " + padding);
  std::string written;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe.readEnd, buffer, sizeof buffer)) > 0;) written.append(buffer, n);
  });
  flushLog();
  // Once the queue has drained, the next line gets through with the count.
  logLine("the last line");
  flushLog();
  pipe.restore();
  reader.join();

  std::size_t kept = 0;
  for (std::size_t at = 0; (at = written.find("line " + padding + "\n", at)) != std::string::npos; ++at) ++kept;
  // Every notice tells how many lines went missing before it.
  const std::string kNotice = "[LOG] ";
  const std::string kNoticeEnd = " lines were dropped: standard error did not keep up\n";
  std::size_t told = 0, notices = 0;
  for (std::size_t at = 0; (at = written.find(kNotice, at)) != std::string::npos; ++at) {
    std::size_t end = written.find(kNoticeEnd, at);
    ASSERT_NE(end, std::string::npos);
    told += std::stoul(written.substr(at + kNotice.size(), end - at - kNotice.size()));
    ++notices;
  }
  ASSERT_GE(notices, 1u) << written.size() << " bytes, " << kept << " lines kept";
  EXPECT_EQ(kept + told, static_cast<std::size_t>(kLines));
  EXPECT_LT(kept, static_cast<std::size_t>(kLines));
  EXPECT_NE(written.find("did not keep up\n" + logTimestamp().substr(0, 10)), std::string::npos)
      << "the count comes right before a line that got through";
  EXPECT_NE(written.find("the last line\n"), std::string::npos);
}

// A line of joined texts is the texts as they are behind the stamp, "%"
// included, one line each, in the order written.
TEST(Logger, JoinedLinesAreTheirTextsAsTheyAre) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    std::string_view want;
  } cases[] = {
      {{"[CORE] Request: ", "GET", " ", "example.com", "/a?b=%s", " (from ", "[2001:db8::1]:443", ")"},
       "[CORE] Request: GET example.com/a?b=%s (from [2001:db8::1]:443)"},
      {{"[STATIC] Serving: ", "/x.css"}, "[STATIC] Serving: /x.css"},
      {{"one part %d"}, "one part %d"},
      {{"", "", ""}, ""},
  };
  StderrPipe pipe;
  ASSERT_GE(pipe.readEnd, 0);
  for (const Case& c : cases) logJoined(c.parts);
  flushLog();
  pipe.restore();
  std::string written;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe.readEnd, buffer, sizeof buffer)) > 0;) written.append(buffer, n);
  const std::size_t stampLength = logTimestamp().size();
  std::size_t at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::size_t end = written.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string line = written.substr(at, end - at);
    ASSERT_GE(line.size(), stampLength);
    EXPECT_EQ(line.substr(0, 4), logTimestamp().substr(0, 4));
    EXPECT_EQ(line.substr(stampLength), c.want);
    at = end + 1;
  }
  EXPECT_EQ(at, written.size());
}

// Lines go out on their own, without anyone flushing: a burst larger than
// one batch, then a single line on its own. Each arrives whole, its stamp
// first, nothing of another line in it.
TEST(Logger, LinesReachStandardErrorUnaskedAndWhole) {
  StderrPipe pipe;
  ASSERT_GE(pipe.readEnd, 0);
  const std::string longText(300, 'L');
  const int kBurst = 2000;  // about 400 KB, several batches
  for (int i = 0; i < kBurst; ++i) logf("burst %d %s", i, longText);
  logf("short %d", 7);
  // Read until the last line has arrived; the deadline only keeps a broken
  // writer from hanging the run.
  std::string written;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (written.find("short 7\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{pipe.readEnd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::read(pipe.readEnd, buffer, sizeof buffer);
    if (n > 0) written.append(buffer, static_cast<std::size_t>(n));
  }
  pipe.restore();

  std::size_t lines = 0;
  for (std::size_t at = 0; (at = written.find(" " + longText + "\n", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(kBurst));
  EXPECT_NE(written.find(" burst 1999 " + longText + "\n"), std::string::npos);
  const std::string stamp = logTimestamp().substr(0, 4);  // the year opens every line
  EXPECT_NE(written.find("\n" + stamp), std::string::npos);
  std::size_t last = written.rfind("short 7");
  ASSERT_NE(last, std::string::npos) << "the line never came without a flush";
  EXPECT_EQ(written.substr(last), "short 7\n");
  EXPECT_EQ(written.substr(last - 21, 1), "\n") << "a stamp of 20 characters and nothing else before it";
}

class ConfigFile : public ::testing::Test {
 protected:
  Config decode(const std::string& text) {
    // One file per test process: ctest runs the cases of this suite at once.
    std::string path = ::testing::TempDir() + "serverconfig-" + std::to_string(::getpid()) + ".json";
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

// A configuration path that names no regular file counts as missing: the
// warning, an empty configuration, and start-up goes on.
TEST(ConfigFileMissing, DirectoryOrMissingFileGivesTheWarningAndDefaults) {
  const std::string dir = ::testing::TempDir() + "config-as-dir";
  ASSERT_TRUE(::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST);
  for (const std::string& path : {dir, dir + "/missing.json"}) {
    int savedStderr = ::dup(STDERR_FILENO);
    std::string logPath = ::testing::TempDir() + "config-log";
    int logFd = ::open(logPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    flushLog();
    ::dup2(logFd, STDERR_FILENO);
    ::close(logFd);
    Config c;
    c.TimeZone = "kept";
    loadConfigFrom(path, c);
    flushLog();
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    std::ifstream in(logPath);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("[CONFIG] Warning: serverconfig.json not found at " + path + ". Using defaults.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(c.TimeZone, "kept");
  }
}

TEST(Pools, BufferPoolReusesBuffers) {
  BufferPool pool;
  auto a = pool.get();
  std::byte* raw = a.get();
  pool.put(std::move(a));
  EXPECT_EQ(pool.get().get(), raw);
}

// A thread keeps one given-back buffer for itself; any more go to the pool,
// where every other thread finds them.
TEST(Pools, BufferPoolSharesWhatAThreadDoesNotKeep) {
  BufferPool pool;
  std::byte* shared = nullptr;
  std::thread([&] {
    auto a = pool.get();
    auto b = pool.get();
    std::byte* kept = a.get();
    shared = b.get();
    pool.put(std::move(a));
    pool.put(std::move(b));
    auto again = pool.get();
    EXPECT_EQ(again.get(), kept);
    pool.put(std::move(again));
  }).join();
  EXPECT_EQ(pool.get().get(), shared);
}

}  // namespace
}  // namespace torvane
