#include "driver/run_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "communicate/pool.h"
#include "driver/exits.h"

namespace driver {
namespace {

// The bound of a journal of one population of at most kMaxIndividuals: a
// line holds the job, two hashes, the count and at most COMM_MAX_VALUES
// values of 24 characters; a journal beyond it is refused before it is read.
constexpr std::uint64_t kJournalLineBound = 64 + std::uint64_t{COMM_MAX_VALUES} * 25;
constexpr std::uint64_t kJournalBound = 20 + kMaxIndividuals * kJournalLineBound;

// The variables --export names, as the pool's setting lists them.
std::string exports_of(const Options& options) {
  std::string list;
  for (const std::string& name : options.exports) list += (list.empty() ? "" : ",") + name;
  return list;
}

// How the progress is shown: --progress and --no-progress decide, else a
// terminal on standard error.
communicate::PoolProgress progress_of(const Options& options) {
  if (!options.progress) return communicate::PoolProgress::terminal;
  return *options.progress ? communicate::PoolProgress::always : communicate::PoolProgress::off;
}

// The pool the options ask for: 5 tasks of torvo unless they say otherwise,
// placed from the own host one host further per task; timeouts, stragglers
// and replacements (at most twice as many as were started) as asked; the
// run aids, with a summary whenever progress is shown.
communicate::PoolSettings pool_settings(const Options& options, const std::string& exports) {
  communicate::PoolSettings s;
  s.program = options.worker;
  s.workers = options.workers;
  s.start = 0;
  s.shift = 1;
  s.job_timeout = options.job_timeout;
  s.straggler = options.straggler;
  s.respawn = options.respawn;
  s.max_replacements = 2 * options.workers;
  if (options.journal) s.journal = *options.journal;
  s.evaluations = 1;
  if (options.joblog) s.job_log = *options.joblog;
  s.progress = progress_of(options);
  const bool shows_progress = options.progress.value_or(::isatty(STDERR_FILENO) == 1);
  s.summary = options.summary || shows_progress;
  // The virtual machine, as the command line asks.
  s.vm = options.vm ? communicate::PoolVm::private_vm : communicate::PoolVm::running;
  if (options.hostfile) s.hostfile = *options.hostfile;
  if (!exports.empty()) s.exports = exports;
  // The classic ERROR records on standard output, where they have always gone.
  s.queue_records = true;
  if (options.direct_route) s.route = communicate::PoolRoute::direct;
  if (options.status) s.status = *options.status;
  // The virtual machine's messages in the words of the master's options.
  s.vm_caller = communicate::VmCaller::master;
  return s;
}

// Where a file of the run is: its device and inode once it exists, and its
// absolute name, lexically normal, for one that does not exist yet.
struct Place {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::filesystem::path name;
};

Place place_of(const std::string& path) {
  Place p;
  struct stat st {};
  p.exists = ::stat(path.c_str(), &st) == 0;
  p.device = st.st_dev;
  p.inode = st.st_ino;
  std::error_code ec;
  p.name = std::filesystem::absolute(path, ec).lexically_normal();
  return p;
}

bool same(const Place& a, const Place& b) {
  if (a.exists && b.exists) return a.device == b.device && a.inode == b.inode;
  return !a.exists && !b.exists && a.name == b.name;
}

// True when `file` is the regular file open on descriptor `fd`.
bool open_on(const Place& file, int fd) {
  struct stat open {};
  return file.exists && ::fstat(fd, &open) == 0 && S_ISREG(open.st_mode) &&
         open.st_dev == file.device && open.st_ino == file.inode;
}

// Refuses a job log or journal that would write over a file the run reads
// or writes otherwise: the input files, fort.1, standard output or error,
// each other. A run with neither (the default) looks at no file here.
void refuse_shared_files(const Options& options) {
  if (!options.joblog && !options.journal) return;
  const char* const others[] = {kDensityFile, kTemperatureFile, "fort.1"};
  Place other_places[3];
  for (std::size_t i = 0; i < 3; ++i) other_places[i] = place_of(others[i]);
  const std::pair<const std::optional<std::string>&, const char*> files[] = {
      {options.joblog, "--joblog"}, {options.journal, "--journal"}};
  Place places[2];
  for (std::size_t f = 0; f < 2; ++f) {
    const auto& [file, option] = files[f];
    if (!file) continue;
    places[f] = place_of(*file);
    for (std::size_t i = 0; i < 3; ++i) {
      if (same(places[f], other_places[i])) {
        refuse_run(std::string(option) + " " + *file + ": that is " + others[i]);
      }
    }
    if (open_on(places[f], STDOUT_FILENO) || open_on(places[f], STDERR_FILENO)) {
      refuse_run(std::string(option) + " " + *file +
                 ": that is where standard output or standard error goes");
    }
  }
  if (options.joblog && options.journal && same(places[0], places[1])) {
    refuse_run("--joblog and --journal name the same file " + *options.journal);
  }
  // A journal larger than one population's is no journal of this run.
  struct stat st {};
  if (options.journal && ::stat(options.journal->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > kJournalBound) {
    refuse_run("journal " + *options.journal + ": " + std::to_string(st.st_size) +
               " bytes, more than a journal of this run can hold (" +
               std::to_string(kJournalBound) + ")");
  }
}

}  // namespace

communicate::Pool& run_pool() {
  static communicate::Pool pool;
  return pool;
}

void begin_run(const Options& options) {
  if (options.directory && ::chdir(options.directory->c_str()) != 0) {
    refuse_run("-C " + *options.directory + ": cannot change into it: " + std::strerror(errno));
  }
  refuse_shared_files(options);
  const std::string exports = exports_of(options);
  const communicate::Status status = run_pool().prepare(pool_settings(options, exports));
  if (!status) refuse_run(status.message());
}

void check_journal(const DriverState& d) {
  const communicate::Status status =
      run_pool().check_journal(d.plistin.from(1, d.nin * d.ipopsize), d.ipopsize, d.nin);
  if (!status) refuse_run(status.message());
}

void connect_vm() {
  const communicate::Status status = run_pool().connect();
  if (!status) refuse_run(status.message());
}

}  // namespace driver
