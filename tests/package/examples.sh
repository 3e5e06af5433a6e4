#!/usr/bin/env bash
# Test fixture: builds the examples out of tree against the installed
# library (WORK/prefix, from install.sh): each CMake project of
# examples/workers/ through find_package(communicate), into
# WORK/examples/<name>/torvo, and the C worker once more with a plain
# compiler line from pkg-config, into WORK/examples/pkgconfig/torvo; and
# each master of examples/masters/ (the evolution strategy es in C, C++ and
# Fortran) into WORK/examples/masters/<name>/es.
#   examples.sh SOURCE_DIR WORK
set -euo pipefail
source_dir="$1"
work="$2"
prefix="$work/prefix"
rm -rf "$work/examples"
mkdir -p "$work/examples"
for example in c fortran f77; do
  out="$work/examples/$example"
  cmake -S "$source_dir/examples/workers/$example" -B "$out" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON > "$out.log" 2>&1 \
    || { cat "$out.log" >&2; exit 1; }
  cmake --build "$out" >> "$out.log" 2>&1 || { cat "$out.log" >&2; exit 1; }
  [[ -x "$out/torvo" ]] || { echo "examples.sh: no $out/torvo" >&2; exit 1; }
done

for example in c cpp fortran; do
  out="$work/examples/masters/$example"
  mkdir -p "$out"
  cmake -S "$source_dir/examples/masters/$example" -B "$out" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON > "$out.log" 2>&1 \
    || { cat "$out.log" >&2; exit 1; }
  cmake --build "$out" >> "$out.log" 2>&1 || { cat "$out.log" >&2; exit 1; }
  [[ -x "$out/es" ]] || { echo "examples.sh: no $out/es" >&2; exit 1; }
done

# The library directory of the install (install.sh noted it).
export PKG_CONFIG_PATH="$prefix/$(cat "$work/libdir")/pkgconfig"
mkdir -p "$work/examples/pkgconfig"
# shellcheck disable=SC2046  # pkg-config's words are separate arguments
cc -std=c99 -O2 -ffp-contract=off -Wall -Wextra -Werror \
  "$source_dir/examples/workers/c/torvo.c" -o "$work/examples/pkgconfig/torvo" \
  $(pkg-config --cflags --libs communicate) \
  -Wl,-rpath,"$(pkg-config --variable=libdir communicate)"
echo "examples.sh: built the example workers in $work/examples"
