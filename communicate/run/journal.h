// Internal: the journal of a pool (PoolSettings::journal): every result kept
// as it arrives, so that a program started again with the same file gets
// those results back and has only the other jobs computed.
//
// The file is text. Its first line is "popmaster journal 1"; then one line
// per result (run/journal_entry.h), the job named "<job>" in the
// pool's first evaluation, "<evaluation>:<job>" in the later ones
// (evaluations counted from 1), so that the journal of a program that
// evaluates once holds job numbers alone, and "0:<id>" for a job submitted
// on its own, by its id in the pool (a program that submits the same
// individuals in the same order gets the same ids). Each line is handed to
// the operating system in one write(2) as the result arrives, so a killed
// program loses none. Against a crash of the host the journal is forced to
// disk (fsync, and a new journal's directory once) at most once a second:
// with an entry or a tick once a second has passed since the last fsync or
// since the journal was opened, and when a run that did not complete ends.
// A pool that closes normally does not wait for the disk.
//
// Reading (load, when the pool is prepared): a file that does not exist, is
// empty or holds only NUL bytes (a crash before its first fsync) is a new
// journal. Otherwise the first line must be the journal's. A last line
// without its line end is a torn entry (the program was stopped while
// writing it), a whole last line that fails its check a damaged one: either
// is dropped with a warning on standard error that says which, and cut off
// the file before anything is appended. A path that is not a plain file, a
// damaged line before the last, a line longer than any entry, a first line
// that is not the journal's, or two entries of one job of one evaluation
// with different values refuse the journal. Only an index of the entries
// is kept in memory; an evaluation's values are read back when it starts.
// open_for_appending (when the pool is prepared too) opens the file for the
// results to come, its first line written when it is new: a journal that
// cannot be created or written is refused before any worker starts.
//
// Resuming: every entry of an evaluation must be of one of its jobs and
// match that job's input hash, and the evaluation's entries must have one
// count; their values go to the places the pool gives. A submitted job's
// entry must match its input hash. Anything else refuses the journal with
// a message naming the job and the file ("the journal is of other input").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "communicate/status.h"

namespace communicate {

// Where the values of the entries an evaluation resumes with go.
class JournalPlaces {
 public:
  virtual ~JournalPlaces() = default;
  // The place of job `job`'s `count` values; a span of another size refuses
  // the entry.
  virtual std::span<double> place(std::int32_t job, std::int32_t count) = 0;
};

class Journal {
 public:
  Journal();
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Reads the journal `path`, if it exists (a torn last entry is announced on
  // standard error). With `evaluations`, the number of evaluations the run
  // makes, a journal with an entry of a later evaluation is refused.
  Status load(std::string_view path, std::optional<std::int32_t> evaluations = {});
  // Opens the journal for appending (its first line written when it is new,
  // a torn last entry cut off).
  Status open_for_appending();
  bool loaded() const;
  // True when the journal read holds at least one entry: the run resumes.
  bool holds_entries() const;

  // Checks the entries of `evaluation` against its `jobs` jobs of `k`
  // inputs each (job p's at inputs[k*(p-1) ..]) without taking them.
  Status check(std::int32_t evaluation, std::int32_t jobs, std::span<const double> inputs,
               std::int32_t k);
  // Checks them and puts their values into `places`; `taken` gets how many
  // jobs they answer.
  Status resume(std::int32_t evaluation, std::int32_t jobs, std::span<const double> inputs,
                std::int32_t k, JournalPlaces& places, std::int32_t& taken);
  // Whether the entry of submitted job `id`, when there is one, matches
  // its input.
  Status check_submitted(std::int64_t id, std::span<const double> input) const;
  // The entry of submitted job `id`, when there is one: checked against its
  // input, its values into `values`, and `found` set.
  Status take_submitted(std::int64_t id, std::span<const double> input, std::vector<double>& values,
                        bool& found);

  // Appends the result `values` of `job` of `evaluation` (0: submitted,
  // `job` its id) whose input was `input`.
  Status result(std::int32_t evaluation, std::int64_t job, std::span<const double> input,
                std::span<const double> values);
  // Forces written entries to disk when the last fsync is a second old.
  Status tick();
  // Forces every written entry to disk now, as a run that did not complete
  // ends; a failure is not reported (the program is ending already).
  void sync();
  // Closes the journal and forgets it.
  void close();
  const std::string& path() const;

  struct Data;
  struct IndexEntry;

 private:
  std::unique_ptr<Data> d_;
};

}  // namespace communicate
