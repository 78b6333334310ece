// lsm._core: the model's library in a Python process. A solve runs on a
// thread of its own, with the floating-point mode, kernel and scheduler of a
// program's start-up, its console and status lines queued for the caller and
// a cancel flag its team looks at before every sweep; the calling thread,
// without the GIL, waits for it, hands the queued lines to Python and polls
// for signals, so that Ctrl-C ends a solve within a sweep and other Python
// threads run (and solve) meanwhile. The package lsm (tools/lsm/lsm) builds
// the public interface on these functions.
#include <dlfcn.h>
#include <netcdf.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <xmmintrin.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/calibration_file.hpp"
#include "driver/digest.hpp"
#include "driver/driver.hpp"
#include "driver/lsm_run.hpp"
#include "driver/progress.hpp"
#include "engine/team.hpp"
#include "lsm_revision.hpp"  // LSM_REVISION
#include "model/output/channels.hpp"
#include "model/output/console.hpp"
#include "model/output/files.hpp"
#include "model/output/solution_file.hpp"
#include "model/setup/setup.hpp"
#include "model/solvers/solvers.hpp"
#include "model/solvers/wagerule.hpp"

#ifndef LSM_VERSION
#define LSM_VERSION "unknown"
#endif

namespace py = pybind11;

namespace {

using namespace lsm;

// The extension's own file and the SHA-256 of its bytes: the program that
// run.toml names for a solve made through the module.
ProgramIdentity module_identity() {
  ProgramIdentity id;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&module_identity), &info) == 0 || info.dli_fname == nullptr) {
    return id;
  }
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) return id;
  id.path = path.string();
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.good() || in.eof()) id.sha256 = sha256_hex(bytes);
  return id;
}

// NetCDF turns HDF5's printing of its error stack off on the thread that
// first uses it, and HDF5 keeps that choice per thread: on the others, the
// attributes NetCDF looks for and does not find (the normal course of
// reading a file) print pages of "HDF5-DIAG" on standard error. Turned off
// here for the calling thread too, through the HDF5 that NetCDF loaded.
void quiet_hdf5() {
  using SetAuto = int (*)(std::int64_t, void*, void*);
  static const auto set_auto = reinterpret_cast<SetAuto>(dlsym(RTLD_DEFAULT, "H5Eset_auto2"));
  if (set_auto != nullptr) set_auto(0, nullptr, nullptr);  // H5E_DEFAULT
}

const ProgramIdentity& identity() {
  static const ProgramIdentity id = module_identity();
  return id;
}

// The kinds of line a solve hands its caller.
enum class Line { console, status, notice };

// What the solve's thread hands the waiting caller: console and status
// lines and notices, then its end.
struct SolveChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Line, std::string>> lines;  // (kind, text)
  bool done = false;
  std::atomic<bool> cancel{false};

  void push(Line kind, std::string_view text) {
    {
      const std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(kind, std::string(text));
    }
    cv.notify_one();
  }
  void finish() {
    {
      const std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_one();
  }
};

// How a solve ended, for the package to raise or return.
struct SolveEnd {
  std::string status = "ok";  // ok, not_finite, file_error, start_error, cancelled, error
  std::string message;
  std::string block, array, state;
  int iteration = 0;
  bool converged = false;
  std::vector<std::string> capped, overflowed;
  std::string caps;  // the lines lsm solve writes on standard error for the caps hit
  int iterations = 0;
  double errQ = 0.0;
};

py::dict end_dict(const SolveEnd& e) {
  py::dict d;
  d["status"] = e.status;
  d["message"] = e.message;
  d["block"] = e.block;
  d["array"] = e.array;
  d["state"] = e.state;
  d["iteration"] = e.iteration;
  d["converged"] = e.converged;
  d["capped"] = e.capped;
  d["overflowed"] = e.overflowed;
  d["caps"] = e.caps;
  d["iterations"] = e.iterations;
  d["errQ"] = e.errQ;
  return d;
}

// The solve itself, on its own thread: cal into folder, as lsm solve does.
void solve_on_thread(const Calibration& cal, const std::string& folder, int threads,
                     const std::string& start, bool want_console, SolveChannel& channel,
                     SolveEnd& end) {
  set_fp_mode();
  quiet_hdf5();  // a start's file is read on this thread
  // The choices of the environment, as a program's start-up makes them
  // (checked by the package before it calls).
  choose_kernel();
  choose_scheduler();
  set_solver_threads(threads);
  engine::current().settings().cancel = &channel.cancel;
  const ConsoleRedirect console([&channel, want_console](std::string_view s) {
    if (want_console) channel.push(Line::console, s);
  });
  // Status lines and notices (a team that got fewer threads than it asked
  // for) go to the caller, never to standard error.
  const StatusRedirect status(
      "lsm", [&channel](std::string_view s) { channel.push(Line::status, s); },
      [&channel](std::string_view s) { channel.push(Line::notice, s); });
  try {
    RunRequest request;
    request.version = LSM_VERSION;
    request.revision = LSM_REVISION;
    request.binary = identity();
    request.threads = solver_threads();
    if (!start.empty()) {
      const std::string file = start_file_of(start);
      try {
        request.start_header = usable_start_header(file, cal);
      } catch (const SolutionFileError& e) {
        end.status = "start_error";
        end.message = e.what();
        channel.finish();
        return;
      }
      request.start = start;
    }
    OutputSink out(folder, Links::replace);
    const int lock_err = out.lock_folder();
    if (lock_err == EWOULDBLOCK) {
      end.status = "file_error";
      end.message = "the output folder " + folder + " is in use by another run";
    } else if (lock_err != 0) {
      end.status = "file_error";
      end.message = "cannot lock the output folder " + folder + ": " + std::strerror(lock_err);
    } else {
      const RunOutcome run = solve_run(out, cal, request);
      end.converged = run.converged;
      end.capped = capped_loops(run.summary);
      end.overflowed = run.summary.overflowed;
      end.caps = caps_report("lsm", cal, run.summary);
      end.iterations = run.summary.outer.iterations;
      end.errQ = run.summary.outer.change;
    }
  } catch (const NotFiniteError& e) {
    end.status = "not_finite";
    end.message = e.what();
    end.block = e.block;
    end.array = e.array;
    end.state = e.state;
    end.iteration = e.iteration;
  } catch (const FileError& e) {
    end.status = "file_error";
    end.message = e.what();
  } catch (const SolutionFileError& e) {
    end.status = "start_error";
    end.message = e.what();
  } catch (const engine::SolveCancelled& e) {
    end.status = "cancelled";
    end.message = e.what();
  } catch (const std::bad_alloc&) {
    end.status = "error";
    end.message = "out of memory";
  } catch (const std::exception& e) {
    end.status = "error";
    end.message = e.what();
  } catch (...) {
    end.status = "error";
    end.message = "the solve ended on an unknown exception";
  }
  channel.finish();
}

py::dict solve(const Calibration& cal, const std::string& folder, int threads,
               const std::string& start, const py::object& on_status, const py::object& on_console,
               const py::object& cancelled, const py::object& on_notice) {
  quiet_hdf5();
  SolveChannel channel;
  SolveEnd end;
  const bool want_console = !on_console.is_none();
  std::thread worker(solve_on_thread, std::cref(cal), std::cref(folder), threads, std::cref(start),
                     want_console, std::ref(channel), std::ref(end));
  std::optional<py::error_already_set> raised;  // a callback's exception or a signal's
  std::exception_ptr failed;  // another exception of a callback (a result not a bool, say)
  for (;;) {
    std::deque<std::pair<Line, std::string>> lines;
    bool finished = false;
    {
      const py::gil_scoped_release no_gil;
      std::unique_lock<std::mutex> lock(channel.mu);
      channel.cv.wait_for(lock, std::chrono::milliseconds(100),
                          [&channel] { return channel.done || !channel.lines.empty(); });
      lines.swap(channel.lines);
      finished = channel.done;
    }
    for (const auto& [kind, text] : lines) {
      if (raised || failed) break;
      const py::object& target = kind == Line::status    ? on_status
                                 : kind == Line::console ? on_console
                                                         : on_notice;
      if (target.is_none()) continue;
      try {
        target(text);
      } catch (py::error_already_set& e) {
        raised.emplace(std::move(e));
        channel.cancel = true;
      } catch (...) {
        failed = std::current_exception();
        channel.cancel = true;
      }
    }
    if (!raised && !failed && PyErr_CheckSignals() != 0) {
      raised.emplace();
      channel.cancel = true;
    }
    if (!raised && !channel.cancel && !cancelled.is_none()) {
      try {
        if (cancelled().cast<bool>()) channel.cancel = true;
      } catch (py::error_already_set& e) {
        raised.emplace(std::move(e));
        channel.cancel = true;
      } catch (...) {
        failed = std::current_exception();
        channel.cancel = true;
      }
    }
    if (finished) break;
  }
  {
    const py::gil_scoped_release no_gil;
    worker.join();
  }
  if (raised) throw std::move(*raised);
  if (failed) std::rethrow_exception(failed);
  return end_dict(end);
}

// A calibration from its sources, as lsm resolve puts it together:
// (calibration, its TOML text, the note). Raises ValueError with the
// message of the first fault.
py::tuple resolve(const std::string& file, const std::string& wage,
                  const std::vector<std::string>& sets) {
  CalibrationSources sources;
  sources.file = file;
  sources.wage = wage;
  sources.sets = sets;
  ResolvedCalibration r = resolve_calibration(sources);
  const std::string text = calibration_toml(r.build.cal, false);
  return py::make_tuple(r.build.cal, text, r.note);
}

CalibrationSources sources_of(const std::string& file, const std::string& wage,
                              const std::vector<std::string>& sets) {
  CalibrationSources sources;
  sources.file = file;
  sources.wage = wage;
  sources.sets = sets;
  return sources;
}

template <typename T>
py::array_t<T> path_array(const Path<T>& p, int months) {
  py::array_t<T> a(months);
  auto v = a.template mutable_unchecked<1>();
  for (int t = 1; t <= months; ++t) v(t - 1) = p(t);
  return a;
}

// The simulated months 1 .. periods of cal's productivity path under the
// solution of the file at path (of cal's grid sizes): the series of the
// solve's own simulation when cal is the calibration it was solved for.
py::dict simulate_solution(const Calibration& cal, const std::string& path) {
  std::unique_ptr<ModelState> m;
  {
    const py::gil_scoped_release no_gil;
    const unsigned int caller_mode = _mm_getcsr();
    set_fp_mode();
    try {
      const SolutionHeader h = read_solution_header(path);
      if (h.nk != cal.nk || h.nu != cal.nu || h.nz != cal.nz) {
        throw SolutionFileError(path + ": not of this calibration's grid sizes", false);
      }
      m = make_model_state(cal);
      const WageRule& rule = wage_rule(cal.wage);
      set_up_model(m->c, rule, m->ss, m->grids, m->prod, m->prices, m->wages, m->tightness,
                   m->dividends, m->flows, m->hh);
      start_from_file(path)(*m);
      rule.update_wage(m->c, m->ss, m->prices.Yv, m->tightness.teta, m->wages.wage);
      dividends(m->ss, m->grids, m->prices, m->wages, m->tightness, m->dividends.div);
      simulate(m->c, m->ss, m->grids, m->prod, m->prices, m->wages, m->tightness, m->dividends,
               m->flows, m->state_prices, m->hh, m->sim);
    } catch (...) {
      _mm_setcsr(caller_mode);
      throw;
    }
    _mm_setcsr(caller_mode);
  }
  const int n = cal.periods;
  py::dict d;
  d["Zdata"] = path_array(m->prod.Zdata, n);
  d["iZdata"] = path_array(m->prod.iZdata, n);
  const std::pair<const char*, const PathArr*> series[] = {
      {"Kdata", &m->sim.Kdata},         {"Udata", &m->sim.Udata},
      {"tetadata", &m->sim.tetadata},   {"Qdata", &m->sim.Qdata},
      {"iratedata", &m->sim.iratedata}, {"ddata", &m->sim.ddata},
      {"wagedata", &m->sim.wagedata},   {"vdata", &m->sim.vdata},
      {"Cdata", &m->sim.Cdata},         {"Ldata", &m->sim.Ldata},
      {"Ydata", &m->sim.Ydata},         {"proddata", &m->sim.proddata}};
  for (const auto& [name, p] : series) d[name] = path_array(*p, n);
  py::array_t<double> investment_path(n);
  auto v = investment_path.mutable_unchecked<1>();
  for (int t = 1; t <= n; ++t) v(t - 1) = investment(m->c, m->sim, t);
  d["Idata"] = investment_path;
  return d;
}

}  // namespace

PYBIND11_MODULE(_core, mod) {
  mod.doc() = "The labour-search model's library (use the package lsm, not this module).";
  // NetCDF quiets HDF5's error stack on the thread that first uses it; that
  // is this one (which reads the solutions with xarray), not a solve's.
  nc_initialize();
  quiet_hdf5();
  py::class_<Calibration>(mod, "CalibrationValue", "A resolved calibration (opaque).")
      .def_readonly("nk", &Calibration::nk)
      .def_readonly("nu", &Calibration::nu)
      .def_readonly("nz", &Calibration::nz)
      .def_readonly("periods", &Calibration::periods)
      .def_readonly("burn_in", &Calibration::burn_in);
  py::register_exception<CalibrationError>(mod, "CalibrationFault", PyExc_ValueError);
  py::register_exception<SolutionFileError>(mod, "SolutionFileFault", PyExc_OSError);
  mod.def("resolve", &resolve, py::arg("file"), py::arg("wage"), py::arg("sets"),
          "(calibration, TOML text, note) of a file, a wage rule and KEY=VALUE settings.");
  mod.def("keys_json", &calibration_keys_json, "The key table as JSON.");
  mod.def(
      "resolved_json",
      [](const std::string& file, const std::string& wage, const std::vector<std::string>& sets) {
        return resolved_json(resolve_calibration(sources_of(file, wage, sets)));
      },
      py::arg("file"), py::arg("wage"), py::arg("sets"),
      "A resolved calibration as JSON (lsm resolve --format json).");
  mod.def(
      "resolved_points_json",
      [](const std::string& file, const std::string& wage, const std::vector<std::string>& sets,
         const std::string& points) {
        return resolved_points_json(sources_of(file, wage, sets), points);
      },
      py::arg("file"), py::arg("wage"), py::arg("sets"), py::arg("points"),
      "Each point of a points file resolved, as JSON (lsm resolve --format json --points).");
  mod.def(
      "template_toml",
      [](const std::string& wage) {
        return calibration_toml(
            builtin_calibration(wage == "bargained" ? Variant::bargained : Variant::rigid), true);
      },
      py::arg("wage"), "The built-in calibration of a wage rule as an annotated template.");
  mod.def("solve", &solve, py::arg("calibration"), py::arg("folder"), py::arg("threads"),
          py::arg("start"), py::arg("on_status"), py::arg("on_console"),
          py::arg("cancelled") = py::none(), py::arg("on_notice") = py::none(),
          "Solves a calibration into a folder, writing lsm solve's files; a dict of how it ended.");
  mod.def("simulate", &simulate_solution, py::arg("calibration"), py::arg("solution_file"),
          "The simulated series of a calibration under a solution file's policies.");
  mod.def(
      "kernel_choice_valid", [] { return choose_kernel() && choose_scheduler(); },
      "Whether SOLVERS_KERNEL and SOLVERS_SCHEDULER name a kernel and a scheduler.");
  mod.def(
      "identity",
      [] {
        const ProgramIdentity& id = identity();
        return py::make_tuple(id.path, id.sha256);
      },
      "(path, SHA-256) of this extension, as run.toml records them.");
  mod.def("quiet_hdf5", &quiet_hdf5,
          "Turns HDF5's printing of its error stack off on the calling thread.");
  mod.attr("version") = LSM_VERSION;
  mod.attr("revision") = LSM_REVISION;
}
