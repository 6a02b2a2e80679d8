// The per-turn path status: requests of one loop turn share what a path
// names; the next turn reads it afresh, whatever happened to the file.
#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/path_status.hpp"

namespace torvane {
namespace {

namespace fs = std::filesystem;

class PathStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("path-status-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "page.html").string();
    write(file_, "first version");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

  // The descriptor's bytes, read the way the file sending reads them.
  static std::string contentOf(const PathStatus& status) {
    std::string out(static_cast<std::size_t>(status.info().st_size), '\0');
    ssize_t n = ::pread(status.fd(), out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  // The status of `path` as a handler running in a fresh turn of the loop sees it.
  std::shared_ptr<const PathStatus> inNextTurn(const std::string& path) {
    std::shared_ptr<const PathStatus> seen;
    boost::asio::post(io_, [&] { seen = pathStatusThisTurn(path, io_.get_executor()); });
    io_.restart();
    io_.poll();
    return seen;
  }

  boost::asio::io_context io_;
  fs::path dir_;
  std::string file_;
};

TEST_F(PathStatusTest, RequestsOfOneTurnShareOneOpenFile) {
  std::shared_ptr<const PathStatus> first, second, other;
  boost::asio::post(io_, [&] {
    first = pathStatusThisTurn(file_, io_.get_executor());
    second = pathStatusThisTurn(file_, io_.get_executor());
    other = pathStatusThisTurn(dir_.string(), io_.get_executor());
  });
  io_.poll();
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_NE(first.get(), other.get());
  EXPECT_TRUE(first->exists());
  EXPECT_FALSE(first->isDirectory());
  EXPECT_TRUE(other->isDirectory());
  // The turn is over: the next one opens the file again.
  EXPECT_NE(inNextTurn(file_).get(), first.get());
  // A holder keeps its descriptor past the end of the turn.
  EXPECT_EQ(contentOf(*first), "first version");
}

// A look-up for the status alone tells what the path names as one with a
// descriptor does, without opening it; the turn shares whichever came first.
TEST_F(PathStatusTest, StatusAloneAnswersAsTheOpenFileDoes) {
  std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path :
       {file_, dir_.string(), (dir_ / "missing").string(), file_ + "/below", fifo}) {
    SCOPED_TRACE(path);
    PathStatus opened(path), statusOnly(path, PathNeed::statusOnly);
    EXPECT_EQ(statusOnly.fd(), -1);
    EXPECT_EQ(statusOnly.error(), opened.error());
    EXPECT_EQ(statusOnly.exists(), opened.exists());
    EXPECT_EQ(statusOnly.isDirectory(), opened.isDirectory());
    EXPECT_EQ(statusOnly.missing(), opened.missing());
    if (opened.exists()) {
      EXPECT_EQ(statusOnly.info().st_ino, opened.info().st_ino);
    }
  }
  std::shared_ptr<const PathStatus> first, second;
  boost::asio::post(io_, [&] {
    first = pathStatusThisTurn(file_, io_.get_executor(), PathNeed::statusOnly);
    second = pathStatusThisTurn(file_, io_.get_executor());
  });
  io_.poll();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(second->fd(), -1);
  EXPECT_GE(inNextTurn(file_)->fd(), 0);
}

// Without the executor a lookup shares only within a turn that an earlier
// lookup started; outside one every lookup reads afresh.
TEST_F(PathStatusTest, LookupsWithoutTheExecutorShareOnlyWithinAStartedTurn) {
  EXPECT_NE(pathStatusThisTurn(file_).get(), pathStatusThisTurn(file_).get());
  std::shared_ptr<const PathStatus> started, joined, again;
  boost::asio::post(io_, [&] {
    started = pathStatusThisTurn(dir_.string(), io_.get_executor());
    joined = pathStatusThisTurn(file_);
    again = pathStatusThisTurn(file_);
  });
  io_.poll();
  ASSERT_TRUE(joined && again);
  EXPECT_EQ(joined.get(), again.get());
  write(file_, "changed after the turn");
  auto later = pathStatusThisTurn(file_);
  EXPECT_NE(later.get(), joined.get());
  EXPECT_EQ(contentOf(*later), "changed after the turn");
}

// Each change made between two turns is seen by the second one.
TEST_F(PathStatusTest, TheNextTurnSeesEveryChange) {
  struct Case {
    const char* change;
    std::function<void(const std::string& file, const fs::path& dir)> apply;
    bool exists;
    std::string content;  // when it exists
  } cases[] = {
      {"edited in place", [](const std::string& f, const fs::path&) { write(f, "second, longer version"); }, true,
       "second, longer version"},
      {"replaced by a rename over it",
       [](const std::string& f, const fs::path& d) {
         write((d / "new.tmp").string(), "replacement");
         fs::rename(d / "new.tmp", f);
       },
       true, "replacement"},
      {"renamed away", [](const std::string& f, const fs::path& d) { fs::rename(f, d / "moved.html"); }, false, ""},
      {"deleted", [](const std::string& f, const fs::path&) { fs::remove(f); }, false, ""},
      {"replaced by a directory",
       [](const std::string& f, const fs::path&) {
         fs::remove(f);
         fs::create_directory(f);
       },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    fs::remove_all(file_);
    fs::remove_all(dir_ / "moved.html");
    write(file_, "first version");
    auto before = inNextTurn(file_);
    ASSERT_TRUE(before && before->exists());
    ASSERT_EQ(contentOf(*before), "first version");

    c.apply(file_, dir_);
    auto after = inNextTurn(file_);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->exists(), c.exists);
    EXPECT_EQ(after->missing(), !c.exists);
    if (c.exists && !c.content.empty()) {
      EXPECT_EQ(contentOf(*after), c.content);
    }
    if (c.exists && c.content.empty()) {
      EXPECT_TRUE(after->isDirectory());
    }
  }
}

// A file that appears between two turns is found by the second.
TEST_F(PathStatusTest, AFileCreatedBetweenTurnsIsFound) {
  const std::string later = (dir_ / "later.css").string();
  auto before = inNextTurn(later);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->missing());
  EXPECT_EQ(before->fd(), -1);
  write(later, "body{}");
  auto after = inNextTurn(later);
  ASSERT_TRUE(after && after->exists());
  EXPECT_EQ(contentOf(*after), "body{}");
}

}  // namespace
}  // namespace torvane
