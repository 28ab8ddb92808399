// SPDX-License-Identifier: MIT
// Bytes that need not be UTF-8, such as names and file names, as JSON.

#ifndef QUELMIX_JSON_H_
#define QUELMIX_JSON_H_

#include <string>
#include <string_view>

namespace quelmix {

/// Appends `"key":"<text>"` for bytes that are valid UTF-8 (quotes,
/// backslashes and the C0 and C1 controls and DEL escaped), `"key":null` for
/// any other, and always `,"key_hex":"<hex>"`, the bytes in lower-case
/// hexadecimal, from which they come back exactly.
void AppendJsonBytes(std::string& out, const char* key, std::string_view bytes);

}  // namespace quelmix

#endif  // QUELMIX_JSON_H_
