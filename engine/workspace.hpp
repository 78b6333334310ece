#pragma once
// A thread's work space for the states it computes, and one state's work
// computed with its console lines captured.
#include <cstddef>
#include <new>
#include <string>

#include "engine/console_sink.hpp"
#include "engine/sweep.hpp"

namespace lsm::engine {

// Room for a result of any task (grown when a task's result is larger, by
// the thread itself), and the state's console lines.
class WorkSpace {
 public:
  WorkSpace() = default;
  WorkSpace(const WorkSpace&) = delete;
  WorkSpace& operator=(const WorkSpace&) = delete;
  ~WorkSpace() { ::operator delete (room, std::align_val_t{64}); }

  void* result(const ErasedSweep& sweep) {
    if (sweep.result_bytes > bytes) {
      void* more = ::operator new (sweep.result_bytes, std::align_val_t{64});
      ::operator delete (room, std::align_val_t{64});
      room = more;
      bytes = sweep.result_bytes;
    }
    return room;
  }

  std::string console;

 private:
  void* room = nullptr;
  std::size_t bytes = 0;
};

// State s of task computed into ws, its console lines into ws.console.
void compute_state(const ErasedSweep& task, int s, WorkSpace& ws, const ConsoleSink& console);

}  // namespace lsm::engine
