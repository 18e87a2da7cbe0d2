#pragma once
// Set-up shared by the tests and the benchmarks (no GoogleTest here):
// working-directory changes and scratch directories, deterministic uniforms
// for random fixtures, whole files and records read back, the plain cross
// product of instrument columns, and a data directory loaded the way the
// estimation program loads it.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "estimation/estim.h"
#include "instruments/build_instruments.h"
#include "loading/loading.h"
#include "model/model.h"
#include "state/instruments.h"
#include "textio/textio.h"

namespace support {

namespace fs = std::filesystem;

// ------------------------------------------------------------ directories

// RAII change of the working directory.
struct InDir {
  fs::path old;
  explicit InDir(const fs::path& p) : old(fs::current_path()) { fs::current_path(p); }
  ~InDir() { fs::current_path(old); }
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;
};

// "<temp>/<name>_<pid>", emptied and made afresh (with results/ below it
// when asked). The caller removes it.
inline fs::path fresh_dir(const std::string& name, bool with_results = false) {
  const fs::path p = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(with_results ? p / "results" : p);
  return p;
}

// A new directory "<parent>/<prefix>XXXXXX", made the working directory for
// the object's lifetime and removed afterwards.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "scratch",
                      const fs::path& parent = fs::temp_directory_path())
      : old_(fs::current_path()) {
    std::string tmpl = (parent / (prefix + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
    fs::current_path(path_);
  }
  ~ScratchDir() {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path old_, path_;
};

// The six files that write_sales_files writes beside the inputs.
inline const std::set<std::string> derived_files = {"x.txt",    "w.txt",          "xnl.txt",
                                                    "s_jt.txt", "obsfirmshares.txt", "includedfirms.txt"};

// Links every input file of the data directory `from` into `to`, so that the
// derived files the loaders write there are the caller's own; the derived
// files and the names in `also_skip` are left out, and so are the
// temporaries ("NAME.tmp") of files that another test is writing in `from`
// at that moment: linked, the caller's own write of NAME would go through
// the link into `from`, and its rename would leave NAME a link.
inline void link_inputs(const fs::path& from, const fs::path& to,
                        std::initializer_list<std::string> also_skip = {}) {
  for (const auto& e : fs::directory_iterator(from)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() == ".tmp" || !e.is_regular_file() || derived_files.count(name) ||
        std::find(also_skip.begin(), also_skip.end(), name) != also_skip.end())
      continue;
    fs::create_symlink(e.path(), to / name);
  }
}

// ------------------------------------------------------------ uniforms

// The splitmix64 output function of state x (the state then moves on by the
// golden-ratio increment).
inline uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Deterministic uniforms for random fixtures (splitmix64).
struct Rng {
  uint64_t s;
  uint64_t next() {
    const uint64_t z = splitmix64(s);
    s += 0x9E3779B97F4A7C15ull;
    return z;
  }
  double unit() { return double(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  double centered() { return unit() - 0.5; }                 // [-0.5, 0.5)
  double range(double a, double b) { return a + (b - a) * unit(); }
  double normal() { return std::sqrt(-2.0 * std::log(1.0 - unit())) * std::cos(6.283185307179586 * unit()); }
};

// Every element of a fixed array from g.centered().
template <class A>
void fill_random(A& a, Rng& g) {
  for (std::size_t i = 0; i < A::size; ++i) a.data()[i] = g.centered();
}

// ------------------------------------------------------------ numbers

// Distance between two doubles in units in the last place: the number of
// representable doubles from one to the other (0 for +0 and -0; NaN against
// anything but the same NaN counts as far apart).
inline int64_t ulp_distance(double a, double b) {
  auto ordered = [](double x) {
    int64_t i;
    std::memcpy(&i, &x, sizeof i);
    return i < 0 ? std::numeric_limits<int64_t>::min() - i : i;
  };
  if (std::isnan(a) || std::isnan(b)) {
    int64_t ia, ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    return ia == ib ? 0 : std::numeric_limits<int64_t>::max();
  }
  const int64_t d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

// ------------------------------------------------------------ files

inline std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string s; std::getline(in, s);) lines.push_back(s);
  return lines;
}

inline std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first n values of the record that starts on line `line` of `file`,
// read on their own (each record() call starts a new line).
inline std::vector<double> record_at(const fs::path& file, const char* fmt, int line, int n) {
  const textio::Format format(fmt);
  textio::InFile in(file.string());
  for (int l = 1; l < line; ++l) in.record(format);
  auto r = in.record(format);
  std::vector<double> v(n);
  for (auto& x : v) x = r.d();
  return v;
}

// Every record of a one-line-per-record file under one format, each as the
// values of its fields (reals and integers alike as doubles): `kinds` holds
// per field 'i' (integer), 'd' (real) or 's' (read and dropped).
inline std::vector<std::vector<double>> records(const fs::path& file, const char* format,
                                                const std::string& kinds) {
  const textio::Format fmt(format);
  textio::InFile in(file.string());
  std::vector<std::vector<double>> out;
  const std::string text = read_bytes(file);
  const long lines = std::count(text.begin(), text.end(), '\n');
  for (long l = 0; l < lines; ++l) {
    auto r = in.record(fmt);
    std::vector<double> v;
    for (char k : kinds) {
      if (k == 'i') v.push_back(r.i());
      else if (k == 'd') v.push_back(r.d());
      else r.skip();
    }
    out.push_back(v);
  }
  return out;
}

// ------------------------------------------------------------ instruments

// Plain cross product A = Z'Z of the n columns col(1..n, i), i = 0..rows-1,
// summed in observation order: n by n, column-major, exactly symmetric.
template <class Col>
std::vector<double> cross(int n, std::size_t rows, Col col) {
  const std::size_t nn = std::size_t(n);
  std::vector<std::vector<double>> c(nn, std::vector<double>(rows));
  for (std::size_t p = 0; p < nn; ++p)
    for (std::size_t i = 0; i < rows; ++i) c[p][i] = col(int(p) + 1, i);
  std::vector<double> a(nn * nn, 0.0);
  for (std::size_t p = 0; p < nn; ++p)
    for (std::size_t q = 0; q <= p; ++q) {
      double s = 0.0;
      for (std::size_t i = 0; i < rows; ++i) s += c[p][i] * c[q][i];
      a[q * nn + p] = a[p * nn + q] = s;
    }
  return a;
}

// Largest |inv * A - I| with A the plain cross product of the n columns
// col(1..n) over `rows` observations.
template <class Col>
double identity_error(int n, std::size_t rows, Col col, const double* inv) {
  const std::vector<double> a = cross(n, rows, col);
  double worst = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int k = 0; k < n; ++k) s += inv[k * n + i] * a[j * n + k];
      worst = std::max(worst, std::abs(s - (i == j ? 1.0 : 0.0)));
    }
  return worst;
}

// ------------------------------------------------------------ data sets

// Test programs run side by side on the one synthetic data directory, and
// the loaders write its derived files (each through the same temporary
// name): one program loads at a time.
class DataDirLock {
 public:
  DataDirLock() : fd_(::open(".load.lock", O_CREAT | O_RDWR, 0644)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DataDirLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

 private:
  int fd_;
};

// The six loaders in the current directory, one program at a time.
inline void load_data_locked(Loaded& d) {
  DataDirLock lock;
  load_data(d);
}

// The draws, then the six loaders, as the estimation program reads them.
inline void load_data(Draws& draws, Loaded& d) {
  read_draws(draws);
  load_data_locked(d);
}

// The model state of a run on the heap (static members: one per Owner,
// shared by the tests of a suite or the benchmarks of a program), and how the
// estimation program fills it.
template <class Owner>
struct SharedDataSet {
  static inline std::unique_ptr<Draws> draws;
  static inline std::unique_ptr<Loaded> data;
  static inline std::unique_ptr<Instruments> inst;
  static inline std::unique_ptr<EvalState> ev;

  static ModelData md() { return ModelData{*draws, *data, *inst}; }

  // Fresh, zero state.
  static void allocate_data_set() {
    draws = std::make_unique<Draws>();
    data = std::make_unique<Loaded>();
    inst = std::make_unique<Instruments>();
    ev = std::make_unique<EvalState>();
  }
  // Fresh state filled from the data directory `dir`: the draws, the six
  // loaders and, when asked, the instrument builder (which also starts the
  // evaluation state's media-exposure index).
  static void load_data_set(const fs::path& dir, bool with_instruments = true) {
    allocate_data_set();
    InDir cd(dir);
    load_data(*draws, *data);
    if (with_instruments) build_instruments(*data, *inst, *ev);
  }
  static void free_data_set() {
    ev.reset();
    inst.reset();
    data.reset();
    draws.reset();
  }
};

// ------------------------------------------------------------ benchmarks

// Whether the current directory holds every named file (a benchmark that
// needs a data set is run from one).
inline bool holds_files(std::initializer_list<const char*> names) {
  return std::all_of(names.begin(), names.end(), [](const char* n) { return fs::exists(n); });
}

// For a benchmark that needs a data set: true when the set-up found one;
// otherwise the benchmark is skipped with a hint naming the files looked for.
template <class State>
bool need_data(State& state, bool found, const char* files) {
  if (found) return true;
  state.SkipWithError(("run from a data directory (" + std::string(files) + ", ...)").c_str());
  return false;
}

// Two parameter vectors near theta, visited in turn by the benchmarks of
// later evaluations.
struct NearPoints {
  ParamVec near[2]{};
  int turn = 0;
  void around(const ParamVec& theta) {
    for (int k = 1; k <= dims::n_theta; ++k) {
      near[0](k) = theta(k) * (1.0 + 1e-3 * ((k % 3) - 1));
      near[1](k) = theta(k) * (1.0 - 1e-3 * ((k % 5) - 2) / 2.0);
    }
  }
  const double* next_point() { return near[(turn++) & 1].data(); }
};

// Runs fn and returns the message of the exception it ends with, or "" when
// it returns.
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace support
