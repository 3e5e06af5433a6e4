#include "driver/subq.h"

#include <algorithm>
#include <cmath>

#include "communicate/communicate.h"
#include "driver/long_run.h"

namespace driver {
namespace {

using communicate::kJobTag;
using communicate::kTidsTag;
constexpr const communicate::NameField& kExec = communicate::kWorkerProgram;
constexpr std::int32_t kStart = 0;    // extra rotation of the host list before the first spawn
constexpr std::int32_t kShift = 1;    // rotation of the host list after each spawn

// Timeouts, stragglers and replacements as the options ask. Lost workers
// are replaced unless --no-respawn says otherwise, at most twice as many as
// were started.
void set_queue_policy(const Options& options) {
  communicate::QueuePolicy& policy = communicate::state().queue_policy;
  if (options.job_timeout) {
    policy.job_timeout_ms = static_cast<std::int32_t>(std::ceil(*options.job_timeout * 1000.0));
  }
  if (options.straggler) policy.straggler_factor = *options.straggler;
  policy.respawn = options.respawn;
  policy.tids_tag = kTidsTag;
  policy.max_replacements = 2 * options.workers;
}

// Copies the values of `individuals` individuals of `per_individual` values
// each, positions 1 on (at most the whole buffer). The positions after them
// are zero in both buffers and stay so: copying all 10000 values wrote and
// read some 40 pages of memory that a population of 100 never uses, a
// page fault each.
void copy_population(const communicate::ValueBuffer& from, communicate::ValueBuffer& to,
                     std::int32_t individuals, std::int32_t per_individual) {
  const long long wanted = static_cast<long long>(individuals) * per_individual;
  const auto count = static_cast<std::size_t>(
      std::clamp<long long>(wanted, 0, communicate::ValueBuffer::last()));
  std::copy_n(from.values.begin(), count, to.values.begin());
}

}  // namespace

void subq(const Options& options, std::int32_t ipopsize, std::int32_t nin, std::int32_t& nout,
          const communicate::ValueBuffer& plistin, communicate::ValueBuffer& plistout) {
  communicate::State& s = communicate::state();
  const std::int32_t ipsz = ipopsize;
  s.snd_c = nin;
  copy_population(plistin, s.r8_frm_p, ipsz, nin);
  const std::int32_t from_journal = resume_jobs(ipsz);
  communicate::x_sp_c(kExec, options.workers, kStart, kShift,
                      communicate::ProgramField::from(options.worker));
  communicate::x_stids(kTidsTag, kExec, kExec);
  set_queue_policy(options);
  watch_queue(kExec, ipsz, from_journal);
  communicate::x_cque_c(kJobTag, kExec, ipsz);
  queue_done();
  communicate::x_skflg_c(kJobTag, kExec);
  nout = s.rcv_c;
  copy_population(s.r8_frm_c, plistout, ipsz, nout);
}

}  // namespace driver
