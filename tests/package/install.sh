#!/usr/bin/env bash
# Test fixture: installs the build into WORK/prefix with `cmake --install`
# (first after a partial build: it must refuse, copying nothing, until the
# target installable is built) and checks what landed there: the programs, both libraries in static and
# shared form in the build's library directory (lib/<multiarch> on Debian),
# the public headers, all under include/communicate/ (each compiles on its
# own with the prefix's include/ alone, as C99 or C++20; the FORTRAN 77
# include in fixed and in free form) and none of the library's internal
# ones, the Fortran module files in a directory named after the compiler,
# the CMake package and the pkg-config files, the Python package. Then
# installs once more into WORK/linkprefix with PVM_SPAWN_DIR set, which must
# add a link to torvo in WORK/pvmhome.
#   install.sh BUILD_DIR WORK
set -euo pipefail
build="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
fail() { echo "install.sh: $*" >&2; exit 1; }

# After a partial build (scripts/run.sh builds the programs alone; here the
# shared Fortran library is taken away) the install stops before it copies
# anything, and names what is missing and the command that builds it: the
# README's install commands, which then install.
shared_fortran="$(find "$build/communicate" -name 'libcommunicate_fortran.so.*.*.*' | head -n 1)"
[[ -f "$shared_fortran" ]] || fail "no libcommunicate_fortran.so.X.Y.Z under $build/communicate"
mv "$shared_fortran" "$shared_fortran.away"
trap '[[ -e "$shared_fortran" ]] || mv "$shared_fortran.away" "$shared_fortran"' EXIT
if cmake --install "$build" --prefix "$prefix" > "$work/partial.log" 2>&1; then
  fail "an install after a partial build went through"
fi
said="$(tr -s ' \n' ' ' < "$work/partial.log")"  # CMake breaks its messages into lines
[[ "$said" == *"not built: $shared_fortran. Nothing was installed"* ]] || fail "the missing library is not named: $said"
[[ "$said" == *"(cmake --build $build --target installable)"* ]] || fail "no build command named: $said"
[[ ! -e "$prefix" ]] || fail "an install after a partial build left files: $(find "$prefix" -type f | head -n 3)"
cmake --build "$build" --target installable > "$work/build.log" 2>&1 || fail "the target installable: $(tail -n 20 "$work/build.log")"
[[ -f "$shared_fortran" ]] || fail "the target installable did not build $shared_fortran"
rm -f "$shared_fortran.away"
trap - EXIT
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
libdir="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")"
[[ -n "$libdir" ]] || fail "no CMAKE_INSTALL_LIBDIR in $build/CMakeCache.txt"
if [[ -f /etc/debian_version ]]; then
  [[ "$libdir" == "lib/$(gcc -print-multiarch)" ]] || fail "library directory $libdir, not multiarch"
fi
echo "$libdir" > "$work/libdir"

for file in bin/master bin/torvo bin/pvm-srun \
    "$libdir/libcommunicate.a" "$libdir/libcommunicate.so" "$libdir/libcommunicate_fortran.a" \
    "$libdir/libcommunicate_fortran.so" \
    include/communicate/communicate.h include/communicate/communicate_c.h \
    include/communicate/contract.h include/communicate/pool.h include/communicate/pool_c.h \
    include/communicate/pool_constants.h include/communicate/fcontract.h \
    include/communicate/version.h include/communicate/vm.h \
    include/communicate/records/channels.h include/communicate/records/field.h \
    include/communicate/records/format.h \
    "$libdir/cmake/communicate/communicateConfig.cmake" \
    "$libdir/cmake/communicate/communicateConfigVersion.cmake" \
    "$libdir/cmake/communicate/communicateTargets.cmake" \
    "$libdir/pkgconfig/communicate.pc" "$libdir/pkgconfig/communicate-fortran.pc" \
    share/doc/popmaster/copyright share/doc/popmaster/examples/slurm/popmaster.sbatch; do
  [[ -e "$prefix/$file" ]] || fail "missing: $file"
done
# The shared libraries are versioned: their soname carries the major
# number of the version that include/communicate/version.h names.
major="$(sed -n 's/^#define COMM_VERSION_MAJOR \([0-9][0-9]*\)$/\1/p' \
  "$prefix/include/communicate/version.h")"
[[ -n "$major" ]] || fail "include/communicate/version.h names no COMM_VERSION_MAJOR"
for library in communicate communicate_fortran; do
  soname="$(objdump -p "$prefix/$libdir/lib$library.so" | sed -n 's/^ *SONAME *//p')"
  [[ "$soname" == "lib$library.so.$major" ]] \
    || fail "lib$library.so has soname '$soname', not lib$library.so.$major"
done
# The Python package, where the build's cache says, with the example worker
# in Python still executable (tests/python/test_installed.py imports it).
python_dir="$(sed -n 's/^PYTHON_INSTALL_DIR:PATH=//p' "$build/CMakeCache.txt")"
[[ -n "$python_dir" ]] || fail "no PYTHON_INSTALL_DIR in $build/CMakeCache.txt"
for file in __init__.py _constants.py _library.py _paths.py errors.py worker.py; do
  [[ -f "$prefix/$python_dir/communicate/$file" ]] || fail "missing: $python_dir/communicate/$file"
done
[[ -x "$prefix/share/doc/popmaster/examples/workers/python/torvo.py" ]] \
  || fail "share/doc/popmaster/examples/workers/python/torvo.py is missing or not executable"
[[ ! -e "$prefix/include/records" ]] || fail "a generic include/records/ was installed"
# Every header of include/ is the library's.
others="$(cd "$prefix/include" && find . -type f ! -path './communicate/*')"
[[ -z "$others" ]] || fail "headers outside include/communicate/: $others"
modules=("$prefix"/include/communicate/fortran/gnu-*/communicate.mod)
[[ -f "${modules[0]}" ]] || fail "missing: include/communicate/fortran/gnu-<version>/communicate.mod"
[[ -f "$(dirname "${modules[0]}")/communicate_pool.mod" ]] || fail "missing: communicate_pool.mod"
for internal in groups.h loss_watch.h master_side.h placement.h; do
  if find "$prefix" -name "$internal" | grep -q .; then fail "internal header installed: $internal"; fi
done
[[ ! -e "$prefix/bin/pvm_probe" && ! -e "$prefix/bin/capi" ]] || fail "a tool or test program was installed"

# Every public header compiles on its own.
for header in communicate/contract.h communicate/communicate_c.h communicate/pool_c.h \
              communicate/pool_constants.h communicate/version.h; do
  echo "#include <$header>" | cc -std=c99 -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
    -I"$prefix/include" -x c - || fail "$header does not compile as C99"
done
for header in "$prefix"/include/communicate/*.h "$prefix"/include/communicate/records/*.h; do
  header="${header#"$prefix"/include/}"
  [[ "$header" != communicate/fcontract.h ]] || continue  # Fortran, below
  echo "#include <$header>" | c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
    -I"$prefix/include" -x c++ - || fail "$header does not compile as C++20"
done
# The FORTRAN 77 include: fixed form (lines within 72 columns) and free form.
printf '      PROGRAM F\n      IMPLICIT NONE\n      INCLUDE %s\n      PRINT *, COMM_TAG_JOB, COMM_WORKER_PROGRAM\n      END\n' \
  "'communicate/fcontract.h'" > "$work/fcontract.f"
cp "$work/fcontract.f" "$work/fcontract.f90"
gfortran -std=legacy -Wline-truncation -Werror -fsyntax-only -I"$prefix/include" "$work/fcontract.f" \
  || fail "communicate/fcontract.h does not compile as fixed-form FORTRAN 77"
gfortran -Werror -fsyntax-only -I"$prefix/include" "$work/fcontract.f90" \
  || fail "communicate/fcontract.h does not compile as free-form Fortran"

# PVM_SPAWN_DIR: a link to the installed torvo, where PVM looks.
cmake -DCMAKE_INSTALL_PREFIX="$work/linkprefix" -DPVM_SPAWN_DIR="$work/pvmhome/pvm3/bin/LINUX64" \
  -P "$build/cmake_install.cmake" > "$work/install-link.log"
link="$work/pvmhome/pvm3/bin/LINUX64/torvo"
[[ -L "$link" ]] || fail "PVM_SPAWN_DIR: no link $link"
[[ "$(readlink "$link")" == "$work/linkprefix/bin/torvo" ]] || fail "PVM_SPAWN_DIR: $link -> $(readlink "$link")"
grep -qx "$link" "$build/install_manifest.txt" || fail "PVM_SPAWN_DIR: the link is not in install_manifest.txt"
echo "install.sh: installed into $prefix and $work/linkprefix"
