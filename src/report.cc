// SPDX-License-Identifier: MIT
#include "report.h"

namespace quelmix {

bool Report::Flush() {
  // After a failure nothing more is written: the lines would be out of order.
  if (error_ == 0 && !buffer_.empty()) error_ = sink_.Write(buffer_);
  buffer_.clear();
  return error_ == 0;
}

bool Report::Error(std::string_view text) {
  if (!Flush()) return false;
  if (errors_) errors_->Write(text);
  return true;
}

std::string_view Report::Shown(std::string_view name) {
  if (!terminal_) return name;
  shown_.assign(name);
  for (char& byte : shown_) {
    const auto value = static_cast<unsigned char>(byte);
    if (value < 0x20 || value == 0x7F) byte = '?';
  }
  return shown_;
}

}  // namespace quelmix
