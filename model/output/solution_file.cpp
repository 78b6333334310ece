/*
 * Turns a solved model into a NetCDF file and loads such a file's arrays back as starting values.
 * For writing, Writer defines dimensions, variables and attributes while it collects pointers to
 * the values, then copies the values out in one pass at the end. Dimensions must come before the
 * variables that name them, and the pointers must stay valid until that last pass. For reading, a
 * variable's type and dimension names are checked before NetCDF copies it into memory. NcHandle
 * holds the open file in both directions; a failed write surfaces as FileError, an unusable input
 * as SolutionFileError.
 */
#include "model/output/solution_file.hpp"

#include <netcdf.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "model/output/channels.hpp"
#include "model/output/files.hpp"

namespace lsm {

namespace {

// The dimension names of each shape, in the file's (C) order: the model's
// indices reversed.
const std::initializer_list<const char*> node_dims = {"iu", "iK", "iz", "ik"};
const std::initializer_list<const char*> state_dims = {"iu", "iK", "iz"};
// izp comes last because it is the model's first index, the one that varies fastest in Q(izp, iz,
// iK, iu).
const std::initializer_list<const char*> price_dims = {"iu", "iK", "iz", "izp"};

// An open NetCDF file, closed when it goes out of scope (the close of a file
// being written is checked by the writer itself).
class NcHandle {
 public:
  NcHandle() = default;
  // A copy would hold the same id, and the file would be closed twice.
  NcHandle(const NcHandle&) = delete;
  NcHandle& operator=(const NcHandle&) = delete;
  ~NcHandle() {
    // The status is dropped here because a destructor must not throw; a negative id means that
    // nothing is open.
    if (id >= 0) nc_close(id);
  }
  // Closes the file; the status of the close.
  int close() {
    // Closing twice is harmless: the second call finds no id and reports success.
    if (id < 0) return NC_NOERR;
    const int status = nc_close(id);
    // Cleared even when the close failed, so that the destructor does not try the same id again.
    id = -1;
    return status;
  }
  int id = -1;
};

// Defines the file in define mode, then writes its arrays.
class Writer {
 public:
  // file serves only for error messages; the caller passes the final path, so an error names that
  // and not the temporary file.
  Writer(int ncid, std::string file) : ncid(ncid), file(std::move(file)) {}

  // Turns a NetCDF error status into an exception, which leaves the clean-up to the one catch
  // block in write_solution_file.
  void ok(int status) const {
    if (status != NC_NOERR) throw FileError(file, nc_strerror(status));
  }

  void dim(const char* name, int length) {
    int id = 0;
    ok(nc_def_dim(ncid, name, static_cast<std::size_t>(length), &id));
    // Kept by name for var, which can use only dimensions defined before it.
    dims[name] = id;
  }

  // A variable of the named dimensions with its long_name and units (none
  // when units is null); its values are written after the definitions.
  int var(const char* name, nc_type type, std::initializer_list<const char*> dim_names,
          const char* long_name, const char* units) {
    std::vector<int> ids;
    // The order of the names is the order of the file's dimensions, slowest first. An undefined
    // name makes at() throw std::out_of_range.
    for (const char* d : dim_names) ids.push_back(dims.at(d));
    int id = 0;
    ok(nc_def_var(ncid, name, type, static_cast<int>(ids.size()), ids.data(), &id));
    text(id, "long_name", long_name);
    if (units != nullptr) text(id, "units", units);
    return id;
  }

  // Defines the variable now but keeps only the pointer to its values: the array must neither move
  // nor be freed before write_values, and must hold as many values as the dimensions multiply to.
  void doubles(const char* name, std::initializer_list<const char*> dim_names,
               const char* long_name, const char* units, const double* values) {
    pending.emplace_back(var(name, NC_DOUBLE, dim_names, long_name, units), values);
  }

  void ints(const char* name, std::initializer_list<const char*> dim_names, const char* long_name,
            const char* units, const int* values) {
    pending_ints.emplace_back(var(name, NC_INT, dim_names, long_name, units), values);
  }

  // A series over the months 1 .. months, copied out of its path.
  template <typename P>
  void series(const char* name, const char* long_name, const char* units, const P& path,
              int months) {
    std::vector<double> v;
    v.reserve(static_cast<std::size_t>(months));
    // path is anything callable with a month, an array or a lambda. Month 1 lands in element 0,
    // and months past the last are left out, such as the extra one that makezpath draws into
    // Zdata.
    for (int t = 1; t <= months; ++t) v.push_back(static_cast<double>(path(t)));
    buffers.push_back(std::move(v));
    // The pointer is taken from the stored copy, after the move, since v itself is gone when this
    // returns.
    doubles(name, {"month"}, long_name, units, buffers.back().data());
  }

  void text(int var_id, const char* name, const std::string& value) const {
    // The length is passed without the terminating null, so a reader has to ask for the length
    // first, as read_solution_header does.
    ok(nc_put_att_text(ncid, var_id, name, value.size(), value.c_str()));
  }

  // Leaves define mode and writes every variable's values.
  void write_values() {
    ok(nc_enddef(ncid));
    // Each call writes the whole variable, reading as many values from the pointer as its
    // dimensions give; nothing here checks the array's length.
    for (const auto& [id, values] : pending) ok(nc_put_var_double(ncid, id, values));
    for (const auto& [id, values] : pending_ints) ok(nc_put_var_int(ncid, id, values));
  }

  int ncid;
  std::string file;

 private:
  std::map<std::string, int> dims;
  // Variable ids with borrowed pointers, in the order of definition.
  std::vector<std::pair<int, const double*>> pending;
  std::vector<std::pair<int, const int*>> pending_ints;
  // The series' copies; a vector of vectors keeps each copy's storage when
  // it grows.
  std::vector<std::vector<double>> buffers;
};

// Defines the whole file and then writes it. The call of write_values belongs in this function
// because month_numbers and states are locals whose storage the writer still points to.
void define_and_write(Writer& w, const ModelState& m, const SolutionFacts& facts) {
  const int months = m.c.periods;
  w.dim("ik", m.shape.nk);
  w.dim("iK", m.shape.nK);
  w.dim("iu", m.shape.nu);
  w.dim("iz", m.shape.nz);
  // As long as iz but a dimension of its own, so that trZ and Q name the current and the next
  // state apart and a reader can detect swapped axes.
  w.dim("izp", m.shape.nz);
  w.dim("month", months);

  // Coordinates: the grid values of each index.
  w.doubles("ik", {"ik"}, "own capital", "units of capital", m.grids.kgrid.data());
  // Own and aggregate capital lie on the same grid, so nK must equal nk; read_solution_header
  // refuses a file where the two lengths differ.
  w.doubles("iK", {"iK"}, "aggregate capital", "units of capital", m.grids.kgrid.data());
  w.doubles("iu", {"iu"}, "unemployment rate", "1", m.grids.urategrid.data());
  w.doubles("iz", {"iz"}, "productivity", "1", m.grids.zgrid.data());
  w.doubles("izp", {"izp"}, "next-period productivity", "1", m.grids.zgrid.data());
  std::vector<int> month_numbers;
  // The vector is filled completely before its data pointer is handed over, as a later push_back
  // could move the storage.
  for (int t = 1; t <= months; ++t) month_numbers.push_back(t);
  w.ints("month", {"month"}, "month of the simulation", "month", month_numbers.data());

  // The grids and the productivity chain.
  w.doubles("kgrid", {"ik"}, "capital grid (own and aggregate capital)", "units of capital",
            m.grids.kgrid.data());
  w.doubles("urategrid", {"iu"}, "unemployment-rate grid", "1", m.grids.urategrid.data());
  w.doubles("zgrid", {"iz"}, "productivity grid", "1", m.grids.zgrid.data());
  w.doubles("lzgrid", {"iz"}, "log-productivity grid", "1", m.grids.lzgrid.data());
  // trZ(iz, izp) runs fastest over iz, which puts izp first in the file. With nz = 3, trZ(2, 3) is
  // value (3 - 1) * 3 + (2 - 1) = 7 counted from 0, which the file addresses as [2][1].
  w.doubles("trZ", {"izp", "iz"}, "transition probability from productivity iz to izp", "1",
            m.prod.trZ.data());
  w.doubles("CtrZ", {"izp", "iz"}, "cumulative transition probability from iz up to izp", "1",
            m.prod.CtrZ.data());

  // The household's solution.
  w.doubles("Val", node_dims, "household value", nullptr, m.hh.Val.data());
  w.doubles("Kdec", node_dims, "next-period own capital (policy)", "units of capital",
            m.hh.Kdec.data());
  w.doubles("Cdec", node_dims, "consumption (policy)", "units of output", m.hh.Cdec.data());
  w.doubles("KLOM", state_dims, "next-period aggregate capital (law of motion)", "units of capital",
            m.hh.KLOM.data());
  w.doubles("CLOM", state_dims, "aggregate consumption (law of motion)", "units of output",
            m.hh.CLOM.data());

  // Prices and the labour market.
  w.doubles("teta", state_dims, "labour-market tightness (vacancies per unemployed worker)", "1",
            m.tightness.teta.data());
  w.doubles("Q", price_dims, "price of one unit of output delivered next month in state izp",
            "units of output", m.state_prices.Q.data());
  w.doubles("wage", state_dims, "wage", "units of output per worker per month",
            m.wages.wage.data());
  w.doubles("div", state_dims, "dividend", "units of output per month", m.dividends.div.data());
  w.doubles("irate", state_dims, "rental rate of capital", "1 per month", m.prices.irate.data());
  w.doubles("Yv", state_dims, "output per employed worker", "units of output per worker per month",
            m.prices.Yv.data());
  w.doubles("vac", state_dims, "vacancies", "1", m.flows.vac.data());
  w.doubles("lambdaw", state_dims, "job-finding rate", "1 per month", m.flows.lambdaw.data());
  w.doubles("lambdaf", state_dims, "job-filling rate", "1 per month", m.flows.lambdaf.data());
  w.doubles("uratep", state_dims, "next-period unemployment rate", "1", m.flows.uratep.data());

  // The simulation, months 1 .. periods.
  w.series("Zdata", "productivity along the simulated path", "1", m.prod.Zdata, months);
  // An integer copy of the path's first months, made here because series stores doubles.
  std::vector<int> states;
  for (int t = 1; t <= months; ++t) states.push_back(m.prod.iZdata(t));
  w.ints("iZdata", {"month"}, "productivity state along the simulated path (iz, from 1)", nullptr,
         states.data());
  w.series("Kdata", "aggregate capital", "units of capital", m.sim.Kdata, months);
  w.series("Udata", "unemployment rate", "1", m.sim.Udata, months);
  w.series("tetadata", "labour-market tightness", "1", m.sim.tetadata, months);
  w.series("Qdata", "price of one unit of output in next month's simulated state",
           "units of output", m.sim.Qdata, months);
  // Investment is computed month by month through the lambda; series stores the results, so the
  // lambda is not needed after this call.
  w.series(
      "Idata", "investment", "units of capital per month",
      [&m](int t) { return investment(m.c, m.sim, t); }, months);
  w.series("ddata", "dividend", "units of output per month", m.sim.ddata, months);
  w.series("wagedata", "wage", "units of output per worker per month", m.sim.wagedata, months);
  w.series("vdata", "vacancies", "1", m.sim.vdata, months);
  w.series("iratedata", "rental rate of capital", "1 per month", m.sim.iratedata, months);
  w.series("Cdata", "aggregate consumption", "units of output per month", m.sim.Cdata, months);
  w.series("Ldata", "employment", "1", m.sim.Ldata, months);
  w.series("Ydata", "output", "units of output per month", m.sim.Ydata, months);
  w.series("proddata", "output per employed worker", "units of output per worker per month",
           m.sim.proddata, months);

  w.text(NC_GLOBAL, "title", "solution of the labour-search model");
  w.text(NC_GLOBAL, "program", facts.program);
  w.text(NC_GLOBAL, "version", facts.version);
  w.text(NC_GLOBAL, "revision", facts.revision);
  w.text(NC_GLOBAL, "calibration", facts.calibration);
  w.ok(nc_put_att_double(w.ncid, NC_GLOBAL, "errQ", NC_DOUBLE, 1, &facts.errQ));
  w.ok(nc_put_att_int(w.ncid, NC_GLOBAL, "iterations", NC_INT, 1, &facts.iterations));
  // Stored as the integer 0 or 1, which the header reader turns back into a bool by testing for
  // nonzero.
  const int converged = facts.converged ? 1 : 0;
  w.ok(nc_put_att_int(w.ncid, NC_GLOBAL, "converged", NC_INT, 1, &converged));
  // Must stay last: it ends define mode, in which all the variables and attributes above are
  // created.
  w.write_values();
}

// Reading.

[[noreturn]] void refuse(const std::string& path, const std::string& why, bool io) {
  // Never returns, so the code after a failed check can rely on what was checked. io is true only
  // where reading the values failed, not where the file could not be opened or had the wrong
  // contents.
  throw SolutionFileError(path + ": " + why, io);
}

std::size_t dim_length(int ncid, const std::string& path, const char* name) {
  int id = 0;
  std::size_t length = 0;
  // The length is asked for only when the name was found, since id has no meaning otherwise.
  if (nc_inq_dimid(ncid, name, &id) != NC_NOERR || nc_inq_dimlen(ncid, id, &length) != NC_NOERR) {
    refuse(path, std::string("no dimension ") + name + ": not a solution file of lsm", false);
  }
  return length;
}

// The variable's id, after checking that it is double and of the dimensions
// named.
int checked_var(int ncid, const std::string& path, const char* name,
                std::initializer_list<const char*> dim_names) {
  // The message is put together before the checks because each of them ends in the same one. For
  // trZ it reads "no variable trZ of doubles on (izp, iz): not a solution file of lsm".
  std::string want;
  for (const char* d : dim_names) want += (want.empty() ? "" : ", ") + std::string(d);
  const std::string expected = std::string("no variable ") + name + " of doubles on (" + want +
                               "): not a solution file of lsm";
  int id = 0;
  nc_type type = NC_NAT;
  int ndims = 0;
  // The number of dimensions has to be confirmed here, before nc_inq_vardimid below writes that
  // many ids into a vector sized from dim_names.
  if (nc_inq_varid(ncid, name, &id) != NC_NOERR ||
      nc_inq_var(ncid, id, nullptr, &type, &ndims, nullptr, nullptr) != NC_NOERR ||
      type != NC_DOUBLE || ndims != static_cast<int>(dim_names.size())) {
    refuse(path, expected, false);
  }
  std::vector<int> ids(dim_names.size());
  if (nc_inq_vardimid(ncid, id, ids.data()) != NC_NOERR) refuse(path, expected, false);
  std::size_t d = 0;
  // Names are compared position by position, not just lengths: a trZ stored as (iz, izp) has the
  // same sizes but is transposed, and is refused.
  for (const char* dname : dim_names) {
    // NC_MAX_NAME leaves out the terminating null, hence the extra character.
    char got[NC_MAX_NAME + 1] = {};
    if (nc_inq_dimname(ncid, ids[d++], got) != NC_NOERR || std::string(got) != dname) {
      refuse(path, expected, false);
    }
  }
  return id;
}

// The variables a start reads, with their dimensions.
struct StartVar {
  const char* name;
  std::initializer_list<const char*> dims;
};
// The order is a contract: the targets and sizes tables in read_solution_start and
// read_solution_arrays are matched to these entries by position, so a change here must be made in
// all of them. The same holds for grid_vars and its tables.
const StartVar start_vars[] = {{"Val", node_dims},   {"Kdec", node_dims},  {"Cdec", node_dims},
                               {"KLOM", state_dims}, {"CLOM", state_dims}, {"teta", state_dims},
                               {"Q", price_dims}};

// The grids a start of other sizes is interpolated from.
const StartVar grid_vars[] = {{"kgrid", {"ik"}},
                              {"urategrid", {"iu"}},
                              {"lzgrid", {"iz"}},
                              {"zgrid", {"iz"}},
                              {"trZ", {"izp", "iz"}}};

// Reads the variable into target, which holds size values; refuses a
// variable of another size.
void read_doubles(int ncid, const std::string& path, const StartVar& v, double* target, int size) {
  const int id = checked_var(ncid, path, v.name, v.dims);
  // The number of values in the file is the product of its dimension lengths, for example 5 * 5 =
  // 25 for trZ with five states.
  std::size_t count = 1;
  for (const char* d : v.dims) count *= dim_length(ncid, path, d);
  // Must come before the read, because nc_get_var_double fills the target with the file's count of
  // values and knows nothing of the target's size.
  if (count != static_cast<std::size_t>(size)) {
    refuse(path, std::string(v.name) + " is not of the file's grid sizes", false);
  }
  const int status = nc_get_var_double(ncid, id, target);
  if (status != NC_NOERR) {
    refuse(path, std::string("cannot read ") + v.name + ": " + nc_strerror(status), true);
  }
}

// The caller owns the handle, so the file stays open after this returns and is closed when the
// caller leaves, by an exception too.
int open_for_reading(const std::string& path, NcHandle& f) {
  const int status = nc_open(path.c_str(), NC_NOWRITE, &f.id);
  if (status != NC_NOERR) {
    // Marks the handle as empty after a failed open, so that its destructor closes nothing.
    f.id = -1;
    refuse(path, std::string("cannot open: ") + nc_strerror(status), false);
  }
  return f.id;
}

}  // namespace

void write_solution_file(const std::string& path, const ModelState& m, const SolutionFacts& facts) {
  // A new file of a temporary name (NC_NOCLOBBER creates it exclusively, so
  // never through a link), renamed over path when complete.
  std::string temp;
  {
    NcHandle f;
    // Starting from NC_EEXIST makes the loop run at least once. Only a name already taken leads to
    // another try; other errors end the loop at once, and a hundredth collision is reported as the
    // error.
    int status = NC_EEXIST;
    for (int attempt = 0; attempt < 100 && status == NC_EEXIST; ++attempt) {
      temp = temporary_name(path);
      status = nc_create(temp.c_str(), NC_NETCDF4 | NC_NOCLOBBER, &f.id);
    }
    if (status != NC_NOERR) {
      f.id = -1;
      throw FileError(path, nc_strerror(status));
    }
    Writer w(f.id, path);
    try {
      define_and_write(w, m, facts);
      // The close is checked like a write, since buffered data may reach the disk only then and a
      // full disk may show only here.
      w.ok(f.close());
    } catch (...) {
      // Closes before removing. If the close itself was what failed, the id is already cleared and
      // this is skipped.
      if (f.id >= 0) f.close();
      std::remove(temp.c_str());
      throw;
    }
  }
  // Reached only after the inner block has closed the file, so a complete file is what gets
  // renamed.
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because remove may overwrite errno.
    const int err = errno;
    std::remove(temp.c_str());
    throw FileError(path, err);
  }
}

SolutionHeader read_solution_header(const std::string& path) {
  NcHandle f;
  const int ncid = open_for_reading(path, f);
  SolutionHeader h;
  const std::size_t ik = dim_length(ncid, path, "ik");
  const std::size_t iK = dim_length(ncid, path, "iK");
  const std::size_t iu = dim_length(ncid, path, "iu");
  const std::size_t iz = dim_length(ncid, path, "iz");
  const std::size_t izp = dim_length(ncid, path, "izp");
  // The upper limits are tested while the lengths are still std::size_t, so the conversions to int
  // below cannot overflow.
  if (ik != iK || iz != izp || ik > static_cast<std::size_t>(max_nk) ||
      iu > static_cast<std::size_t>(max_nu) || iz > static_cast<std::size_t>(max_nz)) {
    refuse(path, "its dimensions are not those of a solution of lsm", false);
  }
  h.nk = static_cast<int>(ik);
  h.nu = static_cast<int>(iu);
  h.nz = static_cast<int>(iz);
  // Only the checks matter here; the returned ids are dropped.
  for (const StartVar& v : start_vars) checked_var(ncid, path, v.name, v.dims);
  for (const StartVar& v : grid_vars) checked_var(ncid, path, v.name, v.dims);

  // The run's facts, where the file has them.
  std::size_t length = 0;
  // A missing attribute is no reason to refuse the file: the field keeps its default. The program,
  // version and revision are not read back and stay empty.
  if (nc_inq_attlen(ncid, NC_GLOBAL, "calibration", &length) == NC_NOERR) {
    std::string text(length, '\0');
    if (nc_get_att_text(ncid, NC_GLOBAL, "calibration", text.data()) == NC_NOERR) {
      h.facts.calibration = text;
    }
  }
  double errQ = 0.0;
  // Each value is read into a local and copied only on success, so a failed read leaves the
  // default in place.
  if (nc_get_att_double(ncid, NC_GLOBAL, "errQ", &errQ) == NC_NOERR) h.facts.errQ = errQ;
  int n = 0;
  if (nc_get_att_int(ncid, NC_GLOBAL, "iterations", &n) == NC_NOERR) h.facts.iterations = n;
  if (nc_get_att_int(ncid, NC_GLOBAL, "converged", &n) == NC_NOERR) h.facts.converged = n != 0;
  return h;
}

void read_solution_start(const std::string& path, Tightness& tightness, StatePrices& state_prices,
                         HouseholdSolution& hh, std::vector<double>& kgrid_from) {
  NcHandle f;
  const int ncid = open_for_reading(path, f);
  {
    const int id = checked_var(ncid, path, "kgrid", {"ik"});
    // Sized from the file, not from the caller's grid, so the caller can compare the two grids'
    // ends, as carry_capital does.
    kgrid_from.assign(dim_length(ncid, path, "ik"), 0.0);
    const int status = nc_get_var_double(ncid, id, kgrid_from.data());
    if (status != NC_NOERR)
      refuse(path, std::string("cannot read kgrid: ") + nc_strerror(status), true);
  }
  // In the order of start_vars, as are the sizes below.
  double* const targets[] = {hh.Val.data(),        hh.Kdec.data(), hh.Cdec.data(),
                             hh.KLOM.data(),       hh.CLOM.data(), tightness.teta.data(),
                             state_prices.Q.data()};
  const int sizes[] = {hh.Val.size(),  hh.Kdec.size(),        hh.Cdec.size(),       hh.KLOM.size(),
                       hh.CLOM.size(), tightness.teta.size(), state_prices.Q.size()};
  int i = 0;
  for (const StartVar& v : start_vars) {
    const int id = checked_var(ncid, path, v.name, v.dims);
    std::size_t count = 1;
    for (const char* d : v.dims) count *= dim_length(ncid, path, d);
    // Compares with the arrays the caller has already sized. The arrays are filled one after
    // another, so a refusal here leaves the earlier ones overwritten.
    if (count != static_cast<std::size_t>(sizes[i])) {
      refuse(path, std::string(v.name) + " is not of this calibration's grid sizes", false);
    }
    const int status = nc_get_var_double(ncid, id, targets[i]);
    if (status != NC_NOERR) {
      refuse(path, std::string("cannot read ") + v.name + ": " + nc_strerror(status), true);
    }
    ++i;
  }
}

// The caller must have shaped the records to the file's sizes first. Of the grids and the chain
// only the five arrays of grid_vars are filled; stdz, lzmin, lzmax and CtrZ are left as they were.
void read_solution_arrays(const std::string& path, Grids& g, Productivity& prod,
                          Tightness& tightness, StatePrices& state_prices, HouseholdSolution& hh) {
  NcHandle f;
  const int ncid = open_for_reading(path, f);
  double* const grid_targets[] = {g.kgrid.data(), g.urategrid.data(), g.lzgrid.data(),
                                  g.zgrid.data(), prod.trZ.data()};
  const int grid_sizes[] = {g.kgrid.size(), g.urategrid.size(), g.lzgrid.size(), g.zgrid.size(),
                            prod.trZ.size()};
  int i = 0;
  for (const StartVar& v : grid_vars) {
    read_doubles(ncid, path, v, grid_targets[i], grid_sizes[i]);
    ++i;
  }
  double* const targets[] = {hh.Val.data(),        hh.Kdec.data(), hh.Cdec.data(),
                             hh.KLOM.data(),       hh.CLOM.data(), tightness.teta.data(),
                             state_prices.Q.data()};
  const int sizes[] = {hh.Val.size(),  hh.Kdec.size(),        hh.Cdec.size(),       hh.KLOM.size(),
                       hh.CLOM.size(), tightness.teta.size(), state_prices.Q.size()};
  // Restarted, since the second pair of tables is indexed from 0 again.
  i = 0;
  for (const StartVar& v : start_vars) {
    read_doubles(ncid, path, v, targets[i], sizes[i]);
    ++i;
  }
}

}  // namespace lsm
