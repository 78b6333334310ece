#pragma once
// Where the console lines of a sweep's states go. The engine captures each
// state's lines while it computes and replays them in the order of a serial
// sweep; what capturing and replaying mean is the caller's.
#include <string>
#include <string_view>

namespace lsm::engine {

struct ConsoleSink {
  // Runs work(arg) on the calling thread with its console lines (and pauses)
  // recorded in buffer.
  void (*capture)(std::string& buffer, void (*work)(void* arg), void* arg) = nullptr;
  // Writes recorded lines to the console, their pauses in place.
  void (*replay)(const std::string& buffer) = nullptr;
  // Writes one line (a newline added), captured where capture is in force;
  // and waits for the operator. Either may be null: nothing is written, no
  // pause.
  void (*line)(std::string_view text) = nullptr;
  void (*pause)() = nullptr;
};

}  // namespace lsm::engine
