#include "model/output/channels.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "model/output/format.hpp"

namespace lsm {

FileError::FileError(const std::string& file, int err)
    : std::runtime_error("cannot write file " + file + ": " + std::strerror(err)), file_(file) {}

namespace {

std::string outputdir = "Output";

}  // namespace

void setoutputdir(std::string_view dir) { outputdir = dir; }

std::string outputpath(std::string_view name) {
  std::string p = outputdir;
  p += '/';
  p += name;
  return p;
}

OutFile::~OutFile() {
  if (f_ != nullptr) std::fclose(f_);
}

void OutFile::open(const std::string& path) {
  if (f_ != nullptr) close();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw FileError(path, errno);
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    throw FileError(path, err);
  }
  f_ = f;
  fd_ = fd;
  path_ = path;
  fresh_ = true;
}

void OutFile::writeline(std::string_view text) {
  if (f_ == nullptr) throw FileError(path_.empty() ? "(no file)" : path_, EBADF);
  if (fresh_) {
    // The first line replaces whatever an existing regular file held.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        ::ftruncate(fd_, 0) != 0) {
      throw FileError(path_, errno);
    }
    fresh_ = false;
  }
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), f_);
  std::fwrite("\r\n", 1, 2, f_);
  if (std::ferror(f_) != 0) throw FileError(path_, errno != 0 ? errno : EIO);
}

void OutFile::close() {
  if (f_ == nullptr) return;
  std::FILE* f = f_;
  f_ = nullptr;
  errno = 0;
  const bool bad = std::ferror(f) != 0;
  const int flushed = std::fflush(f);
  const int err = errno;
  const int closed = std::fclose(f);
  if (bad || flushed != 0 || closed != 0) throw FileError(path_, err != 0 ? err : EIO);
}

namespace {

// The channel table lives for the whole process (namespace scope: no lazy
// initialisation).
std::array<OutFile, maxchannel + 1> channeltable;

}  // namespace

OutFile& channel(int n) { return channeltable.at(static_cast<std::size_t>(n)); }

void openchannel(int n, std::string_view name) {
  OutFile& ch = channel(n);
  const std::string path = outputpath(name);
  if (ch.isopen() && ch.path() == path) return;  // continue after the lines already written
  ch.open(path);
}

void writevalue(int n, double v) {
  std::string line;
  appendfixed(line, v, 15, 6);
  channel(n).writeline(line);
}

void closeallchannels() {
  for (int n = 1; n <= maxchannel; ++n) channel(n).close();
}

}  // namespace lsm
