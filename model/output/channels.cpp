#include "model/output/channels.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "model/output/format.hpp"

namespace lsm {

FileError::FileError(const std::string& file, int err)
    : FileError(file, std::string_view(std::strerror(err))) {}

FileError::FileError(const std::string& file, std::string_view reason)
    : std::runtime_error("cannot write file " + file + ": " + std::string(reason)), file_(file) {}

namespace {

std::string outputdir = "Output";

}  // namespace

void setoutputdir(std::string_view dir) { outputdir = dir; }
const std::string& outputfolder() { return outputdir; }

std::string outputpath(std::string_view name) {
  std::string p = outputdir;
  p += '/';
  p += name;
  return p;
}

int lockoutputfolder() {
  const int fd = ::open(outputdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  return 0;  // fd stays open, and the lock held, until the process ends
}

namespace {

constexpr const char* notregular = "not a regular file";

// Whether a file of this type may take a channel's lines: a regular file, or
// a character device (/dev/null to discard them, /dev/full); not a FIFO,
// whose writer waits for a reader, nor a socket or a block device.
bool writable(mode_t mode) { return S_ISREG(mode) || S_ISCHR(mode); }

// Closes the descriptor of a file being opened and throws the failure.
template <typename Reason>
[[noreturn]] void failopen(int fd, const std::string& path, Reason why) {
  ::close(fd);
  throw FileError(path, why);
}

}  // namespace

OutFile::~OutFile() {
  if (f_ != nullptr) std::fclose(f_);
}

void OutFile::open(const std::string& path) {
  if (f_ != nullptr) close();
  // Opened without blocking, so that a FIFO is refused instead of waited on:
  // without a reader its open fails with ENXIO, with one it is seen below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !writable(st.st_mode)) {
      throw FileError(path, notregular);
    }
    throw FileError(path, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) failopen(fd, path, errno);
  if (!writable(st.st_mode)) failopen(fd, path, notregular);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) failopen(fd, path, errno);
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) failopen(fd, path, errno);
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
  if (writethrough_) flush();
}

void OutFile::flush() {
  if (f_ == nullptr) return;
  errno = 0;
  if (std::fflush(f_) != 0 || std::ferror(f_) != 0)
    throw FileError(path_, errno != 0 ? errno : EIO);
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
