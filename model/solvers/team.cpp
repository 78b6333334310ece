/*
 * Runs the engine's team on the model's state grid, with a console that captures output into
 * buffers and replays it.
 */
#include "model/solvers/team.hpp"

#include <string>

#include "model/output/console.hpp"

namespace lsm {

namespace {

void captured(std::string& buffer, void (*work)(void*), void* arg) {
  // Must stay alive until work returns, so that its lines land in buffer.
  const ConsoleCapture capture(buffer);
  work(arg);
}

}  // namespace

engine::ConsoleSink model_console() { return {captured, console_replay}; }

void run_team(const Shape& shape, const std::function<void()>& body,
              const std::function<void(const TeamShortfall&)>& shortfall) {
  // body is not handed the team: run_sweep finds it through engine::current().
  engine::run_team(
      model_grid(shape), model_console(), [&](engine::Team&) { body(); }, shortfall);
}

}  // namespace lsm
