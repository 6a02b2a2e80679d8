// Private to the HTTP layer: the memory an HTTP/2 session's nghttp2 works in.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>

namespace torvane::http::detail {

// nghttp2 allocates for every stream: the stream, its queued frames and a
// copy of the answer's fields, and frees them when the stream ends. A
// session keeps a few freed blocks of each size and hands them out again,
// so that a steady run of requests costs the heap nothing there. What is
// kept is bounded, so that an idle connection holds little.
class Http2Memory {
 public:
  Http2Memory();
  ~Http2Memory();
  Http2Memory(const Http2Memory&) = delete;
  Http2Memory& operator=(const Http2Memory&) = delete;

  // The allocator to give nghttp2; valid as long as this object.
  nghttp2_mem* allocator() { return &table_; }

  void* allocate(std::size_t size);
  void release(void* pointer);
  void* resize(void* pointer, std::size_t size);
  // Gives the kept blocks back to the heap (the connection has gone quiet).
  void releaseKept();

 private:
  static constexpr std::size_t kClasses = 5;  // blocks of 128, 256, 512, 1024 and 2048 bytes
  // About what ten streams in flight at once use (each takes some 2.5 KiB:
  // the stream, the answer's queued head with its copied fields, its data
  // frame): a client that keeps that many open allocates nothing. A quiet
  // connection gives them back (releaseKept).
  static constexpr std::size_t kKeptBytes = 40 * 1024;

  struct FreeBlock {
    FreeBlock* next;
  };

  std::array<FreeBlock*, kClasses> free_{};
  std::size_t keptBytes_ = 0;
  nghttp2_mem table_;
};

}  // namespace torvane::http::detail
