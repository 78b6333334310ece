#include "platform/cgroup_quota.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace lsm {

namespace {

// Whether s lists word among its comma-separated words.
bool listed(const std::string& s, const std::string& word) {
  std::istringstream in(s);
  std::string w;
  while (std::getline(in, w, ',')) {
    if (w == word) return true;
  }
  return false;
}

// A path of mountinfo with its octal escapes (\040 for a blank) decoded.
std::string unescaped(const std::string& s) {
  const auto octal = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Where a control-group hierarchy is mounted: the group that is its root,
// and the folder.
struct CgroupMount {
  std::string root;
  std::string folder;
};

// The mount of the cgroup v2 hierarchy (v2) or of the v1 hierarchy with the
// cpu controller, from a file laid out as /proc/self/mountinfo: mount id,
// parent id, device, root, mount point, options, optional fields, "-", file
// system type, source, super options.
bool find_mount(const char* mountinfo_file, bool v2, CgroupMount& mount) {
  std::ifstream in(mountinfo_file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (dash - f.begin() < 6 || f.end() - dash < 4) continue;
    const std::string& type = dash[1];
    if (v2 ? type != "cgroup2" : type != "cgroup" || !listed(dash[3], "cpu")) continue;
    mount = {unescaped(f[3]), unescaped(f[4])};
    return true;
  }
  return false;
}

// The whole numbers of a file, in order (as many as can be read).
std::vector<long long> numbers_in(const std::string& file, bool max_is_none) {
  std::ifstream in(file);
  std::vector<long long> v;
  std::string w;
  while (in >> w) {
    if (max_is_none && w == "max") {
      v.push_back(-1);
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(w.c_str(), &end, 10);
    if (end == w.c_str() || *end != '\0' || errno != 0) break;
    v.push_back(n);
  }
  return v;
}

// The processors the quota of the group in folder allows, rounded up; 0 for
// none. cgroup v2 writes "quota period" (quota "max" for none) into
// cpu.max; v1 writes the quota (-1 for none) and the period into files of
// their own.
int quota_cpus(const std::string& folder, bool v2) {
  long long quota = -1;
  long long period = 0;
  if (v2) {
    const std::vector<long long> v = numbers_in(folder + "/cpu.max", true);
    if (v.size() < 2) return 0;
    quota = v[0];
    period = v[1];
  } else {
    const std::vector<long long> q = numbers_in(folder + "/cpu.cfs_quota_us", false);
    const std::vector<long long> p = numbers_in(folder + "/cpu.cfs_period_us", false);
    if (q.empty() || p.empty()) return 0;
    quota = q[0];
    period = p[0];
  }
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<int>(std::min<long long>(cpus, std::numeric_limits<int>::max()));
}

}  // namespace

int cgroup_cpus(const char* cgroup_file, const char* mountinfo_file) {
  // Lines "hierarchy:controllers:group": hierarchy 0 with no controllers is
  // cgroup v2; a v1 hierarchy counts where cpu is among its controllers.
  // Every group from the process's own up to the root of its mount may
  // hold a quota; the smallest applies.
  std::ifstream in(cgroup_file);
  std::string line;
  int fewest = 0;
  while (std::getline(in, line)) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const bool v2 = line.compare(0, a, "0") == 0 && controllers.empty();
    if (!v2 && !listed(controllers, "cpu")) continue;
    CgroupMount mount;
    if (!find_mount(mountinfo_file, v2, mount)) continue;
    std::string group = line.substr(b + 1);
    // The group's path below the mount's root; a group outside it (or a
    // root the file does not show) is taken as the root itself.
    if (mount.root != "/") {
      const bool inside = group.compare(0, mount.root.size(), mount.root) == 0 &&
                          (group.size() == mount.root.size() || group[mount.root.size()] == '/');
      group = inside ? group.substr(mount.root.size()) : "";
    }
    while (!group.empty() && group.back() == '/') group.pop_back();
    for (;;) {
      const int n = quota_cpus(mount.folder + group, v2);
      if (n > 0 && (fewest == 0 || n < fewest)) fewest = n;
      if (group.empty()) break;
      group.erase(group.rfind('/'));
    }
  }
  return fewest;
}

}  // namespace lsm
