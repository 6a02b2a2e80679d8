// Private to the HTTP layer: the read buffer every HTTP/1.1 connection keeps.
#pragma once

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace torvane::http::detail {

// A dynamic buffer over one block, as Beast's flat_buffer grows, moves and
// frees its block, in 24 bytes where flat_buffer takes 48: where the bytes
// are is kept as 32-bit offsets into the block instead of five pointers and
// a size limit. Every connection, idle ones included, keeps one; what it
// holds is a request head and a little more, far below 4 GiB.
// Blocks come from and go back to Blocks::take(bytes) and
// Blocks::give(block, bytes).
template <class Blocks>
class CompactFlatBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  CompactFlatBuffer() = default;
  CompactFlatBuffer(const CompactFlatBuffer&) = delete;
  CompactFlatBuffer& operator=(const CompactFlatBuffer&) = delete;
  ~CompactFlatBuffer() { release(); }

  std::size_t size() const { return out_ - in_; }
  std::size_t max_size() const { return kMax; }
  std::size_t capacity() const { return end_; }
  const_buffers_type data() const { return {begin_ + in_, size()}; }
  mutable_buffers_type data() { return {begin_ + in_, size()}; }

  // Room for n more bytes after those held: in place when it fits behind
  // them, else the held bytes move to the front of the block, else to a
  // new block of twice their size or of what is asked for, if that is more.
  mutable_buffers_type prepare(std::size_t n) {
    std::size_t length = size();
    if (n > kMax - length) throw std::length_error("read buffer too long");
    if (n <= end_ - out_) {
      last_ = out_ + static_cast<std::uint32_t>(n);
      return {begin_ + out_, n};
    }
    if (n <= end_ - length) {
      if (length > 0) std::memmove(begin_, begin_ + in_, length);
    } else {
      std::size_t newSize = std::min<std::size_t>(kMax, std::max(2 * length, length + n));
      char* block = static_cast<char*>(Blocks::take(newSize));
      if (length > 0) std::memcpy(block, begin_ + in_, length);
      release();
      begin_ = block;
      end_ = static_cast<std::uint32_t>(newSize);
    }
    in_ = 0;
    out_ = static_cast<std::uint32_t>(length);
    last_ = out_ + static_cast<std::uint32_t>(n);
    return {begin_ + out_, n};
  }
  void commit(std::size_t n) { out_ += static_cast<std::uint32_t>(std::min<std::size_t>(n, last_ - out_)); }
  void consume(std::size_t n) {
    if (n >= size()) {
      in_ = out_ = 0;
      return;
    }
    in_ += static_cast<std::uint32_t>(n);
  }
  // Keeps a block only as large as the bytes held: none when it is empty.
  void shrink_to_fit() {
    std::size_t length = size();
    if (length == capacity()) return;
    char* block = length > 0 ? static_cast<char*>(Blocks::take(length)) : nullptr;
    if (length > 0) std::memcpy(block, begin_ + in_, length);
    release();
    begin_ = block;
    in_ = 0;
    out_ = last_ = end_ = static_cast<std::uint32_t>(length);
  }

 private:
  static constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  void release() {
    if (begin_ != nullptr) Blocks::give(begin_, end_);
    begin_ = nullptr;
  }
  char* begin_ = nullptr;
  std::uint32_t in_ = 0;    // the bytes held are [in_, out_)
  std::uint32_t out_ = 0;
  std::uint32_t last_ = 0;  // the end of the room last prepared
  std::uint32_t end_ = 0;   // the block's size
};

}  // namespace torvane::http::detail
