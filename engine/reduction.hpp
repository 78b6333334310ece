#pragma once
// A reduction over the states a sweep commits, in parts: each committing
// thread adds into a part of its own, by its number in the team, and the
// sweep's value is the parts' merged in the order of the threads. So the
// per-state values never travel from the committing threads' caches to the
// solving thread's. A part belongs to the sweep it was last reset for: a
// thread that committed nothing in a sweep has none in it. The result is the
// same in any order of the merges where Part's merge is (the largest of
// values, a sum of whole numbers).
//
// Part: void clear() (nothing added yet), void merge(const Part&).
#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lsm::engine {

template <typename Part>
class ThreadParts {
 public:
  // Readies the parts for a new sweep of a team of the given size; by the
  // one thread that runs the solve, between sweeps (no commit is under way
  // then, and no late copy commits).
  void begin_sweep(int team_size) {
    ++sweep;
    const auto threads = static_cast<std::size_t>(team_size);
    if (parts.size() < threads) parts.resize(threads);
  }

  // The calling thread's part of the sweep under way; by a committing thread.
  Part& mine() {
    // Outside a team only the calling thread commits, whatever its number.
    const auto i = static_cast<std::size_t>(omp_get_thread_num());
    Slot& p = parts[i < parts.size() ? i : 0];
    if (p.sweep != sweep) {
      p.sweep = sweep;
      p.value.clear();
    }
    return p.value;
  }

  // The sweep's value, from the threads' parts.
  Part total() const {
    Part all;
    all.clear();
    for (const Slot& p : parts) {
      if (p.sweep == sweep) all.merge(p.value);
    }
    return all;
  }

 private:
  struct alignas(64) Slot {
    std::uint64_t sweep = 0;
    Part value;
  };
  std::vector<Slot> parts = std::vector<Slot>(1);
  std::uint64_t sweep = 0;  // the sweep under way, from 1
};

}  // namespace lsm::engine
