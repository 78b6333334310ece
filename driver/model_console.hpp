#pragma once
// The model's console (model/output/console.hpp) as the engine's console of
// a solve: the sweeps' captured lines, and the blocks' interpolation notices
// and pauses (model/solvers/interp_notice.hpp).
#include <functional>

#include "engine/team.hpp"
#include "model/state/params.hpp"

namespace lsm {

engine::ConsoleSink model_console();

// While alive, the team the calling thread works for (its own, outside a
// solve) has the model's console: the notices of blocks run outside a
// team's sweeps (the set-up, the simulation, the accuracy measures) reach
// standard output as the sweeps' do.
class ModelConsole {
 public:
  ModelConsole();
  ~ModelConsole();
  ModelConsole(const ModelConsole&) = delete;
  ModelConsole& operator=(const ModelConsole&) = delete;

 private:
  engine::Team& team;
  engine::ConsoleSink before;
};

// Runs body with a team for the states of a model of this shape and the
// model's console (see engine::run_team).
void run_team(const Shape& shape, const std::function<void()>& body,
              const std::function<void(const TeamShortfall&)>& shortfall = nullptr);

}  // namespace lsm
