// Reading JSON exactly and writing it in the store's canonical form: the form
// the panel's own encoder produces (sorted members, HTML-safe escapes,
// shortest numbers), so that both programs agree on every rewritten value.
#include "store/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "store/store.hpp"

namespace torvane::store::internal {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// Deeper documents are not treated as JSON; keeps the recursive writer and
// the value destructor far from the end of any thread's stack.
constexpr std::size_t kMaxDepth = 1000;

// Builds a value from the parser's events. Numbers are converted again from
// their text, because the parser's own conversion may be off by an ulp.
class ValueBuilder {
 public:
  // The builder sets no size limits of its own; only the depth limit passed in readJson bounds a
  // document.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Set by add when a value finishes with no container open, that is, the whole document; empty
  // until then.
  std::optional<json::value> result;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

  bool on_object_begin(error_code&) {
    open_.emplace_back(json::object());
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return closeContainer(); }
  bool on_array_begin(error_code&) {
    open_.emplace_back(json::array());
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return closeContainer(); }

  bool on_key_part(json::string_view s, std::size_t, error_code&) { return collect(s); }
  // A key may arrive in parts. The joined text is pushed on keys_ and waits there for the member's
  // value, which add pops.
  bool on_key(json::string_view s, std::size_t, error_code&) {
    collect(s);
    keys_.push_back(takeText());
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, error_code&) { return collect(s); }
  bool on_string(json::string_view s, std::size_t, error_code&) {
    collect(s);
    return add(json::string(takeText()));
  }

  bool on_number_part(json::string_view s, error_code&) { return collect(s); }
  // The full literal is collected only to see its sign: "-0" parses as integer 0, so it becomes
  // the double -0.0, which writeDouble prints back as "-0".
  bool on_int64(std::int64_t n, json::string_view s, error_code&) {
    collect(s);
    bool negativeZero = n == 0 && text_.front() == '-';
    text_.clear();
    return negativeZero ? add(json::value(-0.0)) : add(json::value(n));
  }
  // Parts collected before are discarded; the parser's integer is already exact.
  bool on_uint64(std::uint64_t n, json::string_view s, error_code&) {
    text_.clear();
    return add(json::value(n));
  }
  bool on_double(double approximate, json::string_view s, error_code& ec) {
    collect(s);
    std::string text = takeText();
    double exact = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), exact);
    // Out of range is either an overflow, which fails the whole read (the approximate value is
    // infinite or at least 1, as for 1e999), or an underflow, as for 1e-999, which becomes a zero
    // with the literal's sign.
    if (err == std::errc::result_out_of_range) {
      if (std::isinf(approximate) || std::fabs(approximate) >= 1) {
        ec = json::error::exponent_overflow;
        return false;
      }
      exact = text.front() == '-' ? -0.0 : 0.0;  // below the smallest double: rounds to zero
    } else if (err != std::errc()) {
      exact = approximate;
    }
    return add(json::value(exact));
  }

  bool on_bool(bool b, error_code&) { return add(json::value(b)); }
  bool on_null(error_code&) { return add(json::value(nullptr)); }

 private:
  bool collect(json::string_view s) {
    text_.append(s.data(), s.size());
    return true;
  }
  std::string takeText() {
    std::string out;
    out.swap(text_);
    return out;
  }

  // Places a finished value: as the document when nothing is open, as the member named by the
  // newest key in an object, else at the array's end. For {"a":{"b":1}} keys_ is ["a","b"] when 1
  // arrives; adding 1 pops "b", and closing the inner object pops "a".
  bool add(json::value v) {
    if (open_.empty()) {
      result = std::move(v);
    } else if (json::object* object = open_.back().if_object()) {
      object->insert_or_assign(keys_.back(), std::move(v));  // a repeated member keeps its last value
      keys_.pop_back();
    } else {
      open_.back().get_array().push_back(std::move(v));
    }
    return true;
  }

  // The finished container is popped first, so add puts it into its parent or makes it the result.
  bool closeContainer() {
    json::value done = std::move(open_.back());
    open_.pop_back();
    return add(std::move(done));
  }

  std::vector<json::value> open_;
  std::vector<std::string> keys_;
  std::string text_;
};

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not begin one (overlong forms, surrogates and values above U+10FFFF are
// invalid).
std::size_t validSequenceLength(std::string_view s, std::size_t i) {
  // Positions past the end read as 0x100, which no range accepts, so a sequence cut off at the end
  // gives 0 without reading outside s.
  auto at = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100; };
  auto continues = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
  unsigned lead = at(i);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continues(i + 1) ? 2 : 0;
  if (lead == 0xE0) return continues(i + 1, 0xA0) && continues(i + 2) ? 3 : 0;
  if (lead == 0xED) return continues(i + 1, 0x80, 0x9F) && continues(i + 2) ? 3 : 0;
  if (lead >= 0xE1 && lead <= 0xEF) return continues(i + 1) && continues(i + 2) ? 3 : 0;
  if (lead == 0xF0) return continues(i + 1, 0x90) && continues(i + 2) && continues(i + 3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return continues(i + 1) && continues(i + 2) && continues(i + 3) ? 4 : 0;
  if (lead == 0xF4) return continues(i + 1, 0x80, 0x8F) && continues(i + 2) && continues(i + 3) ? 4 : 0;
  // Reached by bare continuation bytes, C0, C1 and leads above F4. The leads E0, ED, F0 and F4
  // instead narrow the second byte's range, so ED A0 80 gives 0.
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";

// Control bytes and the five characters below are escaped; every other ASCII byte is written as it
// is.
bool isHtmlSafeAscii(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void writeAsciiEscape(unsigned char c, std::string& out) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

void writeString(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (isHtmlSafeAscii(c)) {
        out.push_back(static_cast<char>(c));
      } else {
        writeAsciiEscape(c, out);
      }
      ++i;
      continue;
    }
    // n is 0 for an invalid byte. Otherwise the U+2028/U+2029 test below can match only an E2 lead
    // with n == 3, so s[i + 2] is in range.
    std::size_t n = validSequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (s.substr(i, 2) == "\xE2\x80" && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line inside a script.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

// Shortest text that reads back as the same double: the fewest significant
// digits, in plain decimal notation padded with zeros, or in exponent notation
// (with at least one exponent digit) for very small and very large magnitudes.
void writeDouble(double d, std::string& out) {
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to d, such as
  // "1.2345e+02" for 123.45; 64 bytes is more than any double needs.
  auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view scientific(buf, static_cast<std::size_t>(result.ptr - buf));
  double magnitude = std::fabs(d);
  // Zero takes the plain path and prints as "0" or "-0". 1e21 prints as "1e+21", and 1e-7, from
  // "1e-07", prints as "1e-7".
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    std::size_t n = scientific.size();
    // to_chars writes at least two exponent digits; only a single leading zero after a minus sign
    // is dropped.
    if (n >= 4 && scientific[n - 4] == 'e' && scientific[n - 3] == '-' && scientific[n - 2] == '0') {
      out.append(scientific.substr(0, n - 2));  // e-07 -> e-7
      out.push_back(scientific[n - 1]);
    } else {
      out.append(scientific);
    }
    return;
  }
  // Spell the digits of "d.ddde+XX" out in plain notation.
  if (scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  std::size_t e = scientific.find('e');
  std::string digits(scientific.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  int exponent = 0;
  std::string_view exponentText = scientific.substr(e + 1);
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  // Worked cases: 0.00123 is "1.23e-03", giving "0." + "00" + "123". 1500 is "1.5e+03", giving
  // "15" padded to "1500". 123.45 splits "12345" after three digits into "123.45".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<std::size_t>(exponent) + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent) + 1);
  }
}

template <class Integer>
void writeInteger(Integer n, std::string& out) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, result.ptr);
}

void writeValue(const json::value& v, std::string& out);

void writeObject(const json::object& object, std::string& out) {
  // Members are sorted through pointers, so the object itself is left unchanged; names in a
  // json::object are unique, so the order is total.
  std::vector<const json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  // A std::string_view of char compares by unsigned byte value, so "Z" sorts before "a" and
  // non-ASCII names sort after all ASCII ones.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
  out.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    writeString(members[i]->key(), out);
    out.push_back(':');
    writeValue(members[i]->value(), out);
  }
  out.push_back('}');
}

void writeArray(const json::array& array, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i > 0) out.push_back(',');
    writeValue(array[i], out);
  }
  out.push_back(']');
}

void writeValue(const json::value& v, std::string& out) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case json::kind::int64: writeInteger(v.get_int64(), out); return;
    case json::kind::uint64: writeInteger(v.get_uint64(), out); return;
    case json::kind::double_: writeDouble(v.get_double(), out); return;
    case json::kind::string: writeString(v.get_string(), out); return;
    case json::kind::array: writeArray(v.get_array(), out); return;
    case json::kind::object: writeObject(v.get_object(), out); return;
  }
}

}  // namespace

std::optional<json::value> readJson(std::string_view text) {
  json::parse_options options;
  // Invalid UTF-8 is accepted here and repaired only when written by writeString or extracted by
  // validUtf8.
  options.allow_invalid_utf8 = true;
  options.max_depth = kMaxDepth;
  json::basic_parser<ValueBuilder> parser(options);
  error_code ec;
  // The whole text is handed over as final input. An error, an unfinished document, or text left
  // after the value (as in "1 2" or "{") each give nullopt.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done() || used != text.size()) return std::nullopt;
  return std::move(parser.handler().result);
}

std::string writeCanonicalJson(const json::value& value) {
  std::string out;
  writeValue(value, out);
  return out;
}

// Unlike writeString, the replacement is the raw three-byte UTF-8 of U+FFFD, not an escape:
// "a\xFFb" becomes a, U+FFFD, b.
std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = validSequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace torvane::store::internal

namespace torvane::store::detail {

// Reading and rewriting makes texts that differ only in whitespace, member order or escapes come
// out the same.
std::optional<std::string> canonicalJson(std::string_view json) {
  auto value = internal::readJson(json);
  if (!value) return std::nullopt;
  return internal::writeCanonicalJson(*value);
}

}  // namespace torvane::store::detail

namespace torvane::store {

std::string encodeFlatJsonObject(std::initializer_list<std::pair<std::string_view, JsonScalar>> members) {
  boost::json::object object;
  for (const auto& [name, value] : members) {
    if (const auto* text = std::get_if<std::string_view>(&value)) {
      object[name] = boost::json::string(*text);
    } else {
      object[name] = std::get<std::int64_t>(value);
    }
  }
  return internal::writeCanonicalJson(object);
}

std::optional<std::vector<std::string>> decodeTextMembers(std::string_view json,
                                                          std::initializer_list<std::string_view> names) {
  std::optional<boost::json::value> value = internal::readJson(json);
  if (!value) return std::nullopt;
  // One slot per name, in the order of names. For names {"a","b"} and the document {"b":"x","c":5}
  // the result is {"", "x"}, since "c" is not asked for.
  std::vector<std::string> out(names.size());
  if (value->is_null()) return out;
  const boost::json::object* object = value->if_object();
  if (!object) return std::nullopt;
  std::size_t i = 0;
  for (std::string_view name : names) {
    const boost::json::value* member = object->if_contains(name);
    // Only text is cleaned with validUtf8; a number, bool, array or object under a named member
    // rejects the whole document.
    if (member && member->is_string()) {
      out[i] = internal::validUtf8(std::string_view(member->get_string()));
    } else if (member && !member->is_null()) {
      return std::nullopt;
    }
    ++i;
  }
  return out;
}

}  // namespace torvane::store
