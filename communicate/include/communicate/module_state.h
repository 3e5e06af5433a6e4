// The values a program reads and writes around the library's operations:
// the two value buffers that jobs and results travel through and their
// counts, the member index of the last result or reply, and the status of
// the last PVM call. A worker reads its job from r8_frm_p() (rcv_p()
// values, set by x_rdat_p) and writes its result into r8_frm_c(), snd_p()
// values of it (sent by x_sdat_p); a master writes the jobs into
// r8_frm_p(), snd_c() values each (x_cque_c, x_sdat_c), and finds the
// results in r8_frm_c(), rcv_c() values each. Everything else the library
// keeps is its own.
#pragma once

#include <cstdint>

#include "communicate/types.h"

namespace communicate {

ValueBuffer& r8_frm_p();   // values from the parent side, positions 1 .. 10000
ValueBuffer& r8_frm_c();   // values from the child side, positions 1 .. 10000
std::int32_t& snd_c();     // values per job sent to each child
std::int32_t& rcv_c();     // values per result from a child
std::int32_t& snd_p();     // values a worker sends to its parent
std::int32_t& rcv_p();     // values a worker received from its parent
std::int32_t who();        // member index of the last result or reply
std::int32_t last_info();  // status of the last PVM call (info)
TaskId get_mptid();        // the parent's task id (0 before x_rtids_p or myinit)

}  // namespace communicate
