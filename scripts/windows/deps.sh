#!/usr/bin/env bash
# Cross-builds mailbackend's third-party libraries for 64-bit Windows
# (x86_64-w64-mingw32, the -posix compilers) from Debian's own source packages,
# at the exact versions the Linux build links, into one prefix of static
# libraries with pkg-config files:
#   zlib (Debian's libz-mingw-w64-dev, copied), libintl (gettext), libffi,
#   pcre2, GLib, GMime, OpenSSL, SQLite, uchardet, libxml2, GoogleTest and
#   GoogleMock (from /usr/src/googletest), Boost headers (from /usr/include).
#
# The finished prefix is cached under
#   ${MB_WINDOWS_DEPS_CACHE:-$HOME/.cache/mailbackend/windows-deps}/<key>
# where the key hashes the source versions, this script and the compilers, so a
# second run only prints it. A prefix is built in a scratch folder and renamed
# into place only once every library and the check program under Wine have
# passed: a half-built prefix is never used.
#
# Usage: deps.sh [--print-prefix]
#   The prefix path is the last line of stdout; everything else goes to stderr.
#   --print-prefix prints the path without building or installing anything
#   (exit 1 when that prefix is not built yet).
# Environment: MB_WINDOWS_DEPS_CACHE (cache root), MB_WINDOWS_DEPS_JOBS
# (parallel jobs, default nproc), MB_WINDOWS_DEPS_KEEP_SCRATCH=1 keeps the
# scratch folder of a successful build, MB_WINDOWS_DEPS_RESUME=1 (when changing
# this script) carries on in the last failed scratch folder,
# skipping the steps that had passed there.
set -euo pipefail

SCRIPT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SCRIPT_PATH="$SCRIPT_DIR/$(basename "${BASH_SOURCE[0]}")"
HOST=x86_64-w64-mingw32
CACHE_ROOT="${MB_WINDOWS_DEPS_CACHE:-$HOME/.cache/mailbackend/windows-deps}"
JOBS="${MB_WINDOWS_DEPS_JOBS:-$(nproc)}"

PRINT_ONLY=0
case "${1:-}" in
  --print-prefix) PRINT_ONLY=1 ;;
  "") ;;
  *) echo "usage: $0 [--print-prefix]" >&2; exit 2 ;;
esac

say() { echo "windows-deps: $*" >&2; }
die() { say "error: $*"; exit 1; }

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi

# ---------------------------------------------------------------------------
# Host packages
# ---------------------------------------------------------------------------
TOOL_PACKAGES=(
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  libz-mingw-w64-dev wine wine64
  build-essential make cmake meson ninja-build pkg-config python3 perl tcl
  autoconf automake libtool libltdl-dev gtk-doc-tools gettext
  dpkg-dev xz-utils
  # the Linux build's own -dev packages: their versions choose the sources
  libssl-dev libsqlite3-dev libglib2.0-dev libgmime-3.0-dev libuchardet-dev
  libxml2-dev libpcre2-dev libffi-dev googletest libboost1.81-dev
)

install_tools() {
  local missing=() p
  for p in "${TOOL_PACKAGES[@]}"; do
    [[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null)" == ii* ]] || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >&2
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# ---------------------------------------------------------------------------
# What is built: source package <- the installed package whose version it takes
# ---------------------------------------------------------------------------
# gettext has no -dev package in the Linux build (glibc provides libintl
# there); GLib insists on a libintl on Windows, so gettext's own runtime library
# is built at the version of the installed gettext.
SOURCE_OF=(
  openssl:libssl-dev
  sqlite3:libsqlite3-dev
  glib2.0:libglib2.0-dev
  gmime:libgmime-3.0-dev
  uchardet:libuchardet-dev
  libxml2:libxml2-dev
  pcre2:libpcre2-dev
  libffi:libffi-dev
  gettext:gettext
)
# Taken as installed, not from a source package.
BINARY_INPUTS=(libz-mingw-w64-dev googletest libboost1.81-dev
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev)

declare -A SRC_VERSION
source_versions() {
  local entry src pkg v
  for entry in "${SOURCE_OF[@]}"; do
    src="${entry%%:*}"; pkg="${entry#*:}"
    v="$(dpkg-query -W -f='${source:Version}' "$pkg" 2>/dev/null)" || return 1
    [ -n "$v" ] || return 1
    SRC_VERSION[$src]="$v"
  done
}

cache_key() {
  {
    local entry src pkg
    for entry in "${SOURCE_OF[@]}"; do
      src="${entry%%:*}"
      echo "$src ${SRC_VERSION[$src]}"
    done
    for pkg in "${BINARY_INPUTS[@]}"; do
      echo "$pkg $(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null)"
    done
    "$HOST-gcc-posix" -dumpfullversion 2>/dev/null || echo "no compiler"
    sha256sum "$SCRIPT_PATH" | cut -d' ' -f1
  } | sha256sum | cut -c1-16
}

if [ "$PRINT_ONLY" = 1 ]; then
  source_versions || die "the Linux -dev packages are not installed (run scripts/install-deps.sh)"
  command -v "$HOST-gcc-posix" >/dev/null || die "$HOST-gcc-posix is not installed (run this script once)"
  PREFIX="$CACHE_ROOT/$(cache_key)"
  echo "$PREFIX"
  [ -f "$PREFIX/versions.txt" ]
  exit
fi

install_tools
source_versions || die "cannot read the versions of the Linux -dev packages"
KEY="$(cache_key)"
PREFIX="$CACHE_ROOT/$KEY"
mkdir -p "$CACHE_ROOT"

# One build per cache at a time; a second caller waits and then finds it done.
exec 9>"$CACHE_ROOT/.lock"
flock 9
if [ -f "$PREFIX/versions.txt" ]; then
  say "cached"
  echo "$PREFIX"
  exit 0
fi

# ---------------------------------------------------------------------------
# Scratch folder, logs, timing
# ---------------------------------------------------------------------------
SCRATCH=
if [ "${MB_WINDOWS_DEPS_RESUME:-0}" = 1 ]; then
  SCRATCH="$(ls -1dt "$CACHE_ROOT"/scratch.* 2>/dev/null | head -n1 || true)"
fi
if [ -z "$SCRATCH" ]; then
  # Scratch folders of earlier failed runs are only kept for inspection.
  rm -rf "$CACHE_ROOT"/scratch.*
  SCRATCH="$(mktemp -d "$CACHE_ROOT/scratch.$KEY.XXXXXX")"
fi
STAGE="$SCRATCH/prefix"        # renamed to $PREFIX at the end
SRC="$SCRATCH/src"
BLD="$SCRATCH/build"
LOGS="$SCRATCH/logs"
DOWNLOADS="$CACHE_ROOT/downloads"   # shared by every key: source packages do not change
mkdir -p "$STAGE"/{bin,include,lib/pkgconfig,share/licenses} "$SRC" "$BLD" "$LOGS" "$DOWNLOADS" \
  "$SCRATCH/passed"
say "building into $SCRATCH (logs in $LOGS)"

STEP_NAMES=()
STEP_SECONDS=()
START_ALL=$SECONDS

# Runs one step with its output in a log file of its own; on failure shows the
# end of that log and stops.
step() {
  local name="$1"; shift
  local log="$LOGS/$name.log" t0=$SECONDS
  if [ -f "$SCRATCH/passed/$name" ]; then
    say "$name passed before"
    return 0
  fi
  say "$name ..."
  # Not in an if: errexit would be off inside the subshell.
  set +e
  ( set -euo pipefail; "$@" ) >"$log" 2>&1
  local rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    say "$name failed; the end of $log:"
    tail -n 60 "$log" >&2
    exit 1
  fi
  touch "$SCRATCH/passed/$name"
  STEP_NAMES+=("$name")
  STEP_SECONDS+=("$((SECONDS - t0))")
}

# ---------------------------------------------------------------------------
# The cross environment
# ---------------------------------------------------------------------------
CC_W="$HOST-gcc-posix"
CXX_W="$HOST-g++-posix"
# -ffunction-sections/-fdata-sections let the final link drop what is unused
# (--gc-sections); no -g: debug info of third-party code only costs size. The
# file-prefix map keeps the scratch folder's name out of __FILE__ strings.
OPT_FLAGS="-O2 -ffunction-sections -fdata-sections -ffile-prefix-map=$SCRATCH/="

cross_env() {
  export CC="$CC_W" CXX="$CXX_W" AR="$HOST-ar" RANLIB="$HOST-ranlib" NM="$HOST-nm"
  export STRIP="$HOST-strip" WINDRES="$HOST-windres" RC="$HOST-windres" DLLTOOL="$HOST-dlltool"
  export CFLAGS="$OPT_FLAGS" CXXFLAGS="$OPT_FLAGS"
  export CPPFLAGS="-I$STAGE/include" LDFLAGS="-L$STAGE/lib"
  export PKG_CONFIG=pkg-config PKG_CONFIG_LIBDIR="$STAGE/lib/pkgconfig" PKG_CONFIG_PATH=
  unset PKG_CONFIG_SYSROOT_DIR
}

CMAKE_TOOLCHAIN="$SCRATCH/mingw-toolchain.cmake"
cat >"$CMAKE_TOOLCHAIN" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC_W)
set(CMAKE_CXX_COMPILER $CXX_W)
set(CMAKE_RC_COMPILER $HOST-windres)
set(CMAKE_FIND_ROOT_PATH "$STAGE" /usr/$HOST)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

cmake_cross() {  # cmake_cross SOURCE BUILD [args...]
  local src="$1" bld="$2"; shift 2
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$CMAKE_TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$OPT_FLAGS -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="$OPT_FLAGS -DNDEBUG" -DCMAKE_INSTALL_PREFIX="$STAGE" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$bld" -j"$JOBS"
  cmake --install "$bld"
}

MESON_CROSS="$SCRATCH/mingw-cross.ini"
cat >"$MESON_CROSS" <<EOF
[binaries]
c = '$CC_W'
cpp = '$CXX_W'
ar = '$HOST-ar'
strip = '$HOST-strip'
windres = '$HOST-windres'
pkgconfig = 'pkg-config'

[properties]
pkg_config_libdir = ['$STAGE/lib/pkgconfig']

[built-in options]
c_args = ['-I$STAGE/include', '-ffunction-sections', '-fdata-sections', '-ffile-prefix-map=$SCRATCH/=']
cpp_args = ['-I$STAGE/include', '-ffunction-sections', '-fdata-sections', '-ffile-prefix-map=$SCRATCH/=']
c_link_args = ['-L$STAGE/lib']
cpp_link_args = ['-L$STAGE/lib']

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF

# ---------------------------------------------------------------------------
# Sources
# ---------------------------------------------------------------------------
# deb-src entries for the same archives, suites, components and key as the
# binary entries (bookworm-security included: the Linux OpenSSL comes from it).
DEB_SRC_LIST=/etc/apt/sources.list.d/mailbackend-deb-src.sources

sources_known() {
  local entry src known
  for entry in "${SOURCE_OF[@]}"; do
    src="${entry%%:*}"
    # Read whole before grep: grep -q stopping early would fail the pipe.
    known="$(apt-cache showsrc --only-source "$src" 2>/dev/null || true)"
    grep -qx "Version: ${SRC_VERSION[$src]}" <<<"$known" || return 1
  done
}

add_deb_src() {
  if sources_known; then return 0; fi
  if [ ! -f "$DEB_SRC_LIST" ]; then
    local tmp="$SCRATCH/deb-src.sources" f
    : >"$tmp"
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      [ "$f" = "$DEB_SRC_LIST" ] && continue
      # Each Debian stanza whose Types has "deb" is repeated with Types: deb-src.
      perl -00 -ne 'next unless /^Types:(.*\s)?deb(\s|$)/m && /^URIs:.*debian/m;
        s/^Types:.*$/Types: deb-src/m; s/\n*\z/\n\n/; print' "$f" >>"$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' /etc/apt/sources.list >"$SCRATCH/deb-src.list"
    fi
    if [ -s "$tmp" ]; then
      $SUDO install -m 644 "$tmp" "$DEB_SRC_LIST"
    elif [ -s "$SCRATCH/deb-src.list" ]; then
      DEB_SRC_LIST=/etc/apt/sources.list.d/mailbackend-deb-src.list
      $SUDO install -m 644 "$SCRATCH/deb-src.list" "$DEB_SRC_LIST"
    else
      die "no Debian apt source found to mirror as deb-src"
    fi
    cat "$DEB_SRC_LIST"
  fi
  $SUDO apt-get update -qq
  sources_known || die "apt does not know every source version needed: ${SRC_VERSION[*]}"
}

# Steps run in subshells, so what a step learns for later ones is kept in files.
unpacked() { echo "$SRC/$1"; }
# Downloads NAME=VERSION with apt (hashes checked against the signed Sources
# index) and unpacks it with dpkg-source -x, which applies Debian's patches.
# When the mirror serves the upstream tarball but not Debian's part of that
# exact version (seen with bookworm-security), the upstream tarball of the
# same upstream version is used as it is, and versions.txt says so.
fetch_source() {
  local src="$1" ver="${SRC_VERSION[$1]}"
  local dl="$DOWNLOADS/${src}_$ver"
  mkdir -p "$dl"
  if ! ls "$dl"/*.dsc >/dev/null 2>&1; then
    (cd "$dl" && apt-get source -qq --download-only "$src=$ver") || true
  fi
  local dsc upver orig
  rm -rf "${SRC:?}/$src"
  dsc="$(ls "$dl"/*.dsc 2>/dev/null | head -n1 || true)"
  if [ -n "$dsc" ]; then
    (cd "$SRC" && dpkg-source -x "$dsc" "$src")
    echo "Debian source package $src $ver (dpkg-source -x: Debian's patches applied)" >"$SRC/$src.how"
  else
    upver="${ver#*:}"; upver="${upver%-*}"
    orig="$(ls "$dl"/"${src}_${upver}".orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)"
    [ -n "$orig" ] || return 1
    mkdir -p "$SRC/$src"
    tar -xf "$orig" -C "$SRC/$src" --strip-components=1
    echo "upstream tarball of Debian's $src $ver ($(basename "$orig")); the mirror did not serve Debian's .dsc/patches of that version" >"$SRC/$src.how"
  fi
}

fetch_all() {
  add_deb_src
  local entry
  for entry in "${SOURCE_OF[@]}"; do
    fetch_source "${entry%%:*}"
    echo "${entry%%:*}: $(cat "$SRC/${entry%%:*}.how")"
  done
}

# Licence notices: Debian's copyright file and the upstream licence files.
licenses() {  # licenses NAME DIR_OR_FILES...
  local name="$1"; shift
  local dest="$STAGE/share/licenses/$name" f
  mkdir -p "$dest"
  for f in "$@"; do
    if [ -d "$f" ]; then
      local g
      for g in "$f"/debian/copyright "$f"/COPYING* "$f"/LICENSE* "$f"/LICENCE* "$f"/Copyright "$f"/COPYRIGHT*; do
        [ -f "$g" ] || continue
        case "$g" in */debian/copyright) cp "$g" "$dest/debian-copyright" ;; *) cp "$g" "$dest/" ;; esac
      done
    elif [ -f "$f" ]; then
      cp "$f" "$dest/"
    fi
  done
  [ -n "$(ls -A "$dest")" ] || { echo "no licence file for $name"; return 1; }
}

# ---------------------------------------------------------------------------
# The libraries, in dependency order
# ---------------------------------------------------------------------------
build_zlib() {
  # Debian's MinGW zlib, copied so the prefix alone holds every library.
  cp /usr/$HOST/include/zlib.h /usr/$HOST/include/zconf.h "$STAGE/include/"
  cp /usr/$HOST/lib/libz.a "$STAGE/lib/"
  local v
  v="$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"; v="${v%%+*}"
  cat >"$STAGE/lib/pkgconfig/zlib.pc" <<EOF
prefix=\${pcfiledir}/../..
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib compression library
Version: ${v%%-*}
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
  licenses zlib /usr/share/doc/libz-mingw-w64-dev/copyright
}

build_libintl() {
  local s="$(unpacked gettext)" b="$BLD/gettext"
  # Debian regenerates gettext's build system (its patches change Makefile.am
  # and configure.ac); only the runtime half is needed, so only it is redone.
  (cd "$s/gettext-runtime" && autoreconf -fi)
  mkdir -p "$b" && cd "$b"
  cross_env
  # am_cv_func_iconv=no: MinGW has no iconv, and libintl only uses one to
  # convert message catalogues, which GLib does not ship here.
  "$s/gettext-runtime/configure" --host=$HOST --prefix="$STAGE" \
    --disable-shared --enable-static --disable-java --disable-csharp \
    --disable-libasprintf --enable-threads=windows --disable-openmp \
    --disable-rpath --without-emacs --no-recursion am_cv_func_iconv=no
  make -C intl -j"$JOBS"
  make -C intl install
  rm -f "$STAGE"/lib/libintl.la
  licenses gettext "$s" "$s/gettext-runtime/intl/COPYING.LIB"
}

build_libffi() {
  local s="$(unpacked libffi)" b="$BLD/libffi"
  (cd "$s" && autoreconf -fi)
  mkdir -p "$b" && cd "$b"
  cross_env
  "$s/configure" --host=$HOST --prefix="$STAGE" --libdir="$STAGE/lib" \
    --disable-shared --enable-static --disable-docs --disable-multi-os-directory
  make -j"$JOBS"
  make install
  licenses libffi "$s"
}

build_pcre2() {
  local s="$(unpacked pcre2)" b="$BLD/pcre2"
  mkdir -p "$b" && cd "$b"
  cross_env
  # Static only, so libpcre2-8.pc carries -DPCRE2_STATIC for its users.
  "$s/configure" --host=$HOST --prefix="$STAGE" --disable-shared --enable-static \
    --enable-pcre2-8 --disable-pcre2-16 --disable-pcre2-32 --enable-jit \
    --disable-pcre2grep-libz --disable-pcre2grep-libbz2 --disable-pcre2test-libreadline
  make -j"$JOBS" libpcre2-8.la
  make install-libLTLIBRARIES install-includeHEADERS install-nodist_includeHEADERS \
    install-pkgconfigDATA
  licenses pcre2 "$s"
}

build_glib() {
  local s="$(unpacked glib2.0)" b="$BLD/glib"
  unset PKG_CONFIG_LIBDIR
  # GLib brings its own iconv on Windows (win_iconv, behind g_iconv).
  meson setup "$b" "$s" --cross-file "$MESON_CROSS" --prefix="$STAGE" --libdir=lib \
    --buildtype=release -Doptimization=2 -Ddebug=false \
    -Db_staticpic=false --default-library=static --wrap-mode=nodownload \
    -Dtests=false -Dinstalled_tests=false -Dgtk_doc=false -Dman=false \
    -Dnls=disabled -Dlibelf=disabled -Dselinux=disabled -Dxattr=false \
    -Dlibmount=disabled -Dsysprof=disabled -Ddtrace=false -Dsystemtap=false
  ninja -C "$b" -j"$JOBS"
  meson install -C "$b" --no-rebuild
  licenses glib "$s"
}

# GMime includes <iconv.h> (in its public gmime-iconv.h too) and calls
# iconv_open/iconv/iconv_close. MinGW's C runtime has no iconv, but GLib's
# g_iconv works on Windows (GLib's bundled win_iconv over the Windows code
# pages). This header maps the iconv API onto it so GMime converts charsets
# with the converter the stack already has. It is installed beside GMime's
# headers because every program including <gmime/gmime.h> reads it too.
write_iconv_compat() {
  cat >"$1" <<'EOF'
/* iconv on Windows for GMime and its users: GLib's g_iconv, since the C
 * runtime of MinGW has no iconv. Installed by scripts/windows/deps.sh. */
#ifndef MAILBACKEND_GLIB_ICONV_H
#define MAILBACKEND_GLIB_ICONV_H

#include <stddef.h>
#include <glib.h>

typedef GIConv iconv_t;

static inline iconv_t iconv_open(const char *tocode, const char *fromcode) {
  return g_iconv_open(tocode, fromcode);
}

static inline size_t iconv(iconv_t cd, char **inbuf, size_t *inbytesleft,
                           char **outbuf, size_t *outbytesleft) {
  return g_iconv(cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

static inline int iconv_close(iconv_t cd) { return g_iconv_close(cd); }

#endif
EOF
}

# GMime's configure runs iconv-detect to learn which spellings of charset
# names the converter accepts; a cross build cannot run it, so it is built
# against GLib's converter and run under Wine, which is what the real program
# does too.
gmime_iconv_detect() {
  local s="$1" b="$2"
  local glib_cflags glib_libs
  glib_cflags="$(PKG_CONFIG_LIBDIR="$STAGE/lib/pkgconfig" pkg-config --cflags glib-2.0)"
  glib_libs="$(PKG_CONFIG_LIBDIR="$STAGE/lib/pkgconfig" pkg-config --static --libs glib-2.0)"
  # shellcheck disable=SC2086
  "$CC_W" -O2 -static -I"$STAGE/include/gmime-3.0" $glib_cflags \
    -o "$b/iconv-detect.exe" "$s/iconv-detect.c" $glib_libs
  (cd "$b" && wine_run ./iconv-detect.exe)
  cat "$b/iconv-detect.h"
}

build_gmime() {
  local s="$(unpacked gmime)" b="$BLD/gmime"
  mkdir -p "$b" "$STAGE/include/gmime-3.0"
  write_iconv_compat "$STAGE/include/gmime-3.0/iconv.h"
  # As Debian's rules: ChangeLog is not in the tarball, then autoreconf.
  (cd "$s" && touch ChangeLog && autoreconf -fi)
  gmime_iconv_detect "$s" "$b"
  cd "$b"
  cross_env
  export CPPFLAGS="$CPPFLAGS -I$STAGE/include/gmime-3.0"
  # The configure of this release misses its own Windows test (it checks a
  # variable it never sets) and would look for iconv_open in a library:
  # --with-libiconv=no and the cache answer point it at the header above.
  "$s/configure" --host=$HOST --prefix="$STAGE" --disable-shared --enable-static \
    --disable-crypto --without-libidn --disable-introspection --disable-vala \
    --disable-gtk-doc --with-libiconv=no \
    ac_cv_func_iconv_open=yes ac_cv_have_iconv_detect_h=yes
  make -C util -j"$JOBS"
  make -C gmime -j"$JOBS" libgmime-3.0.la
  make -C gmime install-libLTLIBRARIES install-gmimeincludeHEADERS
  make install-pkgconfigDATA
  rm -f "$STAGE"/lib/libgmime-3.0.la
  licenses gmime "$s"
}

# Where OpenSSL looks at run time for openssl.cnf, engines and providers:
# OpenSSL's own defaults for a MinGW build without --prefix, folders that only
# administrators can write, so no other user of the machine can plant a
# configuration or a DLL that the service would load. (Left alone, they would
# name this build's folder, which means C:\root\... there.)
OPENSSL_RUNTIME_DIRS=(
  "OPENSSLDIR=C:/Program Files/Common Files/SSL"
  "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
  "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules"
)

build_openssl() {
  local s="$(unpacked openssl)" b="$BLD/openssl"
  mkdir -p "$b" && cd "$b"
  # CFLAGS replaces the target's optimisation flags (-O3) and keeps its
  # mandatory ones.
  CFLAGS="$OPT_FLAGS" perl "$s/Configure" mingw64 no-shared no-tests \
    --prefix="$STAGE" --libdir=lib --openssldir="C:/Program Files/Common Files/SSL" \
    --cross-compile-prefix=$HOST- CC=gcc-posix CXX=g++-posix
  make -j"$JOBS" build_libs "${OPENSSL_RUNTIME_DIRS[@]}"
  make install_dev "${OPENSSL_RUNTIME_DIRS[@]}"
  licenses openssl "$s"
}

# The amalgamation is generated by the native tools of SQLite's source tree,
# then compiled alone with the compile options of Debian's rules, plus
# FTS4/FTS5, which Debian turns on through configure.
SQLITE_FLAGS=(
  -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA
  -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS
  -DSQLITE_ENABLE_FTS4 -DSQLITE_ENABLE_FTS5
  -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1
  -DSQLITE_ENABLE_UNLOCK_NOTIFY
  -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB
  -DSQLITE_ALLOW_ROWID_IN_VIEW
  -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
  -DSQLITE_ENABLE_LOAD_EXTENSION
  -DSQLITE_ENABLE_JSON1
  -DSQLITE_LIKE_DOESNT_MATCH_BLOBS
  -DSQLITE_THREADSAFE=1
  -DSQLITE_ENABLE_FTS3_TOKENIZER=1
  -DSQLITE_USE_URI=1
  -DSQLITE_MAX_SCHEMA_RETRY=25
  -DSQLITE_ENABLE_PREUPDATE_HOOK
  -DSQLITE_ENABLE_SESSION
  -DSQLITE_ENABLE_STMTVTAB
  -DSQLITE_MAX_VARIABLE_NUMBER=250000
)

build_sqlite() {
  local s="$(unpacked sqlite3)" b="$BLD/sqlite"
  mkdir -p "$b" && cd "$b"
  # Native configure: only its generators (lemon, mkkeywordhash, tclsh
  # scripts) run here.
  env -u CC -u CFLAGS "$s/configure" --disable-tcl --disable-readline
  make -j"$JOBS" sqlite3.c sqlite3.h
  "$CC_W" $OPT_FLAGS -fno-strict-aliasing "${SQLITE_FLAGS[@]}" -c sqlite3.c -o sqlite3.o
  rm -f libsqlite3.a
  "$HOST-ar" rcs libsqlite3.a sqlite3.o
  cp libsqlite3.a "$STAGE/lib/"
  cp sqlite3.h "$s/src/sqlite3ext.h" "$STAGE/include/"
  cat >"$STAGE/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=\${pcfiledir}/../..
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SQLite
Description: SQL database engine
Version: $(cat "$s/VERSION")
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOF
  licenses sqlite3 "$s" "$s/LICENSE.md"
}

build_uchardet() {
  local s="$(unpacked uchardet)" b="$BLD/uchardet"
  cmake_cross "$s" "$b" -DBUILD_BINARY=OFF -DBUILD_STATIC=ON
  licenses uchardet "$s"
}

build_libxml2() {
  local s="$(unpacked libxml2)" b="$BLD/libxml2"
  (cd "$s" && autoreconf -fi)
  mkdir -p "$b" && cd "$b"
  cross_env
  # The HTML parser is what mailbackend uses, always on UTF-8 input, so no
  # iconv/ICU; no network, compression or Python either.
  "$s/configure" --host=$HOST --prefix="$STAGE" --disable-shared --enable-static \
    --without-python --without-iconv --without-icu --without-zlib --without-lzma \
    --without-http --without-ftp --without-debug --without-catalog --without-modules
  make -j"$JOBS" libxml2.la
  make install-libLTLIBRARIES install-pkgconfigDATA
  make -C include install
  rm -f "$STAGE"/lib/libxml2.la
  licenses libxml2 "$s"
}

build_googletest() {
  local b="$BLD/googletest"
  cmake_cross /usr/src/googletest "$b" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  licenses googletest /usr/share/doc/googletest/copyright /usr/src/googletest/LICENSE
}

copy_boost() {
  # Boost is header-only here (JSON through boost/json/src.hpp); a copy keeps
  # every other Linux header out of the cross build.
  cp -a /usr/include/boost "$STAGE/include/"
  licenses boost /usr/share/doc/libboost1.81-dev/copyright
}

# ---------------------------------------------------------------------------
# Wine (iconv-detect and the check program)
# ---------------------------------------------------------------------------
WINEPREFIX_DIR="$SCRATCH/wine"
# fd 9 (the cache lock) is closed for Wine: a wineserver that outlived its
# program would otherwise hold the lock.
wine_run() {
  WINEPREFIX="$WINEPREFIX_DIR" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wine "$@" 9>&-
}
wine_stop() {
  [ -d "$WINEPREFIX_DIR" ] && WINEPREFIX="$WINEPREFIX_DIR" wineserver -k 2>/dev/null || true
}
trap wine_stop EXIT

# ---------------------------------------------------------------------------
# Finishing: relocatable pkg-config files, versions, check
# ---------------------------------------------------------------------------
finish_prefix() {
  rm -rf "$STAGE"/share/{doc,man,gtk-doc,info,bash-completion}
  # GLib's tools (gio.exe, gdbus.exe, the Python generators) serve no Windows
  # program here; its gspawn helpers stay: g_spawn* on Windows runs them.
  find "$STAGE/bin" -type f ! -name 'gspawn-*' ! -name '*.dll' -delete
  find "$STAGE/lib" -name '*.la' -delete
  # pkg-config files find the prefix from where they lie, so the folder can
  # be renamed into the cache (and moved later) without rewriting them.
  local pc
  for pc in "$STAGE"/lib/pkgconfig/*.pc; do
    grep -q '^prefix=' "$pc" || sed -i '1i prefix=' "$pc"
    sed -i -e "s|^prefix=.*|prefix=\${pcfiledir}/../..|" -e "s|$STAGE|\${prefix}|g" "$pc"
  done
  # Any other text file naming the scratch folder (CMake package files,
  # *-config scripts) names the final one.
  local f
  for f in $(grep -rlI --exclude-dir=boost -F "$STAGE" "$STAGE" || true); do
    sed -i "s|$STAGE|$PREFIX|g" "$f"
  done
  {
    echo "# Third-party libraries of mailbackend for Windows (x86_64-w64-mingw32),"
    echo "# cross-built by scripts/windows/deps.sh; licence texts in share/licenses/."
    local entry src
    for entry in "${SOURCE_OF[@]}"; do
      src="${entry%%:*}"
      echo "$src ${SRC_VERSION[$src]}: $(cat "$SRC/$src.how")"
    done
    echo "zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev): Debian binary package libz-mingw-w64-dev"
    echo "googletest $(dpkg-query -W -f='${Version}' googletest): Debian package googletest (/usr/src/googletest)"
    echo "boost $(dpkg-query -W -f='${Version}' libboost1.81-dev): headers of Debian package libboost1.81-dev"
    echo "compiler: $("$CC_W" --version | head -n1), mingw-w64 $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"
  } >"$STAGE/versions.txt.new"
}

check_prefix() {
  WINEPREFIX="$WINEPREFIX_DIR" bash "$SCRIPT_DIR/check-deps.sh" "$STAGE" "$SCRATCH/check" 9>&-
}

step tools-and-sources fetch_all
step zlib build_zlib
step libintl build_libintl
step libffi build_libffi
step pcre2 build_pcre2
step glib build_glib
step gmime build_gmime
step openssl build_openssl
step sqlite build_sqlite
step uchardet build_uchardet
step libxml2 build_libxml2
step googletest build_googletest
step boost copy_boost
step finish finish_prefix
step check check_prefix
{ grep -E '^(check_deps.exe:|all checks)' "$LOGS/check.log" || true; } | sed 's/^/  /' >&2

wine_stop
mv "$STAGE/versions.txt.new" "$STAGE/versions.txt"
mv "$STAGE" "$PREFIX"
if [ "${MB_WINDOWS_DEPS_KEEP_SCRATCH:-0}" != 1 ]; then rm -rf "$SCRATCH"; fi

# Keep this prefix and the one used before it; older ones only take space.
ls -1dt "$CACHE_ROOT"/*/ 2>/dev/null | grep -v -e '/downloads/$' -e '/scratch\.' |
  tail -n +3 | while read -r old; do rm -rf "$old"; done

say "time per step (seconds):"
for i in "${!STEP_NAMES[@]}"; do
  printf '  %-18s %5d\n' "${STEP_NAMES[$i]}" "${STEP_SECONDS[$i]}" >&2
done
printf '  %-18s %5d\n' total "$((SECONDS - START_ALL))" >&2
echo "$PREFIX"
