/*
 * Adapts the model's console functions to the sink the engine takes, and installs it for an
 * object's lifetime or for one team run.
 */
#include "driver/model_console.hpp"

#include <string>

#include "model/output/console.hpp"
#include "model/solvers/team.hpp"

namespace lsm {

namespace {

// The capture lasts until work returns or throws.
void captured(std::string& buffer, void (*work)(void*), void* arg) {
  const ConsoleCapture capture(buffer);
  work(arg);
}

void line(std::string_view text) { console_line(text); }

}  // namespace

engine::ConsoleSink model_console() { return {captured, console_replay, line, console_pause}; }

// The old sink is saved before it is replaced, so nested objects restore correctly in reverse
// order.
ModelConsole::ModelConsole() : team(engine::current()), before(engine::current().console_sink()) {
  team.set_console(model_console());
}
ModelConsole::~ModelConsole() { team.set_console(before); }

void run_team(const Shape& shape, const std::function<void()>& body,
              const std::function<void(const TeamShortfall&)>& shortfall) {
  engine::run_team(
      model_grid(shape), model_console(), [&](engine::Team&) { body(); }, shortfall);
}

}  // namespace lsm
