/*
 * Builds the long-run fixture's population and reads back the run's outputs as job numbers or
 * fields. In zone 1, each individual's temperature and density entries form a distinct pair, so
 * `individual_of` can map the first two values back to an individual. `computed` applies that
 * mapping to every "job" record in the logged task outputs. `run_until` runs the master on a
 * thread, signals it once a condition holds, and then joins.
 */
#include "bed.h"

#include <signal.h>
#include <sys/types.h>

#include <cmath>
#include <cstddef>
#include <sstream>
#include <thread>

namespace long_run {

double temperature(int i) {
  return 200.0 + 50.0 * i;
}
double density(int i) {
  return 0.25 * i + 0.5;
}

// Zone 1 names the individual; the other zones pick entries all over.
int density_index(int p, int z) {
  // In zone 1, p and the entry pair map one to one for p from 1 to 100. For example, p=23 gives
  // density entry 22/10+1=3 and temperature entry 22%10+1=3.
  return z == 1 ? (p - 1) / 10 + 1 : (p * 3 + z) % 10 + 1;
}
int temperature_index(int p, int z) {
  return z == 1 ? (p - 1) % 10 + 1 : (p + z * 7) % 10 + 1;
}

test_support::Population population(int n, double shift) {
  return test_support::Population(n,
                                  {.density = density,
                                   .temperature = [shift](int i) { return temperature(i) + shift; },
                                   .density_index = density_index,
                                   .temperature_index = temperature_index});
}

void write_population(const TempDir& dir, int n, double shift) {
  population(n, shift).write(dir.path());
}

int individual_of(double t1, double d1) {
  // The table is built once on the first call, unshifted. Values from a shifted population
  // therefore match no individual and give 0.
  static const test_support::Population all = population(100);
  for (int p = 1; p <= all.size; ++p) {
    const std::vector<double> values = all.individual(p);
    if (std::abs(values[0] - t1) < 1e-6 && std::abs(values[1] - d1) < 1e-9) return p;
  }
  return 0;
}

std::string logged_dir() {
  return test_support::bin_dir() + "/logged";
}
std::string lossy_dir() {
  return test_support::bin_dir() + "/lossy";
}

std::vector<int> computed(const std::map<std::string, std::string>& files) {
  std::vector<int> jobs;
  for (const auto& [name, text] : files) {
    for (const std::string& line : lines(text)) {
      const auto w = work_test::words(line);
      // Only five-word records of the form "job T1= t rho1= d" count; other lines are skipped.
      if (w.size() == 5 && w[0] == "job" && w[1] == "T1=" && w[3] == "rho1=") {
        jobs.push_back(individual_of(std::stod(w[2]), std::stod(w[4])));
      }
    }
  }
  return jobs;
}

std::vector<std::vector<std::string>> job_log_lines(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  const auto all = lines(text);
  // Starting at 1 skips the header line.
  for (std::size_t i = 1; i < all.size(); ++i) {
    std::vector<std::string> fields;
    std::istringstream in(all[i]);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    rows.push_back(fields);
  }
  return rows;
}

std::vector<int> journal_jobs(const std::string& text) {
  std::vector<int> jobs;
  const auto all = lines(text);
  // Starting at 1 skips the journal's first line. `std::stoi` reads the leading digits of an
  // entry, such as the 2 of "2:1 …".
  for (std::size_t i = 1; i < all.size(); ++i) jobs.push_back(std::stoi(all[i]));
  return jobs;
}

std::string undisturbed(int n) {
  Bed bed(test_support::bin_dir());
  if (!bed.vm.ok()) return "no virtual machine: " + bed.vm.error();
  write_population(bed.dir, n);
  const RunResult r = bed.master({});
  return r.exit_status == 0 ? r.out : "undisturbed run failed: " + r.err;
}

std::pair<RunResult, bool> run_until(const Bed& bed, const std::vector<std::string>& args,
                                     const std::function<bool()>& ready, int signal) {
  RunResult run;
  // `run` is read only after `join`, so the thread's write has finished by then.
  std::thread master([&] { run = bed.master(args); });
  // On a 20 s timeout the signal is still sent, so `join` does not wait for the master's full run.
  const bool held = work_test::wait_for(ready, std::chrono::seconds(20));
  for (long pid : work_test::tasks_of(test_support::bin_dir() + "/master", bed.vm.tmp_dir())) {
    ::kill(static_cast<pid_t>(pid), signal);
  }
  master.join();
  return {run, held};
}

}  // namespace long_run
