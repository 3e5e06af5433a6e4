// Test support: the master's two input files for a population described by
// rules, and the values the master assembles from them.
//
// seq_d.in holds the length of the density table (10), the table, and one
// record of 10 table positions per individual (zone 1 to 10); seq_t.in the
// same for temperatures. A Population is built from a Description: the
// entries of both tables and, for individual p and zone z, the position each
// index record holds. write() writes the two files; individual(p) gives the
// 20 values the master assembles for individual p (temperature and density
// of each zone in turn) and parameter_list() those of every individual one
// after the other, so a test or a benchmark knows what each job holds.
//
// Table values are written in the fewest digits that read back as the same
// double, so the master reads exactly the values the rules give. Header
// only: the benchmark programs that use it link nothing else of the support.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

struct Population {
  static constexpr int kEntries = 10;         // entries of each table
  static constexpr int kZones = 10;           // zones of an individual
  static constexpr int kValues = 2 * kZones;  // values of an individual

  using Table = std::array<double, kEntries>;
  using Indices = std::array<std::int32_t, kZones>;

  struct Description {
    std::function<double(int entry)> density;      // entry 1..10
    std::function<double(int entry)> temperature;  // entry 1..10
    // The table position (1..10) zone `zone` (1..10) of individual
    // `individual` (1..) picks.
    std::function<int(int individual, int zone)> density_index;
    std::function<int(int individual, int zone)> temperature_index;
  };

  int size = 0;  // individuals
  Table density{};
  Table temperature{};
  std::vector<Indices> density_index;      // one record per individual
  std::vector<Indices> temperature_index;  // one record per individual

  Population(int individuals, const Description& rules) : size(individuals) {
    for (int i = 1; i <= kEntries; ++i) {
      density[at(i)] = rules.density(i);
      temperature[at(i)] = rules.temperature(i);
    }
    for (int p = 1; p <= individuals; ++p) {
      Indices d{};
      Indices t{};
      for (int z = 1; z <= kZones; ++z) {
        d[at(z)] = position(rules.density_index(p, z));
        t[at(z)] = position(rules.temperature_index(p, z));
      }
      density_index.push_back(d);
      temperature_index.push_back(t);
    }
  }

  // Individual p's values (p from 1): temperature and density of each zone.
  std::vector<double> individual(int p) const {
    std::vector<double> values;
    for (std::size_t z = 0; z < kZones; ++z) {
      values.push_back(temperature[at(temperature_index[at(p)][z])]);
      values.push_back(density[at(density_index[at(p)][z])]);
    }
    return values;
  }

  // Every individual's values, one individual after the other.
  std::vector<double> parameter_list() const {
    std::vector<double> values;
    for (int p = 1; p <= size; ++p) {
      const std::vector<double> one = individual(p);
      values.insert(values.end(), one.begin(), one.end());
    }
    return values;
  }

  // The texts of seq_d.in and seq_t.in.
  std::string density_file() const { return file(density, density_index); }
  std::string temperature_file() const { return file(temperature, temperature_index); }

  // Writes seq_d.in and seq_t.in into `dir`; throws when it cannot.
  void write(const std::string& dir) const {
    write_text(dir + "/seq_d.in", density_file());
    write_text(dir + "/seq_t.in", temperature_file());
  }

 private:
  // Index of 1-based position `i`.
  static std::size_t at(int i) { return static_cast<std::size_t>(i - 1); }

  // A table position a rule gave, checked: the population is meant to be
  // valid input.
  static std::int32_t position(int i) {
    if (i < 1 || i > kEntries) throw std::out_of_range("table position outside 1 to 10");
    return i;
  }

  static std::string file(const Table& table, const std::vector<Indices>& records) {
    std::string text = std::to_string(kEntries) + "\n";
    char number[64];
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (i > 0) text += ' ';
      const auto written =
          std::to_chars(number, number + sizeof number, table[i], std::chars_format::fixed);
      if (written.ec != std::errc()) throw std::out_of_range("table value too long to write");
      text.append(number, written.ptr);
    }
    text += '\n';
    for (const Indices& record : records) {
      for (std::size_t z = 0; z < record.size(); ++z) {
        if (z > 0) text += ' ';
        text += std::to_string(record[z]);
      }
      text += '\n';
    }
    return text;
  }

  static void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
  }
};

}  // namespace test_support
