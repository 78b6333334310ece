#pragma once
// Per-state scratch kept from one sweep to the next, double-buffered: each
// aggregate state has the scratch of its last committed sweep, which the
// state's work reads, and each thread a spare one into which it computes;
// committing the state swaps the two. A scratch is thus written only by the
// one thread that holds it as its spare.
//
// A copy of a state's work that loses, or a late one, may still be reading
// the state's old scratch when the winner's commit has made it the winner's
// spare. So that the winner never rewrites it under such a reader, every
// reader announces the scratch it reads (a hazard of its thread), and a
// committing thread takes a swapped-out scratch as its spare only once no
// thread announces it; until then the thread computes into another one.
// A table belongs to one solve's team, and goes away with it, once no copy
// of the team's work is running.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace lsm {

// T is the scratch of one state; clear(T&) makes one that holds nothing a
// reader may take (a fresh one, and a spare left by a copy that lost). A
// thread that works on a table takes a place of its own in it (its hazard
// and its spare), on its first use.
template <typename T, void (*clear)(T&)>
class StateScratch {
 public:
  // Sizes the table for n states (each given a scratch of its own); by the
  // thread that runs the sweeps, between them. A new size makes a new table,
  // the old one kept for late readers.
  void size(int n) {
    if (n == table_states) return;
    all_tables.emplace_back(std::make_unique<std::atomic<T*>[]>(static_cast<std::size_t>(n)));
    for (int s = 0; s < n; ++s) all_tables.back()[s].store(take(), std::memory_order_release);
    table.store(all_tables.back().get(), std::memory_order_release);
    table_states = n;
  }

  // The scratch state s had from its last commit, announced as read by the
  // calling thread until done(); null (compute without it) where the thread
  // has no room to announce it.
  const T* read(int s) {
    const int mine = place();
    if (mine < 0) return nullptr;
    Hazard* h = &hazards[static_cast<std::size_t>(mine)];
    std::atomic<T*>& slot = table.load(std::memory_order_acquire)[s];
    T* p = slot.load(std::memory_order_seq_cst);
    for (;;) {
      h->held.store(p, std::memory_order_seq_cst);
      T* q = slot.load(std::memory_order_seq_cst);
      if (q == p) return p;
      p = q;
    }
  }

  // The calling thread's spare to compute the state's work into: one that
  // no reader announces, cleared if a copy that lost left something in it.
  T* begin() {
    Spare& sp = spares[static_cast<std::size_t>(place())];
    if (sp.p == nullptr) {
      sp.p = take();
    } else if (sp.open) {
      clear(*sp.p);
    }
    sp.open = true;
    return sp.p;
  }

  // The calling thread's reading of a state's scratch has ended.
  void done() {
    const int mine = place();
    if (mine >= 0)
      hazards[static_cast<std::size_t>(mine)].held.store(nullptr, std::memory_order_release);
  }

  // The state's work is committed by the calling thread: its spare becomes
  // the state's, and the state's old scratch the spare, once no reader
  // announces it (until then it waits with the thread's others).
  void commit(int s) {
    const int mine = place();
    if (mine < 0) return;  // computed without the scratch
    Spare& sp = spares[static_cast<std::size_t>(mine)];
    if (!sp.open) return;  // computed without the scratch
    std::atomic<T*>& slot = table.load(std::memory_order_acquire)[s];
    sp.waiting.push_back(slot.exchange(sp.p, std::memory_order_seq_cst));
    sp.open = false;
    sp.p = nullptr;
    for (std::size_t i = sp.waiting.size(); i-- > 0;) {
      if (!announced(sp.waiting[i])) {
        sp.p = sp.waiting[i];
        sp.waiting.erase(sp.waiting.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    if (sp.p == nullptr) sp.p = take();
  }

 private:
  static constexpr int max_hazards = 1024;
  struct alignas(64) Hazard {
    std::atomic<T*> held{nullptr};
  };

  // A thread's spare, with the scratch it swapped out that was still being
  // read.
  struct Spare {
    T* p = nullptr;
    bool open = false;  // from the start of a state's work to its commit
    std::vector<T*> waiting;
  };

  // The calling thread's place in the table (its hazard and its spare),
  // taken on its first use; -1 once every one is taken. A thread remembers
  // its places in the last few tables it worked on: one that it has
  // forgotten, it takes anew (the old one stays unused).
  int place() {
    struct Remembered {
      std::uint64_t table = 0;
      int place = -1;
    };
    constexpr int remembered = 8;
    thread_local std::array<Remembered, remembered> places{};
    thread_local int oldest = 0;
    for (const Remembered& r : places) {
      if (r.table == id) return r.place;
    }
    int n = used.fetch_add(1, std::memory_order_acq_rel);
    if (n >= max_hazards) {
      used.store(max_hazards, std::memory_order_relaxed);
      n = -1;
    }
    places[static_cast<std::size_t>(oldest)] = {id, n};
    oldest = (oldest + 1) % remembered;
    return n;
  }

  bool announced(const T* p) const {
    const int n = std::min(used.load(std::memory_order_seq_cst), max_hazards);
    for (int i = 0; i < n; ++i) {
      if (hazards[static_cast<std::size_t>(i)].held.load(std::memory_order_seq_cst) == p) {
        return true;
      }
    }
    return false;
  }

  T* take() {
    const std::lock_guard<std::mutex> hold(pool_lock);
    clear(pool.emplace_back());
    return &pool.back();
  }

  std::mutex pool_lock;
  std::deque<T> pool;
  std::vector<std::unique_ptr<std::atomic<T*>[]>> all_tables;
  std::atomic<std::atomic<T*>*> table{nullptr};
  int table_states = 0;
  std::atomic<int> used{0};
  std::array<Hazard, max_hazards> hazards{};
  std::array<Spare, max_hazards> spares{};
  // The table's number among all tables of the program, by which threads
  // remember their places in it.
  static inline std::atomic<std::uint64_t> tables{0};
  const std::uint64_t id = tables.fetch_add(1, std::memory_order_relaxed) + 1;
};

}  // namespace lsm
