// Reader of the master's input files (seq_d.in, seq_t.in).
//
// Every read starts at the beginning of the next line, takes as many values
// as it needs from that line and from the lines after it, and leaves the rest
// of the line where it took its last value unread. A read of no values still
// uses up one line. Values are separated by blanks, tabs, carriage returns,
// line ends and single commas; a comma before the first value of a read or a
// second comma with nothing but separators since the first is an empty value
// and an error. Integers are decimal with an optional sign and must fit in 32
// bits. Reals take an optional sign, digits with an optional point (".5" and
// "3." included) and an optional exponent introduced by E or D in either case
// ("1e3", "2.5D-1"); a real too large for a double is an error. Anything else
// (repeat counts, a slash, words) is an error, never a silent zero. The
// problem of a value that cannot be read quotes the value's text: at most 40
// of its characters ("..." after them when there are more), every byte that
// is not printable ASCII, and the backslash, written as \xHH ("\x00").
//
// A read stores the values it delivers from the first entry on and leaves the
// other entries untouched, also when it meets the end of the file or an error.
// Lines are numbered from 1.
//
// What the reader holds is bounded: one line at a time, of at most
// kMaxLineLength characters (its line end not counted), and at most
// kMaxLines lines of a file. A valid file needs far less (a table length,
// at most 10 table values and 101 index records of 10 values, at most
// 1021 values, each of a few characters), so a line or a file beyond the
// bound is an error ("longer than 4096 characters", "more than 10000
// lines"), not something to hold in memory or to read for ever (a link to
// /dev/zero, a FIFO fed without end).
//
// The reader never exits on its own account: the caller decides what an
// end of file or an error means. It waits the way a signal can end
// (platform::open_interruptible, read_interruptible): a file that is a FIFO
// is opened without waiting for a writer, and a read waits for its data. A
// termination signal of a guarded master (communicate::guard_master) that
// comes before or while it waits ends the process there, by that signal
// (communicate::end_if_signalled), as at the library's own safe points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace driver {

inline constexpr std::size_t kMaxLineLength = 4096;  // characters of an input line
inline constexpr int kMaxLines = 10000;              // lines of an input file

// A value's text in quotes, as a diagnostic shows it: at most 40 of its
// characters, then "..." when there are more; a byte that is not printable
// ASCII, and the backslash, as a \xHH escape, so that a binary file or an
// odd argument shows no raw control bytes on the terminal.
std::string quoted(std::string_view text);

// How a read ended.
enum class ReadStatus {
  complete,     // every value asked for was delivered
  end_of_file,  // the file ended first; `delivered` values were stored
  error,        // a value could not be read, or the file could not be read
};

// The outcome of one read.
struct ReadResult {
  ReadStatus status = ReadStatus::complete;
  int delivered = 0;    // values stored, from the first entry on
  int line = 0;         // line of the last value taken (or of the line used up by
                        // an empty read), of the error, or the line the end of
                        // the file was met on (one past the last line)
  std::string problem;  // what went wrong, when status is error
};

// One input file, read line by line.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path` for reading. Returns the reason when it cannot be opened.
  std::optional<std::string> open(const char* path);
  // Closes the file; later reads meet the end of the file.
  void close();

  // Reads values.size() integers; value_lines, when not empty, receives the
  // line of every value delivered.
  ReadResult read_integers(std::span<std::int32_t> values, std::span<int> value_lines = {});
  // Reads values.size() reals.
  ReadResult read_reals(std::span<double> values);

 private:
  enum class Kind { integer, real };
  // A value about to be stored: the integer or the real asked for.
  struct Value {
    std::int32_t integer = 0;
    double real = 0.0;
  };

  ReadResult read(Kind kind, std::size_t count, std::span<std::int32_t> integers,
                  std::span<double> reals, std::span<int> value_lines);
  // Moves to the next line; false at the end of the file, on a read error
  // and past the bounds (the problem in `result`).
  bool next_line(ReadResult& result);
  // Reads more of the file into the buffer after the bytes not taken yet;
  // false (and the problem) when it cannot be read.
  bool fill(std::string& problem);
  // Converts one value; false (and the problem) when it is not one of `kind`.
  bool convert(std::string_view text, Kind kind, Value& value, std::string& problem);

  platform::FileHandle fd_;
  std::string buffer_;  // bytes read: [taken_, filled_) not taken yet
  std::size_t taken_ = 0;
  std::size_t filled_ = 0;
  bool at_end_ = false;         // the file has no more bytes
  const char* line_ = nullptr;  // current line, inside buffer_
  std::size_t length_ = 0;      // characters in the current line
  int line_number_ = 0;         // number of the current line, 0 before the first
  std::string scratch_;         // a real's text handed to strtod
};

}  // namespace driver
