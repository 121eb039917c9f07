#!/usr/bin/env bash
# Runs a test program as a user without privileges when the suite runs as root (as CI does), so
# that cases that start the reader program hold for whoever runs the workstation: no capability,
# no supplementary group, root's own limits left behind. Run by a plain user already, it runs the
# program as it is.
# Usage: as-plain-user.sh <source root> <program> [arguments...]
# As root: the user is 65534 ("nobody"); the program runs in a fresh folder that user owns (its
# working folder, HOME and TMPDIR), with the same environment otherwise. The folders above the
# build and the source tree are made searchable by others (a folder others may not enter would
# hide the program, its libraries and its fixtures from the user), as a case that becomes that
# user in a child does. Whatever cannot be set up fails the test with a line saying why: a case
# never passes without having run.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: as-plain-user.sh <source root> <program> [arguments...]" >&2
  exit 2
fi
source_root="$1"
program="$(cd "$(dirname "$2")" && pwd -P)/$(basename "$2")"
shift 2
# A filter that no longer names a case (one renamed) would pass having run nothing.
listed="$("$program" --gtest_list_tests "$@" | grep -c '^  ' || true)"
if [ "$listed" = 0 ]; then
  echo "as-plain-user.sh: $program $* selects no case" >&2
  exit 1
fi
if [ "$(id -u)" != 0 ]; then
  exec "$program" "$@"
fi
user=65534
if ! command -v setpriv >/dev/null; then
  echo "as-plain-user.sh: setpriv (util-linux) is not installed: the cases cannot run as a plain user" >&2
  exit 1
fi
searchable() {
  local dir
  dir="$(cd "$1" && pwd -P)"
  while [ "$dir" != / ]; do
    chmod o+x "$dir"
    dir="$(dirname "$dir")"
  done
}
searchable "$(dirname "$program")"
searchable "$source_root"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarvex-plain-user.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
chown "$user:$user" "$work"
as_user() {
  env -u XDG_RUNTIME_DIR HOME="$work" TMPDIR="$work" \
    setpriv --reuid="$user" --regid="$user" --clear-groups --inh-caps=-all -- "$@"
}
if ! (cd "$work" && as_user test -x "$program"); then
  echo "as-plain-user.sh: user $user cannot run $program" >&2
  exit 1
fi
status=0
(cd "$work" && as_user "$program" "$@") || status=$?
exit "$status"
