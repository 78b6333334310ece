// Number fields of the files and the numbered output channels: layout of
// every number, CR LF line ends, replacing and continuing files, the error
// for a file that cannot be written, and the paths that are no file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "model/output/channels.hpp"
#include "model/output/format.hpp"
#include "workdir.hpp"

namespace {

using test_util::read_text;
using test_util::TempWorkDir;

TEST(Format, FixedFieldsTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    int width, decimals;
    const char* text;
  };
  const Case cases[] = {
      {0.5, 15, 6, "       0.500000"},
      {-1.25, 15, 6, "      -1.250000"},
      {0.0, 15, 6, "       0.000000"},
      {628.8268578348749, 15, 6, "     628.826858"},
      {9999999.999999, 15, 6, " 9999999.999999"},
      {99999999.999999, 15, 6, "99999999.999999"},  // exactly 15 characters
      {-9999999.999999, 15, 6, "-9999999.999999"},  // exactly 15 with the sign
      {1e8, 15, 6, "***************"},              // 16 characters needed
      {-1e7, 15, 6, "***************"},
      {628.8268578348749, 12, 6, "  628.826858"},
      {-0.061850557229871574, 12, 6, "   -0.061851"},
      {99999.999999, 12, 6, "99999.999999"},
      {100000.0, 12, 6, "************"},
      {-10000.0, 12, 6, "************"},
      {0.02061685240995719, 10, 6, "  0.020617"},
      {999.999999, 10, 6, "999.999999"},
      {1000.0, 10, 6, "**********"},
      {-99.5, 10, 6, "-99.500000"},
      {-100.0, 10, 6, "**********"},
      {std::nan(""), 15, 6, "            NaN"},
      {inf, 15, 6, "            Inf"},
      {-inf, 15, 6, "           -Inf"},
      {-inf, 10, 6, "      -Inf"},
      {std::nan(""), 2, 6, "**"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lsm::fixed(c.v, c.width, c.decimals), c.text)
        << c.v << " in %" << c.width << "." << c.decimals << "f";
    // The field's own report: whether the text fitted.
    std::string field;
    EXPECT_EQ(lsm::append_fixed(field, c.v, c.width, c.decimals),
              std::string(c.text).find('*') == std::string::npos)
        << c.v << " in %" << c.width << "." << c.decimals << "f";
  }
}

TEST(Format, IntegerFieldsTable) {
  struct Case {
    long v;
    int width;
    const char* text;
  };
  const Case cases[] = {{7, 3, "  7"},   {1, 3, "  1"},    {500, 3, "500"}, {1000, 3, "***"},
                        {-99, 3, "-99"}, {-100, 3, "***"}, {42, 5, "   42"}};
  for (const Case& c : cases) {
    EXPECT_EQ(lsm::int_field(c.v, c.width), c.text) << c.v;
    std::string field;
    EXPECT_EQ(lsm::append_int(field, c.v, c.width),
              std::string(c.text).find('*') == std::string::npos)
        << c.v;
  }
}

TEST(Format, AppendKeepsWhatIsThere) {
  std::string line = "errQ = ";
  lsm::append_fixed(line, 0.001234, 10, 6);
  EXPECT_EQ(line, "errQ =   0.001234");
  line = "Errors in Iteration ";
  lsm::append_int(line, 7, 3);
  EXPECT_EQ(line, "Errors in Iteration   7");
}

TEST(OutFile, EveryLineEndsWithCrLf) {
  TempWorkDir dir;
  lsm::OutputSink out;
  lsm::OutFile f;
  f.open(out.path("lines.txt"));
  f.write_line("first");
  f.write_line("");
  f.write_line("  third");
  f.close();
  EXPECT_EQ(read_text("Output/lines.txt"), "first\r\n\r\n  third\r\n");
}

TEST(Channels, ValuesAreWrittenInFifteenColumns) {
  TempWorkDir dir;
  lsm::OutputSink out;
  out.open_channel(2, "v.txt");
  out.write_value(2, 0.5);
  out.write_value(2, -1.25);
  out.write_value(2, 1e8);
  out.close_all_channels();
  EXPECT_EQ(read_text("Output/v.txt"), "       0.500000\r\n      -1.250000\r\n***************\r\n");
}

TEST(Channels, FilesThatGotAFieldTooWideAreListedOnce) {
  // Through a move to another file and back, and on two channels.
  TempWorkDir dir;
  lsm::OutputSink out;
  out.open_channel(5, "wide.txt");
  out.write_value(5, 1e8);
  out.write_value(5, -1e8);
  out.open_channel(5, "narrow.txt");
  out.write_value(5, 1.0);
  out.open_channel(6, "wide.txt");
  out.write_value(6, 1e9);
  out.open_channel(7, "later.txt");
  out.write_value(7, 2.0);
  out.write_value(7, 1e10);
  out.close_all_channels();
  const std::vector<std::string> over = out.channel_overflows();
  EXPECT_EQ(std::count(over.begin(), over.end(), out.path("wide.txt")), 1);
  EXPECT_EQ(std::count(over.begin(), over.end(), out.path("later.txt")), 1);
  EXPECT_EQ(std::count(over.begin(), over.end(), out.path("narrow.txt")), 0);
}

TEST(Channels, ReopeningTheSameFileContinuesIt) {
  TempWorkDir dir;
  lsm::OutputSink out;
  out.open_channel(3, "teta.txt");
  out.write_value(3, 1.0);
  out.write_value(3, 2.0);
  out.open_channel(3, "teta.txt");
  out.write_value(3, 3.0);
  out.close_all_channels();
  EXPECT_EQ(read_text("Output/teta.txt"),
            "       1.000000\r\n       2.000000\r\n       3.000000\r\n");
}

TEST(Channels, AnotherFileClosesTheOldOneAndReturningReplacesIt) {
  TempWorkDir dir;
  lsm::OutputSink out;
  out.open_channel(1, "a.txt");
  out.write_value(1, 1.0);
  out.write_value(1, 2.0);
  out.open_channel(1, "b.txt");
  // a.txt was closed by the move, so its lines are complete on disk already.
  EXPECT_EQ(read_text("Output/a.txt"), "       1.000000\r\n       2.000000\r\n");
  out.write_value(1, 5.0);
  out.open_channel(1, "a.txt");  // not the file the channel holds: replaced
  out.write_value(1, 9.0);
  out.close_all_channels();
  EXPECT_EQ(read_text("Output/a.txt"), "       9.000000\r\n");
  EXPECT_EQ(read_text("Output/b.txt"), "       5.000000\r\n");
}

TEST(Channels, ReplacedFileKeepsNothingOfItsOldContent) {
  TempWorkDir dir;
  lsm::OutputSink out;
  {
    std::ofstream old("Output/Val.txt", std::ios::binary);
    for (int i = 0; i < 1000; ++i) old << "  old content of an earlier run\r\n";
  }
  out.open_channel(7, "Val.txt");
  out.write_value(7, 4.0);
  out.close_all_channels();
  EXPECT_EQ(read_text("Output/Val.txt"), "       4.000000\r\n");
}

TEST(Channels, TwoChannelsOnDifferentFilesAreIndependent) {
  TempWorkDir dir;
  lsm::OutputSink out;
  out.open_channel(6, "Yv.txt");
  out.open_channel(9, "wage.txt");
  for (int i = 1; i <= 3; ++i) {
    out.write_value(6, i);
    out.write_value(9, -i);
  }
  out.open_channel(6, "Yv.txt");  // continued, as the result writer does
  out.write_value(6, 4.0);
  out.close_all_channels();
  EXPECT_EQ(read_text("Output/Yv.txt"),
            "       1.000000\r\n       2.000000\r\n       3.000000\r\n       4.000000\r\n");
  EXPECT_EQ(read_text("Output/wage.txt"),
            "      -1.000000\r\n      -2.000000\r\n      -3.000000\r\n");
}

TEST(Channels, RewindTakesBackWhatWasWrittenSinceTheMark) {
  // The marked state of each channel: written and continued, held and left
  // for another file, opened since, and a file of an earlier run opened but
  // not yet written (whose old lines the first line would cut off).
  TempWorkDir dir;
  { std::ofstream("Output/old.txt", std::ios::binary) << "  left by an earlier run\r\n"; }
  lsm::OutputSink out;
  out.open_channel(1, "a.txt");
  out.write_value(1, 1.0);
  out.open_channel(2, "b.txt");
  out.write_value(2, 2.0);
  out.open_channel(4, "old.txt");
  lsm::OutFile log;
  out.open(log, "log.txt");
  log.set_write_through(true);
  log.write_line("kept");
  const lsm::OutputSink::Mark files = out.mark();
  const lsm::OutFile::Mark logged = log.mark();
  out.write_value(1, 1e9);  // too wide: its note goes with the line
  out.open_channel(2, "c.txt");
  out.write_value(2, 3.0);
  out.open_channel(3, "d.txt");
  out.write_value(3, 4.0);
  out.write_value(4, 5.0);
  log.write_line("taken back");
  out.rewind(files);
  log.rewind(logged);
  EXPECT_TRUE(out.channel_overflows().empty());
  // Writing goes on where the cut left off.
  out.write_value(1, 6.0);
  out.write_value(2, 7.0);
  log.write_line("after");
  out.close_all_channels();
  log.close();
  EXPECT_EQ(read_text("Output/a.txt"), "       1.000000\r\n       6.000000\r\n");
  EXPECT_EQ(read_text("Output/b.txt"), "       2.000000\r\n");  // closed in between: kept
  EXPECT_EQ(read_text("Output/c.txt"), "       7.000000\r\n");
  EXPECT_EQ(read_text("Output/d.txt"), "");
  EXPECT_EQ(read_text("Output/old.txt"), "");
  EXPECT_EQ(read_text("Output/log.txt"), "kept\r\nafter\r\n");
}

TEST(Channels, MissingOutputFolderThrowsFileErrorNamingTheFile) {
  TempWorkDir dir(/*with_output=*/false);
  lsm::OutputSink out;
  try {
    out.open_channel(4, "kgrid.txt");
    FAIL() << "no error without an Output folder";
  } catch (const lsm::FileError& e) {
    EXPECT_EQ(e.file(), "Output/kgrid.txt");
    EXPECT_NE(std::string(e.what()).find("Output/kgrid.txt"), std::string::npos) << e.what();
  }
  lsm::OutFile log;
  EXPECT_THROW(log.open(out.path("Logfile.txt")), lsm::FileError);
  EXPECT_FALSE(std::filesystem::exists("Output"));
}

// What a path holds decides whether it takes a file's lines: a FIFO (with or
// without a reader) and a socket are refused at once, naming the path; a
// character device is written like a file.
TEST(OutFile, RefusesWhatIsNeitherAFileNorADevice) {
  TempWorkDir dir;
  lsm::OutputSink out;
  ASSERT_EQ(::mkfifo("Output/fifo.txt", 0666), 0);
  ASSERT_EQ(::mkfifo("Output/read.txt", 0666), 0);
  const int reader = ::open("Output/read.txt", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "Output/sock.txt");
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  for (const char* name : {"fifo.txt", "read.txt", "sock.txt"}) {
    const std::string path = out.path(name);
    lsm::OutFile f;
    try {
      f.open(path);
      f.write_line("never");
      FAIL() << path << " was opened";
    } catch (const lsm::FileError& e) {
      EXPECT_EQ(e.file(), path);
      EXPECT_STREQ(e.what(), ("cannot write file " + path + ": not a regular file").c_str());
    }
    EXPECT_FALSE(f.is_open()) << path;
  }
  char byte = 0;
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "a line reached the FIFO's reader";
  ::close(reader);
  ::close(sock);

  std::filesystem::create_symlink("/dev/null", "Output/null.txt");
  lsm::OutFile discard;
  discard.open(out.path("null.txt"));
  discard.write_line("gone");
  EXPECT_NO_THROW(discard.close());
}

// Written through, each line is in the file when write_line returns, and a
// write error comes from the line that meets it, not from the close.
TEST(OutFile, WriteThroughPutsEachLineInTheFileAtOnce) {
  TempWorkDir dir;
  lsm::OutputSink out;
  lsm::OutFile log;
  log.open(out.path("Logfile.txt"));
  log.set_write_through(true);
  log.write_line("");
  log.write_line("kss =   628.826858");
  EXPECT_EQ(read_text("Output/Logfile.txt"), "\r\nkss =   628.826858\r\n");

  std::filesystem::create_symlink("/dev/full", "Output/full.txt");
  lsm::OutFile full;
  full.open(out.path("full.txt"));
  full.set_write_through(true);
  try {
    full.write_line("");
    FAIL() << "a line was written to /dev/full";
  } catch (const lsm::FileError& e) {
    EXPECT_STREQ(e.what(), "cannot write file Output/full.txt: No space left on device");
  }
}

// Two sinks at once, on two folders, each with its own channels: the same
// channel and file name write two files, and a file one sink has open is
// not continued by the other. A sink that goes without closing its channels
// (a run ending on an error) leaves every line written, and its lock goes
// with it.
TEST(OutputSink, EachSinkHasItsOwnFolderChannelsAndLock) {
  TempWorkDir dir;
  std::filesystem::create_directory("Other");
  {
    lsm::OutputSink first;
    {
      lsm::OutputSink second("Other", lsm::Links::replace);
      EXPECT_EQ(first.lock_folder(), 0);
      EXPECT_EQ(second.lock_folder(), 0);
      lsm::OutputSink again;
      EXPECT_EQ(again.lock_folder(), EWOULDBLOCK);
      first.open_channel(1, "teta.txt");
      second.open_channel(1, "teta.txt");
      first.write_value(1, 1.0);
      second.write_value(1, 2.0);
      first.open_channel(1, "teta.txt");  // its own file, continued
      first.write_value(1, 3.0);
      EXPECT_EQ(second.path("teta.txt"), "Other/teta.txt");
    }
    EXPECT_EQ(read_text("Other/teta.txt"), "       2.000000\r\n");
    lsm::OutputSink other("Other");
    EXPECT_EQ(other.lock_folder(), 0);
  }
  EXPECT_EQ(read_text("Output/teta.txt"), "       1.000000\r\n       3.000000\r\n");
  lsm::OutputSink after;
  EXPECT_EQ(after.lock_folder(), 0);
}

// Under Links::replace the sink's channels and the files it opens put a
// file of the folder in place of a link at the name; under Links::follow
// the link's target takes the lines.
TEST(OutputSink, ItsRuleForLinksAppliesToEveryFileItOpens) {
  TempWorkDir dir;
  {
    std::ofstream target("target.txt", std::ios::binary);
    target << "kept\n";
  }
  std::filesystem::create_symlink("../target.txt", "Output/Val.txt");
  std::filesystem::create_symlink("../target.txt", "Output/Logfile.txt");
  {
    lsm::OutputSink out("Output", lsm::Links::replace);
    out.open_channel(2, "Val.txt");
    out.write_value(2, 1.0);
    lsm::OutFile log;
    out.open(log, "Logfile.txt");
    log.write_line("log");
    log.close();
    out.close_all_channels();
  }
  EXPECT_FALSE(std::filesystem::is_symlink("Output/Val.txt"));
  EXPECT_FALSE(std::filesystem::is_symlink("Output/Logfile.txt"));
  EXPECT_EQ(read_text("Output/Val.txt"), "       1.000000\r\n");
  EXPECT_EQ(read_text("Output/Logfile.txt"), "log\r\n");
  EXPECT_EQ(read_text("target.txt"), "kept\n");
  std::filesystem::create_symlink("../target.txt", "Output/Kdec.txt");
  {
    lsm::OutputSink out;
    out.open_channel(3, "Kdec.txt");
    out.write_value(3, 2.0);
  }
  EXPECT_EQ(read_text("target.txt"), "       2.000000\r\n");
}

}  // namespace
