// A full disk under one file, for the tests, preloaded into a program
// (LD_PRELOAD); never linked into the programs. Every write(2) to a file
// named FULLDISK_NAME, or to one of its temporary names beside it (".NAME."
// and a suffix), fails with ENOSPC, as on a file system without free space;
// other writes go through. (The C library's own buffered writes call the
// system call without this symbol; the text files of lsm are written with
// write(2).)
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);

bool on_full_disk(int fd) {
  const char* name = std::getenv("FULLDISK_NAME");
  if (name == nullptr || *name == '\0') return false;
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string path(target, static_cast<std::size_t>(n));
  const std::string base = path.substr(path.rfind('/') + 1);
  const std::string temporary = "." + std::string(name) + ".";
  return base == name || base.rfind(temporary, 0) == 0;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static const auto real = reinterpret_cast<WriteFn>(::dlsym(RTLD_NEXT, "write"));
  if (on_full_disk(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buf, count);
}
