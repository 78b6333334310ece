#pragma once
// Text output files, and the output sink of a solve: its folder and its
// numbered output channels.
//
// Every line ends with CR LF. A channel opened on a file name closes the file
// it held before (if another); the new file is created if missing and its old
// content is cut off by the first line written. A channel opened again on the
// file it already holds keeps writing after the lines already there. Channels
// are closed at the end of the solve, or when their sink goes (on the error
// paths: whatever was written is flushed then). Any failure to open or write
// throws FileError, and
// so does a path that holds something other than a regular file or a
// character device (a FIFO, a socket, a block device): it is refused before
// anything is written, rather than waiting for a reader.
#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lsm {

class FileError : public std::runtime_error {
 public:
  FileError(const std::string& file, int err);
  FileError(const std::string& file, std::string_view reason);
  const std::string& file() const noexcept { return file_name; }

 private:
  std::string file_name;
};

// What opening a file of the output directory does with a link at its name:
// follow it (solver_a and solver_b: a file linked elsewhere, /dev/full for
// one, takes the lines), or replace it by a file of the folder (lsm: nothing
// outside the folder is written through a link planted in it). `replace`
// removes a symbolic link, or a name of a regular file that has other names
// (a hard link), before creating the file, and refuses a symbolic link that
// appears in between.
enum class Links { follow, replace };

// A name for a temporary file beside path: ".NAME." and twelve random
// hexadecimal digits, in path's folder.
std::string temporary_name(const std::string& path);
// Whether entry (a name in a folder) is a temporary name for the file name.
bool is_temporary_name(std::string_view entry, std::string_view name);

// Creates a new file of a temporary name beside path, exclusively (never an
// existing name, never through a link), and returns its descriptor; its name
// goes to temp. Throws FileError naming path.
int create_temporary(const std::string& path, std::string& temp);

class OutFile {
 public:
  OutFile() = default;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile();

  // Opens path for writing; links says what a link at its name does.
  void open(const std::string& path, Links links = Links::follow);
  void write_line(std::string_view text);  // appends CR LF
  void flush();                            // throws on failure
  void close();                            // flushes; throws on failure
  // Every line written from now on goes to the file at once (the run log): a
  // run that is killed leaves every line written before, and a write error is
  // reported by the line that meets it.
  void set_write_through(bool on) noexcept { write_through = on; }
  bool is_open() const noexcept { return stream != nullptr; }
  const std::string& path() const noexcept { return file_path; }
  // Says that a line written to the file held a number too wide for its
  // field (asterisks in its place); overflowed() lists the files this one
  // has held that got such a line, in the order they got it.
  void note_overflow();
  const std::vector<std::string>& overflowed() const noexcept { return overflowed_files; }

  // Where the file stands: the file it holds and how much of it is written
  // (lines still buffered count). Taking a mark writes nothing.
  struct Mark {
    std::string path;
    long long length = -1;  // -1: nothing held, or a position the stream cannot tell
    std::size_t overflows = 0;
    bool overflow_noted = false;
  };
  Mark mark() const;
  // Takes back every line written since the mark: the file it held then is
  // cut to the length it had; a file opened since is cut to nothing (all its
  // lines came after the mark); a file held and closed in between keeps its
  // lines. A device (/dev/null) keeps what it got. The next line goes where
  // the cut leaves off, and the overflow notes of the lines taken back go
  // with them. Throws FileError on failure.
  void rewind(const Mark& m);

 private:
  std::FILE* stream = nullptr;
  std::string file_path;
  bool fresh = false;  // nothing written since opening
  bool write_through = false;
  int descriptor = -1;
  bool overflow_noted = false;  // for the file held now
  std::vector<std::string> overflowed_files;
};

inline constexpr int max_channel = 15;

// Where one solve writes: its output folder, what a link at a file's name
// does there, the numbered channels 1..max_channel and the folder's lock.
// The program (or whoever runs the solve) makes it and hands it to the
// output layer; a channel's file continues across calls for as long as the
// sink lives. Its end flushes and closes every channel still open (without a
// word on a failure: the run has already ended, or is ending on an error of
// its own), and then lets the lock go.
class OutputSink {
 public:
  explicit OutputSink(std::string_view folder = "Output", Links links = Links::follow);
  ~OutputSink();
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  const std::string& folder() const noexcept { return dir; }
  Links links() const noexcept { return link_rule; }
  // The path of a file of the folder.
  std::string path(std::string_view name) const;
  // Opens f on the file `name` of the folder, under the sink's rule for links.
  void open(OutFile& f, std::string_view name) const;

  // Takes an exclusive lock on the folder (flock on the directory itself, so
  // that no file appears in it) for as long as the sink lives, which is
  // until its last file has been flushed. Returns 0 once taken, EWOULDBLOCK
  // while another run (of this process or another) holds it, and otherwise
  // the error of opening or locking the directory (ENOENT or ENOTDIR when
  // there is no such directory).
  int lock_folder();

  // Open channel n (1..max_channel) on the file `name` of the folder.
  void open_channel(int n, std::string_view name);
  OutFile& channel(int n);
  // Write one value per line in %15.6f, the layout of result and series files.
  void write_value(int n, double v);
  // Close every channel in order (at the end of the solve); throws on the
  // first failure.
  void close_all_channels();
  // The files of every channel that got a number too wide for its field,
  // each once, by channel.
  std::vector<std::string> channel_overflows() const;

  // Where every channel stands, and going back there: a solve given up and
  // started again takes back what it wrote, so that the files hold only the
  // solve that gave the result (see OutFile::rewind).
  using Mark = std::array<OutFile::Mark, max_channel + 1>;
  Mark mark() const;
  void rewind(const Mark& m);

 private:
  std::string dir;
  Links link_rule;
  std::array<OutFile, max_channel + 1> channels;
  int lock_descriptor = -1;
};

}  // namespace lsm
