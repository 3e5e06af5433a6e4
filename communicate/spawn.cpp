// The worker pool: spawning a group over the hosts of the virtual machine,
// the rotation of the host list, and the emergency teardown.
//
// spawn_group (internal/spawn.h) does the work of x_sp_c and of a pool's
// start: it starts the program it is given, a name that PVM looks up in the
// hosts' ep= path or a path, and notes it in State::program, leaving a trace
// record on channel 1 for every step. It refuses, with an "ERROR ..." record,
// more than 33 tasks, a failed host query, more than 32 hosts, and a
// negative shift (just before the first spawn request, so no task is left
// behind), and hands back a spawn of which not every task started. x_sp_c,
// given no program, starts the program named like the group; it stops with
// kErrorExit after a refusal, and tears a failed spawn down with shutdown,
// which exits with kErrorExit, or with status 2 when no host found the
// program. Standard output is handed to the system
// before the first request to the daemon.
#include <pvm3.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "communicate/communicate.h"
#include "internal/guard.h"
#include "internal/master_side.h"
#include "internal/placement.h"
#include "internal/spawn.h"
#include "internal/state.h"
#include "internal/vm.h"
#include "platform/host.h"
#include "records/channels.h"

namespace communicate {
std::optional<std::int32_t> own_host(const NameField& mycomp, const HostList& host,
                                     std::int32_t nhost) {
  const std::size_t len = mycomp.trimmed_length();
  for (std::int32_t i = 1; i <= nhost; ++i) {
    const NameField& comp = host[i];
    const std::size_t lmin = std::min(len, comp.trimmed_length());
    if (mycomp.view().substr(0, lmin) == comp.view().substr(0, lmin)) return i;
  }
  return std::nullopt;
}

void rotate_hosts(HostList& list, std::int32_t nhost, std::int64_t by) {
  if (nhost < 1) return;
  const std::int64_t steps = ((by % nhost) + nhost) % nhost;
  std::rotate(list.data(), list.data() + steps, list.data() + nhost);
}

Placement place_tasks(const NameField& mycomp, const HostList& host, std::int32_t nhost,
                      std::int32_t strt, std::int32_t shft, std::int32_t nproc) {
  Placement p;
  p.own = own_host(mycomp, host, nhost);
  HostList prmhost = host;
  if (p.own) rotate_hosts(prmhost, nhost, *p.own - 1);
  rotate_hosts(prmhost, nhost, strt);
  for (std::int32_t k = 1; k <= nproc; ++k) {
    p.hosts[k] = prmhost[1];
    cmpshft(prmhost, shft, nhost);
  }
  p.next = prmhost;
  return p;
}

void cmpshft(HostList& array, std::int32_t ishft, std::int32_t ncomp) {
  if (ishft < 0) refuse("ERROR: x_sp_c ishft < 0");
  if (ishft == 0) return;
  if (ncomp < 1 || ncomp > kMaxHosts) refuse("ERROR cmpshft: entry count outside 1..32");
  rotate_hosts(array, ncomp, ishft);
}

namespace {

// What the error code that pvm_spawn leaves in a task's place means.
const char* spawn_error_text(std::int32_t code) {
  switch (code) {
    case PvmBadParam:
      return "bad parameter";
    case PvmNoHost:
      return "no such host";
    case PvmNoFile:
      return "no such file on the host's ep= path";
    case PvmNoMem:
      return "out of memory on the host";
    case PvmSysErr:
      return "the local daemon does not answer";
    case PvmOutOfRes:
      return "out of resources";
    case PvmHostFail:
      return "the host failed";
    case PvmDenied:
      return "permission denied";
    default:
      return "PVM error";
  }
}

// What to say of a spawn that left `nproc - started` of `nproc` tasks
// unstarted: which program, why and on which hosts (the records on channel
// 1 name only the group and leave the codes unsaid). When no task started
// and every host tried said PvmNoFile, the program is on no host's ep=
// path: a matter of the command line or of the hosts, said as such.
std::string spawn_failure_text(std::int32_t nproc, std::int32_t started, const TidArray& tids,
                               const Placement& placement, bool& nowhere) {
  std::int32_t code = 0;
  bool only_no_file = true;
  std::vector<std::string> failed_on;  // the hosts where a task did not start
  for (std::int32_t k = 0; k < std::min(nproc, kMaxTids); ++k) {
    if (tids[k] >= 0) continue;
    if (code == 0) code = tids[k];
    if (tids[k] != PvmNoFile) only_no_file = false;
    std::string host(placement.hosts[k + 1].trimmed());
    if (std::find(failed_on.begin(), failed_on.end(), host) == failed_on.end()) {
      failed_on.push_back(std::move(host));
    }
  }
  std::string hosts;
  for (const std::string& host : failed_on) hosts += (hosts.empty() ? "" : ", ") + host;
  const std::string program(state().program.trimmed());
  nowhere = started == 0 && only_no_file;
  if (nowhere) {
    return "worker program " + program + " was found on no host's ep= path (hosts " + hosts +
           "): give the program as an absolute path, or put it into the ep= directory of every "
           "host (hostfile option ep=)";
  }
  return "could not start " + std::to_string(nproc - started) + " of " + std::to_string(nproc) +
         " worker tasks of program " + program + ": " + spawn_error_text(code) + " (" +
         std::to_string(code) + ") on " + hosts;
}

}  // namespace

std::optional<SpawnFailure> spawn_group(const NameField& exec, std::int32_t nproc,
                                        std::int32_t strt, std::int32_t shft,
                                        const ProgramField& program) {
  State& s = state();
  // A master told to end while it read its input starts no worker.
  end_if_signalled();
  // The host query and the spawn requests wait for the daemon (minutes for
  // a host that has left without a word): what was printed before is out.
  records::flush_all();
  const auto refused = [](std::string_view record, std::string message) {
    records::print(records::kTrace, record);
    return SpawnFailure{std::move(message), {}, 0, false};
  };
  if (nproc > kMaxTids) {
    return refused(
        "ERROR x_sp_c: more than 33 tasks",
        std::to_string(nproc) + " worker tasks: a group holds at most " + std::to_string(kMaxTids));
  }

  NameField mycomp;
  platform::getcompname(mycomp.chars, static_cast<std::int32_t>(NameField::kLength));
  const auto len = static_cast<std::int32_t>(mycomp.trimmed_length());
  records::print(records::kTrace, "mycomp=", mycomp, " len=", len);

  std::int32_t nhost = 0;
  std::int32_t narch = 0;
  pvmhostinfo* hostp = nullptr;
  s.info = pvm_config(&nhost, &narch, &hostp);
  if (s.info < 0 || nhost < 1 || hostp == nullptr) {
    return refused("ERROR x_sp_c: pvm_config failed",
                   "the virtual machine's host list cannot be read (PVM status " +
                       std::to_string(s.info) + ")");
  }
  if (nhost > kMaxHosts) {
    return refused("ERROR x_sp_c: more than 32 hosts",
                   "the virtual machine has " + std::to_string(nhost) + " hosts; at most " +
                       std::to_string(kMaxHosts) + " can be used");
  }
  HostList host;
  s.vm_hosts.nhost = nhost;
  for (std::int32_t i = 1; i <= nhost; ++i) {
    const char* name = hostp[i - 1].hi_name;
    host[i] = NameField::from(name != nullptr ? std::string_view(name) : std::string_view());
    s.vm_hosts.names[i] = host[i];
    s.vm_hosts.daemons[i] = hostp[i - 1].hi_tid;
    records::print(records::kTrace, "nhost=", nhost, " host(", i, ")=", host[i]);
    records::flush_all();
  }

  // A negative shift places no task: it is refused after the own-host record,
  // before the first spawn request, so no task is left behind.
  const Placement placement = place_tasks(mycomp, host, nhost, strt, shft, shft < 0 ? 0 : nproc);
  if (placement.own) {
    records::print(records::kTrace, "I am host(", *placement.own, ")=", host[*placement.own]);
    records::flush_all();
  }
  if (nproc > 0 && shft < 0) {
    return refused("ERROR: x_sp_c ishft < 0", "a negative shift of the host list places no task");
  }

  TidArray tids;
  s.program = program;
  std::array<char, ProgramField::kLength + 1> task = s.program.trimmed_c_text();
  std::int32_t numtot = 0;
  for (std::int32_t k = 1; k <= nproc; ++k) {
    const NameField& where_name = placement.hosts[k];
    records::print(records::kTrace, "prmhost(1)= ", where_name);
    records::flush_all();
    std::array<char, NameField::kLength + 1> where = where_name.trimmed_c_text();
    const std::int32_t numt =
        pvm_spawn(task.data(), nullptr, PvmTaskHost, where.data(), 1, &tids[k - 1]);
    s.info = numt;
    // A request that failed as a whole may leave the position unwritten.
    if (numt < 0) tids[k - 1] = numt;
    numtot += numt;
  }

  // The process is enrolled now: no child of it may keep it in the
  // virtual machine (internal/vm.h).
  protect_pvm_descriptors();
  if (numtot < nproc) {
    records::print(records::kTrace, "trouble spawning ", exec);
    records::print(records::kTrace, " Check tids for error code");
    records::flush_all();
    bool nowhere = false;
    std::string message = spawn_failure_text(nproc, numtot, tids, placement, nowhere);
    return SpawnFailure{std::move(message), tids, nproc, true, nowhere};
  }
  add2p_info(exec, numtot, tids);
  // A task that replaces a lost one goes where the next task would have gone.
  s.rotation.hosts = placement.next;
  s.rotation.nhost = nhost;
  s.rotation.shift = shft;
  s.rotation.nshunned = 0;
  return std::nullopt;
}

void x_sp_c(const NameField& exec, std::int32_t nproc, std::int32_t strt, std::int32_t shft,
            const std::optional<ProgramField>& program) {
  const std::optional<SpawnFailure> failure =
      spawn_group(exec, nproc, strt, shft, program ? *program : ProgramField::from(exec.trimmed()));
  if (!failure) return;
  if (!failure->spawned) stop(kErrorExit);
  say(failure->message);
  shutdown(failure->nproc, failure->tids, failure->nowhere ? kUsageExit : kErrorExit);
}

void shutdown(std::int32_t nproc, const TidArray& tids) {
  shutdown(nproc, tids, kErrorExit);
}

void shutdown(std::int32_t nproc, const TidArray& tids, std::int32_t status) {
  State& s = state();
  if (nproc > kMaxTids) records::print(records::kTrace, "ERROR shutdown: more than 33 tasks");
  // kill_tasks passes over an error code in the place of a task that never
  // started.
  kill_tasks({tids.data(), static_cast<std::size_t>(std::clamp(nproc, 0, kMaxTids))});
  forget_sends();
  // A private virtual machine is halted at the exit, through this task.
  if (!private_vm_running()) s.info = pvm_exit();
  stop(status);
}

}  // namespace communicate
