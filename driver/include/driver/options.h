// The master's command line.
//
// GNU style, parsed from one table of the options (options.cpp): short
// options (-n 5, -n5), long options (--workers 5, --workers=5), an option
// given twice takes the last value, and "--" ends the options. A value may
// begin with "-" when no letter follows it ("-n -5" is refused as out of
// range, not as a missing value). The master takes no other argument. With no
// argument at all every setting is its default: 5 workers of torvo, the
// input and fort.1 in the working directory.
//
// A refused command line (an unknown option, a missing or malformed value, a
// value out of range, an argument that is no option) gives one line
// "master: <option>: <what is wrong> (<the values it allows>)" on standard
// error, then the usage line and a pointer to --help, and exit status 2:
// nothing is read and nothing started. -h/--help prints the help and
// --version the version on standard output, exit status 0.
//
// Adding an option: give Options a field that holds its value (its default
// as the initialiser; std::optional when "not given" means something of its
// own), add one entry to define_options() in options.cpp (names, value name,
// the values it allows, help text, the field it fills) and read the field
// where the option takes effect. The parse, the help, the usage line and the
// refusals all follow from the entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace driver {

inline constexpr std::int32_t kDefaultWorkers = 5;  // worker tasks
inline constexpr std::int32_t kMostWorkers = 33;    // tasks of one group

// What the command line asks for.
struct Options {
  std::int32_t workers = kDefaultWorkers;  // -n, --workers: worker tasks to start
  std::string worker = "torvo";            // -w, --worker: the worker program, a name or a path
  std::optional<std::string> directory;    // -C, --directory: run directory
  std::optional<bool> progress;            // --progress / --no-progress; none: when stderr is a tty
  bool summary = false;                    // --summary: run summary on standard error
  std::optional<std::string> joblog;       // --joblog: one line per attempt of a job
  std::optional<std::string> journal;      // --journal: results kept for a resumed run
  std::optional<double> job_timeout;       // --job-timeout: seconds an attempt may run
  std::optional<double> straggler;         // --straggler: factor over the median job time
  bool respawn = true;                     // --no-respawn: lost workers are not replaced
  bool vm = false;                         // --vm: a private virtual machine for the run
  std::optional<std::string> hostfile;     // --hostfile: its hosts (implies --vm)
  std::vector<std::string> exports;        // --export: variables handed to the workers
  bool direct_route = false;               // --route direct: links of their own to the workers
  std::optional<std::string> status;       // --status: the status page's HOST:PORT
};

// The outcome of reading a command line.
struct ParsedCommandLine {
  std::optional<Options> options;  // the options, when the master is to run
  int exit_status = 0;             // else the exit status: 0 after --help or --version, or 2
  std::string out;                 // what to print on standard output (help, version)
  std::string err;                 // what to print on standard error (a refusal)
};

// Reads the arguments (without the program name); prints and exits nothing.
ParsedCommandLine parse_command_line(std::span<const char* const> args);

// Reads main's arguments; prints the help, the version or the refusal and
// exits where parse_command_line says so, else returns the options.
Options options_from(int argc, const char* const* argv);

// The version text that --version prints.
std::string version_text();

}  // namespace driver
