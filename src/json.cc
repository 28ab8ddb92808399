// SPDX-License-Identifier: MIT
#include "json.h"

#include "display.h"

namespace quelmix {
namespace {

// Whether every byte of `bytes` belongs to a valid UTF-8 sequence.
bool ValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    char32_t code_point = 0;
    const std::size_t length = Utf8Length(bytes.substr(i), &code_point);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

// `"key":"<text>"` for bytes that are valid UTF-8 (quotes, backslashes and
// controls escaped), `"key":null` for any other, and always
// `"key_hex":"<hex>"`, from which the bytes come back exactly.
void AppendJsonBytes(std::string& out, const char* key, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  out.append(key);
  out.append("\":");
  if (ValidUtf8(bytes)) {
    out.push_back('"');
    for (std::size_t i = 0; i < bytes.size();) {
      const auto byte = static_cast<unsigned char>(bytes[i]);
      char32_t code_point = byte;
      const std::size_t length = byte < 0x80 ? 1 : Utf8Length(bytes.substr(i), &code_point);
      if (code_point == '"' || code_point == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(code_point));
      } else if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) {
        out.append("\\u00");
        out.push_back(kHex[code_point >> 4]);
        out.push_back(kHex[code_point & 0xF]);
      } else {
        out.append(bytes.substr(i, length));
      }
      i += length;
    }
    out.push_back('"');
  } else {
    out.append("null");
  }
  out.append(",\"");
  out.append(key);
  out.append("_hex\":\"");
  for (const char raw : bytes) {
    const auto byte = static_cast<unsigned char>(raw);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  out.push_back('"');
}

}  // namespace quelmix
