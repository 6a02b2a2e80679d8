// Reads "serverconfig.json". The file is decoded as a stream so that a syntax
// error keeps the members decoded before it, and a member of the wrong type
// is skipped while the rest is still read.
#include <boost/json/basic_parser_impl.hpp>

#include <optional>

#include "core/core.hpp"

namespace torvane {
namespace {

Config gConfig;

// A JSON number as Go's json.Number accepts it inside a string.
bool isJsonNumber(std::string_view s) {
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

using boost::system::error_code;
using boost::json::string_view;

// Events of the streaming parser, decoded into a Config as they arrive.
class ConfigHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit ConfigHandler(Config& config) : config_(config) {}

  std::optional<std::string> typeError;  // first member of the wrong type
  std::optional<std::string> stopError;  // a value that ends the decoding

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  bool on_object_begin(error_code&) {
    Role role = Role::Skip;
    if (frames_.empty()) {
      role = Role::Root;
    } else if (!skipping() && frames_.back().role == Role::Root && key_ == "bind_config") {
      role = Role::Bind;
    } else {
      mismatch("object");
    }
    frames_.push_back({role, true});
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_array_begin(error_code&) {
    mismatch("array");
    frames_.push_back({Role::Skip, false});
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    frames_.pop_back();
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    partial_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    partial_.append(s.data(), s.size());
    key_.swap(partial_);
    partial_.clear();
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    partial_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    partial_.append(s.data(), s.size());
    std::string value;
    value.swap(partial_);
    if (std::string* field = textField()) {
      *field = std::move(value);
      return true;
    }
    if (isRetrieval()) {
      if (!isJsonNumber(value)) {
        stopError = "json: invalid number literal, trying to unmarshal " + quote(quote(value)) + " into Number";
        ec = boost::json::error::syntax;
        return false;
      }
      config_.IpBlockerRetrieval = std::move(value);
      return true;
    }
    mismatch("string");
    return true;
  }

  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, string_view s, error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, string_view s, error_code&) { return number(s); }
  bool on_double(double, string_view s, error_code&) { return number(s); }

  bool on_bool(bool, error_code&) {
    mismatch("bool");
    return true;
  }
  bool on_null(error_code&) { return true; }  // null leaves a field as it is

 private:
  enum class Role { Root, Bind, Skip };
  struct Frame {
    Role role;
    bool object;
  };

  bool skipping() const {
    for (const Frame& f : frames_) {
      if (f.role == Role::Skip) return true;
    }
    return false;
  }

  bool inMember(Role role) const {
    return !frames_.empty() && frames_.back().object && frames_.back().role == role && !skipping();
  }

  std::string* textField() {
    if (inMember(Role::Root)) {
      if (key_ == "timezone") return &config_.TimeZone;
      if (key_ == "phpmyadmin_path") return &config_.PhpMyAdminPath;
      if (key_ == "php_socket_dir") return &config_.PhpSocketDir;
    } else if (inMember(Role::Bind)) {
      if (key_ == "ns1") return &config_.bindConfig.NS1;
      if (key_ == "ns2") return &config_.bindConfig.NS2;
      if (key_ == "server_ip") return &config_.bindConfig.ServerIP;
    }
    return nullptr;
  }

  bool isRetrieval() const { return inMember(Role::Root) && key_ == "fail2ban_retrieval"; }

  bool number(string_view s) {
    number_.append(s.data(), s.size());
    std::string text;
    text.swap(number_);
    if (isRetrieval()) {
      config_.IpBlockerRetrieval = std::move(text);
    } else {
      mismatch("number");
    }
    return true;
  }

  // Records a value of the wrong type for a known member (or a document that
  // is not an object); unknown members are ignored silently.
  void mismatch(const char* kind) {
    if (skipping()) return;
    std::string field;
    if (frames_.empty()) {
      field = "";
    } else if (textField() != nullptr) {
      field = frames_.back().role == Role::Bind ? "Config.bind_config." + key_ : "Config." + key_;
    } else if (isRetrieval()) {
      field = "Config.fail2ban_retrieval";
    } else if (frames_.back().role == Role::Root && key_ == "bind_config") {
      field = "Config.bind_config";
    } else {
      return;
    }
    if (typeError) return;
    if (field.empty()) {
      typeError = std::string("json: cannot unmarshal ") + kind + " into Go value of type Config";
    } else {
      typeError = std::string("json: cannot unmarshal ") + kind + " into Go struct field " + field;
    }
  }

  Config& config_;
  std::vector<Frame> frames_;
  std::string key_;
  std::string partial_;
  std::string number_;
};

// Far above any real configuration; a larger file is decoded from its start.
constexpr std::size_t kMaxConfigBytes = 16u << 20;

}  // namespace

void loadConfigFrom(const std::string& path, Config& into) {
  // A directory, a FIFO or any other file that is not a regular one counts
  // as missing, like a file that cannot be opened.
  std::optional<std::string> content = readRegularFile(path, kMaxConfigBytes);
  if (!content) {
    logf("[CONFIG] Warning: serverconfig.json not found at %s. Using defaults.", path);
    return;
  }
  const std::string& text = *content;

  boost::json::basic_parser<ConfigHandler> parser(boost::json::parse_options{}, into);
  error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  const ConfigHandler& handler = parser.handler();
  std::optional<std::string> failure;
  if (handler.stopError) {
    failure = handler.stopError;
  } else if (ec && ec != boost::json::error::extra_data) {
    failure = text.empty() || trimSpace(text).empty() ? std::string("EOF") : ec.message();
  } else if (handler.typeError) {
    failure = handler.typeError;
  }
  if (failure) logf("[CONFIG] Error decoding config: %v", *failure);
  logf("[CONFIG] Loaded configuration: ip=%s", into.bindConfig.ServerIP);
}

void loadConfig() { loadConfigFrom(joinPath({kConfigDir, "serverconfig.json"}), gConfig); }

const Config& config() { return gConfig; }

void detail::setConfigForTests(const Config& replacement) { gConfig = replacement; }

}  // namespace torvane
