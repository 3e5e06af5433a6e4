#!/usr/bin/env bash
# Test fixture: builds the examples out of tree against the installed
# library (WORK/prefix, from install.sh): each CMake project of
# examples/workers/ through find_package(communicate), into
# WORK/examples/<name>/torvo, and the C worker once more with a plain
# compiler line from pkg-config, into WORK/examples/pkgconfig/torvo; and
# each master of examples/masters/ (the evolution strategy es in C, C++ and
# Fortran) into WORK/examples/masters/<name>/es; and a C++ program that
# names no C++ standard (tests/package/consumer), which the package's
# targets must compile as C++20, into WORK/examples/consumer.
#   examples.sh SOURCE_DIR WORK
set -euo pipefail
source_dir="$1"
work="$2"
prefix="$work/prefix"
rm -rf "$work/examples"
mkdir -p "$work/examples"
# Configures and builds the CMake project SOURCE into OUT (its log in
# OUT.log, shown when a step fails), which must give the program OUT/PROGRAM.
build_example() {
  local source="$1" out="$2" program="$3"
  mkdir -p "$out"
  cmake -S "$source" -B "$out" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON > "$out.log" 2>&1 \
    || { cat "$out.log" >&2; exit 1; }
  cmake --build "$out" >> "$out.log" 2>&1 || { cat "$out.log" >&2; exit 1; }
  [[ -x "$out/$program" ]] || { echo "examples.sh: no $out/$program" >&2; exit 1; }
}

for example in c fortran f77; do
  build_example "$source_dir/examples/workers/$example" "$work/examples/$example" torvo
done
for example in c cpp fortran; do
  build_example "$source_dir/examples/masters/$example" "$work/examples/masters/$example" es
done
build_example "$source_dir/tests/package/consumer" "$work/examples/consumer" consumer_communicate
"$work/examples/consumer/consumer_communicate_static" > /dev/null \
  || { echo "examples.sh: the consumer of the static library does not run" >&2; exit 1; }

# The library directory of the install (install.sh noted it).
# Read apart from the export, so that set -e stops on a missing note.
libdir="$(cat "$work/libdir")"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
mkdir -p "$work/examples/pkgconfig"
# shellcheck disable=SC2046  # pkg-config's words are separate arguments
cc -std=c99 -O2 -ffp-contract=off -Wall -Wextra -Werror \
  "$source_dir/examples/workers/c/torvo.c" -o "$work/examples/pkgconfig/torvo" \
  $(pkg-config --cflags --libs communicate) \
  -Wl,-rpath,"$(pkg-config --variable=libdir communicate)"
echo "examples.sh: built the example workers in $work/examples"
