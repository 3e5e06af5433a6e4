// The fixture of the long-run tests: the master run end to end on a private
// virtual machine with real workers, a population whose individuals can be
// told apart by their first two values, and readers of the job log, the
// journal and the logged torvo's task output files. None of the aids for
// long runs changes standard output: the tests compare it with what an
// undisturbed run prints (undisturbed()).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/work_support.h"
#include "testing/population.h"

namespace long_run {

using test_support::RunResult;
using test_support::TempDir;
using work_test::Env;
using work_test::lines;

constexpr int kWorkers = 5;

// Entry i (1..10) of the temperature and the density table.
double temperature(int i);
double density(int i);

// The population of `n` individuals (at most 100), with `shift` added to
// the temperature table. Individual p's zone 1 has temperature entry
// (p-1)%10+1 and density entry (p-1)/10+1, so its first two values name it.
test_support::Population population(int n, double shift = 0.0);
// Its seq_d.in and seq_t.in in `dir`.
void write_population(const TempDir& dir, int n, double shift = 0.0);

// The individual whose first two values are `t1` and `d1`, 0 when none.
int individual_of(double t1, double d1);

// The torvo that records the first two values of every job it computed
// (bin/logged), and the one that ends on a chosen job (bin/lossy).
std::string logged_dir();
std::string lossy_dir();

// A run directory on its own virtual machine, whose torvo comes from `ep_dir`
// and whose tasks see `env` and write into out/ (TORVO_OUT).
struct Bed : work_test::WorkerBed {
  Bed(const std::string& ep_dir = logged_dir(), Env extra = {})
      : WorkerBed("clilong", std::move(extra), {}, ep_dir, "TORVO_OUT") {}

  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> a = {test_support::bin_dir() + "/master"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

  RunResult master(const std::vector<std::string>& args) const {
    return test_support::run_program(argv(args), dir.path(), {}, std::chrono::seconds(60));
  }

  std::map<std::string, std::string> torvo_files() const {
    return work_test::task_files(out, "torvo_std");
  }
  // The task output files of the five workers of a run, not among
  // `before`, once each has its last record (a worker writes it as it ends,
  // after its master).
  std::map<std::string, std::string> new_torvo_files(
      const std::map<std::string, std::string>& before) const {
    std::map<std::string, std::string> files;
    work_test::wait_for([&] {
      files.clear();
      for (const auto& [name, text] : torvo_files()) {
        if (before.count(name) == 0 && text.find(" jobs done=") != std::string::npos) {
          files[name] = text;
        }
      }
      return files.size() == static_cast<std::size_t>(kWorkers);
    });
    return files;
  }
  std::string file(const std::string& name) const {
    return test_support::read_file(dir.file(name)).value_or("");
  }
};

// The individuals the logged torvo tasks of `files` computed ("job T1="
// records), in the files' order, each as often as it was computed.
std::vector<int> computed(const std::map<std::string, std::string>& files);

// The fields of each line of a job log after its header.
std::vector<std::vector<std::string>> job_log_lines(const std::string& text);

// The job numbers of the entries of a journal, in order.
std::vector<int> journal_jobs(const std::string& text);

// Standard output of an undisturbed default run of `n` individuals.
std::string undisturbed(int n);

// Runs the master of `bed` with `args` until `ready` holds (at most 20 s),
// then sends it `signal`; returns the run and whether `ready` held.
std::pair<RunResult, bool> run_until(const Bed& bed, const std::vector<std::string>& args,
                                     const std::function<bool()>& ready, int signal);

}  // namespace long_run
