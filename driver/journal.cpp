#include "driver/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "communicate/communicate.h"
#include "driver/run_stop.h"
#include "driver/run_watch.h"
#include "platform/files.h"

namespace driver {
namespace {

using communicate::kBufferValues;
using communicate::kMaxJobs;
using communicate::Positions;

constexpr std::string_view kHeader = "popmaster journal 1\n";
constexpr double kSyncInterval = 1.0;  // seconds between two fsyncs
// The longest entry: job, hash, count, 10000 values of at most 24 characters
// ("-0x1.fffffffffffffp+1023", "nan:" and 16 digits) and the check, each
// after a blank.
constexpr std::size_t kLongestLine = 3 * 12 + 2 * 17 + kBufferValues * 25 + 2;

// One entry read from the file: its values are `count` values of
// Journal::values from position `first`.
struct Entry {
  std::int32_t present = 0;  // 1 when the journal holds the job
  std::uint64_t hash = 0;
  std::int32_t count = 0;
  std::int32_t first = 0;
  int line = 0;
};

struct Journal {
  std::string path;
  bool exists = false;          // the file holds the journal's first line
  std::size_t size_read = 0;    // bytes of the file as it was read
  std::size_t good_length = 0;  // bytes up to the end of the last good line
  Positions<Entry, kMaxJobs, 1> entries;
  communicate::ValueBuffer values;  // values of the entries
  std::int32_t nvalues = 0;
  std::int32_t count = -1;  // values per entry, -1 while there is none
  int fd = -1;
  double synced_mono = 0.0;      // when the journal was last forced to disk (or opened)
  bool pending = false;          // written since then
  bool directory_synced = true;  // false while a new journal's name may not be on disk
  std::array<char, kLongestLine> line;
};

Journal& journal() {
  static Journal j;
  return j;
}

std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}
constexpr std::uint64_t kFnvBasis = 14695981039346656037ULL;

// The bytes of `value`, least significant first.
template <class T>
std::array<char, sizeof(T)> little_endian(T value) {
  std::array<char, sizeof(T)> bytes{};
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  return bytes;
}

// "journal <path> line <n>: <problem>".
std::string at_line(const Journal& j, int line, std::string_view problem) {
  return "journal " + j.path + " line " + std::to_string(line) + ": " + std::string(problem);
}

// Splits off the next blank-separated word of `rest`.
std::string_view next_word(std::string_view& rest) {
  const std::size_t blank = rest.find(' ');
  const std::string_view word = rest.substr(0, blank);
  rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  return word;
}

bool read_hex64(std::string_view word, std::uint64_t& value) {
  if (word.size() != 16) return false;
  value = 0;
  for (const char c : word) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return true;
}

bool read_decimal(std::string_view word, long least, long most, std::int32_t& value) {
  if (word.empty() || word.size() > 9) return false;
  long v = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < least || v > most) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

bool read_value(std::string_view word, double& value) {
  std::uint64_t bits = 0;
  if (word.starts_with("nan:")) {
    if (!read_hex64(word.substr(4), bits)) return false;
    value = std::bit_cast<double>(bits);
    return std::isnan(value);
  }
  if (word.empty() || word.size() > 32) return false;
  char text[33];
  word.copy(text, word.size());
  text[word.size()] = '\0';
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end == text + word.size() && !std::isnan(value);
}

// Reads one entry line (without its line end) into `e`, its values at the
// end of j.values; false, with nothing kept, when it is not an entry.
bool read_entry(Journal& j, std::string_view line, std::int32_t& job, Entry& e) {
  const std::size_t last_blank = line.rfind(' ');
  if (last_blank == std::string_view::npos) return false;
  std::uint64_t check = 0;
  const std::string_view body = line.substr(0, last_blank);
  if (!read_hex64(line.substr(last_blank + 1), check) || fnv1a(kFnvBasis, body) != check) {
    return false;
  }
  std::string_view rest = body;
  if (!read_decimal(next_word(rest), 1, kMaxJobs, job)) return false;
  if (!read_hex64(next_word(rest), e.hash)) return false;
  if (!read_decimal(next_word(rest), 0, kBufferValues, e.count)) return false;
  if (j.nvalues + e.count > kBufferValues) return false;
  e.first = j.nvalues + 1;
  for (std::int32_t k = 0; k < e.count; ++k) {
    if (rest.empty() || !read_value(next_word(rest), j.values[e.first + k])) return false;
  }
  if (!rest.empty()) return false;
  j.nvalues += e.count;
  e.present = 1;
  return true;
}

// True when entries `a` and `b` hold the same values, bit for bit.
bool same_values(const Journal& j, const Entry& a, const Entry& b) {
  if (a.hash != b.hash || a.count != b.count) return false;
  for (std::int32_t k = 0; k < a.count; ++k) {
    if (std::bit_cast<std::uint64_t>(j.values[a.first + k]) !=
        std::bit_cast<std::uint64_t>(j.values[b.first + k])) {
      return false;
    }
  }
  return true;
}

// Takes the entries of `text`, the file's contents.
void read_entries(Journal& j, const std::string& text) {
  std::size_t at = kHeader.size();
  int line_number = 1;
  j.good_length = at;
  while (at < text.size()) {
    ++line_number;
    const std::size_t end = text.find('\n', at);
    const bool last = end == std::string::npos || end + 1 == text.size();
    std::int32_t job = 0;
    Entry e;
    e.line = line_number;
    const std::int32_t nvalues = j.nvalues;
    if (end == std::string::npos ||
        !read_entry(j, std::string_view(text).substr(at, end - at), job, e)) {
      j.nvalues = nvalues;
      if (!last) refuse_run(at_line(j, line_number, "this line is not a journal entry"));
      warn(at_line(j, line_number,
                   "the last entry is torn (the master was stopped while writing it); it is "
                   "dropped and its job computed again"));
      return;
    }
    if (j.count >= 0 && e.count != j.count) {
      refuse_run(at_line(j, line_number,
                         "job " + std::to_string(job) + " has " + std::to_string(e.count) +
                             " values where the entries before have " + std::to_string(j.count)));
    }
    j.count = e.count;
    Entry& kept = j.entries[job];
    if (kept.present != 0) {
      if (!same_values(j, kept, e)) {
        refuse_run(at_line(j, line_number,
                           "a second result of job " + std::to_string(job) +
                               " differs from the one on line " + std::to_string(kept.line)));
      }
      j.nvalues = nvalues;  // the same result twice: the first is kept
    } else {
      kept = e;
    }
    at = end + 1;
    j.good_length = at;
  }
}

// Forces the directory of a new journal to disk, so that the file is found
// after a crash. Not every file system can: that costs nothing but the
// guarantee.
void sync_directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Forces what was written to disk now (and a new journal's name).
void sync_now(Journal& j, bool quietly) {
  if (j.fd < 0) return;
  j.pending = false;
  j.synced_mono = monotonic_seconds();
  if (::fsync(j.fd) != 0 && !quietly) {
    stop_run(file_problem("cannot force the journal to disk", j.path, errno));
  }
  if (!j.directory_synced) {
    j.directory_synced = true;
    sync_directory(j.path);
  }
}

// Opens the journal for appending, with its first line when it is new, and
// without a torn last entry.
void open_for_appending(Journal& j) {
  j.fd = platform::open_retrying(j.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (j.fd < 0) refuse_run(file_problem("cannot open the journal", j.path, errno));
  // Only a file that holds more than is kept is cut (a torn entry, a torn
  // first line, NUL bytes).
  const std::size_t keep = j.exists ? j.good_length : 0;
  struct stat st {};
  if (::fstat(j.fd, &st) != 0 || (static_cast<std::size_t>(st.st_size) > keep &&
                                  ::ftruncate(j.fd, static_cast<off_t>(keep)) != 0)) {
    refuse_run(file_problem("cannot cut the torn entry off the journal", j.path, errno));
  }
  if (!j.exists) write_or_stop(j.fd, kHeader, "journal", j.path, Stage::before_workers);
  // What is there now goes to disk with the first entries, a second on.
  j.pending = !j.exists || keep != j.size_read;
  j.directory_synced = j.exists;
  j.synced_mono = monotonic_seconds();
}

}  // namespace

// A result's values are written here by the thousand, so without printf.
char* append_journal_value(char* at, double value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto exponent = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  if (exponent == 0x7ff && mantissa != 0) {
    at = std::copy_n("nan:", 4, at);
    for (int shift = 60; shift >= 0; shift -= 4) *at++ = kDigits[(bits >> shift) & 0xf];
    return at;
  }
  if ((bits >> 63) != 0) *at++ = '-';
  if (exponent == 0x7ff) return std::copy_n("inf", 3, at);
  *at++ = '0';
  *at++ = 'x';
  *at++ = exponent == 0 && mantissa == 0 ? '0' : exponent == 0 ? '0' : '1';
  if (mantissa != 0) {
    *at++ = '.';
    int digits = 13;
    while ((mantissa & 0xf) == 0) {
      mantissa >>= 4;
      --digits;
    }
    for (int d = digits - 1; d >= 0; --d) *at++ = kDigits[(mantissa >> (4 * d)) & 0xf];
  }
  int power = exponent == 0 ? (bits << 1 == 0 ? 0 : -1022) : exponent - 1023;
  *at++ = 'p';
  *at++ = power < 0 ? '-' : '+';
  if (power < 0) power = -power;
  char decimal[4];
  int n = 0;
  do {
    decimal[n++] = static_cast<char>('0' + power % 10);
    power /= 10;
  } while (power > 0);
  while (n > 0) *at++ = decimal[--n];
  return at;
}

std::uint64_t input_hash(std::span<const double> values) {
  const auto count = little_endian(static_cast<std::uint32_t>(values.size()));
  std::uint64_t hash = fnv1a(kFnvBasis, std::string_view(count.data(), count.size()));
  for (const double v : values) {
    const auto bytes = little_endian(std::bit_cast<std::uint64_t>(v));
    hash = fnv1a(hash, std::string_view(bytes.data(), bytes.size()));
  }
  return hash;
}

void load_journal(const char* path) {
  Journal& j = journal();
  j.path = path;
  const int fd = platform::open_retrying(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;  // a new journal
    refuse_run(file_problem("cannot read the journal", j.path, errno));
  }
  std::string text;
  const bool read = platform::read_all(fd, text);
  const int read_error = errno;
  ::close(fd);
  if (!read) refuse_run(file_problem("cannot read the journal", j.path, read_error));
  j.size_read = text.size();
  if (text.find_first_not_of('\0') == std::string::npos) return;  // empty, or never written
  if (!text.starts_with(kHeader)) {
    if (text.find('\n') == std::string::npos && kHeader.starts_with(text)) {
      warn(at_line(j, 1, "the journal's first line is torn; the journal starts anew"));
      return;
    }
    refuse_run("journal " + j.path + ": not a journal of this master (its first line is not \"" +
               std::string(kHeader.substr(0, kHeader.size() - 1)) + "\")");
  }
  j.exists = true;
  read_entries(j, text);
}

bool journal_holds_entries() {
  return journal().count >= 0;
}

std::int32_t resume_from_journal(std::int32_t jobs) {
  Journal& j = journal();
  communicate::State& s = communicate::state();
  std::int32_t taken = 0;
  for (std::int32_t job = 1; job <= kMaxJobs; ++job) {
    const Entry& e = j.entries[job];
    if (e.present == 0) continue;
    if (job > jobs) {
      refuse_run(at_line(j, e.line,
                         "job " + std::to_string(job) + " is not one of the " +
                             std::to_string(jobs) +
                             " jobs of this population: the journal is of other input files"));
    }
    const std::span<const double> input = s.r8_frm_p.from((job - 1) * s.snd_c + 1, s.snd_c);
    if (input_hash(input) != e.hash) {
      refuse_run(at_line(j, e.line,
                         "the input of job " + std::to_string(job) +
                             " is not the one the journal holds: the journal is of other input "
                             "files"));
    }
    if (static_cast<std::int64_t>(e.count) * jobs > kBufferValues) {
      refuse_run(at_line(j, e.line,
                         std::to_string(jobs) + " results of " + std::to_string(e.count) +
                             " values do not fit the " + std::to_string(kBufferValues) +
                             " positions of the result buffer"));
    }
    for (std::int32_t k = 0; k < e.count; ++k) {
      s.r8_frm_c[(job - 1) * e.count + 1 + k] = j.values[e.first + k];
    }
    s.rcv_c = e.count;
    s.filed_before[job] = 1;
    ++taken;
  }
  open_for_appending(j);
  return taken;
}

void journal_result(std::int32_t job) {
  Journal& j = journal();
  if (j.fd < 0) return;
  const communicate::State& s = communicate::state();
  if (j.count >= 0 && s.rcv_c != j.count) {
    stop_run("journal " + j.path + ": job " + std::to_string(job) + " returned " +
             std::to_string(s.rcv_c) + " values where the journal's results have " +
             std::to_string(j.count));
  }
  const std::span<const double> input =
      communicate::state().r8_frm_p.from((job - 1) * s.snd_c + 1, s.snd_c);
  char* const start = j.line.data();
  char* const limit = start + j.line.size();
  char* at = start;
  at += std::snprintf(at, static_cast<std::size_t>(limit - at), "%d %016" PRIx64 " %d", job,
                      input_hash(input), s.rcv_c);
  for (std::int32_t k = 1; k <= s.rcv_c; ++k) {
    *at++ = ' ';
    at = append_journal_value(at, s.r8_frm_c[(job - 1) * s.rcv_c + k]);
  }
  const std::uint64_t check =
      fnv1a(kFnvBasis, std::string_view(start, static_cast<std::size_t>(at - start)));
  at += std::snprintf(at, static_cast<std::size_t>(limit - at), " %016" PRIx64 "\n", check);
  j.count = s.rcv_c;
  write_or_stop(j.fd, std::string_view(start, static_cast<std::size_t>(at - start)), "journal",
                j.path, Stage::with_workers);
  j.pending = true;
  journal_tick();
}

void journal_tick() {
  Journal& j = journal();
  if (j.pending && monotonic_seconds() - j.synced_mono >= kSyncInterval) sync_now(j, false);
}

void journal_sync() {
  Journal& j = journal();
  if (j.pending) sync_now(j, true);
}


}  // namespace driver
