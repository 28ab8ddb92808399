// SPDX-License-Identifier: MIT
// How names and file names are shown: on a terminal with the bytes of their
// controls masked, and in a listing with every byte that could not be told
// apart spelled out.

#ifndef QUELMIX_DISPLAY_H_
#define QUELMIX_DISPLAY_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quelmix {

/// Length of the valid UTF-8 sequence that starts `text` (not empty), with its code
/// point in `*code_point`; or 0 (`*code_point` untouched). Overlong forms,
/// surrogates, code points past U+10FFFF and sequences cut short are not
/// valid UTF-8, and neither is an ASCII byte on its own.
std::size_t Utf8Length(std::string_view text, char32_t* code_point);

/// Makes `text`, a record's or a file's name, safe for a terminal: each
/// byte of a control character becomes '?', one for one, so that no escape
/// sequence reaches the terminal and a field keeps its width. The controls
/// are C0 (the bytes below 0x20), DEL (0x7F) and C1: both bytes of the UTF-8
/// sequence of each of U+0080 to U+009F, and each byte from 0x80 to 0x9F
/// that is no part of a valid UTF-8 sequence.
void MaskControls(std::string& text);

/// `bytes` as a listing shows a file or a record's name: printable ASCII as
/// it is, save the backslash as "\\"; each valid UTF-8 sequence of a
/// visible character as it is; a format character, line or paragraph
/// separator or default-ignorable code point (InvisibleCodePoints()) as
/// "\u{HHHH}", in at least four lower-case hexadecimal digits; every other
/// byte, those of the C1 controls U+0080 to U+009F included, as "\xHH". No
/// two byte strings give the same text, and none holds a tab or a line
/// break.
std::string Listed(std::string_view bytes);

}  // namespace quelmix

#endif  // QUELMIX_DISPLAY_H_
