// Message formatting, quoting, HTML escaping and path normalisation.
#include "core/core.hpp"

#include <charconv>
#include <cstdio>

namespace torvane {

namespace detail {

// Writes the decimal form into the argument's own digits_ buffer and records in digitsLength_ how
// much of it the text fills.
void FormatArg::writeDigits(long long v) {
  auto [end, ec] = std::to_chars(digits_, digits_ + sizeof digits_, v);
  digitsLength_ = static_cast<std::size_t>(end - digits_);
}

void FormatArg::writeDigits(unsigned long long v) {
  auto [end, ec] = std::to_chars(digits_, digits_ + sizeof digits_, v);
  digitsLength_ = static_cast<std::size_t>(end - digits_);
}

std::string formatList(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string out;
  appendFormatted(out, fmt, args);
  return out;
}

// Reserves the format's length plus every argument's text (and 8 spare bytes), so a typical line
// needs one allocation. Arguments are used left to right and any left over are dropped; for
// example "a%sb%%c%x" with the one argument "X" gives "aXb%c%x".
void appendFormatted(std::string& out, std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::size_t length = fmt.size();
  for (const FormatArg& arg : args) length += arg.text().size();
  out.reserve(out.size() + length + 8);
  const FormatArg* next = args.begin();
  std::size_t i = 0;
  while (i < fmt.size()) {
    // The text up to the next verb goes in as one piece: a log line is
    // formatted for most requests.
    std::size_t percent = fmt.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(fmt.substr(i));
      return;
    }
    out.append(fmt.substr(i, percent - i));
    i = percent + 1;
    // A lone '%' at the very end is kept as written.
    if (i >= fmt.size()) {
      out.push_back('%');
      return;
    }
    char verb = fmt[i];
    if (verb == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    if (verb != 's' && verb != 'v' && verb != 'd' && verb != 'q') {
      out.push_back('%');  // the letter after it is plain text
      continue;
    }
    ++i;
    // More verbs than arguments: the verb is written as a marker such as "%!s(MISSING)" instead of
    // failing.
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    if (verb == 'q') {
      out += quote((next++)->text());
    } else {
      out += (next++)->text();
    }
  }
}

}  // namespace detail

// Control bytes without a short escape become \xNN (0x01 gives "\x01"); bytes from 0x80 up are
// copied raw, so UTF-8 text passes unchanged.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Only these five characters change, so the output is at least as long as the input and the
// reserve is a lower bound.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// ASCII letters only; every other byte, UTF-8 included, is copied unchanged, with no locale
// involved.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Field names and tokens are mostly compared with their own spelling.
  if (a == b) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into s, so the caller's text must outlive it.
std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// Cleans a path in its own buffer: the result is never longer than the
// text, so one pass with a read and a write position needs no other memory.
void cleanInPlace(std::string& buf) {
  // Needs a non-empty buffer because of front(); both callers return before reaching this with
  // empty text.
  const std::size_t n = buf.size();
  const bool rooted = buf.front() == '/';
  std::size_t r = 0, w = 0;
  std::size_t floor = 0;  // ".." never removes what lies before this
  // For a rooted path floor stays at 1, so ".." can never remove the leading "/": "/../a" cleans
  // to "/a".
  if (rooted) {
    w = r = floor = 1;
  }
  auto segmentEnds = [&](std::size_t at) { return at == n || buf[at] == '/'; };
  while (r < n) {
    if (buf[r] == '/') {
      ++r;
    } else if (buf[r] == '.' && segmentEnds(r + 1)) {
      ++r;
    } else if (buf[r] == '.' && buf[r + 1] == '.' && segmentEnds(r + 2)) {
      r += 2;
      if (w > floor) {
        --w;
        while (w > floor && buf[w] != '/') --w;
      } else if (!rooted) {
        // A relative path keeps its leading "..".
        if (w > 0) buf[w++] = '/';
        buf[w++] = '.';
        buf[w++] = '.';
        // Raising floor stops a later ".." from removing this one: "a/../../b" keeps its ".." and
        // becomes "../b".
        floor = w;
      }
    } else {
      // Writes a separator before each segment except the first.
      if ((rooted && w != 1) || (!rooted && w != 0)) buf[w++] = '/';
      while (r < n && buf[r] != '/') buf[w++] = buf[r++];
    }
  }
  // Everything cancelled out, as in "a/..", which gives ".". A rooted path always keeps w of at
  // least 1, so its result stays "/".
  if (w == 0) {
    buf = ".";
    return;
  }
  buf.resize(w);
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string out(path);
  cleanInPlace(out);
  return out;
}

// Empty elements are skipped; if every element is empty the result is empty text, not ".". For
// example {"/srv", "", "a/../b"} joins to "/srv/a/../b" and cleans to "/srv/b".
std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::size_t length = 0;
  for (std::string_view e : elements) length += e.size() + 1;
  std::string joined;
  joined.reserve(length);
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty()) return {};
  cleanInPlace(joined);
  return joined;
}

}  // namespace torvane
