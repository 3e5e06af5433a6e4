// Population evaluation: runs the whole worker computation for one
// parameter list, on the pool that begin_run() prepared (driver/run_setup.h).
//
// start_workers() starts the pool's workers (by default 5 tasks of torvo,
// placed from the own host one host further per task, with the group's
// task ids sent with tag 1): a worker program that no host finds refuses
// the run (exit status 2, as a wrong command line), any other failed start
// stops it (exit status 1). The input echo is out by then. subq then
// evaluates the ipopsize individuals of nin values each with the job queue (tag 2),
// closes the pool (the stop notice to every worker, tag 2) and prints one
// "Kill notice from proc =" record per worker, then hands back the
// workers' values per individual in nout and the results in plistout. An
// evaluation that stops ends the run (driver/exits.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "communicate/communicate.h"

namespace driver {

void start_workers();

// Evaluates ipopsize individuals of nin values each; individual p's results
// are plistout positions nout*(p-1)+1 .. nout*p. Returns the problem of a
// pool that closed with an error (a job log that could not be closed),
// which ends the run once the results are printed.
[[nodiscard]] std::optional<std::string> subq(std::int32_t ipopsize, std::int32_t nin,
                                              std::int32_t& nout,
                                              const communicate::ValueBuffer& plistin,
                                              communicate::ValueBuffer& plistout);

}  // namespace driver
