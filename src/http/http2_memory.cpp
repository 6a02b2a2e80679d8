// The blocks an HTTP/2 session's nghttp2 allocates, kept by size for reuse.
#include "http/http2_memory.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace torvane::http::detail {
namespace {

// Each block begins with its size class, padded so that what follows is
// aligned as malloc aligns.
struct alignas(std::max_align_t) BlockHead {
  std::size_t sizeClass;
};

// Blocks above the largest class come from the heap and go back to it.
constexpr std::size_t kLarge = SIZE_MAX;
constexpr std::size_t kSmallest = 128;

// Class c holds kSmallest << c bytes: class 0 is 128, class 2 is 512, class 4 is 2048.
std::size_t capacityOf(std::size_t sizeClass) { return kSmallest << sizeClass; }

// Steps back over the head that allocate put before the payload, so it holds only for pointers
// that allocate returned.
BlockHead* headOf(void* pointer) { return static_cast<BlockHead*>(pointer) - 1; }

}  // namespace

Http2Memory::Http2Memory() {
  // Each lambda gets this back as self to reach the object's lists.
  table_.mem_user_data = this;
  table_.malloc = [](std::size_t size, void* self) { return static_cast<Http2Memory*>(self)->allocate(size); };
  table_.free = [](void* pointer, void* self) { static_cast<Http2Memory*>(self)->release(pointer); };
  table_.calloc = [](std::size_t count, std::size_t size, void* self) -> void* {
    // Refuses a product that would wrap, as calloc does; a zero size skips the division.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* pointer = static_cast<Http2Memory*>(self)->allocate(count * size);
    // A block taken from a free list still holds its earlier bytes, so it must be cleared.
    if (pointer != nullptr) std::memset(pointer, 0, count * size);
    return pointer;
  };
  table_.realloc = [](void* pointer, std::size_t size, void* self) {
    return static_cast<Http2Memory*>(self)->resize(pointer, size);
  };
}

Http2Memory::~Http2Memory() { releaseKept(); }

void Http2Memory::releaseKept() {
  for (FreeBlock*& list : free_) {
    while (list != nullptr) {
      FreeBlock* next = list->next;
      std::free(headOf(list));
      list = next;
    }
  }
  keptBytes_ = 0;
}

void* Http2Memory::allocate(std::size_t size) {
  std::size_t sizeClass = kLarge;
  // The first class that fits wins: 300 bytes skips 128 and 256 and lands in class 2 (512); 3000
  // bytes fits none and stays kLarge.
  for (std::size_t c = 0; c < kClasses; ++c) {
    if (size <= capacityOf(c)) {
      sizeClass = c;
      break;
    }
  }
  if (sizeClass != kLarge && free_[sizeClass] != nullptr) {
    FreeBlock* block = free_[sizeClass];
    free_[sizeClass] = block->next;
    // keptBytes_ counts the full capacity of every listed block, not the sizes asked for.
    keptBytes_ -= capacityOf(sizeClass);
    return block;
  }
  // A small request gets its class's whole capacity, so a later resize within it needs no move.
  std::size_t payload = sizeClass == kLarge ? size : capacityOf(sizeClass);
  if (payload > SIZE_MAX - sizeof(BlockHead)) return nullptr;
  auto* head = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + payload));
  if (head == nullptr) return nullptr;
  head->sizeClass = sizeClass;
  return head + 1;
}

void Http2Memory::release(void* pointer) {
  if (pointer == nullptr) return;
  BlockHead* head = headOf(pointer);
  std::size_t sizeClass = head->sizeClass;
  // Past the bound the block goes to the heap: with 39,936 kept, another 2048 would exceed 40,960.
  if (sizeClass == kLarge || keptBytes_ + capacityOf(sizeClass) > kKeptBytes) {
    std::free(head);
    return;
  }
  // The link is stored in the freed payload itself, which is at least 128 bytes.
  auto* block = static_cast<FreeBlock*>(pointer);
  block->next = free_[sizeClass];
  free_[sizeClass] = block;
  keptBytes_ += capacityOf(sizeClass);
}

// As realloc: a null pointer allocates, a zero size frees.
void* Http2Memory::resize(void* pointer, std::size_t size) {
  if (pointer == nullptr) return allocate(size);
  if (size == 0) {
    release(pointer);
    return nullptr;
  }
  BlockHead* head = headOf(pointer);
  if (head->sizeClass == kLarge) {
    // A kLarge block stays kLarge even when shrunk, and keeps its head when realloc moves it.
    if (size > SIZE_MAX - sizeof(BlockHead)) return nullptr;
    auto* moved = static_cast<BlockHead*>(std::realloc(head, sizeof(BlockHead) + size));
    return moved == nullptr ? nullptr : moved + 1;
  }
  std::size_t capacity = capacityOf(head->sizeClass);
  if (size <= capacity) return pointer;
  void* grown = allocate(size);
  if (grown == nullptr) return nullptr;
  // The new block is always larger than the old capacity, so copying that capacity is in range.
  std::memcpy(grown, pointer, capacity);
  release(pointer);
  return grown;
}

}  // namespace torvane::http::detail
