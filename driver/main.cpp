// The master program: reads its command line (driver/options.h), assembles
// the population from seq_d.in and seq_t.in in the run directory, prints the
// parameter list, evaluates the population on the worker tasks and prints
// the result list. Exit status 0 at the normal end, 1 after an error of the
// computation, 2 after a refused command line or refused input.
#include "driver/driver.h"
#include "driver/long_run.h"
#include "driver/options.h"
#include "driver/subq.h"
#include "records/channels.h"

int main(int argc, char** argv) {
  const driver::Options options = driver::options_from(argc, argv);
  driver::begin_run(options);
  driver::DriverState& d = driver::state();
  if (const auto refusal = driver::assemble_population(d)) driver::refuse(*refusal);
  driver::print_plistin(d);
  driver::subq(options, d.ipopsize, d.nin, d.nout, d.plistin, d.plistout);
  if (const auto problem = driver::print_plistout(d)) driver::stop_after_error(*problem);
  driver::end_run();
  records::close_all();
  return 0;
}
