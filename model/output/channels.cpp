#include "model/output/channels.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "model/output/format.hpp"

namespace lsm {

FileError::FileError(const std::string& file, int err)
    : FileError(file, std::string_view(std::strerror(err))) {}

FileError::FileError(const std::string& file, std::string_view reason)
    : std::runtime_error("cannot write file " + file + ": " + std::string(reason)),
      file_name(file) {}

std::string temporary_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::random_device source;
  const std::uint64_t bits = (std::uint64_t{source()} << 32) ^ source();
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".%012llx",
                static_cast<unsigned long long>(bits & 0xffffffffffffULL));
  return path.substr(0, base) + "." + path.substr(base) + suffix;
}

bool is_temporary_name(std::string_view entry, std::string_view name) {
  constexpr std::size_t digits = 12;
  if (entry.size() != name.size() + 2 + digits || entry[0] != '.' ||
      entry.substr(1, name.size()) != name || entry[name.size() + 1] != '.') {
    return false;
  }
  for (const char ch : entry.substr(name.size() + 2)) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

int create_temporary(const std::string& path, std::string& temp) {
  // O_EXCL fails on any existing name, a link (even one to nowhere) too.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = temporary_name(path);
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) throw FileError(path, errno);
  }
  throw FileError(path, EEXIST);
}

namespace {

constexpr const char* not_regular = "not a regular file";
constexpr const char* a_link = "a symbolic link appeared at its name (not followed)";

// Under Links::replace, removes a link at path: a symbolic link, or a regular
// file that has other names.
void remove_link(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // nothing there (or the open reports it)
  const bool link = S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1);
  if (link && ::unlink(path.c_str()) != 0 && errno != ENOENT) throw FileError(path, errno);
}

// Whether a file of this type may take a channel's lines: a regular file, or
// a character device (/dev/null to discard them, /dev/full); not a FIFO,
// whose writer waits for a reader, nor a socket or a block device.
bool writable(mode_t mode) { return S_ISREG(mode) || S_ISCHR(mode); }

// Closes the descriptor of a file being opened and throws the failure.
template <typename Reason>
[[noreturn]] void fail_open(int fd, const std::string& path, Reason why) {
  ::close(fd);
  throw FileError(path, why);
}

}  // namespace

OutFile::~OutFile() {
  if (stream != nullptr) std::fclose(stream);
}

void OutFile::open(const std::string& path, Links links) {
  if (stream != nullptr) close();
  const bool replace = links == Links::replace;
  if (replace) remove_link(path);
  // Opened without blocking, so that a FIFO is refused instead of waited on:
  // without a reader its open fails with ENXIO, with one it is seen below.
  const int fd = ::open(
      path.c_str(),
      O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (replace ? O_NOFOLLOW : 0), 0666);
  if (fd < 0) {
    const int err = errno;
    if (replace && err == ELOOP) throw FileError(path, a_link);
    struct stat st {};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !writable(st.st_mode)) {
      throw FileError(path, not_regular);
    }
    throw FileError(path, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail_open(fd, path, errno);
  if (!writable(st.st_mode)) fail_open(fd, path, not_regular);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) fail_open(fd, path, errno);
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) fail_open(fd, path, errno);
  stream = f;
  descriptor = fd;
  file_path = path;
  fresh = true;
  overflow_noted = false;
}

void OutFile::note_overflow() {
  if (overflow_noted) return;
  overflow_noted = true;
  overflowed_files.push_back(file_path);
}

void OutFile::write_line(std::string_view text) {
  if (stream == nullptr) throw FileError(file_path.empty() ? "(no file)" : file_path, EBADF);
  if (fresh) {
    // The first line replaces whatever an existing regular file held.
    struct stat st {};
    if (::fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        ::ftruncate(descriptor, 0) != 0) {
      throw FileError(file_path, errno);
    }
    fresh = false;
  }
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fwrite("\r\n", 1, 2, stream);
  if (std::ferror(stream) != 0) throw FileError(file_path, errno != 0 ? errno : EIO);
  if (write_through) flush();
}

OutFile::Mark OutFile::mark() const {
  Mark m;
  m.overflows = overflowed_files.size();
  m.overflow_noted = overflow_noted;
  if (stream == nullptr) return m;
  m.path = file_path;
  // A file opened and not yet written still holds what an earlier run left,
  // which its first line cuts off: nothing of it is this run's.
  m.length = fresh ? 0 : static_cast<long long>(::ftello(stream));
  return m;
}

void OutFile::rewind(const Mark& m) {
  if (stream == nullptr) return;  // closed since: nothing left to take back
  const bool same = m.path == file_path;
  // Notes of lines taken back go with them.
  if (m.overflows < overflowed_files.size()) overflowed_files.resize(m.overflows);
  overflow_noted = same && m.overflow_noted;
  if (fresh || (same && m.length < 0)) return;  // nothing written since, or no length to go to
  const long long length = same ? m.length : 0;
  flush();
  struct stat st {};
  if (::fstat(descriptor, &st) != 0) throw FileError(file_path, errno);
  if (!S_ISREG(st.st_mode)) return;
  if (::ftruncate(descriptor, static_cast<off_t>(length)) != 0) throw FileError(file_path, errno);
  if (::fseeko(stream, static_cast<off_t>(length), SEEK_SET) != 0) {
    throw FileError(file_path, errno);
  }
}

void OutFile::flush() {
  if (stream == nullptr) return;
  errno = 0;
  if (std::fflush(stream) != 0 || std::ferror(stream) != 0)
    throw FileError(file_path, errno != 0 ? errno : EIO);
}

void OutFile::close() {
  if (stream == nullptr) return;
  std::FILE* f = stream;
  stream = nullptr;
  errno = 0;
  const bool bad = std::ferror(f) != 0;
  const int flushed = std::fflush(f);
  const int err = errno;
  const int closed = std::fclose(f);
  if (bad || flushed != 0 || closed != 0) throw FileError(file_path, err != 0 ? err : EIO);
}

OutputSink::OutputSink(std::string_view folder, Links links) : dir(folder), link_rule(links) {}

OutputSink::~OutputSink() {
  for (OutFile& ch : channels) {
    try {
      ch.close();
    } catch (const FileError&) {
      // The run's status is already settled: see the class's note.
    }
  }
  if (lock_descriptor >= 0) ::close(lock_descriptor);
}

std::string OutputSink::path(std::string_view name) const {
  std::string p = dir;
  p += '/';
  p += name;
  return p;
}

void OutputSink::open(OutFile& f, std::string_view name) const { f.open(path(name), link_rule); }

int OutputSink::lock_folder() {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  if (lock_descriptor >= 0) ::close(lock_descriptor);
  lock_descriptor = fd;  // open, and the lock held, until the sink goes
  return 0;
}

OutFile& OutputSink::channel(int n) { return channels.at(static_cast<std::size_t>(n)); }

void OutputSink::open_channel(int n, std::string_view name) {
  OutFile& ch = channel(n);
  const std::string p = path(name);
  if (ch.is_open() && ch.path() == p) return;  // continue after the lines already written
  ch.open(p, link_rule);
}

void OutputSink::write_value(int n, double v) {
  std::string line;
  OutFile& ch = channel(n);
  if (!append_fixed(line, v, 15, 6)) ch.note_overflow();
  ch.write_line(line);
}

void OutputSink::close_all_channels() {
  for (int n = 1; n <= max_channel; ++n) channel(n).close();
}

OutputSink::Mark OutputSink::mark() const {
  Mark m;
  for (std::size_t n = 0; n < channels.size(); ++n) m[n] = channels[n].mark();
  return m;
}

void OutputSink::rewind(const Mark& m) {
  for (std::size_t n = 0; n < channels.size(); ++n) channels[n].rewind(m[n]);
}

std::vector<std::string> OutputSink::channel_overflows() const {
  std::vector<std::string> files;
  for (const OutFile& ch : channels) {
    for (const std::string& f : ch.overflowed()) {
      if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
    }
  }
  return files;
}

}  // namespace lsm
