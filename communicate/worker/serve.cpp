// The serve loop (communicate/worker.h, comm_serve): a worker's whole life
// around one function of the caller's.
//
// Start-up (myinit), the task-id list (x_rtids_p), then the hello that
// says the worker takes chunks (kChunkTag: member index, kMostChunk), then
// messages from the parent until the stop notice:
// - a job (kJobTag, flag kFlagJob): its values go to r8_frm_p as x_rdat_p
//   puts them there, the function writes the result into r8_frm_c, and it
//   leaves as x_sdat_p sends it: a master that sends single jobs sees a
//   classic worker;
// - a chunk (kChunkTag: n, k, n * k values): job after job is read into
//   r8_frm_p and computed into r8_frm_c, and each result is packed into the
//   one message of results as soon as it is there (member index, n, then
//   count and values per job), so that no buffer grows with the chunk.
// At the stop notice a "jobs done=" record (jobs of chunks counted one by
// one) and stop(0). The function must not send messages itself (the
// results of a chunk are being packed in the send buffer meanwhile).
//
// Refused with an "ERROR serve: ..." record and a stop with kErrorExit: a
// null function, a function that returns non-zero (named with its status
// and the job), a result count outside 0 .. kBufferValues, a chunk of n
// outside 1 .. kMostChunk or a count outside 0 .. kBufferValues, a message
// that ends early, and a hello or result that cannot be sent; the records of
// the receive and the sends name x_rdat_p and x_sdat_p, as a classic
// worker's do. The receive ends the worker when its parent ends, as
// x_rdat_p's does ("ERROR x_rdat_p: parent task ended").
#include <pvm3.h>

#include <span>

#include "communicate/communicate.h"
#include "core/messages.h"
#include "core/receive.h"
#include "core/state.h"
#include "records/channels.h"

namespace communicate {
namespace {

// The receives and sends are those of x_rdat_p and x_sdat_p, and their
// records say so, as those of a classic worker do.
constexpr std::string_view kReceive = "x_rdat_p";
constexpr std::string_view kSend = "x_sdat_p";

// Stops when a message from the parent ended before the items just read.
void check_read(bool read) {
  if (!read) {
    refuse_for(Waiter{kReceive}, "message from the parent ends early, info=", state().info);
  }
}

void send_to_parent(const Outgoing& message, std::int32_t msgtype) {
  const std::int32_t status = send_message(message, state().mptid, msgtype);
  if (status < 0) refuse_for(Waiter{kSend}, "send to the parent failed, info=", status);
}

// Runs the function on the k values in r8_frm_p; returns the result's count
// (its values in r8_frm_c). `job` counts the worker's jobs from 1.
std::int32_t compute(JobFunction function, void* context, std::int32_t k, std::int32_t job) {
  State& s = state();
  s.rcv_p = k;
  std::int32_t m = 0;
  const std::int32_t status =
      function(s.r8_frm_p.data(), k, s.r8_frm_c.data(), kBufferValues, &m, context);
  if (status != 0) {
    refuse("ERROR serve: the function returned", status, " in job", job, " of this worker");
  }
  if (m < 0 || m > kBufferValues) {
    refuse("ERROR serve: result count outside 0..10000, m=", m, " in job", job, " of this worker");
  }
  s.snd_p = m;
  return m;
}

// Reads a count of values of one job (0 .. kBufferValues) from the message.
std::int32_t read_count(const char* record) {
  std::int32_t count = 0;
  check_read(unpack(count));
  if (count < 0 || count > kBufferValues) refuse(record, count);
  return count;
}

}  // namespace

void serve(const NameField& exec, const NameField& parent, EnvField& envstring,
           JobFunction function, void* context) {
  if (function == nullptr) refuse("ERROR serve: function is a null pointer");
  State& s = state();
  myinit(exec, parent, envstring);
  x_rtids_p(kTidsTag, exec);
  {
    Outgoing hello = begin_message();
    pack(hello, s.me);
    pack(hello, kMostChunk);
    send_to_parent(hello, kChunkTag);
  }
  std::int32_t jobs = 0;
  for (;;) {
    const std::int32_t tag = receive_from_parent(kReceive, kJobTag, kChunkTag);
    if (tag == kJobTag) {
      std::int32_t flag = 0;
      check_read(unpack(flag));
      if (flag == 0) break;  // the stop notice
      const std::int32_t k = read_count("ERROR x_rdat_p: received count outside 0..10000, rcv_p=");
      check_read(unpack(s.r8_frm_p.from(1, k)));
      const std::int32_t m = compute(function, context, k, ++jobs);
      Outgoing result = begin_message();
      pack(result, s.me);
      pack(result, m);
      pack(result, std::span<const double>(s.r8_frm_c.from(1, m)));
      send_to_parent(result, kJobTag);
      continue;
    }
    std::int32_t n = 0;
    check_read(unpack(n));
    if (n < 1 || n > kMostChunk) refuse("ERROR serve: chunk of n outside 1..1000, n=", n);
    const std::int32_t k = read_count("ERROR serve: chunk's count outside 0..10000, count=");
    Outgoing results = begin_message();
    pack(results, s.me);
    pack(results, n);
    for (std::int32_t i = 0; i < n; ++i) {
      check_read(unpack(s.r8_frm_p.from(1, k)));
      const std::int32_t m = compute(function, context, k, ++jobs);
      pack(results, m);
      pack(results, std::span<const double>(s.r8_frm_c.from(1, m)));
    }
    send_to_parent(results, kChunkTag);
  }
  records::print(records::kTrace, "jobs done=", jobs);
  stop(0);
}

void serve_model_threw(std::string_view what) {
  refuse("ERROR serve: the model threw: ", what);
}

}  // namespace communicate
