// SPDX-License-Identifier: MIT
// A console for in-process runs, shared by the tests and the fuzzer.

#ifndef QUELMIX_STRING_SINK_H_
#define QUELMIX_STRING_SINK_H_

#include <string>
#include <string_view>

#include "console.h"

namespace quelmix::testing {

/// A console that keeps what it is given.
class StringSink final : public ConsoleSink {
 public:
  int Write(std::string_view text) override {
    text_.append(text);
    return 0;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace quelmix::testing

#endif  // QUELMIX_STRING_SINK_H_
