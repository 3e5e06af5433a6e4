#!/usr/bin/env bash
# Test fixture: builds the Debian package with `cpack -G DEB` from the
# build, checks its control data and its file list, and unpacks it with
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
depends="$(dpkg-deb -f "$deb" Depends)"
for dep in pvm libpvm3; do
  grep -Eq "(^|, )$dep( |,|$)" <<< "$depends" || fail "Depends lacks $dep: $depends"
done

dpkg-deb -c "$deb" | awk '{ print $6 ($7 == "->" ? " -> " $8 : "") }' | sort > "$work/files"
arch="$(pvmgetarch 2>/dev/null || echo LINUX64)"
for file in ./usr/bin/master ./usr/bin/torvo ./usr/lib/libcommunicate.a \
    "./usr/lib/libcommunicate.so -> libcommunicate.so.1" ./usr/lib/libcommunicate_fortran.a \
    ./usr/include/communicate/communicate.h ./usr/include/communicate/communicate_c.h \
    ./usr/include/communicate/contract.h ./usr/include/records/channels.h \
    ./usr/lib/cmake/communicate/communicateConfig.cmake ./usr/lib/pkgconfig/communicate.pc \
    ./usr/lib/pkgconfig/communicate-fortran.pc \
    ./usr/share/doc/popmaster/writing-a-worker.md \
    ./usr/share/doc/popmaster/examples/workers/fortran/torvo.f90 \
    "./usr/lib/pvm3/bin/$arch/torvo -> /usr/bin/torvo"; do
  grep -qxF "$file" "$work/files" || fail "not in the package: $file"
done
grep -q '^./usr/include/communicate/fortran/gnu-.*/communicate.mod$' "$work/files" \
  || fail "not in the package: the Fortran module files"
if grep -E '/(internal|groups\.h|loss_watch\.h|capi|worktest|commtest|pvm_probe|fort\.)' "$work/files"; then
  fail "the package holds internal headers or test programs"
fi

dpkg-deb -x "$deb" "$work/root"
echo "deb.sh: $deb unpacked into $work/root"
