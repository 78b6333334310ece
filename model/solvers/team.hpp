#pragma once
// The model's sweeps on the engine's team (engine/team.hpp): the states of
// the model's grid and the team of the solve the calling thread works for
// (a solve's team, with the model's console, is made by the driver: see
// driver/model_console.hpp).
#include "engine/sweep.hpp"
#include "engine/team.hpp"
#include "model/state/params.hpp"
#include "platform/cgroup_quota.hpp"
#include "platform/processors.hpp"

namespace lsm {

// The aggregate states of a model of this shape.
inline engine::StateGrid model_grid(const Shape& shape) { return {shape.nz, shape.nK, shape.nu}; }

// Runs one sweep of task over the states of a model of this shape with the
// team the calling thread works for (see engine::Team::run).
template <typename Task>
void run_sweep(const Shape& shape, const Task& task) {
  engine::current().run(task, model_grid(shape));
}

// For the team the calling thread works for: see engine::Team.
inline void settle() { engine::current().settle(); }
inline bool copies_may_race() { return engine::current().copies_may_race(); }
inline int team_size() { return engine::current().size(); }

// The scheduler of the calling thread's team, and of the teams it starts.
inline void set_scheduler(Scheduler s) { engine::current().settings().scheduler = s; }
inline Scheduler scheduler() { return engine::current().settings().scheduler; }

}  // namespace lsm
