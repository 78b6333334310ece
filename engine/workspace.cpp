/*
 * Computes one state of a sweep under console capture; the capture takes a plain function and one
 * pointer, so the arguments travel packed in a struct.
 */
#include "engine/workspace.hpp"

namespace lsm::engine {

namespace {

struct StateWork {
  const ErasedSweep* task;
  int s;
  WorkSpace* ws;
};

void run_state_work(void* arg) {
  const auto& w = *static_cast<const StateWork*>(arg);
  w.task->compute(*w.task, w.task->grid.at(w.s), w.ws->result(*w.task));
}

}  // namespace

void compute_state(const ErasedSweep& task, int s, WorkSpace& ws, const ConsoleSink& console) {
  ws.console.clear();
  StateWork work{&task, s, &ws};
  console.capture(ws.console, run_state_work, &work);
}

}  // namespace lsm::engine
