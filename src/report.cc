#include "report.h"

namespace quelmix {

bool Report::Flush() {
  // After a failure nothing more is written: the lines would be out of order.
  if (error_ == 0 && !buffer_.empty()) error_ = sink_.Write(buffer_);
  buffer_.clear();
  return error_ == 0;
}

}  // namespace quelmix
