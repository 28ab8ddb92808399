// SPDX-License-Identifier: MIT
#include "display.h"

#include <algorithm>
#include <iterator>
#include <span>

#include "invisible_code_points.h"

namespace quelmix {

// Length of the valid UTF-8 sequence that starts `text`, with its code
// point in `*code_point`; or 0. Overlong forms, surrogates, code points past
// U+10FFFF and sequences cut short are not valid UTF-8.
std::size_t Utf8Length(std::string_view text, char32_t* code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the byte after the lead
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    value = value << 6 | (byte(i) & 0x3F);
  }
  *code_point = value;
  return length;
}

namespace {

// The C1 controls, U+0080 to U+009F: a terminal may act on them as it does
// on an escape, and some act on their lone bytes 0x80 to 0x9F too.
bool IsC1Control(char32_t code_point) { return code_point >= 0x80 && code_point <= 0x9F; }

// Whether a listing shows `code_point` escaped: it shows nothing, or ends a
// line in many viewers, so names that differ by it would look alike.
bool IsInvisible(char32_t code_point) {
  const std::span<const CodePointRange> ranges = InvisibleCodePoints();
  // The first range that starts after the code point; the one before it
  // is the only one that can hold it.
  const auto after = std::upper_bound(
      ranges.begin(), ranges.end(), code_point,
      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after != ranges.begin() && code_point <= std::prev(after)->last;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// \xHH: one byte, in two lower-case hexadecimal digits.
void AppendEscapedByte(std::string& out, unsigned char byte) {
  out.append("\\x");
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0xF]);
}

// \u{HHHH}: a code point, in at least four lower-case hexadecimal digits.
void AppendEscapedCodePoint(std::string& out, char32_t code_point) {
  out.append("\\u{");
  int shift = 20;  // the highest digit of U+10FFFF
  while (shift > 12 && (code_point >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(kHexDigits[(code_point >> shift) & 0xF]);
  out.push_back('}');
}

}  // namespace

void MaskControls(std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) text[i] = '?';
      ++i;
      continue;
    }
    char32_t code_point = 0;
    const std::size_t length = Utf8Length(std::string_view(text).substr(i), &code_point);
    if (length == 0) {
      // A byte of no valid sequence: a terminal may read it on its own.
      if (byte <= 0x9F) text[i] = '?';
      ++i;
      continue;
    }
    if (IsC1Control(code_point)) text.replace(i, length, length, '?');
    i += length;
  }
}

std::string Listed(std::string_view bytes) {
  std::string shown;
  shown.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == '\\') {
      shown.append("\\\\");
      ++i;
      continue;
    }
    if (byte >= 0x20 && byte < 0x7F) {
      shown.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    char32_t code_point = 0;
    const std::size_t length = Utf8Length(bytes.substr(i), &code_point);
    if (length == 0 || IsC1Control(code_point)) {
      // A byte that starts no valid sequence; or a C1 control, shown byte by
      // byte as the terminal it is kept from would read it.
      for (const char raw : bytes.substr(i, std::max<std::size_t>(length, 1)))
        AppendEscapedByte(shown, static_cast<unsigned char>(raw));
    } else if (IsInvisible(code_point)) {
      AppendEscapedCodePoint(shown, code_point);
    } else {
      shown.append(bytes.substr(i, length));
    }
    i += std::max<std::size_t>(length, 1);
  }
  return shown;
}

}  // namespace quelmix
