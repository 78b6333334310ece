#pragma once
// What the OpenMP environment variables ask for, read as OpenMP reads them.
#include <cstddef>

namespace lsm::platform {

// Whether OMP_NUM_THREADS gives a thread count: a positive whole number, or
// a list whose first entry is one.
bool user_thread_count();

// The stack size OpenMP gives the threads it starts, as it reads it from
// OMP_STACKSIZE or else GOMP_STACKSIZE (kilobytes, or with a suffix B, K, M
// or G bytes, kilobytes, megabytes or gigabytes); 0 for the system's
// default.
std::size_t omp_stack_size();

}  // namespace lsm::platform
