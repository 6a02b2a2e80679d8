// Feeds arbitrary bytes to the .htaccess parser and the flag reader: neither
// may crash, loop or hold on to memory, and a compiled rule set must keep the
// shape the evaluator relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rewrite/rewrite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvane::rewrite;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  HtaccessConfig config = parseHtaccess(text);
  for (std::size_t i = 0; i < config.Rules.size(); ++i) {
    const Rule& rule = config.Rules[i];
    // Numbered in file order, and never a rule that would match everything.
    if (rule.Priority != static_cast<std::int64_t>(i + 1) || rule.Conditions.empty()) __builtin_trap();
    if (rule.Action.Type.empty() || rule.Name.empty()) __builtin_trap();
  }
  if (config.Global.DefaultIndex.empty()) __builtin_trap();
  (void)toJson(config);
  // Pieces split at commas and names end at the first "=": no name holds
  // either, no value holds a comma, and names are upper case. A piece that
  // starts with "=" (the input "=" alone) rightly gives an empty name.
  for (const auto& [name, value] : parseHtaccessFlags(text)) {
    if (name.find_first_of(",=") != std::string::npos || value.find(',') != std::string::npos) __builtin_trap();
    for (char c : name) {
      if (c >= 'a' && c <= 'z') __builtin_trap();
    }
    if (name.empty() && text.find('=') == std::string_view::npos) __builtin_trap();
  }
  return 0;
}
