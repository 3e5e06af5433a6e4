#!/usr/bin/env bash
# Test fixture: builds the Debian package with `cpack -G DEB` from the
# build, checks its control data (a maintainer, every dependency once) and
# its file list (libraries in the multiarch directory, headers under
# /usr/include/communicate/ alone, the copyright file, the Python package
# where Debian's python3 finds it, no bytecode), runs lintian on it
# (the tags that remain are listed, with their reasons, in README.md and in
# LINTIAN_EXPECTED below: any other tag fails), and unpacks it with
# `dpkg-deb -x` into WORK/root.
#   deb.sh BUILD_DIR WORK
set -euo pipefail
build="$1"
work="$2"
fail() { echo "deb.sh: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
(cd "$build" && cpack -G DEB -B "$work" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }
debs=("$work"/popmaster_*.deb)
deb="${debs[0]}"
[[ -f "$deb" ]] || fail "no popmaster_*.deb in $work"

dpkg-deb -f "$deb" Package | grep -qx popmaster || fail "package name"
maintainer="$(dpkg-deb -f "$deb" Maintainer)"
[[ "$maintainer" =~ ^[^\<]+\ \<[^@\ ]+@[^@\ ]+\>$ && "$maintainer" != *localhost* ]] \
  || fail "Maintainer is no name and address: $maintainer"
depends="$(dpkg-deb -f "$deb" Depends)"
for dep in pvm libpvm3 python3 python3-numpy; do
  grep -Eq "(^|, )$dep( |,|$)" <<< "$depends" || fail "Depends lacks $dep: $depends"
done
repeated="$(sed 's/, /\n/g' <<< "$depends" | sed 's/ .*//' | sort | uniq -d)"
[[ -z "$repeated" ]] || fail "Depends names $repeated more than once: $depends"

dpkg-deb -c "$deb" | awk '{ print $6 ($7 == "->" ? " -> " $8 : "") }' | sort > "$work/files"
arch="$(pvmgetarch 2>/dev/null || echo LINUX64)"
lib="./usr/lib/$(gcc -print-multiarch)"
for file in ./usr/bin/master ./usr/bin/torvo "$lib/libcommunicate.a" \
    "$lib/libcommunicate.so -> libcommunicate.so.1" "$lib/libcommunicate_fortran.a" \
    ./usr/include/communicate/communicate.h ./usr/include/communicate/communicate_c.h \
    ./usr/include/communicate/contract.h ./usr/include/communicate/fcontract.h \
    ./usr/include/communicate/records/channels.h \
    "$lib/cmake/communicate/communicateConfig.cmake" "$lib/pkgconfig/communicate.pc" \
    "$lib/pkgconfig/communicate-fortran.pc" \
    ./usr/share/doc/popmaster/copyright ./usr/share/doc/popmaster/writing-a-worker.md \
    ./usr/share/doc/popmaster/examples/workers/fortran/torvo.f90 \
    ./usr/share/doc/popmaster/examples/slurm/popmaster.sbatch \
    ./usr/share/doc/popmaster/examples/workers/python/torvo.py \
    ./usr/lib/python3/dist-packages/communicate/__init__.py \
    ./usr/lib/python3/dist-packages/communicate/_constants.py \
    ./usr/lib/python3/dist-packages/communicate/_paths.py \
    "./usr/lib/pvm3/bin/$arch/torvo -> ../../../../bin/torvo"; do
  grep -qxF "$file" "$work/files" || fail "not in the package: $file"
done
grep -q '^./usr/include/communicate/fortran/gnu-.*/communicate.mod$' "$work/files" \
  || fail "not in the package: the Fortran module files"
if grep -E '/(internal|groups\.h|loss_watch\.h|capi|worktest|commtest|pvm_probe|fort\.|pyworker)' "$work/files"; then
  fail "the package holds internal headers or test programs"
fi
if grep -E '__pycache__|\.pyc$' "$work/files"; then
  fail "the package holds Python bytecode"
fi
if grep -E '^\./usr/include/' "$work/files" | grep -Ev '^\./usr/include/(communicate/.*)?$'; then
  fail "headers outside /usr/include/communicate/"
fi
if grep -E '^\./usr/lib/lib|^\./usr/lib/(cmake|pkgconfig)/' "$work/files"; then
  fail "libraries outside the multiarch directory $lib"
fi

# lintian at its default level (errors and warnings). What it still reports,
# and why, is in README.md ("Debian package"); any other tag fails.
LINTIAN_EXPECTED=(
  package-name-doesnt-match-sonames       # one package: programs and library together
  link-to-shared-library-in-wrong-package # libcommunicate.so beside the library, no -dev package
  maintscript-calls-ldconfig              # CPack's postinst and postrm, besides the trigger
  no-manual-page                          # master --help and README.md are the documentation
)
command -v lintian > /dev/null || fail "lintian is not installed (scripts/deps.sh installs it)"
lintian --fail-on none "$deb" > "$work/lintian.log" 2>&1 || { cat "$work/lintian.log" >&2; fail "lintian did not run"; }
unexpected="$(grep -E '^[EW]: ' "$work/lintian.log" | while read -r _ _ tag _; do
  [[ " ${LINTIAN_EXPECTED[*]} " == *" $tag "* ]] || echo "$tag"
done)"
if [[ -n "$unexpected" ]]; then
  cat "$work/lintian.log" >&2
  fail "lintian reports tags not listed in README.md: $(sort -u <<< "$unexpected" | tr '\n' ' ')"
fi

dpkg-deb -x "$deb" "$work/root"
echo "deb.sh: $deb unpacked into $work/root"
