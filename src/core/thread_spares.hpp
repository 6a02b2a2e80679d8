// Objects kept for reuse on the thread that gave them back: a request's
// texts, header lists and write buffers are taken from here and given back
// when the exchange ends, so the next exchange on that event loop reuses
// their room instead of allocating. Each thread has its own list (no lock);
// a rare large object is not kept, so the lists stay small.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace torvane {

// Policy: static T make(); static bool worthKeeping(const T&);
// static void empty(T&) (leaves the room, drops the contents).
template <class T, class Policy, std::size_t kKept = 16>
class ThreadSpares {
 public:
  static T take() {
    std::vector<T>& list = spares();
    if (list.empty()) return Policy::make();
    T item = std::move(list.back());
    list.pop_back();
    return item;
  }

  static void give(T&& item) {
    std::vector<T>& list = spares();
    if (list.size() >= kKept || !Policy::worthKeeping(item)) return;
    Policy::empty(item);
    list.push_back(std::move(item));
  }

 private:
  static std::vector<T>& spares() {
    thread_local std::vector<T> list;
    return list;
  }
};

// One object taken from the thread's spares for as long as this lives.
template <class Spares, class T>
class Pooled {
 public:
  Pooled() : item(Spares::take()) {}
  ~Pooled() { Spares::give(std::move(item)); }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;

  T item;
};

// Path texts formed for every request (a document root, the file's full
// path, a directory the rules are read for): their room serves the next
// request's paths; a rare long one is not kept.
struct PathTextPolicy {
  static std::string make() { return std::string(); }
  static bool worthKeeping(const std::string& text) { return text.capacity() <= 4096; }
  static void empty(std::string& text) { text.clear(); }
};
using PooledPathText = Pooled<ThreadSpares<std::string, PathTextPolicy>, std::string>;

}  // namespace torvane
