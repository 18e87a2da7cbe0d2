// The estimation program: switches the floating-point mode, reads the draws
// and the market and survey data into the model state, then estimates.
// Files are opened by bare name in the current working directory.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "estimation/estim.h"
#include "instruments/build_instruments.h"
#include "loading/loading.h"
#include "numlib/fpmode.h"
#include "state/instruments.h"
#include "textio/textio.h"

namespace {

// The model state lives in static storage, allocated once for the run.
Draws draws;
Loaded loaded;
Instruments instruments;
EvalState eval_state;
EstimState estimation;

// One run per data directory: two runs would write the same derived and
// result files through the same temporary names. The lock is a flock on the
// directory itself, so it creates no file, and the system releases it when
// the process ends, however it ends. Where the directory cannot be opened
// (one that may be entered and written but not listed) or its file system
// cannot lock, the run goes on unguarded, as runs did before.
class RunLock {
 public:
  RunLock() : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) {
      unguarded(errno);
      return;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    const int err = errno;
    if (err == EWOULDBLOCK) {
      ::close(fd_);
      throw std::runtime_error("another run is using this data directory");
    }
    unguarded(err);
  }
  ~RunLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  static void unguarded(int err) {
    std::fprintf(stderr, "warning: the data directory cannot be locked (%s); nothing stops a second run here\n",
                 std::strerror(err));
  }
  int fd_;
};

// Processor time of the process in seconds, in single precision.
float processor_seconds() { return float(double(std::clock()) / CLOCKS_PER_SEC); }

// A line to standard output and to the run's default log file, on disk
// before the run goes on.
void message(const textio::FreeLine& line, textio::OutFile& log) {
  textio::print_line(line);
  log.line(line.str());
  log.flush();
}

}  // namespace

void main_program() {
  // Before anything is read: a second run here would stop at this point.
  const RunLock lock;
  // The run's default log file, kept over runs: this run's lines go at its
  // end. A log that cannot be opened stops the run here, before any work.
  textio::OutFile log("estimation.log", textio::Replace::append);

  // Subnormal operands read as zero and subnormal results flush to zero for
  // the whole run.
  numlib::set_flush_to_zero();

  read_draws(draws);
  // The point the driver evaluates, read before any file is written.
  read_results_parms(estimation);

  load_data(loaded);
  build_instruments(loaded, instruments, eval_state);

  // The estimation, timed in processor minutes.
  const float t1 = processor_seconds();
  message(textio::FreeLine() << "calling the estim subroutine ", log);
  estim(ModelData{draws, loaded, instruments}, eval_state, estimation);
  const float t2 = processor_seconds();
  const float elapsed = t2 - t1;
  const float minutes = elapsed / 60.0f;
  // The estimates are written whole by now: a log that fails here loses only
  // its line, and the run still ends as it did.
  try {
    message(textio::FreeLine() << "Running time was " << minutes << " minutes", log);
    log.close();
  } catch (const textio::InputError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "warning: %s; the running-time line is not in the log\n", e.what());
  }
}

int main() {
  try {
    main_program();
  } catch (const std::exception& e) {  // input errors, broken data-model limits, no estimates
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  }
  return 0;
}
