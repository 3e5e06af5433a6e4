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
#include <pvm3.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "communicate/contract.h"

int main(int argc, char** argv) {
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
