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
// Scratch never goes away while the program runs, since a late copy may
// still announce one.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace lsm {

// T is the scratch of one state; clear(T&) makes one that holds nothing a
// reader may take (a fresh one, and a spare left by a copy that lost). One
// StateScratch per T: a thread's spare belongs to the type.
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
    Hazard* h = hazard();
    if (h == nullptr) return nullptr;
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
    Spare& sp = spare();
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
    Hazard* h = hazard();
    if (h != nullptr) h->held.store(nullptr, std::memory_order_release);
  }

  // The state's work is committed by the calling thread: its spare becomes
  // the state's, and the state's old scratch the spare, once no reader
  // announces it (until then it waits with the thread's others).
  void commit(int s) {
    Spare& sp = spare();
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
  // read; all given back when the thread ends.
  struct Spare {
    StateScratch* owner = nullptr;
    T* p = nullptr;
    bool open = false;  // from the start of a state's work to its commit
    std::vector<T*> waiting;
    Spare() = default;
    Spare(const Spare&) = delete;
    Spare& operator=(const Spare&) = delete;
    ~Spare() {
      if (owner == nullptr) return;
      if (p != nullptr) {
        if (open) clear(*p);
        owner->give_back(p);
      }
      for (T* w : waiting) owner->give_back(w);
    }
  };

  Spare& spare() {
    thread_local Spare sp;
    sp.owner = this;
    return sp;
  }

  // The calling thread's hazard, taken on its first use; null once every
  // one is taken.
  Hazard* hazard() {
    thread_local int mine = -1;
    if (mine < 0) {
      const int n = used.fetch_add(1, std::memory_order_acq_rel);
      if (n >= max_hazards) {
        used.store(max_hazards, std::memory_order_relaxed);
        return nullptr;
      }
      mine = n;
    }
    return &hazards[static_cast<std::size_t>(mine)];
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
    for (std::size_t i = free_list.size(); i-- > 0;) {
      T* p = free_list[i];
      if (announced(p)) continue;
      free_list.erase(free_list.begin() + static_cast<std::ptrdiff_t>(i));
      return p;
    }
    clear(pool.emplace_back());
    return &pool.back();
  }

  // A scratch a thread gives back on its end (cleared if it was left open):
  // it may still be announced by a late reader, so the pool hands out only
  // those no reader announces.
  void give_back(T* p) {
    const std::lock_guard<std::mutex> hold(pool_lock);
    free_list.push_back(p);
  }

  std::mutex pool_lock;
  std::deque<T> pool;
  std::vector<T*> free_list;
  std::vector<std::unique_ptr<std::atomic<T*>[]>> all_tables;
  std::atomic<std::atomic<T*>*> table{nullptr};
  int table_states = 0;
  std::atomic<int> used{0};
  std::array<Hazard, max_hazards> hazards{};
};

}  // namespace lsm
