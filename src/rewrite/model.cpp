// The rule model's defaults, the text form of values and the JSON form of a
// rule set.
#include "rewrite/rewrite.hpp"

#include <boost/json.hpp>

#include <charconv>

namespace torvane::rewrite {
namespace {

// The shortest text that reads back as the same double, for example 2.5 gives "2.5"; when
// std::to_chars reports an error the result is empty text.
std::string realText(double d) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// The alternatives are tried as text, boolean, integer, real, list, then map, and lists and maps
// convert item by item through this same function; a value holding none of them becomes JSON null.
boost::json::value toJsonValue(const AnyValue& v) {
  if (const auto* s = v.text()) return boost::json::string(*s);
  if (const auto* b = v.boolean()) return *b;
  if (const auto* n = v.integer()) return *n;
  if (const auto* d = v.real()) return *d;
  if (const auto* list = v.list()) {
    boost::json::array out;
    for (const auto& item : *list) out.push_back(toJsonValue(item));
    return out;
  }
  if (const auto* map = v.map()) {
    boost::json::object out;
    for (const auto& [key, item] : *map) out[key] = toJsonValue(item);
    return out;
  }
  return nullptr;
}

boost::json::array toJsonArray(const std::vector<std::string>& texts) {
  boost::json::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// The members marked "omitted when empty" go in only when they hold something.
void putText(boost::json::object& o, std::string_view key, const std::string& v) {
  // An empty string, a zero and false cannot be told from an absent member, so an action with
  // status 0 is written with no "status" at all.
  if (!v.empty()) o[key] = v;
}
void putInt(boost::json::object& o, std::string_view key, std::int64_t v) {
  if (v != 0) o[key] = v;
}
void putFlag(boost::json::object& o, std::string_view key, bool v) {
  if (v) o[key] = true;
}

boost::json::object toJsonObject(const GlobalConfig& g) {
  // Unlike the optional members of conditions and actions, every global setting is written, even
  // when it is empty or zero.
  return {{"default_index", toJsonArray(g.DefaultIndex)},
          {"directory_listing", g.DirectoryListing},
          {"gzip", g.Gzip},
          {"max_body_size_mb", g.MaxBodySizeMB},
          {"rewrite_base", g.RewriteBase}};
}

boost::json::object toJsonObject(const Condition& c) {
  // "type" and "value" are always present; an empty value serialises as null through toJsonValue.
  boost::json::object o{{"type", c.Type}, {"value", toJsonValue(c.Value)}};
  putText(o, "key", c.Key);
  putFlag(o, "is_or", c.IsOR);
  putFlag(o, "is_rule_pattern", c.IsRulePattern);
  putFlag(o, "negated", c.Negated);
  return o;
}

boost::json::object toJsonObject(const Action& a) {
  boost::json::object o{{"type", a.Type}};
  putInt(o, "status", a.Status);
  putText(o, "target", a.Target);
  if (!a.Headers.empty()) {
    boost::json::object headers;
    for (const auto& [name, value] : a.Headers) headers[name] = value;
    o["headers"] = std::move(headers);
  }
  putInt(o, "requests", a.Requests);
  putInt(o, "per_seconds", a.PerSeconds);
  putText(o, "key", a.Key);
  putFlag(o, "pass_query", a.PassQuery);
  putFlag(o, "preserve_host", a.PreserveHost);
  putInt(o, "max_age", a.MaxAge);
  putFlag(o, "public", a.Public);
  putText(o, "realm", a.Realm);
  putText(o, "htpasswd_hash", a.HtpasswdHash);
  if (!a.Paths.empty()) o["paths"] = toJsonArray(a.Paths);
  putFlag(o, "last", a.Last);
  // The test goes through isEmpty, so a content of false, 0, empty text or an empty list or map is
  // left out as well.
  if (!a.Content.isEmpty()) o["content"] = toJsonValue(a.Content);
  return o;
}

boost::json::object toJsonObject(const Rule& r) {
  boost::json::array conditions;
  for (const auto& c : r.Conditions) conditions.push_back(toJsonObject(c));
  // Conditions keep their stored order, which checkConditions relies on to group OR members.
  return {{"name", r.Name},
          {"priority", r.Priority},
          {"stop_on_match", r.StopOnMatch},
          {"conditions", std::move(conditions)},
          {"action", toJsonObject(r.Action)}};
}

}  // namespace

bool AnyValue::isEmpty() const {
  // Each alternative has its own notion of empty: no value, false, a numeric zero, or a string,
  // list or map with no elements; an integer 0 gives true.
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, bool>) {
          return !v;
        } else if constexpr (std::is_arithmetic_v<T>) {
          return v == 0;
        } else {
          return v.empty();
        }
      },
      value_);
}

// Lists come out as "[a 1 true]" and maps as "map[k:v x:y]", with entries in the map's own
// iteration order; a value holding nothing gives "<nil>".
std::string AnyValue::toText() const {
  if (const auto* s = text()) return *s;
  if (const auto* b = boolean()) return *b ? "true" : "false";
  if (const auto* n = integer()) return std::to_string(*n);
  if (const auto* d = real()) return realText(*d);
  if (const auto* l = list()) {
    std::string out = "[";
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (i) out += ' ';
      out += (*l)[i].toText();
    }
    return out + "]";
  }
  if (const auto* m = map()) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [key, item] : *m) {
      if (!first) out += ' ';
      first = false;
      out += key + ":" + item.toText();
    }
    return out + "]";
  }
  return "<nil>";
}

HtaccessConfig getDefaultHtaccess() { return HtaccessConfig{}; }

std::string toJson(const HtaccessConfig& config) {
  boost::json::array rules;
  for (const auto& r : config.Rules) rules.push_back(toJsonObject(r));
  // Compact JSON with a "global" object and a "rules" array, the rules in the order the config
  // holds them.
  boost::json::object root{{"global", toJsonObject(config.Global)}, {"rules", std::move(rules)}};
  return boost::json::serialize(root);
}

}  // namespace torvane::rewrite
