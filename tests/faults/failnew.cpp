// Allocation failures for the tests, preloaded into a program (LD_PRELOAD);
// never linked into the programs. operator new throws std::bad_alloc for
//   FAILNEW_FROM=n       every request of n bytes or more;
//   FAILNEW_WORKERS=1    every request made on a thread other than the
//                        process's first (the workers of a team);
//   FAILNEW_WORKER_AT=n  the n-th request (from 1) made on a thread other
//                        than the first, that one alone: one worker fails
//                        while the others go on.
// Other requests are served by malloc, as the library's own operator new
// does; the matching deletes free them.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

struct Settings {
  std::size_t from = static_cast<std::size_t>(-1);
  bool workers = false;
  unsigned long long worker_at = 0;  // 0: none
  Settings() {
    if (const char* s = std::getenv("FAILNEW_FROM")) from = std::strtoull(s, nullptr, 10);
    if (const char* s = std::getenv("FAILNEW_WORKERS")) workers = s[0] == '1';
    if (const char* s = std::getenv("FAILNEW_WORKER_AT")) worker_at = std::strtoull(s, nullptr, 10);
  }
};

std::atomic<unsigned long long> worker_requests{0};

bool fails(std::size_t n) {
  static const Settings settings;
  if (n >= settings.from) return true;
  if (!settings.workers && settings.worker_at == 0) return false;
  if (::syscall(SYS_gettid) == ::getpid()) return false;
  if (settings.workers) return true;
  return worker_requests.fetch_add(1, std::memory_order_relaxed) + 1 == settings.worker_at;
}

void* allocate(std::size_t n, std::size_t align) {
  if (fails(n)) throw std::bad_alloc();
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n != 0 ? n : 1);
  } else if (::posix_memalign(&p, align, n != 0 ? n : 1) != 0) {
    p = nullptr;
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
