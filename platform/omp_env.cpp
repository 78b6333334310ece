/*
 * Parses a thread count and a stack size from the environment on each call, skipping surrounding
 * blanks and turning down signs, zero and overflow.
 */
#include "platform/omp_env.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace lsm::platform {

bool user_thread_count() {
  const char* v = std::getenv("OMP_NUM_THREADS");
  if (v == nullptr) return false;
  while (std::isspace(static_cast<unsigned char>(*v)) != 0) ++v;
  if (std::isdigit(static_cast<unsigned char>(*v)) == 0) return false;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  while (std::isspace(static_cast<unsigned char>(*end)) != 0) ++end;
  // " 4,2" stops at the comma with n = 4 and passes; "4x" fails.
  return errno == 0 && n > 0 && (*end == '\0' || *end == ',');
}

std::size_t omp_stack_size() {
  for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    while (std::isspace(static_cast<unsigned char>(*v)) != 0) ++v;
    // strtoull would accept "-1" and wrap it to a huge value, so a digit must come first.
    if (std::isdigit(static_cast<unsigned char>(*v)) == 0) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (errno != 0 || n == 0) continue;
    while (std::isspace(static_cast<unsigned char>(*end)) != 0) ++end;
    unsigned long long unit = 1024;
    const char* const suffixes = "bkmg";
    const char* suffix = std::strchr(suffixes, std::tolower(static_cast<unsigned char>(*end)));
    // strchr also finds the terminating null, so an empty suffix is ruled out here to keep the
    // kilobyte default.
    if (*end != '\0' && suffix != nullptr) {
      // The suffix's position is the power of 1024: m is at 2, so "2m" gives 2097152 bytes.
      unit = 1ULL << (10 * (suffix - suffixes));
      ++end;
    }
    while (std::isspace(static_cast<unsigned char>(*end)) != 0) ++end;
    if (*end != '\0' || n > std::numeric_limits<std::size_t>::max() / unit) continue;
    return static_cast<std::size_t>(n * unit);
  }
  return 0;
}

}  // namespace lsm::platform
