// Positions: the fixed arrays of the library, addressed as the messages
// and the records count them (from 0 or from 1), every access checked.
//
// Positions<T, N, First> holds N elements at positions First .. First+N-1.
// An access outside them, or a range that passes them, aborts the process
// with a message on standard error (position_fault, positions.cpp): a
// wrong position is a fault of the program, never a value to go on with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace communicate {

// A fixed array addressed by positions First .. First+N-1, as the messages
// and the records count them. Access outside the positions aborts.
template <class T, int N, int First>
struct Positions {
  std::array<T, static_cast<std::size_t>(N)> values{};

  static constexpr int first() { return First; }
  static constexpr int last() { return First + N - 1; }
  static constexpr bool holds(int position) { return position >= First && position <= last(); }
  T& operator[](int position) { return values[index(position)]; }
  const T& operator[](int position) const { return values[index(position)]; }
  // The `count` elements from `position` on. Every one of them must lie in
  // the positions; an empty range may also start just past the last one.
  std::span<T> from(int position, int count) {
    return {values.data() + range_index(position, count), static_cast<std::size_t>(count)};
  }
  std::span<const T> from(int position, int count) const {
    return {values.data() + range_index(position, count), static_cast<std::size_t>(count)};
  }
  T* data() { return values.data(); }
  const T* data() const { return values.data(); }

 private:
  static std::size_t index(int position);
  static std::size_t range_index(int position, int count);
};

[[noreturn]] void position_fault(int position, int first, int last);

template <class T, int N, int First>
std::size_t Positions<T, N, First>::index(int position) {
  if (!holds(position)) position_fault(position, First, last());
  return static_cast<std::size_t>(position - First);
}

template <class T, int N, int First>
std::size_t Positions<T, N, First>::range_index(int position, int count) {
  if (count < 0) position_fault(count, 0, N);
  if (count == 0) {
    if (position < First || position > last() + 1) position_fault(position, First, last() + 1);
    return static_cast<std::size_t>(position - First);
  }
  const std::int64_t end = std::int64_t{position} + count - 1;
  if (!holds(position)) position_fault(position, First, last());
  if (end > last())
    position_fault(end > INT32_MAX ? INT32_MAX : static_cast<int>(end), First, last());
  return static_cast<std::size_t>(position - First);
}

}  // namespace communicate
