// The journal of a pool (internal/journal.h).
#include "internal/journal.h"
#include "internal/journal_entry.h"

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

#include "communicate/communicate.h"
#include "internal/guard.h"
#include "internal/run_clock.h"
#include "internal/state.h"
#include "platform/files.h"

namespace communicate {
namespace {

constexpr std::string_view kHeader = "popmaster journal 1\n";
constexpr double kSyncInterval = 1.0;  // seconds between two fsyncs
constexpr std::size_t kLongestLine = kLongestJournalLine;
constexpr std::size_t kReadBlock = 64 * 1024;

// One entry of the file: what it says of its job, and where it is.
struct IndexEntry : JournalEntry {
  off_t offset = 0;        // of the line in the file
  std::size_t length = 0;  // of the line without its end
  int line = 0;
};

struct Journal {
  std::string path;
  bool loaded = false;                      // journal_load() ran
  bool exists = false;                      // the file holds the journal's first line
  std::size_t size_read = 0;                // bytes of the file as it was read
  std::size_t good_length = 0;              // bytes up to the end of the last good line
  std::optional<std::int32_t> evaluations;  // the evaluations of the run, when known
  // The entries by evaluation, then job: one evaluation's entries in job order.
  std::map<std::pair<std::int32_t, std::int32_t>, IndexEntry> index;
  platform::FileHandle read_fd;       // the file as it was read, for the values
  platform::FileHandle fd;            // the file open for appending
  std::int32_t count_evaluation = 0;  // the evaluation `count` belongs to
  std::int32_t count = -1;            // values per entry of that evaluation, -1 none yet
  double synced_mono = 0.0;           // when the journal was last forced to disk (or opened)
  bool pending = false;               // written since then
  bool directory_synced = true;       // false while a new journal's name may not be on disk
  std::array<char, kLongestLine> line;
};

Journal& journal() {
  static Journal j;
  return j;
}

PoolStatus refused(std::string message) {
  return {PoolError::journal_refused, std::move(message), {}};
}

PoolStatus file_failed(std::string message) {
  return {PoolError::file_failed, std::move(message), {}};
}

// "<what> <path>: <the system's text for `error`>".
std::string file_problem(std::string_view what, std::string_view path, int error) {
  return std::string(what) + " " + std::string(path) + ": " + std::strerror(error);
}

// "journal <path> line <n>: <problem>".
std::string at_line(const Journal& j, int line, std::string_view problem) {
  return "journal " + j.path + " line " + std::to_string(line) + ": " + std::string(problem);
}

// "job <j>", or "job <j> of evaluation <e>" after the first evaluation.
std::string job_name(std::int32_t evaluation, std::int32_t job) {
  std::string name = "job " + std::to_string(job);
  if (evaluation > 1) name += " of evaluation " + std::to_string(evaluation);
  return name;
}

// Takes one whole line (without its end) at `offset` into the index.
// `last`: no line follows it.
PoolStatus take_line(Journal& j, std::string_view text, off_t offset, int line_number, bool last) {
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
PoolStatus read_entries(Journal& j, int fd) {
  std::string carry;
  carry.reserve(kReadBlock);
  std::array<char, kReadBlock> block;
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
      PoolStatus taken = take_line(j, std::string_view(carry).substr(at, end - at),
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
PoolStatus sync_now(Journal& j) {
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

// Opens the journal for appending, with its first line when it is new, and
// without a torn last entry.
PoolStatus open_for_appending(Journal& j) {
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

// Checks the entries of `evaluation` against its jobs; with `take`, their
// values go to the jobs' slots of r8_frm_c.
PoolStatus check_entries(Journal& j, std::int32_t evaluation, std::int32_t jobs, bool take,
                         std::int32_t& taken) {
  State& s = state();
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
    const std::span<const double> input = s.r8_frm_p.from((e.job - 1) * s.snd_c + 1, s.snd_c);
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
    if (static_cast<std::int64_t>(e.count) * jobs > kBufferValues) {
      return refused(at_line(j, e.line,
                             std::to_string(jobs) + " results of " + std::to_string(e.count) +
                                 " values do not fit the " + std::to_string(kBufferValues) +
                                 " positions of the result buffer"));
    }
    ++taken;
    if (!take) continue;
    const ssize_t n = ::pread(j.read_fd.get(), j.line.data(), e.length, e.offset);
    IndexEntry again;
    const std::span<double> slot = s.r8_frm_c.from((e.job - 1) * e.count + 1, e.count);
    if (n != static_cast<ssize_t>(e.length) ||
        !read_entry_line(std::string_view(j.line.data(), e.length), again, slot) ||
        again.values_hash != e.values_hash) {
      return file_failed(at_line(j, e.line, "changed while it was read; it cannot be used"));
    }
    s.rcv_c = e.count;
    s.filed_before[e.job] = 1;
  }
  if (take && count >= 0) {
    j.count_evaluation = evaluation;
    j.count = count;
  }
  return {};
}

}  // namespace

PoolStatus journal_load(std::string_view path, std::optional<std::int32_t> evaluations) {
  journal_close();
  Journal& j = journal();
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
  if (evaluations) {
    const std::uint64_t most = kHeader.size() + static_cast<std::uint64_t>(*evaluations) *
                                                    static_cast<std::uint64_t>(kMaxJobs) *
                                                    kLongestLine;
    if (static_cast<std::uint64_t>(st.st_size) > most) {
      return refused("journal " + j.path + ": " + std::to_string(st.st_size) +
                     " bytes, more than a journal of this run can hold (" + std::to_string(most) +
                     ")");
    }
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
      std::array<char, kReadBlock> block;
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

bool journal_holds_entries() {
  return !journal().index.empty();
}

PoolStatus journal_check(std::int32_t evaluation, std::int32_t jobs) {
  Journal& j = journal();
  std::int32_t taken = 0;
  PoolStatus status = check_entries(j, evaluation, jobs, false, taken);
  if (!status || j.fd.valid()) return status;
  // A journal that cannot take what is to come is refused now, too.
  return open_for_appending(j);
}

PoolStatus journal_resume(std::int32_t evaluation, std::int32_t jobs, std::int32_t& taken) {
  Journal& j = journal();
  taken = 0;
  if (!j.loaded) return {};
  PoolStatus status = check_entries(j, evaluation, jobs, true, taken);
  if (!status) return status;
  if (!j.fd.valid()) return open_for_appending(j);
  return {};
}

PoolStatus journal_result(std::int32_t evaluation, std::int32_t job) {
  Journal& j = journal();
  if (!j.fd.valid()) return {};
  const State& s = state();
  if (j.count_evaluation == evaluation && j.count >= 0 && s.rcv_c != j.count) {
    return file_failed("journal " + j.path + ": " + job_name(evaluation, job) + " returned " +
                       std::to_string(s.rcv_c) + " values where the journal's results have " +
                       std::to_string(j.count));
  }
  const std::size_t length =
      write_entry_line(j.line, evaluation, job, s.r8_frm_p.from((job - 1) * s.snd_c + 1, s.snd_c),
                       s.r8_frm_c.from((job - 1) * s.rcv_c + 1, s.rcv_c));
  j.count_evaluation = evaluation;
  j.count = s.rcv_c;
  if (const int error = platform::write_all(j.fd.get(), std::string_view(j.line.data(), length))) {
    return file_failed(file_problem("cannot write the journal", j.path, error));
  }
  j.pending = true;
  return journal_tick();
}

PoolStatus journal_tick() {
  Journal& j = journal();
  if (j.pending && monotonic_seconds() - j.synced_mono >= kSyncInterval) return sync_now(j);
  return {};
}

void journal_sync() {
  Journal& j = journal();
  if (j.pending) static_cast<void>(sync_now(j));
}

void journal_close() {
  Journal& j = journal();
  j.read_fd.close();
  j.fd.close();
  j.path.clear();
  j.loaded = false;
  j.evaluations.reset();
  j.exists = false;
  j.size_read = 0;
  j.good_length = 0;
  j.index.clear();
  j.count_evaluation = 0;
  j.count = -1;
  j.pending = false;
  j.directory_synced = true;
}

}  // namespace communicate
