#!/bin/sh
# Installs a finished build into a fresh prefix, other than the configured
# one, and uses what lands there as a client would: the files and the
# soname, pkg-config and the C example against the shared library (and the
# static one), the Python example through ctypes, a CMake project with
# find_package(dova), the exported symbols, and the installed program.
#
#   package_test.sh BUILD_DIR SOURCE_DIR
#
# The program under test is never run with LD_LIBRARY_PATH: a client built
# with pkg-config gets the library's directory as its run path
# (-Wl,-rpath from pkg-config's libdir), which is what a client of a
# library outside the system's directories has to do; CMake does the same
# for its build tree by itself. The installed `dova` links the library
# statically and needs no search path at all.
set -u

build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)

for tool in cc pkg-config python3 readelf nm cmake cmp; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "FAIL: $tool is missing (tools/install-deps.sh installs it)"
    exit 1
  fi
done

root=$(mktemp -d "${TMPDIR:-/tmp}/dova-package-XXXXXX") || exit 1
trap 'rm -rf "$root"' EXIT
P=$root/prefix
W=$root/work
mkdir -p "$W"
unset LD_LIBRARY_PATH
fails=0

ok() { echo "ok: $1"; }
bad() { echo "FAIL: $1"; fails=$((fails + 1)); }
check() {
  what=$1
  shift
  if "$@" >"$W/last.log" 2>&1; then ok "$what"; else bad "$what"; sed 's/^/    /' "$W/last.log"; fi
}

configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
check "the test prefix is not the configured one ($configured)" test "$P" != "$configured"
if ! cmake --install "$build" --prefix "$P" >"$W/install.log" 2>&1; then
  bad "cmake --install into $P"
  cat "$W/install.log"
  exit 1
fi
ok "cmake --install into a fresh prefix"

# The artefacts.
for f in include/dova.h lib/libdova.so lib/libdova.so.1 lib/libdova.a lib/pkgconfig/dova.pc \
         lib/cmake/dova/dovaConfig.cmake lib/cmake/dova/dovaConfigVersion.cmake \
         lib/cmake/dova/dovaTargets.cmake bin/dova share/man/man1/dova.1 \
         share/bash-completion/completions/dova; do
  check "installed $f" test -f "$P/$f"
done
if command -v bash >/dev/null 2>&1; then
  check "bash completion parses" bash -n "$P/share/bash-completion/completions/dova"
fi
check "libdova.so and libdova.so.1 are links" test -L "$P/lib/libdova.so" -a -L "$P/lib/libdova.so.1"
soname() { readelf -d "$P/lib/libdova.so" | grep -q 'Library soname: \[libdova\.so\.1\]'; }
check "soname libdova.so.1" soname
# Relocatable: no installed description names the build, the sources or
# the configured prefix.
no_fixed_paths() {
  ! grep -rlF -e "$build" -e "$src" -e "$configured/" "$P/lib/pkgconfig" "$P/lib/cmake"
}
check "pkg-config and CMake files hold no fixed paths" no_fixed_paths

# Only the API is exported: dova_ names and the version node, and the
# dova_ names are exactly the functions the installed header declares.
exports() {
  nm -D --defined-only "$P/lib/libdova.so" >"$W/exports" || return 1
  awk '{ sub(/@.*/, "", $NF); print $NF }' "$W/exports" | sort >"$W/names"
  bad_names=$(grep -v -e '^dova_' -e '^DOVA_1$' "$W/names")
  [ -z "$bad_names" ] || { echo "foreign exports:"; echo "$bad_names"; return 1; }
  grep -q '^DOVA_1$' "$W/names" || { echo "no DOVA_1 node"; return 1; }
  sed -n 's/^DOVA_API [^(]*[ *]\(dova_[a-z0-9_]*\)(.*/\1/p' "$P/include/dova.h" | sort >"$W/declared"
  grep '^dova_' "$W/names" | diff "$W/declared" -
}
check "nm -D shows only dova_ names and DOVA_1, one for each declared function" exports
versioned() { nm -D --defined-only --with-symbol-versions "$P/lib/libdova.so" | grep -q 'dova_compress_stream@@DOVA_1'; }
check "symbols carry the DOVA_1 version" versioned

# pkg-config points into the prefix.
export PKG_CONFIG_PATH="$P/lib/pkgconfig"
pc_dirs() {
  inc=$(pkg-config --variable=includedir dova) && lib=$(pkg-config --variable=libdir dova) &&
    [ "$(cd "$inc" && pwd -P)" = "$(cd "$P/include" && pwd -P)" ] &&
    [ "$(cd "$lib" && pwd -P)" = "$(cd "$P/lib" && pwd -P)" ]
}
check "pkg-config's includedir and libdir are the prefix's" pc_dirs
libdir=$(pkg-config --variable=libdir dova)

# A sample input: the manual page and the program, several frames long.
cat "$P/share/man/man1/dova.1" "$P/bin/dova" >"$W/input"

# The C example against the shared library.
# shellcheck disable=SC2046
build_c_shared() {
  cc -std=c99 -Wall -Wextra -Werror -o "$W/dova_file" "$src/examples/dova_file.c" \
    $(pkg-config --cflags --libs dova) -Wl,-rpath,"$libdir"
}
check "C example compiles with pkg-config, -std=c99 -Wall -Wextra clean" build_c_shared
uses_installed_so() {
  readelf -d "$W/dova_file" | grep -q 'NEEDED.*\[libdova\.so\.1\]' || return 1
  found=$(ldd "$W/dova_file" | awk '/libdova\.so\.1/ { print $3 }')
  [ -n "$found" ] && [ "$(readlink -f "$found")" = "$(readlink -f "$P/lib/libdova.so.1")" ]
}
check "C example loads the installed libdova.so.1" uses_installed_so
check "C example round trip" "$W/dova_file" "$W/input" "$W/c.dova" "$W/c.out"
check "C example output equals the original" cmp "$W/input" "$W/c.out"
check "installed dova c" "$P/bin/dova" -q c "$W/input" "$W/ref.dova"
check "C example stream equals dova c" cmp "$W/c.dova" "$W/ref.dova"
check "installed dova d" "$P/bin/dova" -q d "$W/c.dova" "$W/ref.out"
check "dova d gives the original" cmp "$W/input" "$W/ref.out"
check "installed dova needs no libdova.so" sh -c "! readelf -d '$P/bin/dova' | grep -q 'NEEDED.*libdova'"

# The C example against the static library, as pkg-config --static says.
# shellcheck disable=SC2046
build_c_static() {
  cc -std=c99 -Wall -Wextra -Werror -o "$W/dova_file_static" "$src/examples/dova_file.c" \
    $(pkg-config --cflags dova) -L"$libdir" -Wl,-Bstatic -ldova -Wl,-Bdynamic \
    $(pkg-config --static --libs-only-l dova | sed 's/-ldova//')
}
check "C example links libdova.a with pkg-config --static" build_c_static
check "static C example needs no libdova.so" sh -c "! readelf -d '$W/dova_file_static' | grep -q 'NEEDED.*libdova'"
check "static C example round trip" "$W/dova_file_static" "$W/input" "$W/s.dova" "$W/s.out"
check "static C example stream equals dova c" cmp "$W/s.dova" "$W/ref.dova"

# The Python example through ctypes.
check "Python example against the installed libdova.so" python3 "$src/examples/dova_bytes.py" "$P/lib/libdova.so"

# A CMake project (C only) with find_package(dova): both targets.
mkdir -p "$W/cmake"
cat >"$W/cmake/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.18)
project(dova_client LANGUAGES C)
find_package(dova 1 REQUIRED)
add_executable(file_shared "$src/examples/dova_file.c")
target_link_libraries(file_shared PRIVATE dova::dova)
add_executable(file_static "$src/examples/dova_file.c")
target_link_libraries(file_static PRIVATE dova::dova_static)
EOF
cmake_client() {
  cmake -S "$W/cmake" -B "$W/cmake/build" -DCMAKE_PREFIX_PATH="$P" -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$W/cmake/build"
}
check "CMake project with find_package(dova) builds" cmake_client
check "CMake client on dova::dova round trip" "$W/cmake/build/file_shared" "$W/input" "$W/m.dova" "$W/m.out"
check "CMake client on dova::dova_static round trip" "$W/cmake/build/file_static" "$W/input" "$W/n.dova" "$W/n.out"
check "CMake clients write the dova c stream" sh -c "cmp '$W/m.dova' '$W/ref.dova' && cmp '$W/n.dova' '$W/ref.dova'"
wrong_version() {
  sed 's/find_package(dova 1 REQUIRED)/find_package(dova 2 REQUIRED)/' "$W/cmake/CMakeLists.txt" >"$W/v2.txt" &&
    mkdir -p "$W/cmake2" && cp "$W/v2.txt" "$W/cmake2/CMakeLists.txt" &&
    ! cmake -S "$W/cmake2" -B "$W/cmake2/build" -DCMAKE_PREFIX_PATH="$P"
}
check "find_package(dova 2) is refused" wrong_version

if [ "$fails" -ne 0 ]; then
  echo "$fails check(s) failed"
  exit 1
fi
echo "all checks passed"
