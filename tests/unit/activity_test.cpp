#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

#include "activity/activity.hpp"

namespace torvane::activity {
namespace {

TEST(ActivityEntry, WireFormHasTheMembersInOrderAndEscaped) {
  struct Case {
    std::string_view owner, ip, method, host, uri, want;
  } cases[] = {
      {"alice", "198.51.100.7", "GET", "h", "/a?x=1&y=2",
       R"({"ip":"198.51.100.7","message":"GET h/a?x=1\u0026y=2","owner":"alice","type":"HTTP"})"},
      {"", "", "HEAD", "", "/", R"({"ip":"","message":"HEAD /","owner":"","type":"HTTP"})"},
      {"bob", "2001:db8::1", "POST", "x<y>.example", "/\"q\"\\\x01\xff",
       R"({"ip":"2001:db8::1","message":"POST x\u003cy\u003e.example/\"q\"\\\u0001\ufffd","owner":"bob","type":"HTTP"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeActivityEntry(makeActivityEntry(c.owner, c.ip, c.method, c.host, c.uri)), c.want);
  }
}

TEST(ActivityQueue, KeepsOrderAndDropsWhatFindsNoRoom) {
  ActivityQueue queue(3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(queue.offer(makeActivityEntry("", std::to_string(i), "GET", "h", "/")), i < 3);
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.take()->ip, "0");
  EXPECT_TRUE(queue.offer(makeActivityEntry("", "5", "GET", "h", "/")));  // room again
  std::vector<std::string> rest;
  while (auto e = queue.take()) rest.push_back(e->ip);
  EXPECT_EQ(rest, (std::vector<std::string>{"1", "2", "5"}));
  EXPECT_FALSE(queue.take());
}

// Whichever way an entry is offered, it is taken back with every text as it
// was, empty, long or binary ones included.
TEST(ActivityQueue, GivesBackEveryEntryAsOffered) {
  struct Case {
    std::string owner, ip, method, host, uri;
  } cases[] = {
      {"alice", "198.51.100.7", "GET", "example.com", "/a?x=1"},
      {"", "", "", "", ""},
      {"bob", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "PROPFIND", "h", "/" + std::string(70000, 'u')},
      {std::string("o\0w\xffn\r\n", 7), "10.0.0.1", "POST", std::string(300, 'h'), std::string("/\0", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + " " + c.method);
    ActivityEntry want = makeActivityEntry(c.owner, c.ip, c.method, c.host, c.uri);
    ActivityEntry other = want;
    other.type = "OTHER";
    ActivityQueue queue;
    EXPECT_TRUE(queue.offerRequest(c.owner, c.ip, c.method, c.host, c.uri));
    EXPECT_TRUE(queue.offer(want));
    EXPECT_TRUE(queue.offer(other));
    for (const ActivityEntry* expected : {&want, &want, &other}) {
      std::optional<ActivityEntry> got = queue.take();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->owner, expected->owner);
      EXPECT_EQ(got->type, expected->type);
      EXPECT_EQ(got->ip, expected->ip);
      EXPECT_EQ(got->message, expected->message);
    }
  }
  ActivityQueue full(1);
  EXPECT_TRUE(full.offerRequest("", "1", "GET", "h", "/"));
  EXPECT_FALSE(full.offerRequest("", "2", "GET", "h", "/"));
  EXPECT_EQ(full.take()->ip, "1");
}

// Offers and takes in turn, with entries of many lengths, so that the room
// of taken entries is reclaimed while others still wait: every entry comes
// back whole and in order, as a plain list of the same entries gives them.
TEST(ActivityQueue, GivesBackEntriesWholeWhileOffersAndTakesAlternate) {
  struct Round {
    int offers, takes;
    std::size_t uriLength;
  } rounds[] = {{3, 1, 1}, {1, 2, 200}, {5, 3, 70000}, {2, 4, 10}, {4, 1, 129}, {1, 5, 0}, {6, 6, 3000}};
  ActivityQueue queue(8);
  std::deque<ActivityEntry> model;
  int serial = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (const Round& round : rounds) {
      for (int i = 0; i < round.offers; ++i, ++serial) {
        std::string uri = "/" + std::string(round.uriLength, static_cast<char>('a' + serial % 26));
        ActivityEntry entry = makeActivityEntry("o" + std::to_string(serial), std::to_string(serial), "GET", "h", uri);
        bool room = model.size() < 8;
        EXPECT_EQ(queue.offerRequest(entry.owner, entry.ip, "GET", "h", uri), room);
        if (room) model.push_back(entry);
      }
      for (int i = 0; i < round.takes; ++i) {
        std::optional<ActivityEntry> got = queue.take();
        ASSERT_EQ(got.has_value(), !model.empty());
        if (!got) break;
        EXPECT_EQ(got->owner, model.front().owner);
        EXPECT_EQ(got->ip, model.front().ip);
        EXPECT_EQ(got->type, model.front().type);
        EXPECT_EQ(got->message, model.front().message);
        model.pop_front();
      }
      EXPECT_EQ(queue.size(), model.size());
    }
  }
}

TEST(ActivityQueue, WakesASleepingConsumerOnceAndNeverAnAwakeOne) {
  ActivityQueue queue;
  int wakes = 0;
  queue.setWaker([&] { ++wakes; });
  queue.offer(makeActivityEntry("", "1", "GET", "h", "/"));
  EXPECT_EQ(wakes, 0);                // awake: it will take the entry itself
  EXPECT_FALSE(queue.sleepIfEmpty());  // work left: no sleep
  queue.take();
  EXPECT_TRUE(queue.sleepIfEmpty());
  queue.offer(makeActivityEntry("", "2", "GET", "h", "/"));
  queue.offer(makeActivityEntry("", "3", "GET", "h", "/"));
  EXPECT_EQ(wakes, 1);
  while (queue.take()) {
  }
  EXPECT_TRUE(queue.sleepIfEmpty());
  queue.offer(makeActivityEntry("", "4", "GET", "h", "/"));
  EXPECT_EQ(wakes, 2);
}

TEST(ActivityQueue, ManyProducersNeverExceedTheBound) {
  ActivityQueue queue;
  std::vector<std::thread> producers;
  std::atomic<int> accepted{0};
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) accepted += queue.offer(makeActivityEntry("", std::to_string(t), "GET", "h", "/"));
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(accepted.load(), 2000);
  EXPECT_EQ(queue.size(), ActivityQueue::kCapacity);
}

}  // namespace
}  // namespace torvane::activity
