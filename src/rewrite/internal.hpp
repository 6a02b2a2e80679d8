// Shared between the cache and the watcher of this folder only.
#pragma once

#include <functional>
#include <string_view>

namespace torvane::rewrite::detail {

// Lets the string-keyed tables be searched with a string_view, so the hot
// path of getHtaccessConfig allocates nothing.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Under the watch lock: when `dir` is not registered with the watcher yet,
// registers it and loads its rule set (still under the lock); a failed
// registration is logged and retried at the next call.
void watchOnFirstUse(std::string_view dir);

}  // namespace torvane::rewrite::detail
