// SPDX-License-Identifier: MIT
#include "report.h"

#include "display.h"

namespace quelmix {

bool Report::Flush() {
  // After a failure nothing more is written: the lines would be out of order.
  if (error_ == 0 && !buffer_.empty()) error_ = sink_->Write(buffer_);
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
  MaskControls(shown_);
  return shown_;
}

std::string Report::ShownFile(std::string_view path) const {
  std::string shown(path);
  if (terminal_) MaskControls(shown);
  return shown;
}

}  // namespace quelmix
