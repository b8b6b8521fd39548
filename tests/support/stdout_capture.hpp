// Captures what the process writes to standard output (fd 1) while it lives.
#pragma once

#include <string>
#include <vector>

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far (stdout is flushed first).
  std::string text();
  // The same, split at line ends; a last unterminated piece is a line too.
  std::vector<std::string> lines();
  // Stops capturing; later calls of text() keep what was captured.
  void stop();

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
  std::string kept_;
};

// The lines of text, as StdoutCapture::lines splits them.
std::vector<std::string> split_lines(const std::string& text);

// The lines that start with one of the prefixes, in their order.
std::vector<std::string> starting(const std::vector<std::string>& lines,
                                  const std::vector<std::string>& prefixes);
