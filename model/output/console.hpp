#pragma once
// Standard output: the progress and completion lines of the solvers and the
// out-of-range notices of the interpolation routines, written through one
// buffered stream. Code running in parallel records its lines in a capture
// buffer, which the caller replays in the order of a serial run.
#include <functional>
#include <string>
#include <string_view>

namespace lsm {

void console_line(std::string_view text);
void console_line(std::string_view text, long value);
void console_line(std::string_view text, double value);

// Prompt the operator and wait for an empty line on standard input; other
// lines are passed over. At the end of input, or with input closed, the run
// continues at once, and so do all later pauses; a line of more than 4096
// characters counts as the end of input.
void console_pause();

// Flushes standard output; false if anything written to it was lost.
bool console_flush();

// While alive, console lines and pauses of this thread go to `buffer`.
class ConsoleCapture {
 public:
  explicit ConsoleCapture(std::string& buffer);
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

 private:
  std::string* previous;
};

// While alive, the console lines of this thread that no capture takes go to
// write instead of standard output, and its pauses return at once: a solve
// run for a caller in the same process (the Python module) waits for no
// operator and leaves standard output alone.
class ConsoleRedirect {
 public:
  explicit ConsoleRedirect(std::function<void(std::string_view)> write);
  ~ConsoleRedirect();
  ConsoleRedirect(const ConsoleRedirect&) = delete;
  ConsoleRedirect& operator=(const ConsoleRedirect&) = delete;

 private:
  std::function<void(std::string_view)> writer;
  const std::function<void(std::string_view)>* previous;
};

// Write a captured buffer to the console, performing its pauses in place.
void console_replay(const std::string& buffer);

}  // namespace lsm
