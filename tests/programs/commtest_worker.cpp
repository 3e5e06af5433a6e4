// commtest_worker: a scripted worker that exercises the communicate library
// from the worker side for the tests; its protocol is in commtest_protocol.h.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "commtest_protocol.h"
#include "communicate/communicate.h"
#include "records/channels.h"

namespace {

using communicate::get_mptid;
using communicate::last_info;
using communicate::NameField;
using communicate::p_info;
using namespace commtest;

// Fixed-width names built once: kGroup is the group the task-id list is registered under at start,
// and kParent is the one-member group that main fills with the parent's tid.
const NameField kGroup = NameField::from(kWorkerName);
const NameField kParent = NameField::from(kParentName);

std::int32_t take_int() {
  std::int32_t v = 0;
  communicate::upk_i1(v);
  return v;
}

// Sends whatever has been packed since the last send to member 0 of kParent, the parent's tid
// registered in main.
void reply(std::int32_t tag) {
  communicate::destin(tag, kParent, 0);
}

// Replies with `tag`: this task's member index, then `values`, one integer each.
template <class... Ints>
void reply_with_me(std::int32_t tag, Ints... values) {
  // The member index goes first, so the parent can tell which worker replied or acknowledged.
  communicate::pk_i1(communicate::get_me());
  (communicate::pk_i1(values), ...);
  reply(tag);
}

// The counted-array calls of the library, by element type.
void upk_counted(std::span<std::int32_t> values, std::int32_t& n) {
  communicate::upk_in(values, n);
}
void upk_counted(std::span<double> values, std::int32_t& n) {
  communicate::upk_rn(values, n);
}
void upk_counted(std::span<char> text, std::int32_t& n) {
  communicate::upk_cn(text, n);
}
void pk_counted(std::span<const std::int32_t> values, std::int32_t n) {
  communicate::pk_in(values, n);
}
void pk_counted(std::span<const double> values, std::int32_t n) {
  communicate::pk_rn(values, n);
}
void pk_counted(std::span<const char> text, std::int32_t n) {
  communicate::pk_cn(std::string_view(text.data(), text.size()), n);
}

// Echoes a counted array: unpacks it into kEchoCapacity elements prefilled
// with `fill`, packs back its count and the whole array.
template <class T>
void echo_array(T fill) {
  // The prefill and the count starting at -1 let the reply show which elements and which count the
  // unpack left untouched.
  std::array<T, kEchoCapacity> values;
  values.fill(fill);
  std::int32_t n = -1;
  upk_counted(values, n);
  communicate::pk_i1(n);
  // Packs all kEchoCapacity elements, not just n: for 3 integers sent, the reply holds 3, the 3
  // values, then 37 copies of kFillInt.
  pk_counted(values, kEchoCapacity);
}

// Unpacks a counted array into kSmallCapacity elements; returns its count.
template <class T>
std::int32_t unpack_into_small() {
  std::array<T, kSmallCapacity> values{};
  std::int32_t n = -1;
  upk_counted(values, n);
  return n;
}

// Reports who this task is and the group registered as `name`.
void hello(const NameField& name) {
  communicate::pk_i1(communicate::get_me());
  communicate::pk_i1(communicate::get_mytid());
  communicate::pk_i1(get_mptid());
  communicate::pk_i1(static_cast<std::int32_t>(::getpid()));
  const std::int32_t n = communicate::get_nproc(name);
  const std::optional<std::int32_t> k = communicate::findelm(name);
  // When the group is not registered, an empty span with count 0 is packed, so the hello always
  // ends in a counted array.
  const std::int32_t* ids = k ? p_info(*k).tids.data() : nullptr;
  communicate::pk_in(std::span<const std::int32_t>(ids, k ? static_cast<std::size_t>(n) : 0U),
                     k ? n : 0);
  reply(kReplyTag);
}

void echo() {
  std::array<std::int32_t, kEchoCapacity> kinds{};
  std::int32_t nkinds = 0;
  // The command carries the counted list of kinds before the items, and each kind says how the
  // next item is unpacked.
  communicate::upk_in(kinds, nkinds);
  for (std::int32_t j = 0; j < nkinds; ++j) {
    switch (kinds[static_cast<std::size_t>(j)]) {
      case kI1:
        communicate::pk_i1(take_int());
        break;
      case kR1: {
        double r = 0.0;
        communicate::upk_r1(r);
        communicate::pk_r1(r);
        break;
      }
      case kC1: {
        std::array<char, 3> text{'x', 'y', 'z'};
        communicate::upk_c1(text);
        communicate::pk_cn(std::string_view(text.data(), text.size()), 3);
        break;
      }
      case kIn:
        echo_array(kFillInt);
        break;
      case kRn:
        echo_array(kFillReal);
        break;
      case kCn:
        echo_array(kFillChar);
        break;
      default:
        break;
    }
  }
  // One more unpack after the items: a negative last_info means the message held nothing more,
  // which is reported as 1.
  std::int32_t probe = 0;
  communicate::upk_i1(probe);
  communicate::pk_i1(last_info() < 0 ? 1 : 0);
  reply(kReplyTag);
}

void receive() {
  const std::int32_t tag = take_int();
  const std::int32_t form = take_int();
  const std::int32_t ip = take_int();
  // form picks the recv overload; ip matters only for form 2.
  if (form == 0) {
    communicate::recv(tag);
  } else if (form == 1) {
    communicate::recv(tag, kGroup);
  } else {
    communicate::recv(tag, kGroup, ip);
  }
  const std::int32_t x = take_int();
  const std::int32_t y = take_int();
  reply_with_me(kReplyTag, x, y);
}

void unpack_small() {
  const std::int32_t kind = take_int();
  // Any kind other than kIn or kRn is unpacked as characters.
  const std::int32_t n = kind == kIn   ? unpack_into_small<std::int32_t>()
                         : kind == kRn ? unpack_into_small<double>()
                                       : unpack_into_small<char>();
  communicate::pk_i1(n);
  reply(kReplyTag);
}

}  // namespace

int main() {
  // The pid in the file name keeps the trace files of several workers in one directory apart.
  const std::string trace = "commtest." + std::to_string(::getpid()) + ".1";
  records::open_channel(records::kTrace, trace.c_str());

  communicate::x_rtids_p(kListTag, kGroup);
  communicate::TidArray parent;
  // Registering the parent's tid as a one-member group is what lets reply and the command recv
  // name kParent.
  parent[0] = get_mptid();
  communicate::add2p_info(kParent, 1, parent);
  hello(kGroup);

  for (;;) {
    // Each command is a new message from the parent; its first integer is the command code, and
    // the rest are read by the case.
    communicate::recv(kCommandTag, kParent);
    switch (take_int()) {
      case kQuit:
        communicate::stop(0);
      case kTids: {
        // The name arrives as counted text and is copied whole into a NameField, blanks and all.
        std::array<char, NameField::kLength> chars{};
        std::int32_t n = 0;
        communicate::upk_cn(chars, n);
        NameField name;
        name.chars = chars;
        communicate::x_rtids_p(kListTag, name);
        hello(name);
        break;
      }
      case kEcho:
        echo();
        break;
      case kSend: {
        const std::int32_t tag = take_int();
        const std::int32_t marker = take_int();
        reply_with_me(tag, marker);
        reply_with_me(kAckTag);
        break;
      }
      case kReceive:
        receive();
        break;
      case kDestin: {
        const std::int32_t tag = take_int();
        const std::int32_t ip = take_int();
        const std::int32_t marker = take_int();
        communicate::pk_i1(communicate::get_me());
        communicate::pk_i1(marker);
        // An ip of -1 becomes no member, so the message goes to every member of kGroup.
        communicate::destin(tag, kGroup, ip < 0 ? std::nullopt : std::optional<std::int32_t>(ip));
        reply_with_me(kAckTag);
        break;
      }
      case kUpkSmall:
        unpack_small();
        break;
      case kRecvLogic: {
        // Per the protocol, the integer that follows is still read from the command message.
        communicate::recv(kCommandTag, std::nullopt, 0);
        const std::int32_t value = take_int();
        reply_with_me(kReplyTag, value);
        break;
      }
      default:
        break;
    }
  }
}
