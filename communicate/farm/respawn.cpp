// Replacing a lost member by a new task (farm/respawn.h).
#include "farm/respawn.h"

#include <pvm3.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "core/receive.h"
#include "core/state.h"
#include "farm/master_side.h"
#include "farm/placement.h"
#include "records/channels.h"

namespace communicate {
namespace {

bool shunned(const SpawnRotation& r, TaskId host) {
  return std::find(r.shunned.begin(), r.shunned.end(), host) != r.shunned.end();
}

// The daemon of the host named `name` in the virtual machine now, or 0.
TaskId daemon_of(const NameField& name, const pvmhostinfo* hosts, int nhost) {
  for (int i = 0; i < nhost; ++i) {
    const char* hi_name = hosts[i].hi_name;
    if (hi_name != nullptr && NameField::from(hi_name) == name) return hosts[i].hi_tid;
  }
  return 0;
}

// Starts one task of `program` on `host`; its task id, or the PVM error code.
TaskId spawn_on(const ProgramField& program, const NameField& host) {
  std::array<char, ProgramField::kLength + 1> task = program.trimmed_c_text();
  std::array<char, NameField::kLength + 1> where = host.trimmed_c_text();
  TaskId tid = 0;
  const int started = pvm_spawn(task.data(), nullptr, PvmTaskHost, where.data(), 1, &tid);
  state().info = started;
  // A task that did not start has the error code in its place.
  return started < 0 ? started : tid;
}

// Passes over the host whose daemon is `host` from now on.
void shun(SpawnRotation& r, TaskId host) {
  if (host <= 0 || shunned(r, host)) return;
  r.shunned.push_back(host);
}

}  // namespace

void shun_host_of(SpawnRotation& rotation, TaskId tid) {
  shun(rotation, pvm_tidtohost(tid));
}

std::optional<Replacement> replace_member(SpawnRotation& r, const ProgramField& program,
                                          std::int32_t member, TaskId old, SendList send_list,
                                          void* context) {
  int nhost = 0;
  int narch = 0;
  pvmhostinfo* hosts = nullptr;
  if (pvm_config(&nhost, &narch, &hosts) < 0 || hosts == nullptr) return std::nullopt;
  const auto count = static_cast<std::int32_t>(r.hosts.size());
  for (std::int32_t i = 0; i < count; ++i) {
    const NameField host = r.hosts[static_cast<std::size_t>(i)];
    const TaskId daemon = daemon_of(host, hosts, nhost);
    if (daemon == 0 || shunned(r, daemon)) continue;
    const TaskId tid = spawn_on(program, host);
    if (tid <= 0) {
      records::print(records::kTrace, "REPLACEMENT failed, member", member, " host ",
                     host.trimmed(), " info=", tid);
      shun(r, daemon);
      continue;
    }
    rotate_hosts(r.hosts, i + r.shift);
    const std::int32_t status = send_list(context, tid);
    if (status < 0) {
      records::print(records::kTrace, "REPLACEMENT failed, member", member, " host ",
                     host.trimmed(), " info=", status);
      end_task(tid);
      return std::nullopt;
    }
    watch_tasks({&tid, 1});
    records::print(records::kTrace, "REPLACED member", member, " task", old, " by", tid, " on ",
                   host.trimmed());
    return Replacement{tid, host};
  }
  return std::nullopt;
}

}  // namespace communicate
