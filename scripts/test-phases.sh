# Sourced by scripts/test.sh: its phases, their times, the builds it runs in the background and
# the exit trap that stops those builds and prints the times, keeping the script's own status.
# Expects $jobs (build jobs, also printed as the core count).

# phase <name> <command...>: runs the command and records its wall time for the summary.
phase_names=()
phase_seconds=()
phase() {
  local name="$1" start=$SECONDS
  shift
  echo "=== test.sh: $name"
  phase_names+=("$name")
  phase_seconds+=(-1)
  "$@"
  phase_seconds[-1]=$((SECONDS - start))
}
summary() {
  local i s
  [ ${#phase_names[@]} -gt 0 ] || return 0
  echo "=== test.sh: phase times ($jobs cores)"
  for i in "${!phase_names[@]}"; do
    s="${phase_seconds[$i]}"
    if [ "$s" -lt 0 ]; then
      printf '  %-22s failed after %s\n' "${phase_names[$i]}" "$(clock $((SECONDS - start_all)))"
    else
      printf '  %-22s %s\n' "${phase_names[$i]}" "$(clock "$s")"
    fi
  done
  printf '  %-22s %s\n' total "$(clock $((SECONDS - start_all)))"
}
clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# Builds run beside the test phases, at the lowest priority: they take whatever time the tests
# leave a core idle (waits on Xvfb and timers, the end of a phase on one long program) without
# slowing the tests. Their output goes to a log in their folder, shown when they fail.
background_pid=""
# start_background_builds <dir>...: builds the folders one after the other, in a session of its
# own so that a failing phase can stop it.
start_background_builds() {
  local dir
  for dir in "$@"; do rm -f "$dir/build.status" "$dir/build.seconds"; done
  # A new session is a scheduling group of its own where the kernel groups sessions
  # (autogroup): `nice` alone would rank the build only against itself, and the group would
  # still take half the cores from the tests. The group's own nice value ranks it below them.
  setsid bash -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null || true
    for dir in "${@:2}"; do
      start=$SECONDS status=0
      nice -n 19 cmake --build "$dir" -j "$1" >"$dir/build.log" 2>&1 || status=$?
      echo $((SECONDS - start)) >"$dir/build.seconds"
      echo "$status" >"$dir/build.status"
    done' _ "$jobs" "$@" &
  background_pid=$!
}
# finish_background_build <dir> <name>: waits for that folder's build and reports it.
finish_background_build() {
  local dir="$1" name="$2" status
  while [ ! -f "$dir/build.status" ] && kill -0 "$background_pid" 2>/dev/null; do sleep 2; done
  status="$(cat "$dir/build.status" 2>/dev/null || echo 1)"
  echo "$name: $(clock "$(cat "$dir/build.seconds" 2>/dev/null || echo 0)") in all, beside the other phases"
  if [ "$status" != 0 ]; then
    tail -n 200 "$dir/build.log"
    echo "$name failed (whole log: $dir/build.log)" >&2
    return 1
  fi
}
# scratch_folder <variable> <name>: makes a private folder in /dev/shm (memory) where there is
# one, else in $TMPDIR, puts its path in <variable> and removes it when the script ends.
scratch_folders=()
scratch_folder() {
  local base="${TMPDIR:-/tmp}" dir
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
  dir="$(mktemp -d "$base/$2.XXXXXX")"
  scratch_folders+=("$dir")
  printf -v "$1" '%s' "$dir"
}
stop_background_builds() { [ -z "$background_pid" ] || kill -- -"$background_pid" 2>/dev/null || true; }

# The exit trap. The script's own status is taken first: every command after it sets $? anew,
# and a run whose phase failed must not end with 0.
phases_on_exit() {
  local status=$?
  stop_background_builds
  [ ${#scratch_folders[@]} -eq 0 ] || rm -rf "${scratch_folders[@]}"
  summary
  # The private display of display.sh, when the script sourced it.
  [ "$(type -t stop_display)" != function ] || stop_display
  exit $status
}
# phases_begin: starts the clock and sets the trap, which is this script's only EXIT trap.
phases_begin() {
  [ -n "${start_all:-}" ] || start_all=$SECONDS
  trap phases_on_exit EXIT
}
