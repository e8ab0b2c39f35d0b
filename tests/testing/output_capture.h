// Captures what the process writes to its stdout or stderr while the object lives.
//
// gtest allows one capture per stream at a time and aborts the binary when a second one
// starts; a test that ends early (a failing ASSERT_* returns from the test body, an
// exception unwinds it) between starting and reading a bare capture leaves it running, so
// its reason is swallowed and every later test of the binary dies with it. The capture here
// always ends: Take() ends it and returns the text, the destructor ends it otherwise. When
// the test is failing at that point (or an exception is on its way), what was captured --
// gtest's own account of the failure among it -- is written to the real stream, so the
// reason is seen.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <string>

namespace orvalo::testing {

class OutputCapture {
 public:
  enum Stream { kStdout, kStderr };

  explicit OutputCapture(Stream stream) : stream_(stream) {
    if (stream_ == kStdout) {
      ::testing::internal::CaptureStdout();
    } else {
      ::testing::internal::CaptureStderr();
    }
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  ~OutputCapture() {
    if (!active_) return;
    const std::string text = Take();
    if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0) {
      FILE* to = stream_ == kStdout ? stdout : stderr;
      std::fprintf(to, "--- output captured when the test failed ---\n%s\n--- end ---\n",
                   text.c_str());
      std::fflush(to);
    }
  }

  // Ends the capture and returns what was written since it began; "" once ended.
  std::string Take() {
    if (!active_) return "";
    active_ = false;
    return stream_ == kStdout ? ::testing::internal::GetCapturedStdout()
                              : ::testing::internal::GetCapturedStderr();
  }

 private:
  Stream stream_;
  bool active_ = true;
};

}  // namespace orvalo::testing
