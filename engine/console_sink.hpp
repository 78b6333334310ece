#pragma once
// Where the console lines of a sweep's states go. The engine captures each
// state's lines while it computes and replays them in the order of a serial
// sweep; what capturing and replaying mean is the caller's.
#include <string>

namespace lsm::engine {

struct ConsoleSink {
  // Runs work(arg) on the calling thread with its console lines (and pauses)
  // recorded in buffer.
  void (*capture)(std::string& buffer, void (*work)(void* arg), void* arg) = nullptr;
  // Writes recorded lines to the console, their pauses in place.
  void (*replay)(const std::string& buffer) = nullptr;
};

}  // namespace lsm::engine
