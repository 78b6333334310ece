#include "model/output/console.hpp"

#include <cstdio>

namespace lsm {

namespace {

thread_local std::string* capture = nullptr;

constexpr char pausemark = '\0';  // a captured pause, replayed in its place

void emit(std::string_view s) {
  if (capture != nullptr) {
    capture->append(s);
  } else {
    std::fwrite(s.data(), 1, s.size(), stdout);
  }
}

// A line longer than this is no operator's answer (a stream with no line
// breaks, /dev/zero say): it counts as the end of input.
constexpr long longestline = 4096;

// Set by an over-long line: the input counts as ended, and the later pauses
// return at once, as they do at the end of the stream itself.
bool inputended = false;

// Reads lines until an empty one (a line of a lone CR counts as empty) or the
// end of input.
void waitforline() {
  emit("Press Enter to continue\n");
  std::fflush(stdout);
  long length = 0;  // characters of the line so far
  bool onlycr = true;
  while (!inputended) {
    const int c = std::getchar();
    if (c == '\n') {
      if (length == 0 || (length == 1 && onlycr)) return;
      length = 0;
      onlycr = true;
    } else if (c == EOF) {
      return;
    } else {
      inputended = ++length > longestline;
      onlycr = onlycr && c == '\r';
    }
  }
}

}  // namespace

void consoleline(std::string_view text) {
  emit(text);
  emit("\n");
}

void consoleline(std::string_view text, long value) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%ld\n", value);
  emit(text);
  emit(std::string_view(buf, static_cast<std::size_t>(n)));
}

void consoleline(std::string_view text, double value) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.6e\n", value);
  emit(text);
  emit(std::string_view(buf, static_cast<std::size_t>(n)));
}

void consolepause() {
  if (capture != nullptr) {
    capture->push_back(pausemark);
    return;
  }
  waitforline();
}

bool consoleflush() { return std::fflush(stdout) == 0 && std::ferror(stdout) == 0; }

ConsoleCapture::ConsoleCapture(std::string& buffer) : previous_(capture) { capture = &buffer; }
ConsoleCapture::~ConsoleCapture() { capture = previous_; }

void consolereplay(const std::string& buffer) {
  std::size_t start = 0;
  while (start < buffer.size()) {
    const std::size_t mark = buffer.find(pausemark, start);
    const std::size_t end = mark == std::string::npos ? buffer.size() : mark;
    emit(std::string_view(buffer).substr(start, end - start));
    if (mark == std::string::npos) break;
    consolepause();
    start = mark + 1;
  }
}

}  // namespace lsm
