// worktest_rogue: a task of the virtual machine that is no member of any
// group and sends one forged message, for the tests that the library
// listens only to its members and to the daemons.
//
//   worktest_rogue result TID        a result of member 0 with 2 values
//                                    (tag COMM_TAG_JOB) to TID
//   worktest_rogue loss TID ABOUT    a loss report naming task or host
//                                    ABOUT (tag COMM_LOSS_TAG), laid out as
//                                    a daemon's report, to TID
//
// Prints its own task id on standard output and leaves the virtual machine;
// exit status 0 once the message is sent, 1 when it could not be, 2 for
// bad arguments.
//
// Without arguments (as a pool spawns it) it is a worker that lies about
// chunks: it takes its task-id list, offers to take chunks, answers single
// jobs as worktest_worker computes them (values: delay, id, count c; the
// result: the id, 0, then id * 1000 + k for k = 3 .. c) and every chunk of
// n jobs with n + 1 results, until the stop notice or its parent's end.
#include <pvm3.h>

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "communicate/contract.h"

namespace {

// The result of one job whose values are `job` (k of them), packed.
int pack_result(const std::vector<double>& job) {
  int count = job.size() >= 3 ? static_cast<int>(job[2]) : 0;
  const double id = job.size() >= 2 ? job[1] : 0.0;
  std::vector<double> values(static_cast<std::size_t>(std::max(count, 0)));
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = i == 0 ? id : i == 1 ? 0.0 : id * 1000.0 + static_cast<double>(i + 1);
  }
  int status = pvm_pkint(&count, 1, 1);
  if (count > 0 && status >= 0) status = pvm_pkdouble(values.data(), count, 1);
  return status;
}

int lying_worker() {
  const int me_tid = pvm_mytid();
  const int parent = pvm_parent();
  if (me_tid < 0 || parent < 0) return 1;
  int ntids = 0;
  if (pvm_recv(parent, COMM_TAG_TIDS) < 0 || pvm_upkint(&ntids, 1, 1) < 0) return 1;
  std::vector<int> tids(static_cast<std::size_t>(std::max(ntids, 0)));
  if (ntids > 0) pvm_upkint(tids.data(), ntids, 1);
  int me = static_cast<int>(std::find(tids.begin(), tids.end(), me_tid) - tids.begin());
  int hello[2] = {me, COMM_MOST_CHUNK};
  pvm_initsend(PvmDataDefault);
  pvm_pkint(hello, 2, 1);
  if (pvm_send(parent, COMM_TAG_CHUNK) < 0) return 1;
  std::vector<double> job;
  for (;;) {
    timeval wait{1, 0};
    const int bufid = pvm_trecv(parent, -1, &wait);
    if (bufid == 0) {
      if (pvm_pstat(parent) != PvmOk) break;
      continue;
    }
    int bytes = 0;
    int tag = 0;
    int source = 0;
    if (bufid < 0 || pvm_bufinfo(bufid, &bytes, &tag, &source) < 0) return 1;
    int head[2] = {0, 0};
    if (pvm_upkint(head, 2, 1) < 0) return 1;
    if (tag == COMM_TAG_JOB) {
      if (head[0] == 0) break;  // the stop notice
      job.assign(static_cast<std::size_t>(head[1]), 0.0);
      if (head[1] > 0) pvm_upkdouble(job.data(), head[1], 1);
      pvm_initsend(PvmDataDefault);
      pvm_pkint(&me, 1, 1);
      pack_result(job);
      if (pvm_send(parent, COMM_TAG_JOB) < 0) return 1;
    } else if (tag == COMM_TAG_CHUNK) {
      const int n = head[0];
      const int k = head[1];
      pvm_initsend(PvmDataDefault);
      int said[2] = {me, n + 1};
      pvm_pkint(said, 2, 1);
      job.assign(static_cast<std::size_t>(k), 0.0);
      for (int i = 0; i < n; ++i) {
        if (k > 0) pvm_upkdouble(job.data(), k, 1);
        pack_result(job);
      }
      pack_result(job);
      if (pvm_send(parent, COMM_TAG_CHUNK) < 0) return 1;
    }
  }
  pvm_exit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return lying_worker();
  if (argc < 3) return 2;
  const std::string_view mode = argv[1];
  const int to = static_cast<int>(std::strtol(argv[2], nullptr, 10));
  const int me = pvm_mytid();
  std::printf("%d\n", me);
  std::fflush(stdout);
  if (me < 0) return 1;
  int status = pvm_initsend(PvmDataDefault);
  int tag = 0;
  if (mode == "result") {
    int head[2] = {0, 2};
    double values[2] = {-1.0, -2.0};
    status = status < 0 ? status : pvm_pkint(head, 2, 1);
    status = status < 0 ? status : pvm_pkdouble(values, 2, 1);
    tag = COMM_TAG_JOB;
  } else if (mode == "loss" && argc >= 4) {
    int about = static_cast<int>(std::strtol(argv[3], nullptr, 10));
    status = status < 0 ? status : pvm_pkint(&about, 1, 1);
    tag = COMM_LOSS_TAG;
  } else {
    pvm_exit();
    return 2;
  }
  status = status < 0 ? status : pvm_send(to, tag);
  // The message must have left before the task does.
  pvm_pstat(me);
  pvm_exit();
  return status < 0 ? 1 : 0;
}
