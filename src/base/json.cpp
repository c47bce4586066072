#include "base/json.h"

#include "base/model_json.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace base::json {
namespace {

constexpr std::size_t kNotFound = std::string_view::npos;
// No count of values: the program's own files, which it wrote itself.
constexpr std::size_t kUncounted = static_cast<std::size_t>(-1);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// The index just past the string that opens at `at` (a quotation mark), or
// kNotFound when it never closes. Escapes are skipped, not checked.
std::size_t end_of_string(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return kNotFound;
}

// The index just past the value that starts at `at`: a string, a whole array
// or object (counted, not recursed, so any depth is fine), or a bare word or
// number. kNotFound when the value does not end.
std::size_t end_of_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return kNotFound;
  char first = text[at];
  if (first == '"') return end_of_string(text, at);
  if (first == '[' || first == '{') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') {
        i = end_of_string(text, i);
        if (i == kNotFound) return kNotFound;
        --i;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth == 0) return i + 1;
      }
    }
    return kNotFound;
  }
  std::size_t i = at;
  while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != ']' &&
         text[i] != '}')
    ++i;
  return i == at ? kNotFound : i;
}

// The one scan that bounds a text before anything is built from it: its
// nesting against `max_depth`, and its values against `max_values` (counted
// at each opening bracket and each comma outside strings, which never counts
// fewer than there are). Builds nothing, so any text is safe to measure.
Result<void> measure(std::string_view text, std::size_t max_depth, std::size_t max_values) {
  std::size_t depth = 0, values = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      i = end_of_string(text, i);
      if (i == kNotFound) break;
      --i;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return fail(too_deep(max_depth));
      ++values;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ',') {
      ++values;
    }
    if (values > max_values) return fail(too_many(max_values));
  }
  return {};
}

// The value of four hexadecimal digits at `at`, if they are there.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 4, value, 16);
  if (error != std::errc() || end != text.data() + at + 4) return std::nullopt;
  return value;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Where the text's unpaired surrogate escapes (\ud83d without its partner)
// begin, at the backslash.
std::vector<std::size_t> lone_surrogates(std::string_view text) {
  std::vector<std::size_t> lone;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] != '\\') continue;
      if (i + 1 < text.size() && text[i + 1] == 'u') {
        if (auto unit = hex4(text, i + 2)) {
          if (is_high_surrogate(*unit) && i + 7 < text.size() && text[i + 6] == '\\' &&
              text[i + 7] == 'u') {
            if (auto next = hex4(text, i + 8); next && is_low_surrogate(*next)) {
              i += 11;  // a whole pair
              continue;
            }
          }
          if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) lone.push_back(i);
          i += 5;
          continue;
        }
      }
      ++i;  // the escaped character
    }
  }
  return lone;
}

// The text with every unpaired surrogate escape turned into \ufffd, or
// nothing when there is none. A page's JSON.stringify writes such escapes
// for text cut in the middle of an emoji; the parser would refuse the whole
// text for them.
std::optional<std::string> pair_surrogates(std::string_view text) {
  const std::vector<std::size_t> lone = lone_surrogates(text);
  if (lone.empty()) return std::nullopt;
  std::string repaired(text);
  for (std::size_t at : lone) repaired.replace(at + 2, 4, "fffd");
  return repaired;
}

// Builds a value from the parser's events in one pass (nlohmann's callback
// parser rescans an array or object each time a member closes, which makes
// text of many small objects quadratic). Refuses any object that names a key
// twice; `known`, when given, names the top-level keys of an object whose
// values are kept, and the value of any other top-level key is dropped
// unbuilt, so a key named twice inside it is no error. Once a key is named
// twice nothing more is built: the text is only read to its end.
template <class J>
class StrictBuilder {
 public:
  using String = typename J::string_t;
  // The insertion-ordered kind finds a key by a linear search; its keys are
  // checked in a set instead and appended without a search.
  static constexpr bool kOrdered = std::is_same_v<J, OrderedJson>;

  explicit StrictBuilder(bool (*known)(std::string_view key)) : known_(known) {}

  J& root() { return root_; }
  const std::string& duplicate() const { return duplicate_; }

  bool null() { return put(J(nullptr)); }
  bool boolean(bool value) { return put(J(value)); }
  bool number_integer(typename J::number_integer_t value) { return put(J(value)); }
  bool number_unsigned(typename J::number_unsigned_t value) { return put(J(value)); }
  bool number_float(typename J::number_float_t value, const String&) { return put(J(value)); }
  bool string(String& value) { return put(J(std::move(value))); }
  bool binary(typename J::binary_t&) { return false; }  // not part of JSON text

  bool start_object(std::size_t) { return open(J::value_t::object); }
  bool start_array(std::size_t) { return open(J::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(String& name) {
    if (!building() || skipped_levels_ > 0) return true;
    Level& level = levels_.back();
    const bool top = levels_.size() == 1;
    bool fresh = true;
    if (kOrdered || (known_ != nullptr && top)) fresh = level.names.insert(name).second;
    if (fresh && known_ != nullptr && top && !known_(name)) {
      skip_next_ = true;
    } else if (fresh) {
      auto& members = level.value->template get_ref<typename J::object_t&>();
      if constexpr (kOrdered) {
        static_cast<typename J::object_t::Container&>(members).emplace_back(name, J());
        member_ = &members.back().second;
      } else {
        auto [slot, inserted] = members.try_emplace(name);
        fresh = inserted;
        member_ = &slot->second;
      }
    }
    if (!fresh) duplicate_ = name;
    return true;
  }

  // Why the text did not read: a number past the range of a double is
  // told apart from text that is not JSON at all.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    if constexpr (std::is_base_of_v<nlohmann::detail::out_of_range, Exception>)
      if (error.id == 406) reason_ = "the JSON holds a number too large to read";
    return false;
  }
  const std::string& reason() const { return reason_; }

 private:
  struct Level {
    J* value;
    std::unordered_set<std::string> names;  // keys so far, where the value cannot tell
  };

  bool building() const { return duplicate_.empty(); }

  // Stores a value where the text puts it; answers where it went.
  J* place(J value) {
    if (levels_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    J& parent = *levels_.back().value;
    if (parent.is_array()) {
      auto& elements = parent.template get_ref<typename J::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  // Whether the value that starts now is dropped; counts it when it is.
  bool skipping(bool opens) {
    if (skip_next_) {
      skip_next_ = false;
      if (opens) ++skipped_levels_;
      return true;
    }
    if (skipped_levels_ > 0) {
      if (opens) ++skipped_levels_;
      return true;
    }
    return false;
  }
  bool put(J value) {
    if (building() && !skipping(false)) place(std::move(value));
    return true;
  }
  bool open(typename J::value_t kind) {
    if (building() && !skipping(true)) levels_.push_back(Level{place(J(kind)), {}});
    return true;
  }
  bool close() {
    if (!building()) return true;
    if (skipped_levels_ > 0)
      --skipped_levels_;
    else
      levels_.pop_back();
    return true;
  }

  bool (*known_)(std::string_view key);
  J root_;
  std::vector<Level> levels_;  // the arrays and objects open around the next value
  J* member_ = nullptr;        // where the value of the newest key goes
  std::string duplicate_;
  std::string reason_;              // why the text did not read, when more is known
  bool skip_next_ = false;          // the next value belongs to an unknown top-level key
  std::size_t skipped_levels_ = 0;  // open arrays and objects inside such a value
};

// What a lone surrogate escape reads as: the replacement character, or a
// refusal (where the text names something exactly, as a model's call does).
enum class LoneSurrogate { kReplaced, kRefused };

template <class J>
Result<J> parse_with_duplicate_check(std::string_view original, std::size_t max_depth,
                                     std::size_t max_values,
                                     bool (*known)(std::string_view key) = nullptr,
                                     LoneSurrogate lone = LoneSurrogate::kReplaced) {
  // Measured before the parser builds anything deeper than we can copy, or
  // more than the caller lets the text make us hold.
  TRY_STATUS(measure(original, max_depth, max_values));
  if (lone == LoneSurrogate::kRefused) {
    if (auto found = lone_surrogates(original); !found.empty())
      return fail(fmt::format(
          "the text holds `{}`, half of a UTF-16 surrogate pair, which stands for no character",
          original.substr(found.front(), 6)));
  }
  std::optional<std::string> repaired = pair_surrogates(original);
  std::string_view text = repaired ? std::string_view(*repaired) : original;
  StrictBuilder<J> builder(known);
  if (!J::sax_parse(text.begin(), text.end(), &builder))
    return fail(builder.reason().empty() ? std::string(kNotJson) : builder.reason());
  if (!builder.duplicate().empty())
    return fail(fmt::format("duplicate field `{}`", builder.duplicate()));
  return std::move(builder.root());
}

template <class T>
Result<T> read_unsigned(const Json& value, std::string_view type_name) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<T>::max())
      return fail(fmt::format("invalid value: {}, expected {}", describe(value), type_name));
    return static_cast<T>(number);
  }
  if (value.is_number_integer())  // negative
    return fail(fmt::format("invalid value: {}, expected {}", describe(value), type_name));
  return fail(fmt::format("invalid type: {}, expected {}", describe(value), type_name));
}

}  // namespace

std::string too_deep(std::size_t limit) {
  return fmt::format("the JSON nests deeper than {} levels", limit);
}

std::string too_many(std::size_t limit) {
  return fmt::format("the JSON holds more than {} values", limit);
}

Result<Json> parse_strict(std::string_view text, std::size_t max_depth) {
  return parse_with_duplicate_check<Json>(text, max_depth, kUncounted);
}

Result<OrderedJson> parse_strict_ordered(std::string_view text, std::size_t max_depth) {
  return parse_with_duplicate_check<OrderedJson>(text, max_depth, kUncounted);
}

Result<Json> parse_from_model(std::string_view text) {
  return parse_with_duplicate_check<Json>(text, kMaxDepth, kMaxValues);
}

Result<Json> parse_call_from_model(std::string_view text) {
  return parse_with_duplicate_check<Json>(text, kMaxDepth, kMaxValues, nullptr,
                                          LoneSurrogate::kRefused);
}

namespace {

// Lists the keys of one object of a text in the order written, reading the
// text once and building nothing but the list. Every object's keys are
// checked for repeats, as the strict readers check them.
class KeyLister {
 public:
  using String = Json::string_t;

  explicit KeyLister(std::string_view member) : member_(member) {}

  std::optional<std::vector<std::string>> keys() {
    if (!found_ || !duplicate_.empty()) return std::nullopt;
    return std::move(keys_);
  }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t, const String&) { return scalar(); }
  bool string(String&) { return scalar(); }
  bool binary(Json::binary_t&) { return false; }
  bool start_array(std::size_t) { return open(false); }
  bool start_object(std::size_t) { return open(true); }
  bool end_array() { return close(); }
  bool end_object() { return close(); }
  bool key(String& name) {
    if (!duplicate_.empty()) return true;
    Level& level = levels_.back();
    if (!level.names.insert(name).second) {
      duplicate_ = name;
      return true;
    }
    if (level.listed) keys_.push_back(name);
    next_is_member_ = levels_.size() == 1 && !member_.empty() && name == member_;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  struct Level {
    bool listed = false;  // its keys are the ones asked for
    std::unordered_set<std::string> names;
  };

  // A value starts; answers whether it is the one whose keys are asked for.
  bool starts() {
    const bool wanted = member_.empty() ? levels_.empty() : next_is_member_;
    next_is_member_ = false;
    return wanted;
  }
  bool scalar() {
    starts();
    return true;
  }
  bool open(bool object) {
    const bool wanted = starts() && object;
    found_ = found_ || wanted;
    levels_.push_back(Level{.listed = wanted, .names = {}});
    return true;
  }
  bool close() {
    levels_.pop_back();
    return true;
  }

  std::string_view member_;
  std::vector<Level> levels_;
  std::vector<std::string> keys_;
  std::string duplicate_;
  bool next_is_member_ = false;  // the next value is the top-level `member_`
  bool found_ = false;
};

}  // namespace

std::optional<std::vector<std::string>> object_keys(std::string_view original,
                                                    std::string_view member) {
  if (nesting_depth(original) > kMaxDepth) return std::nullopt;
  std::optional<std::string> repaired = pair_surrogates(original);
  std::string_view text = repaired ? std::string_view(*repaired) : original;
  KeyLister lister(member);
  if (!Json::sax_parse(text.begin(), text.end(), &lister)) return std::nullopt;
  return lister.keys();
}

Result<Json> parse_bounded(std::string_view original, std::size_t max_depth,
                           std::size_t max_values) {
  TRY_STATUS(measure(original, max_depth, max_values));
  std::optional<std::string> repaired = pair_surrogates(original);
  std::string_view text = repaired ? std::string_view(*repaired) : original;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(std::string(kNotJson));
  return value;
}

std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      i = end_of_string(text, i);
      if (i == kNotFound) break;
      --i;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool nests_deeper_than(const Json& value, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> open;
  if (value.is_structured()) open.emplace_back(&value, 1);
  while (!open.empty()) {
    auto [current, depth] = open.back();
    open.pop_back();
    if (depth > limit) return true;
    for (const auto& element : *current)
      if (element.is_structured()) open.emplace_back(&element, depth + 1);
  }
  return false;
}

Result<std::vector<std::string_view>> array_elements(std::string_view text) {
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '[') return fail("the text is not a JSON array");
  std::vector<std::string_view> elements;
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == ']') {
    if (skip_space(text, at + 1) != text.size()) return fail(std::string(kNotJson));
    return elements;
  }
  for (;;) {
    std::size_t end = end_of_value(text, at);
    if (end == kNotFound) return fail(std::string(kNotJson));
    elements.push_back(text.substr(at, end - at));
    at = skip_space(text, end);
    if (at < text.size() && text[at] == ',') {
      at = skip_space(text, at + 1);
      continue;
    }
    if (at < text.size() && text[at] == ']' && skip_space(text, at + 1) == text.size())
      return elements;
    return fail(std::string(kNotJson));
  }
}

std::optional<std::int64_t> salvage_integer_member(std::string_view text, std::string_view key) {
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  for (at = skip_space(text, at + 1); at < text.size() && text[at] == '"';) {
    std::size_t key_end = end_of_string(text, at);
    if (key_end == kNotFound) return std::nullopt;
    std::string_view name = text.substr(at + 1, key_end - at - 2);
    at = skip_space(text, key_end);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    at = skip_space(text, at + 1);
    std::size_t value_end = end_of_value(text, at);
    if (value_end == kNotFound) return std::nullopt;
    if (name == key) {
      // Only a whole, plainly written number that ends where it should: a
      // wrong id would settle some other call of the page.
      std::string_view number = text.substr(at, value_end - at);
      std::string_view digits = number.starts_with('-') ? number.substr(1) : number;
      if (digits.empty() || (digits.size() > 1 && digits[0] == '0') || value_end == text.size())
        return std::nullopt;
      std::int64_t value = 0;
      auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
      return value;
    }
    at = skip_space(text, value_end);
    if (at >= text.size() || text[at] != ',') return std::nullopt;
    at = skip_space(text, at + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  for (at = skip_space(text, at + 1); at < text.size() && text[at] == '"';) {
    std::size_t key_end = end_of_string(text, at);
    if (key_end == kNotFound) return std::nullopt;
    std::string_view written = text.substr(at, key_end - at);
    bool same = written.size() == key.size() + 2 && written.substr(1, key.size()) == key;
    if (!same && written.find('\\') != std::string_view::npos) {
      auto name = parse_bounded(written);
      same = name && name->is_string() && name->get_ref<const std::string&>() == key;
    }
    at = skip_space(text, key_end);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    at = skip_space(text, at + 1);
    std::size_t value_end = end_of_value(text, at);
    if (value_end == kNotFound) return std::nullopt;
    if (same) found = text.substr(at, value_end - at);
    at = skip_space(text, value_end);
    if (at >= text.size() || text[at] != ',') break;
    at = skip_space(text, at + 1);
  }
  return found;
}

Result<Json> parse_strict_record(std::string_view text, bool (*known)(std::string_view key)) {
  return parse_with_duplicate_check<Json>(text, kMaxDepth, kUncounted, known);
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unknown value";
  }
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string())
    return fail(fmt::format("invalid type: {}, expected a string", describe(value)));
  return value.get<std::string>();
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean())
    return fail(fmt::format("invalid type: {}, expected a boolean", describe(value)));
  return value.get<bool>();
}

Result<double> read_number(const Json& value) {
  if (!value.is_number())
    return fail(fmt::format("invalid type: {}, expected f64", describe(value)));
  return value.get<double>();
}

Result<std::uint64_t> read_u64(const Json& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}
Result<std::uint32_t> read_u32(const Json& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}
Result<std::uint16_t> read_u16(const Json& value) {
  return read_unsigned<std::uint16_t>(value, "u16");
}

Result<std::int32_t> read_i32(const Json& value) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return fail(fmt::format("invalid value: {}, expected i32", describe(value)));
    return static_cast<std::int32_t>(number);
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max())
      return fail(fmt::format("invalid value: {}, expected i32", describe(value)));
    return static_cast<std::int32_t>(number);
  }
  return fail(fmt::format("invalid type: {}, expected i32", describe(value)));
}

Result<std::vector<std::string>> read_string_list(const Json& value) {
  if (!value.is_array())
    return fail(fmt::format("invalid type: {}, expected a sequence", describe(value)));
  std::vector<std::string> list;
  list.reserve(value.size());
  for (const auto& element : value) list.push_back(TRY(read_string(element)));
  return list;
}

Result<std::map<std::string, std::string>> read_string_map(const Json& value) {
  if (!value.is_object())
    return fail(fmt::format("invalid type: {}, expected a map", describe(value)));
  std::map<std::string, std::string> map;
  for (const auto& [key, element] : value.items()) map[key] = TRY(read_string(element));
  return map;
}

namespace {

// The layout of nlohmann's two-space pretty form, down to kIndentedLevels;
// deeper values go on their parent's line in compact form.
template <class J>
void write_pretty(const J& value, std::size_t level, std::string& out) {
  if (!value.is_structured() || value.empty() || level >= kIndentedLevels) {
    out += value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    return;
  }
  const bool object = value.is_object();
  out += object ? '{' : '[';
  bool first = true;
  for (auto element = value.begin(); element != value.end(); ++element) {
    out += first ? "\n" : ",\n";
    first = false;
    out.append(2 * (level + 1), ' ');
    if (object) {
      out += J(element.key()).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
      out += ": ";
    }
    write_pretty(*element, level + 1, out);
  }
  out += '\n';
  out.append(2 * level, ' ');
  out += object ? '}' : ']';
}

}  // namespace

std::string pretty(const OrderedJson& value) {
  std::string out;
  write_pretty(value, 0, out);
  return out;
}
std::string pretty(const Json& value) {
  std::string out;
  write_pretty(value, 0, out);
  return out;
}
std::string compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace {

// Counts what the writer would write, keeping none of it.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
  std::size_t count = 0;
};

}  // namespace

std::size_t compact_size(const Json& value) {
  auto output = std::make_shared<CountingOutput>();
  nlohmann::detail::serializer<Json> writer(output, ' ',
                                            nlohmann::detail::error_handler_t::replace);
  writer.dump(value, false, false, 0);
  return output->count;
}

OrderedJson to_ordered(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      // The keys are unique already: appended without the ordered kind's
      // linear search for each, which would make a wide object quadratic.
      OrderedJson out = OrderedJson::object();
      auto& members =
          static_cast<OrderedJson::object_t::Container&>(out.get_ref<OrderedJson::object_t&>());
      members.reserve(value.size());
      for (const auto& [key, element] : value.items())
        members.emplace_back(key, to_ordered(element));
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& element : value) out.push_back(to_ordered(element));
      return out;
    }
    case Json::value_t::null:
      return nullptr;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string:
      return value.get<std::string>();
    default:
      return nullptr;
  }
}

Json to_sorted(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, element] : value.items()) out[key] = to_sorted(element);
      return out;
    }
    case OrderedJson::value_t::array: {
      Json out = Json::array();
      for (const auto& element : value) out.push_back(to_sorted(element));
      return out;
    }
    case OrderedJson::value_t::null:
      return nullptr;
    case OrderedJson::value_t::boolean:
      return value.get<bool>();
    case OrderedJson::value_t::number_integer:
      return value.get<std::int64_t>();
    case OrderedJson::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case OrderedJson::value_t::number_float:
      return value.get<double>();
    case OrderedJson::value_t::string:
      return value.get<std::string>();
    default:
      return nullptr;
  }
}

}  // namespace base::json
