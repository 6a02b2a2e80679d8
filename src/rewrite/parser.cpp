// Compiles Apache-style .htaccess text into a rule set. Only a fixed subset of
// directives is understood; everything else is skipped silently so that any
// Apache file loads.
#include "rewrite/rewrite.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace torvane::rewrite {
namespace {

// Go's bufio.Scanner limit that the format inherited: a line that does not
// fit in 64 KiB together with its "\n" ends the reading.
constexpr std::size_t kMaxLineBytes = 65536;

// Every rule inside FilesMatch blocks gets its own copy of the blocks'
// patterns, so one long pattern (up to 64 KiB) followed by a few hundred
// thousand short rules would cost tens of gigabytes. The copies may take at
// most this many bytes in total; a file that needs more stops being read
// there, like a file with an over-long line.
constexpr std::size_t kMaxBlockCopyBytes = 128u << 20;

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isAsciiSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isAsciiSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Removes every leading and trailing character found in `set`.
std::string_view trimChars(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A decimal integer with an optional sign, all of the text, within 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string joinFields(const std::vector<std::string_view>& fields, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < fields.size(); ++i) {
    if (i > from) out.push_back(' ');
    out.append(fields[i]);
  }
  return out;
}

// A shell wildcard ("*.php", "wp-config.php", "[Rr]eadme?") as an anchored
// regular expression over one path segment.
std::string shellPatternToRegex(std::string_view glob) {
  std::string out = "^";
  for (std::size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (c == '*') {
      out += "[^/]*";
    } else if (c == '?') {
      out += "[^/]";
    } else if (c == '[') {
      std::size_t close = glob.find(']', i + 2);
      if (close == std::string_view::npos) {
        out += "\\[";
        continue;
      }
      std::string_view set = glob.substr(i + 1, close - i - 1);
      out += '[';
      if (!set.empty() && set.front() == '!') {
        out += '^';
        set.remove_prefix(1);
      }
      for (char m : set) {
        if (m == '\\' || m == '[' || m == ']' || m == '^') out += '\\';
        out += m;
      }
      out += ']';
      i = close;
    } else {
      if (std::string_view("\\.+()|{}^$[]").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out + "$";
}

Condition ruleCondition(std::string type, std::string_view pattern) {
  Condition c;
  c.Type = std::move(type);
  c.Value = std::string(pattern);
  c.IsRulePattern = true;
  return c;
}

std::size_t footprint(const Condition& c) {
  const std::string* text = c.Value.text();
  return sizeof(Condition) + (text ? text->size() : 0) + c.Key.size();
}

class Parser {
 public:
  HtaccessConfig run(std::string_view bytes) {
    while (!bytes.empty() && !stopped_) {
      std::size_t end = bytes.find('\n');
      std::string_view line = bytes.substr(0, end);
      bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
      if (line.size() >= kMaxLineBytes) break;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      handleLine(line);
    }
    finishAccessControl();
    return std::move(config_);
  }

 private:
  void handleLine(std::string_view line) {
    line = trimSpace(line);
    if (line.empty() || line.front() == '#') return;
    const auto fields = splitFields(line);
    const std::string first = toLower(fields[0]);
    if (first == "</filesmatch>") {
      logLine("[DEBUG-PARSER] Exiting FilesMatch");
      blockConditions_.clear();
      blockBytes_ = 0;
      return;
    }
    if (startsWith(first, "</")) {
      closeSection(first);
      return;
    }
    if (startsWith(first, "<") && !startsWith(first, "<filesmatch")) {
      openSection(first, fields);
      return;
    }
    if (fields.size() < 2) return;
    if (startsWith(first, "<filesmatch")) {
      openFilesMatch(fields[1]);
      return;
    }
    handleDirective(first, fields);
  }

  // Section tags other than FilesMatch. Their contents are read as if they
  // stood outside, except for access control: <Files> narrows a deny to the
  // files it names, and a deny inside any other section that is not a plain
  // feature test (<Limit>, <RequireAny>, <If>, <Directory> ...) makes nothing,
  // since applying it unconditionally would widen it.
  void openSection(const std::string& first, const std::vector<std::string_view>& fields) {
    std::string name(trimChars(std::string_view(first).substr(1), ">"));
    Section section{name, SectionKind::Narrowing, 0};
    if (name == "ifmodule" || name == "ifversion" || name == "ifdefine") {
      section.kind = SectionKind::Transparent;
    } else if (name == "files") {
      section.kind = openFiles(fields) ? SectionKind::Files : SectionKind::Narrowing;
      section.conditionIndex = blockConditions_.size() - (section.kind == SectionKind::Files ? 1 : 0);
    }
    sections_.push_back(std::move(section));
  }

  // Closes the innermost open section of that name; a stray closing tag is ignored.
  void closeSection(const std::string& first) {
    std::string name(trimChars(std::string_view(first).substr(2), ">"));
    for (auto it = sections_.rbegin(); it != sections_.rend(); ++it) {
      if (it->name != name) continue;
      if (it->kind == SectionKind::Files && it->conditionIndex < blockConditions_.size()) {
        blockBytes_ -= footprint(blockConditions_[it->conditionIndex]);
        blockConditions_.erase(blockConditions_.begin() + static_cast<std::ptrdiff_t>(it->conditionIndex));
      }
      sections_.erase(std::next(it).base());
      return;
    }
  }

  // <Files name> (exact name or shell wildcard) and <Files ~ "regex">: a
  // block condition on the last segment of the path. False when the tag
  // names nothing.
  bool openFiles(const std::vector<std::string_view>& fields) {
    if (fields.size() < 2) return false;
    Condition c;
    c.Type = "filename_regex";
    c.IsRulePattern = true;
    std::string_view first = trimChars(fields[1], ">\"");
    if (first == "~" && fields.size() >= 3) {
      c.Value = std::string(trimChars(fields[2], ">\""));
    } else if (!first.empty() && first != "~") {
      c.Value = shellPatternToRegex(first);
    } else {
      return false;
    }
    blockConditions_.push_back(std::move(c));
    blockBytes_ += footprint(blockConditions_.back());
    return true;
  }

  bool insideNarrowingSection() const {
    return std::any_of(sections_.begin(), sections_.end(),
                       [](const Section& s) { return s.kind == SectionKind::Narrowing; });
  }

  void handleDirective(const std::string& name, const std::vector<std::string_view>& f) {
    if (name == "rewritebase") {
      config_.Global.RewriteBase = std::string(f[1]);
      pending_.clear();
    } else if (name == "directoryindex") {
      config_.Global.DefaultIndex.assign(f.begin() + 1, f.end());
      pending_.clear();
    } else if (name == "options") {
      setOptions(f);
      pending_.clear();
    } else if (name == "rewritecond") {
      if (f.size() >= 3) addRewriteCond(f);
    } else if (name == "rewriterule") {
      if (f.size() >= 3) addRewriteRule(f);
    } else if (name == "redirect") {
      if (f.size() >= 3) addRedirect(f);
      pending_.clear();
    } else if (name == "proxypass") {
      if (f.size() >= 3) addProxyPass(f);
      pending_.clear();
    } else if (name == "header") {
      if (f.size() >= 3) addHeader(f);
      pending_.clear();
    } else if (name == "require") {
      if (f.size() >= 3) addRequire(f);
    } else if (name == "deny") {
      if (f.size() >= 3 && toLower(f[1]) == "from" && toLower(f[2]) == "all") addDenyFromAll();
    } else if (name == "allow") {
      if (f.size() >= 2 && toLower(f[1]) == "from") allowSeen_ = true;
    } else if (name == "setenvif" || name == "setenvifnocase") {
      if (f.size() >= 4) addSetEnvIf(name == "setenvifnocase", f);
    } else if (name == "errordocument") {
      pending_.clear();
    }
  }

  void openFilesMatch(std::string_view field) {
    std::string_view pattern = trimChars(field, ">\"");
    blockConditions_.push_back(ruleCondition("path_regex", pattern));
    blockBytes_ += footprint(blockConditions_.back());
    logf("[DEBUG-PARSER] Entering FilesMatch: %s", pattern);
  }

  void setOptions(const std::vector<std::string_view>& f) {
    for (std::size_t i = 1; i < f.size(); ++i) {
      const std::string option = toLower(f[i]);
      if (option == "-indexes") config_.Global.DirectoryListing = false;
      if (option == "+indexes" || option == "indexes") config_.Global.DirectoryListing = true;
    }
  }

  void addRewriteCond(const std::vector<std::string_view>& f) {
    const std::string flags = f.size() > 3 ? toUpper(f[3]) : std::string();
    const std::string_view test = f[1];
    std::string_view pattern = f[2];
    Condition c;
    c.IsOR = parseHtaccessFlags(flags).count("OR") > 0;
    if (startsWith(pattern, "!") && pattern.size() > 1 && pattern != "!-f" && pattern != "!-d") {
      c.Negated = true;
      pattern.remove_prefix(1);
    }
    if (contains(test, "%{HTTP_HOST}")) {
      c.Type = startsWith(pattern, "^") || endsWith(pattern, "$") ? "host_regex" : "host_contains";
      c.Value = std::string(pattern);
    } else if (contains(test, "%{HTTP_REFERER}")) {
      c.Type = contains(flags, "NC") ? "referer_regex_nocase" : "referer_regex";
      c.Value = std::string(pattern);
    } else if (contains(test, "%{HTTP_USER_AGENT}")) {
      c.Type = "ua_regex";
      c.Value = std::string(pattern);
    } else if (contains(test, "%{REQUEST_FILENAME}") || contains(test, "%{REQUEST_URI}")) {
      setPathTest(c, test, pattern);
    } else {
      return;  // %{HTTPS}, %{QUERY_STRING} and other variables are not modelled
    }
    pending_.push_back(std::move(c));
  }

  static void setPathTest(Condition& c, std::string_view test, std::string_view pattern) {
    std::string_view suffix;
    if (startsWith(test, "%{REQUEST_FILENAME}")) {
      suffix = test.substr(std::string_view("%{REQUEST_FILENAME}").size());
    } else if (startsWith(test, "%{REQUEST_URI}")) {
      suffix = test.substr(std::string_view("%{REQUEST_URI}").size());
    }
    if (pattern == "!-f") {
      c.Type = "path_not_file";
    } else if (pattern == "-f") {
      c.Type = "path_file_exists";
    } else if (pattern == "!-d") {
      c.Type = "path_not_dir";
    } else if (pattern == "-d") {
      c.Type = "path_dir_exists";
    } else {
      c.Type = "path_regex";
      c.Value = std::string(pattern);
      return;
    }
    c.Value = true;
    c.Key = std::string(suffix);
  }

  void addRewriteRule(const std::vector<std::string_view>& f) {
    const std::string_view pattern = f[1];
    const auto flags = parseHtaccessFlags(f.size() > 3 ? toUpper(f[3]) : std::string());
    auto has = [&](const char* flag) { return flags.count(flag) > 0; };
    Rule rule;
    if (!startRule(rule, "Rewrite " + std::string(pattern))) return;
    rule.Conditions.push_back(ruleCondition("path_regex", pattern));
    takePending(rule);
    rule.Action.Type = "rewrite";
    rule.Action.Target = std::string(f[2]);
    if (has("L") || has("END") || has("LAST")) {
      rule.StopOnMatch = true;
      rule.Action.Last = true;
    }
    if (has("R")) {
      rule.Action.Type = "redirect";
      rule.Action.Status = flags.at("R") == "301" ? 301 : 302;
    } else if (has("REDIRECT")) {
      rule.Action.Type = "redirect";
      rule.Action.Status = 302;
    } else if (has("P") || has("PROXY")) {
      rule.Action.Type = "proxy_pass";
      rule.Action.PreserveHost = true;
    }
    appendRule(std::move(rule));
  }

  // Status keywords such as "permanent" are not recognised: without a
  // numeric second field, the second and third fields are path and target.
  void addRedirect(const std::vector<std::string_view>& f) {
    std::int64_t status = 302;
    std::string_view source = f[1], target = f[2];
    if (f.size() >= 4) {
      if (auto n = parseDecimal(f[1])) {
        status = *n;
        source = f[2];
        target = f[3];
      }
    }
    Rule rule;
    if (!startRule(rule, "Redirect " + std::string(source))) return;
    rule.Conditions.push_back(ruleCondition("path_prefix", source));
    rule.Action.Type = "redirect";
    rule.Action.Target = std::string(target);
    rule.Action.Status = status;
    appendRule(std::move(rule));
  }

  void addProxyPass(const std::vector<std::string_view>& f) {
    Rule rule;
    if (!startRule(rule, "ProxyPass " + std::string(f[1]))) return;
    rule.Conditions.push_back(ruleCondition("path_prefix", f[1]));
    takePending(rule);
    rule.Action.Type = "proxy_pass";
    rule.Action.Target = std::string(f[2]);
    rule.Action.PreserveHost = true;
    appendRule(std::move(rule));
  }

  void addHeader(const std::vector<std::string_view>& f) {
    std::size_t op = 1;
    const std::string when = toLower(f[1]);
    if (when == "always" || when == "onsuccess") op = 2;
    if (f.size() < op + 2) return;
    const std::string operation = toLower(f[op]);
    const std::string name(f[op + 1]);
    Rule rule;
    if (operation == "set" || operation == "add" || operation == "append") {
      if (!startRule(rule, "Header " + name)) return;
      rule.Action.Type = "set_header";
      rule.Action.Headers[name] = std::string(trimChars(joinFields(f, op + 2), "\""));
    } else if (operation == "unset") {
      if (!startRule(rule, "Header unset " + name)) return;
      rule.Action.Type = "unset_header";
      rule.Action.Key = name;
    } else {
      return;
    }
    if (rule.Conditions.empty()) {
      Condition always;
      always.Type = "always";
      always.Value = true;
      rule.Conditions.push_back(std::move(always));
    }
    takePending(rule);
    appendRule(std::move(rule));
  }

  // Inside a FilesMatch or Files block "Require all denied" refuses the files
  // the block names; outside every block it refuses the whole directory and
  // everything below it.
  void addRequire(const std::vector<std::string_view>& f) {
    if (toLower(f[1]) != "all") return;
    const std::string what = toLower(f[2]);
    if (what == "granted") allowSeen_ = true;
    if (what != "denied" || insideNarrowingSection()) return;
    if (blockConditions_.empty()) {
      denyDirectory_ = true;
      return;
    }
    Rule rule;
    if (!startRule(rule, "Require all denied")) return;
    rule.Action.Type = "deny";
    rule.Action.Status = 403;
    appendRule(std::move(rule));
  }

  // "Deny from all" counts only in a file that allows nobody back in (no
  // "Allow from" and no "Require all granted" anywhere), since the Order
  // directive may let such a line win; the decision waits for the end of
  // the file.
  void addDenyFromAll() {
    if (insideNarrowingSection()) return;
    if (blockConditions_.empty()) {
      denyFromAllDirectory_ = true;
      return;
    }
    Rule rule;
    if (!startRule(rule, "Deny from all")) return;
    rule.Action.Type = "deny";
    rule.Action.Status = 403;
    deferredDenies_.push_back({config_.Rules.size(), std::move(rule)});
  }

  // Places the denies that depend on the whole file, then numbers the rules
  // 1, 2, 3 ... in their final order. A directory-wide deny goes first: it
  // refuses every request, whatever rules before it would have done.
  void finishAccessControl() {
    if (!allowSeen_) {
      for (auto it = deferredDenies_.rbegin(); it != deferredDenies_.rend(); ++it) {
        if (!alreadyDenied(it->rule.Conditions)) {
          config_.Rules.insert(config_.Rules.begin() + static_cast<std::ptrdiff_t>(it->position), std::move(it->rule));
        }
      }
    }
    if (denyDirectory_ || (denyFromAllDirectory_ && !allowSeen_)) {
      Rule rule;
      rule.Name = denyDirectory_ ? "Require all denied" : "Deny from all";
      Condition always;
      always.Type = "always";
      always.Value = true;
      rule.Conditions.push_back(std::move(always));
      rule.Action.Type = "deny";
      rule.Action.Status = 403;
      config_.Rules.insert(config_.Rules.begin(), std::move(rule));
    }
    std::int64_t priority = 1;
    for (Rule& rule : config_.Rules) rule.Priority = priority++;
  }

  // Whether a deny with the same conditions exists already, so that "Deny
  // from all" beside "Require all denied" in one block gives one rule.
  bool alreadyDenied(const std::vector<Condition>& conditions) const {
    return std::any_of(config_.Rules.begin(), config_.Rules.end(), [&](const Rule& r) {
      return r.Action.Type == "deny" && r.Conditions == conditions;
    });
  }

  // The variable is not tracked: a request that matches the test is refused,
  // whatever the file later does with the variable.
  void addSetEnvIf(bool noCase, const std::vector<std::string_view>& f) {
    const std::string attribute = toLower(f[1]);
    Condition c;
    if (attribute == "user-agent") {
      c.Type = "ua_regex";
    } else if (attribute == "referer") {
      c.Type = noCase ? "referer_regex_nocase" : "referer_regex";
    } else {
      return;
    }
    c.Value = std::string(f[2]);
    Rule rule;
    if (!startRule(rule, "SetEnvIf Block " + std::string(f[3]))) return;
    rule.Conditions.push_back(std::move(c));
    rule.Action.Type = "deny";
    rule.Action.Status = 403;
    appendRule(std::move(rule));
  }

  // Names the rule and gives it its copy of the block conditions; false (and
  // the reading ends) when the copy would exceed the budget.
  bool startRule(Rule& rule, std::string name) {
    if (blockBytes_ > kMaxBlockCopyBytes - blockCopyBytes_) {
      stopped_ = true;
      return false;
    }
    blockCopyBytes_ += blockBytes_;
    rule.Name = std::move(name);
    rule.Conditions = blockConditions_;
    return true;
  }

  void takePending(Rule& rule) {
    rule.Conditions.insert(rule.Conditions.end(), std::make_move_iterator(pending_.begin()),
                           std::make_move_iterator(pending_.end()));
    pending_.clear();
  }

  void appendRule(Rule rule) {
    rule.Priority = nextPriority_++;
    config_.Rules.push_back(std::move(rule));
  }

  HtaccessConfig config_ = getDefaultHtaccess();
  std::int64_t nextPriority_ = 1;
  std::vector<Condition> blockConditions_;
  std::vector<Condition> pending_;
  std::size_t blockBytes_ = 0;      // footprint of blockConditions_
  std::size_t blockCopyBytes_ = 0;  // footprint of all copies handed to rules so far
  bool stopped_ = false;

  enum class SectionKind { Transparent, Files, Narrowing };
  struct Section {
    std::string name;  // lower-cased, without "<" and ">"
    SectionKind kind;
    std::size_t conditionIndex;  // of a Files block's condition in blockConditions_
  };
  struct DeferredDeny {
    std::size_t position;  // index in the rule list where it was read
    Rule rule;
  };
  std::vector<Section> sections_;
  std::vector<DeferredDeny> deferredDenies_;
  bool allowSeen_ = false;             // "Allow from" or "Require all granted" somewhere in the file
  bool denyDirectory_ = false;         // an unscoped "Require all denied"
  bool denyFromAllDirectory_ = false;  // an unscoped "Deny from all"
};

}  // namespace

HtaccessConfig parseHtaccess(std::string_view bytes) { return Parser().run(bytes); }

std::map<std::string, std::string> parseHtaccessFlags(std::string_view flags) {
  std::map<std::string, std::string> out;
  flags = trimChars(trimSpace(flags), "[]");
  std::size_t start = 0;
  while (start <= flags.size()) {
    std::size_t comma = flags.find(',', start);
    if (comma == std::string_view::npos) comma = flags.size();
    std::string_view piece = trimSpace(flags.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string value = eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
    out[toUpper(piece.substr(0, eq))] = std::move(value);
  }
  return out;
}

}  // namespace torvane::rewrite
