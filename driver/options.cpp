#include "driver/options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "communicate/communicate.h"
#include "driver/exits.h"
#include "driver/input.h"

#ifndef POPMASTER_VERSION
#error "POPMASTER_VERSION must give the version of the programs"
#endif

namespace driver {
namespace {

constexpr double kMostJobTimeout = 2000000.0;  // seconds; its milliseconds fit 32 bits

// Stores the text of an option's value in its field, or says what is wrong
// with it (empty when nothing is).
using Reader = std::function<std::string(const std::string& text)>;

// What an option does when given: help and version end the parse.
enum class Stop { none, help, version };

// One option: its names, the name of its value (none for a flag), the
// values it allows, its help text, and what it does with its value (an
// option that takes one) or when given (a flag).
struct Entry {
  const char* names;
  const char* value;
  const char* allows;
  const char* help;
  Reader read;                // an option with a value
  std::function<void()> set;  // a flag
  Stop stop = Stop::none;
};

// Every option of the master, in the order of the help: the one table the
// parse, the usage line, the help and the refusals are made from.
struct Table {
  std::vector<Entry> entries;
  // The entry with the name `name` ("-n", "--workers"), or none.
  const Entry* find(std::string_view name) const {
    for (const Entry& e : entries) {
      const std::string_view names = e.names;
      for (std::size_t at = 0; at <= names.size();) {
        const std::size_t end = std::min(names.find(',', at), names.size());
        if (names.substr(at, end - at) == name) return &e;
        at = end + 1;
      }
    }
    return nullptr;
  }
};

// The long name of an entry ("--workers" of "-n,--workers").
std::string long_name(const Entry& e) {
  const std::string_view names = e.names;
  const std::size_t at = names.find("--");
  return std::string(at == std::string_view::npos ? names : names.substr(at));
}

// "<value> is <allows>", as a refusal ends.
std::string allowed(const Entry& e) {
  return std::string(e.value) + " is " + e.allows;
}

// Adds an option that takes a value, read by `read` each time it is given
// (the last time counts).
void add_value(Table& table, const char* names, const char* value, const char* allows,
               const char* help, Reader read) {
  table.entries.push_back(Entry{names, value, allows, help, std::move(read), {}, Stop::none});
}

// Adds a flag that runs `set` each time it is given.
void add_flag(Table& table, const char* names, const char* help, std::function<void()> set,
              Stop stop = Stop::none) {
  table.entries.push_back(Entry{names, nullptr, "", help, {}, std::move(set), stop});
}

// Reads a whole number from `least` to `most` into `field`.
Reader whole_number(std::int32_t least, std::int32_t most, std::int32_t& field) {
  return [least, most, &field](const std::string& text) -> std::string {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end != text.c_str() + text.size() ||
        std::isspace(static_cast<unsigned char>(text.front())) != 0) {
      return "is not a whole number";
    }
    if (errno == ERANGE || value < least || value > most) return "is out of range";
    field = static_cast<std::int32_t>(value);
    return {};
  };
}

// Reads a decimal number from `least` to `most` into `field`.
Reader number_between(double least, double most, std::optional<double>& field) {
  return [least, most, &field](const std::string& text) -> std::string {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() ||
        text.find_first_not_of("0123456789.eE+-") != std::string::npos) {
      return "is not a number";
    }
    if (errno == ERANGE || !(value >= least && value <= most)) return "is out of range";
    field = value;
    return {};
  };
}

// Reads a text of 1 to `most` characters into `field`.
template <class Field>
Reader text_of(std::size_t most, Field& field) {
  return [most, &field](const std::string& text) -> std::string {
    if (text.empty()) return "is empty";
    if (text.size() > most) return "is too long";
    field = text;
    return {};
  };
}

// Reads one of two words into `field`: false for `no`, true for `yes`.
Reader one_of(const char* no, const char* yes, bool& field) {
  return [no, yes, &field](const std::string& text) -> std::string {
    if (text != no && text != yes) return "is neither " + std::string(no) + " nor " + yes;
    field = text == yes;
    return {};
  };
}

// Appends a text of 1 to `most` characters to `list` (an option given again
// adds another value).
Reader appended_to(std::size_t most, std::vector<std::string>& list) {
  return [most, &list](const std::string& text) -> std::string {
    if (text.empty()) return "is empty";
    if (text.size() > most) return "is too long";
    list.push_back(text);
    return {};
  };
}

// Every option of the master, in the order of the help.
void define_options(Table& table, Options& o) {
  add_value(table, "-n,--workers", "N", "a whole number from 1 to 33",
            "worker tasks to start, placed round robin over the hosts from the own host "
            "(default 5)",
            whole_number(1, kMostWorkers, o.workers));
  add_value(table, "-w,--worker", "PROGRAM", "a program name or path of at most 4095 characters",
            "the worker program: a name PVM looks up in the hosts' ep= path, or a path, "
            "a relative one taken from where the master was started (default torvo)",
            text_of(communicate::ProgramField::kLength, o.worker));
  add_value(table, "-C,--directory", "DIR", "a directory name of at most 4095 characters",
            "run in DIR: seq_d.in, seq_t.in and fort.1 there, and the files of --joblog and "
            "--journal when their names are relative",
            text_of(PATH_MAX - 1, o.directory));
  add_flag(table, "--progress",
           "show progress on standard error (default when standard error is a terminal)",
           [&o] { o.progress = true; });
  add_flag(table, "--no-progress", "show no progress", [&o] { o.progress = false; });
  add_flag(table, "--summary",
           "print a run summary on standard error at the end (also whenever progress is "
           "shown)",
           [&o] { o.summary = true; });
  add_value(table, "--joblog", "FILE", "a file name of at most 4095 characters",
            "write one tab-separated line per attempt of a job to FILE (rewritten; "
            "appended to by a run that resumes from --journal)",
            text_of(PATH_MAX - 1, o.joblog));
  add_value(table, "--journal", "FILE", "a file name of at most 4095 characters",
            "keep every result in FILE as it arrives; a run started again with the same "
            "FILE takes the results found there and computes only the others",
            text_of(PATH_MAX - 1, o.journal));
  add_value(table, "--job-timeout", "SECONDS", "a number of seconds from 0.001 to 2000000",
            "a job that has run this long on its worker gets that worker killed and goes to "
            "another one, counted like a lost worker (default: no limit)",
            number_between(0.001, kMostJobTimeout, o.job_timeout));
  add_value(table, "--straggler", "FACTOR", "a number from 1 to 1000",
            "once 5 jobs are done, a job running longer than FACTOR times the median job "
            "time (and at least 1 s) is started a second time on a worker that is idle while "
            "no job waits; the first result counts (default: off)",
            number_between(1.0, 1000.0, o.straggler));
  add_flag(table, "--no-respawn",
           "do not replace a lost or timed-out worker by a new task (by default up to twice "
           "the number of workers are replaced)",
           [&o] { o.respawn = false; });
  add_flag(table, "--vm",
           "start a private virtual machine for this run and halt it at the end: its hosts "
           "are those of --hostfile, else the nodes of the Slurm allocation the master runs "
           "in, else this host alone (default: join the virtual machine running for this "
           "user). The workers write their task output files into the directory TORVO_OUT "
           "names: when it is not set, torvo-out in the run directory",
           [&o] { o.vm = true; });
  add_value(table, "--hostfile", "FILE", "a file name of at most 4095 characters",
            "the hosts of the private virtual machine, in PVM's hostfile syntax (ep=, wd= "
            "and the other options honoured), a relative name taken from where the master "
            "was started; implies --vm",
            text_of(PATH_MAX - 1, o.hostfile));
  add_value(table, "--export", "VAR", "the name of a variable set in the environment",
            "hand the environment variable VAR to the worker tasks (PVM_EXPORT); may be "
            "given more than once. TORVO_OUT and TORVO_DELAY_MS go along whenever they are "
            "set",
            appended_to(PATH_MAX - 1, o.exports));
  add_value(table, "--route", "ROUTE", "daemon or direct",
            "how messages travel between the master and its workers: through the PVM daemons "
            "(daemon, the default), or over a link of their own to each worker (direct: about "
            "half the cost of a job's messages, once the links stand)",
            one_of("daemon", "direct", o.direct_route));
  add_value(table, "--status", "ADDR:PORT", "HOST:PORT, [IPv6]:PORT or PORT, PORT 0 to 65535",
            "serve a status page of the run in the browser, and its JSON API, on ADDR:PORT "
            "(the loopback address when only PORT is given; port 0 picks a free one); its "
            "address with the run's token goes to standard error before the workers start",
            text_of(300, o.status));
}

// "[-n N]" and the like for each option, in order, as the usage line shows them.
std::string usage_line(const Table& table) {
  std::string line = "Usage: master";
  for (const Entry& e : table.entries) {
    const std::string_view names = e.names;
    const std::size_t comma = names.find(',');
    line += " [";
    line += comma == std::string_view::npos ? names : names.substr(0, comma);
    if (e.value != nullptr) {
      line += ' ';
      line += e.value;
    }
    line += ']';
  }
  return line + "\n";
}

// `text` in lines of at most 79 columns, each after `indent` blanks; the
// first line goes on after `first` columns already written.
std::string wrapped(std::string_view text, std::size_t indent, std::size_t first) {
  constexpr std::size_t kWidth = 79;
  std::string out;
  std::size_t column = first;
  if (column > indent) {
    out += "\n";
    column = 0;
  }
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (column > indent && column + 1 + word.size() > kWidth) {
      out += "\n";
      column = 0;
    }
    if (column < indent) {
      out.append(indent - column, ' ');
      column = indent;
    } else if (column > 0) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  return out + "\n";
}

const char* const kDescription =
    "The master of a population evaluation on a PVM virtual machine. It reads seq_d.in and "
    "seq_t.in in its run directory, starts the worker tasks, hands every individual out as a "
    "job and prints the parameter and result lists on standard output; the library's trace "
    "records go to fort.1. Progress, summaries and messages go to standard error.";

const char* const kFooter =
    "Exit status: 0 complete run, 1 stopped after an error of the computation, 2 bad input, "
    "bad command line, no virtual machine ready, or a worker program that no host finds.";

// The help: usage, description, one paragraph per option, the exit statuses.
std::string help_text(const Table& table) {
  constexpr std::size_t kHelpColumn = 24;
  std::string out = usage_line(table) + "\n" + wrapped(kDescription, 0, 0) + "\nOptions:\n";
  for (const Entry& e : table.entries) {
    std::string head = "  ";
    for (const char c : std::string_view(e.names)) {
      head += c;
      if (c == ',') head += ' ';
    }
    if (e.value != nullptr) {
      head += ' ';
      head += e.value;
    }
    out += head + wrapped(e.help, kHelpColumn, head.size());
  }
  return out + "\n" + wrapped(kFooter, 0, 0);
}

// The refusal of an argument that is no option of the master.
std::string unexpected(const std::string& arg) {
  if (arg.size() > 1 && arg.front() == '-') return "unknown option " + driver::quoted(arg);
  return "unexpected argument " + driver::quoted(arg) +
         ": the master takes options only (the input files are read in the run directory, see "
         "-C)";
}

// Whether `arg` looks like an option rather than a value: a "-" and a
// letter, or "--" and more ("-" alone, "-5" and "-0.5" are values).
bool looks_like_option(std::string_view arg) {
  if (arg.size() < 2 || arg.front() != '-') return false;
  return arg[1] == '-' ? arg.size() > 2 : std::isalpha(static_cast<unsigned char>(arg[1])) != 0;
}

// Parses `args` against `table`: GNU style, short options with their value
// apart or joined ("-n 5", "-n5"), long ones apart or after "=" ("--workers
// 5", "--workers=5"), "--" ends the options. Returns the stop asked for, or
// throws the refusal's text.
Stop parse_args(const Table& table, std::span<const char* const> args) {
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string arg = args[i];
    if (options_end || !looks_like_option(arg)) {
      if (!options_end && arg == "--") {
        options_end = true;
        continue;
      }
      throw unexpected(arg);
    }
    std::string name = arg;
    std::optional<std::string> value;
    if (arg.starts_with("--")) {
      if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
      }
    } else if (arg.size() > 2) {
      name = arg.substr(0, 2);
      value = arg.substr(2);
    }
    const Entry* e = table.find(name);
    if (e == nullptr) throw unexpected(value && !arg.starts_with("--") ? arg : name);
    if (e->value == nullptr) {
      if (value) throw long_name(*e) + ": takes no value";
      if (e->stop != Stop::none) return e->stop;
      e->set();
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size() || looks_like_option(args[i + 1])) {
        throw long_name(*e) + ": no value given (" + allowed(*e) + ")";
      }
      value = args[++i];
    }
    // "--joblog=": no value given, as "--joblog" alone.
    if (value->empty() && arg.starts_with("--") && arg.ends_with('=')) {
      throw long_name(*e) + ": no value given (" + allowed(*e) + ")";
    }
    const std::string problem = e->read(*value);
    if (!problem.empty()) {
      throw long_name(*e) + ": " + driver::quoted(*value) + " " + problem + " (" + allowed(*e) +
          ")";
    }
  }
  return Stop::none;
}

}  // namespace

std::string version_text() {
  return std::string("master (popmaster) ") + POPMASTER_VERSION + "\n";
}

ParsedCommandLine parse_command_line(std::span<const char* const> args) {
  if (args.empty()) return ParsedCommandLine{Options{}, 0, {}, {}};
  Options o;
  Table table;
  add_flag(table, "-h,--help", "print this help and exit", {}, Stop::help);
  add_flag(table, "--version", "print the version and exit", {}, Stop::version);
  define_options(table, o);

  ParsedCommandLine result;
  try {
    switch (parse_args(table, args)) {
      case Stop::help:
        result.out = help_text(table);
        return result;
      case Stop::version:
        result.out = version_text();
        return result;
      case Stop::none:
        break;
    }
  } catch (const std::string& refusal) {
    result.exit_status = kRefusedExit;
    result.err = "master: " + refusal + "\n" + usage_line(table) +
                 "Try 'master --help' for more information.\n";
    return result;
  }
  result.options = std::move(o);
  return result;
}

Options options_from(int argc, const char* const* argv) {
  ParsedCommandLine parsed = parse_command_line(
      std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
  std::fwrite(parsed.out.data(), 1, parsed.out.size(), stdout);
  std::fwrite(parsed.err.data(), 1, parsed.err.size(), stderr);
  if (parsed.options) return std::move(*parsed.options);
  std::exit(std::fflush(stdout) == 0 ? parsed.exit_status : kRefusedExit);
}

}  // namespace driver
