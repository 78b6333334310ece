#pragma once
// SHA-256 digests, written as 64 lower-case hexadecimal digits: the hash of a
// calibration file's bytes in run.toml, and that of the program's own binary.
#include <string>
#include <string_view>

namespace lsm {

std::string sha256_hex(std::string_view bytes);

// What run.toml records of the program that made a run: its absolute path
// and the SHA-256 of its binary, both read through /proc/self/exe; "unknown"
// for what cannot be read.
struct ProgramIdentity {
  std::string path = "unknown";
  std::string sha256 = "unknown";
};
ProgramIdentity program_identity();

}  // namespace lsm
