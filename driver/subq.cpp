#include "driver/subq.h"

#include "communicate/communicate.h"
#include "driver/long_run.h"

namespace driver {
namespace {

using communicate::kJobTag;
using communicate::kTidsTag;
constexpr const communicate::NameField& kExec = communicate::kWorkerProgram;
constexpr std::int32_t kStart = 0;    // extra rotation of the host list before the first spawn
constexpr std::int32_t kShift = 1;    // rotation of the host list after each spawn

}  // namespace

void subq(const Options& options, std::int32_t ipopsize, std::int32_t nin, std::int32_t& nout,
          const communicate::ValueBuffer& plistin, communicate::ValueBuffer& plistout) {
  communicate::State& s = communicate::state();
  const std::int32_t ipsz = ipopsize;
  s.snd_c = nin;
  s.r8_frm_p.values = plistin.values;
  const std::int32_t from_journal = resume_jobs(ipsz);
  communicate::x_sp_c(kExec, options.workers, kStart, kShift,
                      communicate::ProgramField::from(options.worker));
  communicate::x_stids(kTidsTag, kExec, kExec);
  watch_queue(kExec, ipsz, from_journal);
  communicate::x_cque_c(kJobTag, kExec, ipsz);
  queue_done();
  communicate::x_skflg_c(kJobTag, kExec);
  nout = s.rcv_c;
  plistout.values = s.r8_frm_c.values;
}

}  // namespace driver
