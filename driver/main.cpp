// The master program: reads its command line (driver/options.h), assembles
// the population from seq_d.in and seq_t.in in the run directory, prints the
// parameter list, evaluates the population on the worker tasks and prints
// the result list. Exit status 0 at the normal end, 1 after an error of the
// computation or when its output could not be written, 2 after a refused
// command line, refused input or a virtual machine that is not ready (or a
// worker program no host finds), 128+signal when SIGTERM, SIGINT or SIGHUP
// ended it (communicate::guard_master).
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "communicate/communicate.h"
#include "communicate/vm.h"
#include "driver/exits.h"
#include "driver/options.h"
#include "driver/population.h"
#include "driver/run_setup.h"
#include "driver/subq.h"
#include "records/channels.h"

namespace {

// An absolute -w that names no executable file here: refused before
// anything is printed, as a relative one is. The first worker runs on this
// host, so the program must be here as on every other host.
void check_absolute_worker(const std::string& worker) {
  if (!worker.starts_with('/')) return;
  struct stat st {};
  if (::stat(worker.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::access(worker.c_str(), X_OK) == 0) {
    return;
  }
  driver::refuse_run("worker program " + worker +
                     ": no executable file on this host (a path with -w must name the program "
                     "on every host of the virtual machine; a bare name is looked up on the "
                     "hosts' ep= path)");
}

}  // namespace

int main(int argc, char** argv) {
  // Closed standard descriptors, termination signals, failed output.
  communicate::guard_master();
  driver::Options options = driver::options_from(argc, argv);
  // Relative names of -w and --hostfile are taken from where the master
  // was started, before -C.
  communicate::VmRequest vm{options.vm, options.hostfile, options.exports,
                            communicate::VmCaller::master};
  if (const auto status = communicate::resolve_paths(vm, options.worker); !status) {
    driver::refuse_run(status.message());
  }
  check_absolute_worker(options.worker);
  options.hostfile = vm.hostfile;
  driver::begin_run(options);
  // The run's data, in static storage: two lists of 10000 values each.
  static driver::DriverState d;
  if (const auto refusal = driver::assemble_population(d)) {
    driver::print_echo(d);
    driver::refuse_run(refusal->text);
  }
  // Checks before anything is printed on standard output: a run refused
  // here prints nothing there.
  driver::check_journal(d);
  // A virtual machine ready for the run, or a private one started.
  driver::connect_vm();
  driver::print_echo(d);
  driver::print_plistin(d);
  driver::start_workers();
  const auto closing = driver::subq(d.ipopsize, d.nin, d.nout, d.plistin, d.plistout);
  if (const auto problem = driver::print_plistout(d)) driver::stop_run(*problem);
  if (closing) driver::stop_run(*closing);
  communicate::end_if_signalled();
  records::close_all();
  return 0;
}
