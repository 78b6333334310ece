// The processors a team may use: the CPU quota of the process's control
// groups, the affinity mask, and the thread count asked for by default.
#include <gtest/gtest.h>
#include <omp.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/team.hpp"
#include "onprocessors.hpp"
#include "platform/cgroup_quota.hpp"
#include "platform/processors.hpp"

namespace {

using namespace lsm;
using test_util::OnProcessors;

// A fresh temporary folder, removed with what it holds at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string templ = (std::filesystem::temp_directory_path() / "lsm-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = templ;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return folder; }

 private:
  std::filesystem::path folder;
};

// A folder of made-up control-group files: a mountinfo with a cgroup v2
// hierarchy mounted on v2/ (its root the group root), a v1 hierarchy with the
// cpu controller on "v1 cpu/" (a blank in the path, escaped as mountinfo
// does) and a file system that is neither; a cgroup file; and the groups'
// quota files.
class FakeCgroups {
 public:
  explicit FakeCgroups(const std::string& v2_root = "/") {
    write("mountinfo",
          "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
          "30 22 0:26 " +
              v2_root + " " + (work_dir.path() / "v2").string() +
              " rw,nosuid,nodev shared:4 - cgroup2 cgroup2 rw,nsdelegate\n"
              "31 22 0:27 / " +
              (work_dir.path() / "v1\\040cpu").string() +
              " rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
              "32 22 0:28 / " +
              (work_dir.path() / "v1mem").string() + " rw,nosuid - cgroup cgroup rw,memory\n");
  }
  void write(const std::string& rel_path, const std::string& text) const {
    const std::filesystem::path p = work_dir.path() / rel_path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  int cpus() const { return cgroup_cpus(file("cgroup").c_str(), file("mountinfo").c_str()); }
  int usable() const {
    return usable_processors(file("cgroup").c_str(), file("mountinfo").c_str());
  }

 private:
  std::string file(const char* name) const { return (work_dir.path() / name).string(); }
  TempFolder work_dir;
};

TEST(ThreadCount, CgroupQuotaReadFromTheGroupsOfTheProcess) {
  // Each case: the process's cgroup file, the quota files, and the
  // processors the quotas allow (0: none applies).
  struct Case {
    const char* what;
    const char* cgroup;
    std::map<std::string, std::string> files;
    int cpus;
    const char* v2_root = "/";
  };
  const Case cases[] = {
      {"v2, own group, rounded up", "0::/a/b\n", {{"v2/a/b/cpu.max", "150000 100000\n"}}, 2},
      {"v2, exactly one", "0::/a\n", {{"v2/a/cpu.max", "100000 100000\n"}}, 1},
      {"v2, less than one", "0::/a\n", {{"v2/a/cpu.max", "20000 100000\n"}}, 1},
      {"v2, no quota", "0::/a\n", {{"v2/a/cpu.max", "max 100000\n"}}, 0},
      {"v2, the quota of a group above",
       "0::/a/b\n",
       {{"v2/a/cpu.max", "300000 100000\n"}, {"v2/a/b/cpu.max", "max 100000\n"}},
       3},
      {"v2, the smallest on the way up",
       "0::/a/b\n",
       {{"v2/cpu.max", "800000 100000\n"},
        {"v2/a/cpu.max", "200000 100000\n"},
        {"v2/a/b/cpu.max", "500000 100000\n"}},
       2},
      {"v2, a group below the mount's root (a container's view)",
       "0::/docker/c1\n",
       {{"v2/cpu.max", "250000 100000\n"}},
       3,
       "/docker/c1"},
      {"v1, cpu among the controllers",
       "5:memory:/x\n4:cpu,cpuacct:/x\n",
       {{"v1 cpu/x/cpu.cfs_quota_us", "400000\n"}, {"v1 cpu/x/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1, no quota",
       "4:cpu,cpuacct:/x\n",
       {{"v1 cpu/x/cpu.cfs_quota_us", "-1\n"}, {"v1 cpu/x/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1, a hierarchy without cpu",
       "5:memory:/x\n",
       {{"v1mem/x/cpu.cfs_quota_us", "100000\n"}, {"v1mem/x/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 and v2 both: the smaller",
       "4:cpu,cpuacct:/x\n0::/a\n",
       {{"v1 cpu/x/cpu.cfs_quota_us", "300000\n"},
        {"v1 cpu/x/cpu.cfs_period_us", "100000\n"},
        {"v2/a/cpu.max", "500000 100000\n"}},
       3},
      {"unreadable quota", "0::/a\n", {{"v2/a/cpu.max", "lots\n"}}, 0},
      {"no quota files", "0::/a\n4:cpu:/x\n", {}, 0},
  };
  for (const Case& c : cases) {
    const FakeCgroups groups(c.v2_root);
    groups.write("cgroup", c.cgroup);
    for (const auto& [path, text] : c.files) groups.write(path, text);
    EXPECT_EQ(groups.cpus(), c.cpus) << c.what;
  }
  const FakeCgroups none;
  EXPECT_EQ(none.cpus(), 0) << "no cgroup file";
}

TEST(ThreadCount, TheProcessorsOfTheMaskAndTheQuotaTheSmallerWins) {
  // The process put on one and on two of its processors (as taskset does),
  // with no quota, a quota of one processor and a quota of more.
  for (const int n : {1, 2}) {
    const OnProcessors on(n);
    if (!on.ok()) GTEST_SKIP() << "fewer than " << n << " processors";
    const FakeCgroups groups;
    groups.write("cgroup", "0::/a\n");
    EXPECT_EQ(groups.usable(), n) << n << " processors, no quota";
    groups.write("v2/a/cpu.max", "50000 100000\n");
    EXPECT_EQ(groups.usable(), 1) << n << " processors, half a processor's quota";
    groups.write("v2/a/cpu.max", "700000 100000\n");
    EXPECT_EQ(groups.usable(), n) << n << " processors, a quota of 7";
  }
}

TEST(ThreadCount, DefaultIsTheUsableProcessorsUnlessOmpNumThreadsGivesOne) {
  // OpenMP read OMP_NUM_THREADS at start-up (the unit tests run with 1); a
  // value it cannot take leaves the default.
  const OnProcessors on(2);
  if (!on.ok() || omp_get_max_threads() == 2) GTEST_SKIP() << "no two different counts here";
  const char* const saved = std::getenv("OMP_NUM_THREADS");
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  const std::pair<const char*, int> cases[] = {
      {nullptr, usable_processors()}, {"", usable_processors()},
      {"many", usable_processors()},  {"0", usable_processors()},
      {"3", omp_get_max_threads()},   {" 4,2", omp_get_max_threads()}};
  for (const auto& [value, threads] : cases) {
    if (value == nullptr) {
      unsetenv("OMP_NUM_THREADS");
    } else {
      setenv("OMP_NUM_THREADS", value, 1);
    }
    EXPECT_EQ(solver_threads(), threads) << "OMP_NUM_THREADS " << (value ? value : "unset");
  }
  if (keep) {
    setenv("OMP_NUM_THREADS", keep->c_str(), 1);
  } else {
    unsetenv("OMP_NUM_THREADS");
  }
}

}  // namespace
