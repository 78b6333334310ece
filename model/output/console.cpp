#include "model/output/console.hpp"

#include <cstdio>
#include <utility>

namespace lsm {

namespace {

thread_local std::string* capture = nullptr;
// The writer of a ConsoleRedirect alive on this thread (null: standard output).
thread_local const std::function<void(std::string_view)>* redirect = nullptr;

constexpr char pause_mark = '\0';  // a captured pause, replayed in its place

void console_write(std::string_view s) {
  if (capture != nullptr) {
    capture->append(s);
  } else if (redirect != nullptr) {
    (*redirect)(s);
  } else {
    std::fwrite(s.data(), 1, s.size(), stdout);
  }
}

// A line longer than this is no operator's answer (a stream with no line
// breaks, /dev/zero say): it counts as the end of input.
constexpr long longest_line = 4096;

// Set by an over-long line: the input counts as ended, and the later pauses
// return at once, as they do at the end of the stream itself.
bool input_ended = false;

// Reads lines until an empty one (a line of a lone CR counts as empty) or the
// end of input.
void wait_for_line() {
  console_write("Press Enter to continue\n");
  std::fflush(stdout);
  long length = 0;  // characters of the line so far
  bool only_cr = true;
  while (!input_ended) {
    const int c = std::getchar();
    if (c == '\n') {
      if (length == 0 || (length == 1 && only_cr)) return;
      length = 0;
      only_cr = true;
    } else if (c == EOF) {
      return;
    } else {
      input_ended = ++length > longest_line;
      only_cr = only_cr && c == '\r';
    }
  }
}

}  // namespace

void console_line(std::string_view text) {
  console_write(text);
  console_write("\n");
}

void console_line(std::string_view text, long value) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%ld\n", value);
  console_write(text);
  console_write(std::string_view(buf, static_cast<std::size_t>(n)));
}

void console_line(std::string_view text, double value) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.6e\n", value);
  console_write(text);
  console_write(std::string_view(buf, static_cast<std::size_t>(n)));
}

void console_pause() {
  if (capture != nullptr) {
    capture->push_back(pause_mark);
    return;
  }
  if (redirect != nullptr) return;
  wait_for_line();
}

bool console_flush() { return std::fflush(stdout) == 0 && std::ferror(stdout) == 0; }

ConsoleCapture::ConsoleCapture(std::string& buffer) : previous(capture) { capture = &buffer; }
ConsoleCapture::~ConsoleCapture() { capture = previous; }

ConsoleRedirect::ConsoleRedirect(std::function<void(std::string_view)> write)
    : writer(std::move(write)), previous(redirect) {
  redirect = &writer;
}
ConsoleRedirect::~ConsoleRedirect() { redirect = previous; }

void console_replay(const std::string& buffer) {
  std::size_t start = 0;
  while (start < buffer.size()) {
    const std::size_t mark = buffer.find(pause_mark, start);
    const std::size_t end = mark == std::string::npos ? buffer.size() : mark;
    console_write(std::string_view(buffer).substr(start, end - start));
    if (mark == std::string::npos) break;
    console_pause();
    start = mark + 1;
  }
}

}  // namespace lsm
