// A strict, allocation-light JSON scanner for the hot path of answer
// streams: it walks one JSON text, validating all of it (RFC 8259 grammar),
// and lets the caller pick out the few members a stream line carries without
// building a document. The caller's walks nest a bounded depth; a value it
// skips may nest at any depth. A line it cannot vouch for is simply not
// valid. Input must already be valid UTF-8; a string read from it is too,
// except that a UTF-16 surrogate escape without its partner is kept in its
// three-byte form (0xED 0xA0-0xBF ...), for the reader of a stream to join
// with the other half in the next event (providers::SurrogateJoiner). Pure;
// one scanner per text, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace providers::scan {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // The kind of the next value: '{', '[', '"', 'n' (null), 't'/'f'
  // (booleans), '0' (a number), or '\0' at the end or on bad input.
  char peek();

  // Validates and skips one value, nested at any depth.
  bool skip_value();
  // Reads a string value, decoding escapes into `out` (cleared first).
  bool read_string(std::string& out);
  // Reads true or false.
  bool read_bool(bool& out);
  // Reads null.
  bool read_null();

  // Walks an object: `member(key)` runs with the scanner at the member's
  // value and must consume it; it returns false to fail the scan. Keys with
  // escapes are decoded.
  template <class Member>
  bool object(Member&& member) {
    if (!enter('{')) return false;
    skip_space();
    if (at_ < end_ && *at_ == '}') return leave();
    while (true) {
      skip_space();
      std::string_view key;
      if (!read_key(key)) return false;
      skip_space();
      if (at_ >= end_ || *at_ != ':') return false;
      ++at_;
      if (!member(key)) return false;
      skip_space();
      if (at_ >= end_) return false;
      if (*at_ == ',') {
        ++at_;
        continue;
      }
      if (*at_ == '}') return leave();
      return false;
    }
  }

  // Walks an array: `element(index)` must consume each element.
  template <class Element>
  bool array(Element&& element) {
    if (!enter('[')) return false;
    skip_space();
    if (at_ < end_ && *at_ == ']') return leave();
    for (std::size_t index = 0;; ++index) {
      if (!element(index)) return false;
      skip_space();
      if (at_ >= end_) return false;
      if (*at_ == ',') {
        ++at_;
        continue;
      }
      if (*at_ == ']') return leave();
      return false;
    }
  }

  // True when only white space is left.
  bool finished();

 private:
  static constexpr int kDeepest = 128;

  void skip_space();
  bool enter(char open);
  bool leave();
  bool read_key(std::string_view& key);
  bool skip_key();  // a key and its colon
  bool scan_string(std::string* out);
  bool skip_number();
  bool skip_literal(std::string_view word);

  const char* at_;
  const char* end_;
  int depth_ = 0;
  std::string key_buffer_;
};

}  // namespace providers::scan
