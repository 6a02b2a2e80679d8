// Compiled regular expressions, kept by pattern text: rule sets are
// immutable and a handful of patterns serve every request, so each is
// compiled once instead of at every evaluation. The answers are those of a
// fresh compile; only the work is saved.
#include <re2/re2.h>

#include <shared_mutex>
#include <unordered_map>

#include "rewrite/internal.hpp"

namespace torvane::rewrite::detail {
namespace {

// Rule files change over time, so the table is emptied when it reaches this
// many patterns rather than growing without end.
constexpr std::size_t kMaxCachedPatterns = 4096;

struct PatternCache {
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>, StringHash, std::equal_to<>> programs;
};

PatternCache& patternCache() {
  static auto* cache = new PatternCache;  // never destroyed: request threads may outlive statics
  return *cache;
}

std::shared_ptr<const re2::RE2> compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  return std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

}  // namespace

std::shared_ptr<const re2::RE2> compiledPattern(std::string_view pattern) {
  auto& cache = patternCache();
  {
    std::shared_lock lock(cache.mutex);
    auto it = cache.programs.find(pattern);
    if (it != cache.programs.end()) return it->second;
  }
  auto program = compile(pattern);  // outside the lock: a long pattern must not stall other requests
  std::unique_lock lock(cache.mutex);
  if (cache.programs.size() >= kMaxCachedPatterns) cache.programs.clear();
  return cache.programs.try_emplace(std::string(pattern), std::move(program)).first->second;
}

bool search(const re2::RE2& re, std::string_view subject, std::optional<std::vector<std::string>>& captures) {
  const int groups = re.NumberOfCapturingGroups();
  if (groups < 0) return false;
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups) + 1);
  if (!re.Match(re2::StringPiece(subject.data(), subject.size()), 0, subject.size(), re2::RE2::UNANCHORED,
                found.data(), static_cast<int>(found.size()))) {
    return false;
  }
  std::vector<std::string> texts;
  texts.reserve(found.size());
  for (const auto& piece : found) texts.emplace_back(piece.data() ? std::string(piece.data(), piece.size()) : std::string());
  captures = std::move(texts);
  return true;
}

}  // namespace torvane::rewrite::detail
