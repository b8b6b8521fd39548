/*
 * Points descriptor 1 at an unlinked temporary file while the object lives, and reads the captured
 * text back from that file. The constructor keeps a duplicate of the old descriptor, which stop()
 * puts back after saving the text. From then on a negative file_fd_ makes text() answer from the
 * saved copy and a second stop() do nothing.
 */
#include "support/stdout_capture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

StdoutCapture::StdoutCapture() {
  // Output still buffered from before the capture would otherwise land in the file.
  fflush(stdout);
  char path[] = "/tmp/brel_stdout_XXXXXX";
  file_fd_ = mkstemp(path);
  unlink(path);
  saved_fd_ = dup(STDOUT_FILENO);
  dup2(file_fd_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { stop(); }

std::string StdoutCapture::text() {
  if (file_fd_ < 0) return kept_;
  fflush(stdout);
  std::string out;
  char buf[4096];
  off_t at = 0;
  ssize_t n;
  // pread leaves the file offset alone, which descriptor 1 shares, so later output still goes to
  // the end.
  while ((n = pread(file_fd_, buf, sizeof buf, at)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

std::vector<std::string> StdoutCapture::lines() { return split_lines(text()); }

void StdoutCapture::stop() {
  if (file_fd_ < 0) return;
  kept_ = text();
  dup2(saved_fd_, STDOUT_FILENO);
  close(saved_fd_);
  close(file_fd_);
  file_fd_ = -1;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> starting(const std::vector<std::string>& lines,
                                  const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    for (const std::string& p : prefixes) {
      if (l.rfind(p, 0) == 0) {
        out.push_back(l);
        break;
      }
    }
  }
  return out;
}
