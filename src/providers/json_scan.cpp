#include "providers/json_scan.h"

#include <cstring>

namespace providers::scan {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

void Scanner::skip_space() {
  while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
}

char Scanner::peek() {
  skip_space();
  if (at_ >= end_) return '\0';
  switch (*at_) {
    case '{':
    case '[':
    case '"':
    case 'n':
    case 't':
    case 'f':
      return *at_;
    default:
      return (*at_ == '-' || (*at_ >= '0' && *at_ <= '9')) ? '0' : '\0';
  }
}

bool Scanner::enter(char open) {
  skip_space();
  if (at_ >= end_ || *at_ != open || depth_ >= kDeepest) return false;
  ++at_;
  ++depth_;
  return true;
}

bool Scanner::leave() {
  ++at_;
  --depth_;
  return true;
}

bool Scanner::finished() {
  skip_space();
  return at_ == end_;
}

bool Scanner::scan_string(std::string* out) {
  if (at_ >= end_ || *at_ != '"') return false;
  ++at_;
  while (true) {
    // Copy the plain run up to the next quote, backslash or control byte.
    const char* run = at_;
    while (at_ < end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20)
      ++at_;
    if (out) out->append(run, static_cast<std::size_t>(at_ - run));
    if (at_ >= end_) return false;
    if (*at_ == '"') {
      ++at_;
      return true;
    }
    if (*at_ != '\\') return false;  // a raw control character
    if (++at_ >= end_) return false;
    char escape = *at_++;
    char plain = 0;
    switch (escape) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        auto read_hex4 = [&](unsigned& code) {
          if (end_ - at_ < 4) return false;
          code = 0;
          for (int i = 0; i < 4; ++i) {
            int digit = hex_value(at_[i]);
            if (digit < 0) return false;
            code = code * 16 + static_cast<unsigned>(digit);
          }
          at_ += 4;
          return true;
        };
        unsigned code = 0;
        if (!read_hex4(code)) return false;
        if (code >= 0xD800 && code <= 0xDBFF && end_ - at_ >= 6 && at_[0] == '\\' &&
            at_[1] == 'u') {
          const char* pair = at_;
          at_ += 2;
          unsigned low = 0;
          if (read_hex4(low) && low >= 0xDC00 && low <= 0xDFFF)
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          else
            at_ = pair;  // not its partner: read on its own
        }
        // A half left alone (a server that cut an emoji between two events)
        // is kept in its three-byte form for the reader to join or replace.
        if (out) append_utf8(*out, code);
        continue;
      }
      default:
        return false;
    }
    if (out) out->push_back(plain);
  }
}

bool Scanner::read_key(std::string_view& key) {
  if (at_ >= end_ || *at_ != '"') return false;
  // Most keys have no escapes: point into the text.
  const char* start = at_ + 1;
  const char* close =
      static_cast<const char*>(std::memchr(start, '"', static_cast<std::size_t>(end_ - start)));
  if (close) {
    bool plain = true;
    for (const char* c = start; c < close; ++c)
      if (*c == '\\' || static_cast<unsigned char>(*c) < 0x20) {
        plain = false;
        break;
      }
    if (plain) {
      key = std::string_view(start, static_cast<std::size_t>(close - start));
      at_ = close + 1;
      return true;
    }
  }
  key_buffer_.clear();
  if (!scan_string(&key_buffer_)) return false;
  key = key_buffer_;
  return true;
}

bool Scanner::read_string(std::string& out) {
  skip_space();
  out.clear();
  return scan_string(&out);
}

bool Scanner::skip_literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - at_) < word.size() ||
      std::string_view(at_, word.size()) != word)
    return false;
  at_ += word.size();
  return true;
}

bool Scanner::read_bool(bool& out) {
  skip_space();
  if (skip_literal("true")) return out = true, true;
  if (skip_literal("false")) return out = false, true;
  return false;
}

bool Scanner::read_null() {
  skip_space();
  return skip_literal("null");
}

bool Scanner::skip_number() {
  auto digit = [&] { return at_ < end_ && *at_ >= '0' && *at_ <= '9'; };
  if (at_ < end_ && *at_ == '-') ++at_;
  if (!digit()) return false;
  if (*at_ == '0') {
    ++at_;
  } else {
    while (digit()) ++at_;
  }
  if (at_ < end_ && *at_ == '.') {
    ++at_;
    if (!digit()) return false;
    while (digit()) ++at_;
  }
  if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
    ++at_;
    if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
    if (!digit()) return false;
    while (digit()) ++at_;
  }
  return true;
}

bool Scanner::skip_key() {
  skip_space();
  if (!scan_string(nullptr)) return false;
  skip_space();
  if (at_ >= end_ || *at_ != ':') return false;
  ++at_;
  return true;
}

bool Scanner::skip_value() {
  // The arrays and objects open around the value being skipped, on a stack
  // of their own rather than the call stack: a value nested deeper than any
  // walk goes (a server's padding beside the text) is skipped in one pass,
  // and the members beside it are still read.
  std::string open;
  for (;;) {
    bool scalar = true;
    switch (peek()) {
      case '{':
      case '[': {
        const char kind = *at_++;
        skip_space();
        if (at_ < end_ && *at_ == (kind == '{' ? '}' : ']')) {
          ++at_;  // empty
          break;
        }
        open.push_back(kind);
        if (kind == '{' && !skip_key()) return false;
        scalar = false;
        break;
      }
      case '"':
        if (!scan_string(nullptr)) return false;
        break;
      case 'n':
        if (!skip_literal("null")) return false;
        break;
      case 't':
        if (!skip_literal("true")) return false;
        break;
      case 'f':
        if (!skip_literal("false")) return false;
        break;
      case '0':
        if (!skip_number()) return false;
        break;
      default:
        return false;
    }
    if (!scalar) continue;  // the first member or element follows
    // After a value: close what ends here, or go on to the next member.
    for (;;) {
      if (open.empty()) return true;
      skip_space();
      if (at_ >= end_) return false;
      if (*at_ == ',') {
        ++at_;
        if (open.back() == '{' && !skip_key()) return false;
        break;
      }
      if (*at_ != (open.back() == '{' ? '}' : ']')) return false;
      ++at_;
      open.pop_back();
    }
  }
}

}  // namespace providers::scan
