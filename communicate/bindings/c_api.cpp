// The C interface of the library (communicate/communicate_c.h): each
// function checks its arguments and calls the library's operation of the
// same name. Texts become the library's fixed fields only when they fit;
// a text longer than its field, a null pointer or a count outside its buffer
// is refused with an "ERROR <operation>: ..." record on channel 1 and a stop
// with kErrorExit, like the library's own refusals.
//
// The record that a worker builds with comm_rec_* lives in one fixed table
// of items and one fixed text area, reused by every record.
#include "communicate/communicate_c.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "communicate/communicate.h"
#include "core/state.h"
#include "records/channels.h"

namespace communicate {
namespace {

constexpr std::size_t kRecordItems = COMM_RECORD_ITEMS;
constexpr std::size_t kRecordText = COMM_RECORD_TEXT;

template <std::size_t... I>
constexpr std::array<records::Item, sizeof...(I)> zero_items(std::index_sequence<I...>) {
  return {((void)I, records::Item(std::int32_t{0}))...};
}

// The record being built by comm_rec_*.
struct PendingRecord {
  std::array<records::Item, kRecordItems> items =
      zero_items(std::make_index_sequence<kRecordItems>());
  std::size_t count = 0;                 // items so far
  std::array<char, kRecordText> text{};  // the text items' characters
  std::size_t text_used = 0;             // characters of `text` in use
};

PendingRecord& pending() {
  static PendingRecord record;
  return record;
}

void drop_pending() {
  pending().count = 0;
  pending().text_used = 0;
}

// The refusals of this interface: a record that is being built is dropped
// first, so the refusal stands alone.
template <class... Items>
[[noreturn]] void refuse_call(const Items&... items) {
  drop_pending();
  refuse(items...);
}

// The records that name one argument of one operation.
struct Argument {
  std::string_view null;      // the pointer is null
  std::string_view negative;  // the length is below 0
  std::string_view too_long;  // the text is longer than its field
};

// `text` of `length` characters (NUL-terminated when length is absent),
// checked for a null pointer and a negative length.
std::string_view text_of(const char* text, std::optional<std::int32_t> length,
                         const Argument& texts) {
  if (text == nullptr) refuse_call(texts.null);
  if (!length) return {text, std::strlen(text)};
  if (*length < 0) refuse_call(texts.negative, *length);
  return {text, static_cast<std::size_t>(*length)};
}

// The text as a field of N characters; longer than N without its trailing
// blanks is refused, never cut.
template <std::size_t N>
Field<N> field_of(const char* text, std::optional<std::int32_t> length, const Argument& texts) {
  std::string_view value = text_of(text, length, texts);
  const std::size_t last = value.find_last_not_of(' ');
  value = last == std::string_view::npos ? std::string_view{} : value.substr(0, last + 1);
  if (value.size() > N) refuse_call(texts.too_long, value);
  return Field<N>::from(value);
}

constexpr Argument kMyinitExec{"ERROR myinit: exec is a null pointer",
                               "ERROR myinit: length below 0, exec_length=",
                               "ERROR myinit: exec longer than 30 characters, exec="};
constexpr Argument kMyinitParent{"ERROR myinit: parent is a null pointer",
                                 "ERROR myinit: length below 0, parent_length=",
                                 "ERROR myinit: parent longer than 30 characters, parent="};
constexpr Argument kMyinitEnv{"ERROR myinit: envstring is a null pointer",
                              "ERROR myinit: length below 0, envstring_length=",
                              "ERROR myinit: envstring longer than 70 characters, envstring="};
constexpr Argument kRtidsExec{"ERROR x_rtids_p: exec is a null pointer",
                              "ERROR x_rtids_p: length below 0, exec_length=",
                              "ERROR x_rtids_p: exec longer than 30 characters, exec="};
constexpr Argument kServeExec{"ERROR serve: exec is a null pointer",
                              "ERROR serve: length below 0, exec_length=",
                              "ERROR serve: exec longer than 30 characters, exec="};
constexpr Argument kServeParent{"ERROR serve: parent is a null pointer",
                                "ERROR serve: length below 0, parent_length=",
                                "ERROR serve: parent longer than 30 characters, parent="};
constexpr Argument kServeEnv{"ERROR serve: envstring is a null pointer",
                             "ERROR serve: length below 0, envstring_length=",
                             "ERROR serve: envstring longer than 70 characters, envstring="};
constexpr Argument kRecText{"ERROR rec_text: text is a null pointer",
                            "ERROR rec_text: length below 0, length=", ""};

void start_up(const char* exec, std::optional<std::int32_t> exec_length, const char* parent,
              std::optional<std::int32_t> parent_length, const char* envstring,
              std::optional<std::int32_t> envstring_length) {
  const NameField exec_field = field_of<NameField::kLength>(exec, exec_length, kMyinitExec);
  const NameField parent_field = field_of<NameField::kLength>(parent, parent_length, kMyinitParent);
  EnvField env_field = field_of<EnvField::kLength>(envstring, envstring_length, kMyinitEnv);
  myinit(exec_field, parent_field, env_field);
}

void append_item(const records::Item& item) {
  PendingRecord& r = pending();
  if (r.count == kRecordItems) {
    refuse_call("ERROR rec: a record holds at most 64 items, items=",
                static_cast<std::int32_t>(r.count + 1));
  }
  r.items[r.count++] = item;
}

void append_text(std::string_view text) {
  PendingRecord& r = pending();
  if (text.size() > kRecordText - r.text_used) {
    refuse_call(
        "ERROR rec_text: a record holds at most 4096 characters of text, characters=",
        static_cast<std::int32_t>(std::min<std::size_t>(r.text_used + text.size(), INT32_MAX)));
  }
  char* at = r.text.data() + r.text_used;
  std::copy(text.begin(), text.end(), at);
  r.text_used += text.size();
  append_item(records::Item(std::string_view(at, text.size())));
}

void write_pending() {
  PendingRecord& r = pending();
  records::write_list(records::kTrace, std::span<const records::Item>(r.items.data(), r.count));
  drop_pending();
}

void check_count(std::int32_t count, std::string_view record) {
  if (count < 0 || count > kBufferValues) refuse_call(record, count);
}

}  // namespace
}  // namespace communicate

using namespace communicate;

extern "C" {

void comm_myinit(const char* exec, const char* parent, const char* envstring) {
  start_up(exec, {}, parent, {}, envstring, {});
}

void comm_myinit_n(const char* exec, int32_t exec_length, const char* parent, int32_t parent_length,
                   const char* envstring, int32_t envstring_length) {
  start_up(exec, exec_length, parent, parent_length, envstring, envstring_length);
}

void comm_x_rtids_p(int32_t msgtype, const char* exec) {
  x_rtids_p(msgtype, field_of<NameField::kLength>(exec, {}, kRtidsExec));
}

void comm_x_rtids_p_n(int32_t msgtype, const char* exec, int32_t exec_length) {
  x_rtids_p(msgtype, field_of<NameField::kLength>(exec, exec_length, kRtidsExec));
}

void comm_x_rdat_p(int32_t msgtype, int32_t* istat) {
  if (istat == nullptr) refuse_call("ERROR x_rdat_p: istat is a null pointer");
  x_rdat_p(msgtype, *istat);
}

void comm_x_sdat_p(int32_t msgtype) {
  x_sdat_p(msgtype);
}

void comm_x_rflg_p(int32_t msgtype, int32_t* flg) {
  if (flg == nullptr) refuse_call("ERROR x_rflg_p: flg is a null pointer");
  x_rflg_p(msgtype, *flg);
}

void comm_x_riflg_p(int32_t msgtype) {
  x_riflg_p(msgtype);
}

void comm_x_siflg_p(int32_t msgtype) {
  x_siflg_p(msgtype);
}

int32_t comm_get_me(void) {
  return get_me();
}

int32_t comm_get_mytid(void) {
  return get_mytid();
}

int32_t comm_get_mptid(void) {
  return state().mptid;
}

const double* comm_job_values(void) {
  return state().r8_frm_p.data();
}

int32_t comm_job_count(void) {
  return state().rcv_p;
}

double* comm_result_values(void) {
  return state().r8_frm_c.data();
}

int32_t comm_result_count(void) {
  return state().snd_p;
}

void comm_set_result_count(int32_t count) {
  check_count(count, "ERROR set_result_count: count outside 0..10000, snd_p=");
  state().snd_p = count;
}

void comm_get_job(double* values, int32_t capacity, int32_t* count) {
  if (values == nullptr) refuse_call("ERROR get_job: values is a null pointer");
  if (count == nullptr) refuse_call("ERROR get_job: count is a null pointer");
  if (capacity < 0) refuse_call("ERROR get_job: capacity below 0, capacity=", capacity);
  State& s = state();
  if (capacity < s.rcv_p) {
    refuse_call("ERROR get_job: the job has more values than the array holds, rcv_p=", s.rcv_p,
                " capacity=", capacity);
  }
  std::copy_n(s.r8_frm_p.data(), s.rcv_p, values);
  *count = s.rcv_p;
}

void comm_put_result(const double* values, int32_t count) {
  if (values == nullptr) refuse_call("ERROR put_result: values is a null pointer");
  check_count(count, "ERROR put_result: count outside 0..10000, count=");
  State& s = state();
  std::copy_n(values, count, s.r8_frm_c.data());
  s.snd_p = count;
}

void comm_rec_text(const char* text) {
  append_text(text_of(text, {}, kRecText));
}

void comm_rec_text_n(const char* text, int32_t length) {
  append_text(text_of(text, length, kRecText));
}

void comm_rec_int(int32_t value) {
  append_item(records::Item(std::int32_t{value}));
}

void comm_rec_real(double value) {
  append_item(records::Item(value));
}

void comm_rec_end(void) {
  write_pending();
}

void comm_serve(comm_job_function function, void* context) {
  EnvField output = EnvField::from("TORVO_OUT");
  serve(kWorkerProgram, kParentGroup, output, function, context);
}

void comm_serve_n(const char* exec, int32_t exec_length, const char* parent, int32_t parent_length,
                  const char* envstring, int32_t envstring_length, comm_job_function function,
                  void* context) {
  const NameField exec_field = field_of<NameField::kLength>(exec, exec_length, kServeExec);
  const NameField parent_field = field_of<NameField::kLength>(parent, parent_length, kServeParent);
  EnvField env_field = field_of<EnvField::kLength>(envstring, envstring_length, kServeEnv);
  serve(exec_field, parent_field, env_field, function, context);
}

void comm_stop(int32_t status) {
  if (pending().count > 0) write_pending();
  stop(status);
}

}  // extern "C"
