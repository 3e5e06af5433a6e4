// Fuzz target "result": the master's reading of a result message, on any
// bytes a worker might send.
//
// The first byte chooses the count the results filed before had (odd: its
// upper seven bits, even: none yet); the other bytes are the message body as
// it arrived (XDR items, big-endian). They are put into a PVM receive buffer
// made in this process (pvm_mkbuf, pvm_pkbyte, pvm_setrbuf: libpvm3 builds
// and reads buffers without a daemon) and read by the code that reads every
// real result, read_member_index and read_result_values, with the member
// index as the slot, as x_rdat_c does. Whatever the bytes: no fault, no
// value outside the slot touched, and a result taken only when its count
// lies in 0..10000, equals the expected one and its slot fits r8_frm_c.
#include <pvm3.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "communicate/communicate.h"
#include "farm/master_side.h"

namespace {

using namespace communicate;

constexpr double kUntouched = -12345.5;  // every position before each input

void fill_untouched() {
  for (double& v : r8_frm_c().values) v = kUntouched;
}

// True when every position outside first .. first+count-1 is untouched.
bool untouched_outside(std::int64_t first, std::int64_t count) {
  const ValueBuffer& b = r8_frm_c();
  for (int p = b.first(); p <= b.last(); ++p) {
    if (p >= first && p < first + count) continue;
    if (b[p] != kUntouched) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No daemon is needed: a private, empty PVM_TMP keeps libpvm3 from
  // finding one, and root may use libpvm3 at all.
  char dir[] = "/tmp/fuzz_result.XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  ::setenv("PVM_TMP", dir, 1);
  ::setenv("PVM_ALLOW_ROOT", "1", 1);
  pvm_setopt(PvmAutoErr, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::int32_t expected = (data[0] & 1) != 0 ? data[0] >> 1 : -1;
  std::vector<char> body(data + 1, data + size);

  const int buffer = pvm_mkbuf(PvmDataDefault);
  if (buffer < 0) std::abort();
  const int previous_send = pvm_setsbuf(buffer);
  if (!body.empty() && pvm_pkbyte(body.data(), static_cast<int>(body.size()), 1) < 0) std::abort();
  pvm_setsbuf(previous_send);
  const int previous_receive = pvm_setrbuf(buffer);

  fill_untouched();
  rcv_c() = -7;
  std::int32_t who = 0;
  if (read_member_index(who)) {
    std::int32_t count = -1;
    const ResultFault fault = read_result_values(who, expected, count);
    const std::int64_t first = std::int64_t{who} * count + 1;
    if (fault == ResultFault::none) {
      if (count < 0 || count > kBufferValues) std::abort();
      if (expected >= 0 && count != expected) std::abort();
      if (who < 0 || (std::int64_t{who} + 1) * count > kBufferValues) std::abort();
      if (rcv_c() != count) std::abort();
      if (!untouched_outside(first, count)) std::abort();
    } else {
      if (rcv_c() != -7) std::abort();
      // Only a result cut short may have left values, and only in its slot.
      const bool in_slot = fault == ResultFault::values_missing;
      if (!untouched_outside(in_slot ? first : 0, in_slot ? count : 0)) std::abort();
    }
  } else {
    // A body of four bytes or more always holds a member index.
    if (body.size() >= 4 || !untouched_outside(0, 0)) std::abort();
  }

  pvm_setrbuf(previous_receive);
  pvm_freebuf(buffer);
  return 0;
}
