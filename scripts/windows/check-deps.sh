#!/usr/bin/env bash
# Links scripts/windows/check/check_deps.c fully static against a prefix made by
# deps.sh and runs it under Wine: GMime's charset conversion through g_iconv,
# SQLite under a UTF-8 path with Chinese characters and a space, OpenSSL,
# uchardet and libxml2's HTML parser, all in one Windows program.
#
# Usage: check-deps.sh [PREFIX [WORK_DIR]]
#   PREFIX defaults to the cached one of deps.sh; WORK_DIR (default: a fresh
#   temporary folder) gets the exe, the SQLite file and, unless WINEPREFIX is
#   set, the Wine prefix, whose wineserver is stopped at the end.
set -euo pipefail

SCRIPT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
HOST=x86_64-w64-mingw32
PREFIX="${1:-$(bash "$SCRIPT_DIR/deps.sh" --print-prefix)}"
WORK="${2:-$(mktemp -d)}"
mkdir -p "$WORK"
WORK="$(cd "$WORK" && pwd)"
export WINEPREFIX="${WINEPREFIX:-$WORK/wine}"

MODULES=(gmime-3.0 sqlite3 openssl uchardet libxml-2.0)
pc() { PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig" PKG_CONFIG_PATH= pkg-config "$@"; }
read -r -a CFLAGS <<<"$(pc --cflags "${MODULES[@]}")"
read -r -a LIBS <<<"$(pc --static --libs "${MODULES[@]}")"

"$HOST-gcc-posix" -O2 -Wall -Wextra -Werror "${CFLAGS[@]}" \
  -c "$SCRIPT_DIR/check/check_deps.c" -o "$WORK/check_deps.o"
# g++ links: uchardet is C++. --gc-sections drops what the program does not use.
"$HOST-g++-posix" -static -s -Wl,--gc-sections -o "$WORK/check_deps.exe" \
  "$WORK/check_deps.o" "${LIBS[@]}"
echo "check_deps.exe: $(stat -c %s "$WORK/check_deps.exe") bytes"

stop_wine() { wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
# No Mono or Gecko: a console program needs neither, and a new prefix would
# otherwise offer to install them.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WORK/数据 目录"
(cd "$WORK" && wine ./check_deps.exe)

# Seen from Linux, the folder and file have the same names: the UTF-8 path
# reached Windows' wide-character calls intact.
if [ ! -f "$WORK/数据 目录/邮件.db" ]; then
  echo "FAIL - no '数据 目录/邮件.db' under $WORK" >&2
  ls -la "$WORK" >&2
  exit 1
fi
echo "ok - '数据 目录/邮件.db' exists on the Linux side"
