// The worker side: start-up with a task output file, the task-id list, and
// jobs, flags and the roll call from the parent.
#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace communicate
