// The worker side: start-up with a task output file, the task-id list, and
// jobs, flags and the roll call from the parent.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "communicate/types.h"

namespace communicate {

// Worker side: receives the task-id list from the parent, sets me and
// registers the list as group `exec`.
void x_rtids_p(std::int32_t msgtype, const NameField& exec);

// ---- Work distribution, worker side ----
// Every receive from the parent also ends the worker (a record on channel 1,
// kErrorExit) when the parent task ends while it waits.
// Receives a job, a data slice or the stop notice (istat 0) from the parent.
void x_rdat_p(std::int32_t msgtype, std::int32_t& istat);
// Sends me, snd_p and r8_frm_c(1 .. snd_p) to the parent.
void x_sdat_p(std::int32_t msgtype);
// Receives a flag from the parent.
void x_rflg_p(std::int32_t msgtype, std::int32_t& flg);
// Waits for the parent's go flag.
void x_riflg_p(std::int32_t msgtype);
// Answers the parent's roll call with me.
void x_siflg_p(std::int32_t msgtype);

// ---- Worker start-up and task output ----
// Enrols the task, registers its parent as group `parent`, opens the task
// output file <exec>_std<tid> on channel 1 in the directory named by the
// environment variable `envstring`, and writes the start-up banner.
// Before anything else it plugs closed standard descriptors: a closed
// standard output stops the task with status 2 and a message on standard
// error, a closed standard input or error is reopened on /dev/null. From
// then on a channel failure (its task output file on a full disk, say)
// writes an "ERROR task output: ..." record naming the file, the channel
// and the reason on channel 99 (fort.99 in the working directory), says so
// on standard error, and stops the task with kErrorExit, so that its master
// takes it as lost.
void myinit(const NameField& exec, const NameField& parent, EnvField& envstring);
// Opens channel `unitnum` on the file `ctemp` in the directory named by the
// variable `envstring` (created when missing); stops the process on failure.
void openf(std::int32_t unitnum, const NameField& ctemp, EnvField& envstring);
// Joins a directory and a file name into a 100-character path.
PathField dir(std::string_view string1, std::string_view string2);

// ---- The serve loop: a worker's whole life around one function ----
// The function a serve loop calls once per job: the job's k values at
// `job`; it writes its result into result[0 .. *m - 1] (`capacity`,
// kBufferValues, values there) and sets *m, the same m for every job of a
// run; it returns 0, and anything else ends the worker ("ERROR serve: the
// function returned <status> in job <j> of this worker", exit status 1).
// It must not send messages. (The C interface's comm_job_function.)
using JobFunction = std::int32_t (*)(const double* job, std::int32_t k, double* result,
                                     std::int32_t capacity, std::int32_t* m, void* context);

// Runs the worker to its end, never returning: myinit(exec, parent,
// envstring), the task-id list (group `exec`), a message that tells the
// master that this worker takes chunks (tag kChunkTag; a master that sends
// single jobs reads it only with a job timeout, as the word that the
// worker is up), then jobs and chunks of jobs until the
// stop notice: a job is answered as x_rdat_p / x_sdat_p answer it, a chunk
// (several jobs in one message, from a pool with chunk > 1) with one
// message of results, job by job in the chunk's order. At the stop notice
// a "jobs done=" record, then stop(0). When the parent ends first, or a
// call is refused, the worker ends with status 1 as x_rdat_p ends it.
[[noreturn]] void serve(const NameField& exec, const NameField& parent, EnvField& envstring,
                        JobFunction function, void* context);

// Ends the worker after the record of an exception thrown by a model of
// serve(): "ERROR serve: the model threw: <what>", status 1.
[[noreturn]] void serve_model_threw(std::string_view what);

// The same with the contract's names (group kWorkerProgram, parent
// kParentGroup, output directory $TORVO_OUT) for a C++ callable `model`:
// std::int32_t model(std::span<const double> job, std::span<double> result)
// returns the count of result values it wrote. An exception it throws ends
// the worker with "ERROR serve: the model threw: <what()>".
template <class Model>
[[noreturn]] void serve(Model&& model) {
  using Held = std::decay_t<Model>;  // a function becomes a pointer to it
  static_assert(
      std::is_invocable_r_v<std::int32_t, Held&, std::span<const double>, std::span<double>>,
      "model(std::span<const double> job, std::span<double> result) -> int32 count");
  Held held(std::forward<Model>(model));
  EnvField output = EnvField::from("TORVO_OUT");
  const JobFunction call = [](const double* job, std::int32_t k, double* result,
                              std::int32_t capacity, std::int32_t* m, void* context) {
    try {
      *m = (*static_cast<Held*>(context))(
          std::span<const double>(job, static_cast<std::size_t>(k)),
          std::span<double>(result, static_cast<std::size_t>(capacity)));
      return std::int32_t{0};
    } catch (const std::exception& error) {
      serve_model_threw(error.what());
    } catch (...) {
      serve_model_threw("an exception that is no std::exception");
    }
  };
  serve(kWorkerProgram, kParentGroup, output, call, &held);
}

}  // namespace communicate
