// The journal of a pool (run/journal.h).
#include "run/journal.h"
#include "run/journal_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "communicate/communicate.h"
#include "core/guard.h"
#include "platform/files.h"
#include "run/clock.h"

namespace communicate {

// One entry of the file: what it says of its job, and where it is.
struct Journal::IndexEntry : JournalEntry {
  off_t offset = 0;        // of the line in the file
  std::size_t length = 0;  // of the line without its end
  int line = 0;
};

struct Journal::Data {
  std::string path;
  bool loaded = false;                      // load() ran
  bool exists = false;                      // the file holds the journal's first line
  std::size_t size_read = 0;                // bytes of the file as it was read
  std::size_t good_length = 0;              // bytes up to the end of the last good line
  std::optional<std::int32_t> evaluations;  // the evaluations of the run, when known
  // The entries by evaluation, then job: one evaluation's entries in job order.
  std::map<std::pair<std::int32_t, std::int64_t>, IndexEntry> index;
  platform::FileHandle read_fd;       // the file as it was read, for the values
  platform::FileHandle fd;            // the file open for appending
  std::int32_t count_evaluation = 0;  // the evaluation `count` belongs to
  std::int32_t count = -1;            // values per entry of that evaluation, -1 none yet
  double synced_mono = 0.0;           // when the journal was last forced to disk (or opened)
  bool pending = false;               // written since then
  bool directory_synced = true;       // false while a new journal's name may not be on disk
  std::vector<char> line;             // one line, read or written
};

namespace {

using IndexEntry = Journal::IndexEntry;
using Data = Journal::Data;

constexpr std::string_view kHeader = "popmaster journal 1\n";
constexpr double kSyncInterval = 1.0;  // seconds between two fsyncs
constexpr std::size_t kLongestLine = kLongestJournalLine;
constexpr std::size_t kReadBlock = 64 * 1024;

Status refused(std::string message) {
  return {StatusCode::journal_refused, std::move(message)};
}

Status file_failed(std::string message) {
  return {StatusCode::file_failed, std::move(message)};
}

// "<what> <path>: <the system's text for `error`>".
std::string file_problem(std::string_view what, std::string_view path, int error) {
  return std::string(what) + " " + std::string(path) + ": " + std::strerror(error);
}

// "job <j>", "job <j> of evaluation <e>" after the first evaluation, or
// "submitted job <id>".
std::string job_name(std::int32_t evaluation, std::int64_t job) {
  if (evaluation == 0) return "submitted job " + std::to_string(job);
  std::string name = "job " + std::to_string(job);
  if (evaluation > 1) name += " of evaluation " + std::to_string(evaluation);
  return name;
}

// "journal <path> line <n>: <problem>".
std::string at_line(const Data& j, int line, std::string_view problem) {
  return "journal " + j.path + " line " + std::to_string(line) + ": " + std::string(problem);
}

// Takes one whole line (without its end) at `offset` into the index.
// `last`: no line follows it.
Status take_line(Data& j, std::string_view text, off_t offset, int line_number, bool last) {
  IndexEntry e;
  e.offset = offset;
  e.length = text.size();
  e.line = line_number;
  if (!read_entry_line(text, e)) {
    if (!last) return refused(at_line(j, line_number, "this line is not a journal entry"));
    say(at_line(j, line_number,
                "the last entry is damaged (it fails its check); it is dropped and its job "
                "computed again"));
    return {};
  }
  if (j.evaluations && e.evaluation > *j.evaluations) {
    return refused(at_line(j, line_number,
                           "a result of evaluation " + std::to_string(e.evaluation) +
                               ", but this " + "run makes " + std::to_string(*j.evaluations) +
                               ": the journal is of another run"));
  }
  const auto [at, added] = j.index.try_emplace({e.evaluation, e.job}, e);
  const IndexEntry& kept = at->second;
  if (!added &&
      (kept.hash != e.hash || kept.count != e.count || kept.values_hash != e.values_hash)) {
    return refused(at_line(j, line_number,
                           "a second result of " + job_name(e.evaluation, e.job) +
                               " differs from the one on line " + std::to_string(kept.line)));
  }
  j.good_length = static_cast<std::size_t>(offset) + text.size() + 1;
  return {};
}

// Reads the entries after the first line, from descriptor `fd` positioned
// just after it.
Status read_entries(Data& j, int fd) {
  std::string carry;
  carry.reserve(kReadBlock);
  std::vector<char> block(kReadBlock);
  off_t carry_offset = static_cast<off_t>(kHeader.size());
  int line_number = 1;
  j.good_length = kHeader.size();
  for (;;) {
    const ssize_t n = platform::read_retrying(fd, block.data(), block.size());
    if (n < 0) return file_failed(file_problem("cannot read the journal", j.path, errno));
    if (n == 0) break;
    j.size_read += static_cast<std::size_t>(n);
    carry.append(block.data(), static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (std::size_t end = carry.find('\n'); end != std::string::npos; end = carry.find('\n', at)) {
      // Whether another line follows is known only once more bytes came.
      if (end + 1 == carry.size()) break;
      Status taken = take_line(j, std::string_view(carry).substr(at, end - at),
                               carry_offset + static_cast<off_t>(at), ++line_number, false);
      if (!taken) return taken;
      at = end + 1;
    }
    carry.erase(0, at);
    carry_offset += static_cast<off_t>(at);
    if (carry.size() > kLongestLine + 1) {
      return refused(at_line(j, line_number + 1,
                             "longer than any journal entry (" + std::to_string(kLongestLine) +
                                 " bytes): this is not a journal"));
    }
  }
  if (carry.empty()) return {};
  ++line_number;
  if (carry.back() == '\n') {
    carry.pop_back();
    return take_line(j, carry, carry_offset, line_number, true);
  }
  say(at_line(j, line_number,
              "the last entry is torn (the master was stopped while writing it); it is "
              "dropped and its job computed again"));
  return {};
}

// Forces the directory of a new journal to disk, so that the file is found
// after a crash. Not every file system can: that costs nothing but the
// guarantee.
void sync_directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const platform::FileHandle directory(
      platform::open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) ::fsync(directory.get());
}

// Forces what was written to disk now (and a new journal's name).
Status sync_now(Data& j) {
  if (!j.fd.valid()) return {};
  j.pending = false;
  j.synced_mono = monotonic_seconds();
  const bool synced = ::fsync(j.fd.get()) == 0;
  const int error = errno;
  if (!j.directory_synced) {
    j.directory_synced = true;
    sync_directory(j.path);
  }
  if (!synced) return file_failed(file_problem("cannot force the journal to disk", j.path, error));
  return {};
}

// Reads back the values of entry `e` into `values` (e.count of them).
Status read_values(Data& j, const IndexEntry& e, std::span<double> values) {
  if (j.line.size() < kLongestLine) j.line.resize(kLongestLine);
  const ssize_t n = ::pread(j.read_fd.get(), j.line.data(), e.length, e.offset);
  IndexEntry again;
  if (values.size() != static_cast<std::size_t>(e.count) || n != static_cast<ssize_t>(e.length) ||
      !read_entry_line(std::string_view(j.line.data(), e.length), again, values) ||
      again.values_hash != e.values_hash) {
    return file_failed(at_line(j, e.line, "changed while it was read; it cannot be used"));
  }
  return {};
}

// Checks the entries of `evaluation` against its jobs; with `places`, their
// values go there.
Status check_entries(Data& j, std::int32_t evaluation, std::int32_t jobs,
                     std::span<const double> inputs, std::int32_t k, JournalPlaces* places,
                     std::int32_t& taken) {
  taken = 0;
  std::int32_t count = -1;
  // The evaluation's entries in job order, so that a refusal names the
  // lowest job it concerns.
  for (auto at = j.index.lower_bound({evaluation, 0});
       at != j.index.end() && at->first.first == evaluation; ++at) {
    const IndexEntry& e = at->second;
    const std::string job = job_name(evaluation, e.job);
    if (e.job > jobs) {
      return refused(at_line(j, e.line,
                             job + " is not one of the " + std::to_string(jobs) +
                                 " jobs of this population: the journal is of other input "
                                 "files"));
    }
    const std::span<const double> input =
        inputs.subspan(static_cast<std::size_t>(e.job - 1) * static_cast<std::size_t>(k),
                       static_cast<std::size_t>(k));
    if (input_hash(input) != e.hash) {
      return refused(at_line(j, e.line,
                             "the input of " + job +
                                 " is not the one the journal holds: the journal is of other "
                                 "input files"));
    }
    if (count >= 0 && e.count != count) {
      return refused(at_line(j, e.line,
                             job + " has " + std::to_string(e.count) +
                                 " values where the entries before have " + std::to_string(count)));
    }
    count = e.count;
    ++taken;
    if (places == nullptr) continue;
    const std::span<double> place = places->place(static_cast<std::int32_t>(e.job), e.count);
    if (place.size() != static_cast<std::size_t>(e.count)) {
      return refused(at_line(j, e.line,
                             job + " has " + std::to_string(e.count) +
                                 " values, which do not fit the room given for its results"));
    }
    if (Status status = read_values(j, e, place); !status) return status;
  }
  if (places != nullptr && count >= 0) {
    j.count_evaluation = evaluation;
    j.count = count;
  }
  return {};
}

}  // namespace

Journal::Journal() : d_(std::make_unique<Data>()) {}
Journal::~Journal() = default;

Status Journal::open_for_appending() {
  Data& j = *d_;
  if (!j.loaded || j.fd.valid()) return {};
  j.fd = platform::FileHandle(
      platform::open_retrying(j.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!j.fd.valid()) return file_failed(file_problem("cannot open the journal", j.path, errno));
  // Only a file that holds more than is kept is cut (a torn entry, a torn
  // first line, NUL bytes).
  const std::size_t keep = j.exists ? j.good_length : 0;
  struct stat st {};
  if (::fstat(j.fd.get(), &st) != 0 || (static_cast<std::size_t>(st.st_size) > keep &&
                                        ::ftruncate(j.fd.get(), static_cast<off_t>(keep)) != 0)) {
    return file_failed(file_problem("cannot cut the torn entry off the journal", j.path, errno));
  }
  if (!j.exists) {
    if (const int error = platform::write_all(j.fd.get(), kHeader)) {
      return file_failed(file_problem("cannot write the journal", j.path, error));
    }
  }
  // What is there now goes to disk with the first entries, a second on.
  j.pending = !j.exists || keep != j.size_read;
  j.directory_synced = j.exists;
  j.synced_mono = monotonic_seconds();
  return {};
}

Status Journal::load(std::string_view path, std::optional<std::int32_t> evaluations) {
  close();
  Data& j = *d_;
  j.path = std::string(path);
  j.loaded = true;
  j.evaluations = evaluations;
  // Only a plain file can be a journal: a FIFO would hold the open, a
  // device (/dev/zero) would never end.
  struct stat st {};
  if (::stat(j.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // a new journal
    return file_failed(file_problem("cannot read the journal", j.path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return refused("journal " + j.path + ": not a plain file, so not a journal");
  }
  j.read_fd = platform::FileHandle(
      platform::open_retrying(j.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const int fd = j.read_fd.get();
  if (fd < 0) {
    if (errno == ENOENT) return {};  // a new journal
    return file_failed(file_problem("cannot read the journal", j.path, errno));
  }
  // The first line, or as much of the file as there is.
  std::array<char, kHeader.size()> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = platform::read_retrying(fd, head.data() + got, head.size() - got);
    if (n < 0) return file_failed(file_problem("cannot read the journal", j.path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  j.size_read = got;
  const std::string_view first(head.data(), got);
  if (first != kHeader) {
    // Empty, or never written (a crash before the first fsync leaves NULs).
    bool only_nul = first.find_first_not_of('\0') == std::string_view::npos;
    if (only_nul && got == head.size()) {
      std::vector<char> block(kReadBlock);
      for (;;) {
        const ssize_t n = platform::read_retrying(fd, block.data(), block.size());
        if (n <= 0) break;
        j.size_read += static_cast<std::size_t>(n);
        if (std::string_view(block.data(), static_cast<std::size_t>(n)).find_first_not_of('\0') !=
            std::string_view::npos) {
          only_nul = false;
          break;
        }
      }
    }
    if (only_nul) return {};
    if (got < head.size() && first.find('\n') == std::string_view::npos &&
        kHeader.starts_with(first)) {
      say(at_line(j, 1, "the journal's first line is torn; the journal starts anew"));
      return {};
    }
    return refused("journal " + j.path +
                   ": not a journal of this master (its first line is not \"" +
                   std::string(kHeader.substr(0, kHeader.size() - 1)) + "\")");
  }
  j.exists = true;
  return read_entries(j, fd);
}

bool Journal::loaded() const {
  return d_->loaded;
}

bool Journal::holds_entries() const {
  return !d_->index.empty();
}

const std::string& Journal::path() const {
  return d_->path;
}

Status Journal::check(std::int32_t evaluation, std::int32_t jobs, std::span<const double> inputs,
                      std::int32_t k) {
  std::int32_t taken = 0;
  if (!d_->loaded) return {};
  return check_entries(*d_, evaluation, jobs, inputs, k, nullptr, taken);
}

Status Journal::resume(std::int32_t evaluation, std::int32_t jobs, std::span<const double> inputs,
                       std::int32_t k, JournalPlaces& places, std::int32_t& taken) {
  taken = 0;
  if (!d_->loaded) return {};
  return check_entries(*d_, evaluation, jobs, inputs, k, &places, taken);
}

Status Journal::check_submitted(std::int64_t id, std::span<const double> input) const {
  const Data& j = *d_;
  const auto at = j.index.find({0, id});
  if (at == j.index.end() || input_hash(input) == at->second.hash) return {};
  return refused(at_line(j, at->second.line,
                         "the input of " + job_name(0, id) +
                             " is not the one the journal holds: the journal is of other input"));
}

Status Journal::take_submitted(std::int64_t id, std::span<const double> input,
                               std::vector<double>& values, bool& found) {
  Data& j = *d_;
  found = false;
  const auto at = j.index.find({0, id});
  if (at == j.index.end()) return {};
  const IndexEntry& e = at->second;
  if (input_hash(input) != e.hash) {
    return refused(at_line(j, e.line,
                           "the input of " + job_name(0, id) +
                               " is not the one the journal holds: the journal is of other "
                               "input"));
  }
  values.resize(static_cast<std::size_t>(e.count));
  if (Status status = read_values(j, e, values); !status) return status;
  found = true;
  return {};
}

Status Journal::result(std::int32_t evaluation, std::int64_t job, std::span<const double> input,
                       std::span<const double> values) {
  Data& j = *d_;
  if (!j.fd.valid()) return {};
  const auto count = static_cast<std::int32_t>(values.size());
  if (evaluation != 0 && j.count_evaluation == evaluation && j.count >= 0 && count != j.count) {
    return file_failed("journal " + j.path + ": " + job_name(evaluation, job) + " returned " +
                       std::to_string(count) + " values where the journal's results have " +
                       std::to_string(j.count));
  }
  if (j.line.size() < kLongestLine) j.line.resize(kLongestLine);
  const std::size_t length = write_entry_line(j.line, evaluation, job, input, values);
  if (evaluation != 0) {
    j.count_evaluation = evaluation;
    j.count = count;
  }
  if (const int error = platform::write_all(j.fd.get(), std::string_view(j.line.data(), length))) {
    return file_failed(file_problem("cannot write the journal", j.path, error));
  }
  j.pending = true;
  return tick();
}

Status Journal::tick() {
  Data& j = *d_;
  if (j.pending && monotonic_seconds() - j.synced_mono >= kSyncInterval) return sync_now(j);
  return {};
}

void Journal::sync() {
  Data& j = *d_;
  if (j.pending) static_cast<void>(sync_now(j));
}

void Journal::close() {
  std::vector<char> line = std::move(d_->line);
  *d_ = Data{};
  d_->line = std::move(line);
}

}  // namespace communicate
