// serve_master: a master that speaks the chunk protocol (communicate/
// contract.h) to one worker built on the serve loop, directly on libpvm3,
// for the tests of the serve loop in every language.
//
//   serve_master PROGRAM [fail]
//
// It spawns one task of PROGRAM, sends the task-id list, and prints one
// line per step on standard output:
//   hello <member> <most>          the chunk hello (tag COMM_TAG_CHUNK)
//   job <count>: <values>          a single job (tag COMM_TAG_JOB) of 3 values
//   chunk <n> of <k>: ok           a chunk of n jobs of k values, every
//                                  result checked (or "wrong at job j")
//   stopped                        the stop notice sent, the task ended
// The serve loop's test workers answer every value v with 2v (as many values
// as the job has); a job whose first value is -1 makes them fail. With
// "fail" a last single job does so, and the line is "failed: the task
// ended" instead of "stopped". Exit status 0 when every step went as
// described, 1 when not (the line says which), 2 on a bad command line.
#include <pvm3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "communicate/contract.h"

namespace {

constexpr int kExitTag = 77;  // the report of the task's end

int task = 0;

[[noreturn]] void fail(const std::string& what) {
  std::printf("%s\n", what.c_str());
  std::fflush(stdout);
  if (task > 0) pvm_kill(task);
  pvm_exit();
  std::exit(1);
}

// Receives a message with `tag` from the task, or fails when it ends first.
void receive(int tag, const char* what) {
  for (;;) {
    const int bufid = pvm_recv(-1, -1);
    int bytes = 0;
    int msgtag = 0;
    int source = 0;
    pvm_bufinfo(bufid, &bytes, &msgtag, &source);
    if (msgtag == kExitTag) fail(std::string("the task ended before ") + what);
    if (msgtag == tag && source == task) return;
  }
}

int unpacked_int() {
  int value = 0;
  if (pvm_upkint(&value, 1, 1) < 0) fail("a message ends early");
  return value;
}

void send_job(const std::vector<double>& values) {
  int flag = COMM_FLAG_JOB;
  int count = static_cast<int>(values.size());
  pvm_initsend(PvmDataDefault);
  pvm_pkint(&flag, 1, 1);
  pvm_pkint(&count, 1, 1);
  pvm_pkdouble(const_cast<double*>(values.data()), count, 1);
  pvm_send(task, COMM_TAG_JOB);
}

// A chunk of n jobs of k values (job j's value i is j * 100 + i + 0.5),
// and the check of its results.
void chunk(int n, int k) {
  std::vector<double> values(static_cast<std::size_t>(n) * static_cast<std::size_t>(k));
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < k; ++i) values[static_cast<std::size_t>(j * k + i)] = j * 100 + i + 0.5;
  }
  pvm_initsend(PvmDataDefault);
  pvm_pkint(&n, 1, 1);
  pvm_pkint(&k, 1, 1);
  pvm_pkdouble(values.data(), n * k, 1);
  pvm_send(task, COMM_TAG_CHUNK);
  receive(COMM_TAG_CHUNK, "the chunk's results");
  if (unpacked_int() != 0) fail("chunk: not member 0");
  if (unpacked_int() != n) fail("chunk: another number of results");
  std::vector<double> result(static_cast<std::size_t>(k));
  for (int j = 0; j < n; ++j) {
    if (unpacked_int() != k)
      fail("chunk " + std::to_string(n) + ": wrong count at job " + std::to_string(j));
    if (k > 0 && pvm_upkdouble(result.data(), k, 1) < 0) fail("chunk: values missing");
    for (int i = 0; i < k; ++i) {
      if (result[static_cast<std::size_t>(i)] != 2 * values[static_cast<std::size_t>(j * k + i)]) {
        fail("chunk " + std::to_string(n) + " of " + std::to_string(k) + ": wrong at job " +
             std::to_string(j));
      }
    }
  }
  std::printf("chunk %d of %d: ok\n", n, k);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc == 3 && std::strcmp(argv[2], "fail") != 0) || argc > 3) {
    std::fprintf(stderr, "usage: serve_master PROGRAM [fail]\n");
    return 2;
  }
  const bool failing = argc == 3;
  pvm_setopt(PvmAutoErr, 0);
  if (pvm_spawn(argv[1], nullptr, PvmTaskDefault, nullptr, 1, &task) != 1) {
    std::printf("spawn of %s failed (%d)\n", argv[1], task);
    pvm_exit();
    return 1;
  }
  pvm_notify(PvmTaskExit, kExitTag, 1, &task);
  int one = 1;
  pvm_initsend(PvmDataDefault);
  pvm_pkint(&one, 1, 1);
  pvm_pkint(&task, 1, 1);
  pvm_send(task, COMM_TAG_TIDS);

  receive(COMM_TAG_CHUNK, "its hello");
  const int member = unpacked_int();
  const int most = unpacked_int();
  std::printf("hello %d %d\n", member, most);

  send_job({1.0, 2.5, -3.0});
  receive(COMM_TAG_JOB, "the job's result");
  if (unpacked_int() != 0) fail("job: not member 0");
  const int count = unpacked_int();
  std::vector<double> result(static_cast<std::size_t>(count > 0 ? count : 1));
  if (count > 0 && pvm_upkdouble(result.data(), count, 1) < 0) fail("job: values missing");
  std::printf("job %d:", count);
  for (int i = 0; i < count; ++i) std::printf(" %g", result[static_cast<std::size_t>(i)]);
  std::printf("\n");

  chunk(1, 3);
  chunk(7, 20);
  chunk(COMM_MOST_CHUNK, 20);  // 20000 values: more than one job's buffer
  chunk(2, 0);

  if (failing) {
    send_job({-1.0, 1.0});
    timeval limit{60, 0};  // a wide safety net: the task ends at once
    if (pvm_trecv(-1, kExitTag, &limit) <= 0) fail("the task did not end after a failing job");
    std::printf("failed: the task ended\n");
    pvm_exit();
    return 0;
  }
  int stop = COMM_FLAG_STOP;
  pvm_initsend(PvmDataDefault);
  pvm_pkint(&stop, 1, 1);
  pvm_send(task, COMM_TAG_JOB);
  for (;;) {
    const int bufid = pvm_recv(-1, kExitTag);
    if (bufid > 0) break;
  }
  std::printf("stopped\n");
  pvm_exit();
  return 0;
}
