// Small pieces shared by the OBJ readers of the bake and the decimator: whole-file reading, line
// walking and locale-independent number parsing (std::from_chars, never the C locale of the process).
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>

namespace bake::obj {

// Reads the whole file; false when it cannot be opened or read.
inline bool readFile(const std::string& path, std::string& out) {
  out.clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buffer[1 << 16];
  size_t n = 0;
  bool ok = true;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  return ok;
}

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

inline void skipBlanks(const char*& p, const char* end) {
  while (p < end && isBlank(*p)) ++p;
}

// True when only blanks are left.
inline bool atEnd(const char*& p, const char* end) {
  skipBlanks(p, end);
  return p == end;
}

// The next line [begin, end) of the text starting at `pos`; false when the text is exhausted.
inline bool nextLine(const std::string& text, size_t& pos, const char*& begin, const char*& end) {
  if (pos >= text.size()) return false;
  size_t nl = text.find('\n', pos);
  if (nl == std::string::npos) nl = text.size();
  begin = text.data() + pos;
  end = text.data() + nl;
  pos = nl + 1;
  return true;
}

// Keyword: the first word of the line (after leading blanks); `p` is left after it.
inline std::string keyword(const char*& p, const char* end) {
  skipBlanks(p, end);
  const char* start = p;
  while (p < end && !isBlank(*p)) ++p;
  return std::string(start, p);
}

// A finite decimal number after optional blanks; `p` moves past it.
inline bool parseNumber(const char*& p, const char* end, double& value) {
  skipBlanks(p, end);
  const char* s = p;
  if (s < end && *s == '+') ++s;
  auto r = std::from_chars(s, end, value, std::chars_format::general);
  if (r.ec != std::errc() || !std::isfinite(value)) return false;
  p = r.ptr;
  return true;
}

// A decimal integer (optionally signed) with no blanks before it; `p` moves past it.
inline bool parseInteger(const char*& p, const char* end, long long& value) {
  const char* s = p;
  if (s < end && *s == '+') ++s;
  auto r = std::from_chars(s, end, value);
  if (r.ec != std::errc()) return false;
  p = r.ptr;
  return true;
}

// OBJ element number: 1-based, or negative counting back from the `count` elements read so far.
// Gives the 0-based index; false for 0 or a number before the first element. Positive numbers are
// checked against the final counts by the caller (they may name elements defined later).
inline bool resolveIndex(long long number, size_t count, uint32_t& index) {
  if (number > 0) {
    if (number > 4294967295ll) return false;
    index = uint32_t(number - 1);
    return true;
  }
  if (number < 0) {
    if (-number > (long long)count) return false;
    index = uint32_t((long long)count + number);
    return true;
  }
  return false;
}

// One face corner "p", "p/t", "p//n" or "p/t/n". Missing parts are reported through the flags.
struct CornerNumbers {
  long long position = 0, texcoord = 0, normal = 0;
  bool hasTexcoord = false, hasNormal = false;
};

inline bool parseCorner(const char*& p, const char* end, CornerNumbers& c) {
  c = CornerNumbers();
  if (!parseInteger(p, end, c.position)) return false;
  if (p < end && *p == '/') {
    ++p;
    if (p < end && *p != '/') {
      if (!parseInteger(p, end, c.texcoord)) return false;
      c.hasTexcoord = true;
    }
    if (p < end && *p == '/') {
      ++p;
      if (!parseInteger(p, end, c.normal)) return false;  // a second slash needs a number
      c.hasNormal = true;
    } else if (!c.hasTexcoord) {
      return false;  // "p/" alone
    }
  }
  return p == end || isBlank(*p);
}

// Appends `value` as printf's "%g" does in the C locale.
inline void appendG(std::string& out, double value) {
  char buffer[64];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  out.append(buffer, r.ptr);
}

}  // namespace bake::obj
