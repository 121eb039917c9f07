#!/usr/bin/env bash
# Builds the reader fuzz targets with clang, libFuzzer, ASan and UBSan (build/fuzz) and runs them.
# TARVEX_FUZZ_BUILD_DIR may name the sanitized clang build of scripts/test.sh instead, which
# carries the targets (the readers there have the coverage hooks): it is used as it is.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   each target for SECONDS (default 15) of time
#        scripts/fuzz.sh --ci [TARGET...]        each target for a fixed number of runs
#        scripts/fuzz.sh --build-only            builds the targets and their seeds, runs nothing
#   FUZZ_PARALLEL  targets run side by side (default 2)
#   FUZZ_JOBS      build jobs (default 3)
#   FUZZ_SEED      the random seed of --ci runs (default 1)
#   FUZZ_CI_FORK_SECONDS  the longest a forked target runs in --ci mode (default 20)
#
# Timed mode (long runs by hand): the corpus of each target grows in build/fuzz/corpus/<target>
# (seeded from the build's seeds) from one run to the next, with a new random seed each time.
#
# In both modes the mesh and DICOM targets (dicom, stl, vtk, urdf) run in libFuzzer's fork mode
# and go on after a fault: a fault the program contains does not end the run before its time or
# its number of runs. Every fault they kept is placed and replayed at the end. The volume and
# picture targets' libraries run in the program too, but their runs stay whole-process (their
# --ci inputs would otherwise follow the machine's speed): a fault ends the run, and is then
# placed and replayed the same way.
#
# --ci mode (scripts/test.sh): every target starts from its seeds and its regression inputs
# (tests/fuzz/cases/<target>) alone, with the seed FUZZ_SEED, for the number of runs its line in
# fuzz/FuzzTargets.cmake gives (about 8 s on two cores), writing the inputs to a fixed folder
# of each target, with Qt's hashing seeded, ITK on one thread, no address randomisation and no
# tracing of compared values. So the same tree makes the same inputs, and CI fails on a fault
# in the readers, not on a lucky mutation. (Some targets still see a few edges more or less
# from run to run, from state inside the mesh and image libraries, and their later inputs
# drift a little; the forked targets' jobs last a time that grows with their number, so their
# later inputs follow the machine's speed too, and they run somewhat more than their count; each
# also ends at FUZZ_CI_FORK_SECONDS, whichever comes first.)
# Long timed runs look further; what they find becomes a regression input.
#
# A crash leaves its input in build/fuzz/crashes/<target>/ and fails the script. Replay one with
#   build/fuzz/fuzz/fuzz_<target> <file>
# and keep the minimised input (-minimize_crash=1) as a regression case under
# tests/fuzz/cases/<target>/.
#
# A fault is placed by scripts/fuzz_triage.py. One in our own code fails the script. One inside
# a system library is contained when that library runs in the reader program (DICOM folders,
# STL and legacy VTK meshes, NIfTI, MetaImage and raw volumes, label files, TIFF, PNG and JPEG
# pictures): the input is then replayed through the real program, as the
# workstation reads it (TARVEX_FUZZ_REPLAY_IN_READER), and counts as contained only when that
# replay ends well and logs a line saying the reader program failed on the file (for a leak
# inside a library, ending well is enough); anything else fails the script.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVEX_FUZZ_BUILD_DIR:-$root/build/fuzz}"
mode=timed
seconds=15
if [ "${1:-}" = --ci ]; then
  mode=ci
  shift
elif [ "${1:-}" = --build-only ]; then
  mode=build
  shift
elif [ $# -gt 0 ]; then
  seconds="$1"
  shift
fi
parallel="${FUZZ_PARALLEL:-2}"
jobs="${FUZZ_JOBS:-3}"
seed="${FUZZ_SEED:-1}"
fork_seconds="${FUZZ_CI_FORK_SECONDS:-20}"
norandom=()

# The inputs of a pass are written and removed thousands of times a second. On a disk mounted
# with `discard` (the project's machines are) every removed folder waits for the device, behind
# whatever else writes there (the Release build beside the CI pass): the pass took five times
# as long. So the inputs, the CI corpus and the targets' temporary folders live in memory
# (/dev/shm) where the machine has it, in a folder named after the build (a fixed name: see
# --ci below) and removed at the end.
scratch="$build/scratch"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch="/dev/shm/tarvex-fuzz-$(printf '%s' "$build" | cksum | cut -d' ' -f1)"
fi
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"

export CCACHE_BASEDIR="$root"
if [ -f "$build/fuzz/targets.txt" ] && grep -q '^TARVEX_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  # The sanitized clang build of scripts/test.sh carries the targets: use it as it is.
  :
else
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVEX_FUZZ=ON -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target tarvex_fuzzers
[ "$mode" = build ] && exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  while read -r name _; do targets+=("$name"); done < "$build/fuzz/targets.txt"
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_odr_violation=2:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8
if [ "$mode" = ci ]; then
  # What else steers coverage from run to run: Qt's hash seed, ITK's worker threads and the
  # addresses the libraries order by (no address randomisation where setarch allows it).
  export QT_HASH_SEED=0 ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=1
  setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
fi

# The reader program of this build, which the replays of contained faults run through.
reader="$build/launcher/tarvex-reader"

# The targets whose files the workstation reads through the reader program (see above).
is_contained_target() {
  case "$1" in dicom | stl | vtk | urdf | hdr | nii | niigz | mhd | labels | labelsgz | tif | png | jpg) return 0 ;; esac
  return 1
}

# contained_input <target> <log> <input>: true (after a line) when the fault <input> made (in <log>)
# lies inside a library that runs in the reader program and a replay through the program survives it.
contained_input() {
  local name="$1" log="$2" input="$3" place replay
  is_contained_target "$name" || return 1
  place="$(/usr/bin/python3 "$root/scripts/fuzz_triage.py" "$root" "$log")" || {
    echo "fuzz $name: a fault in our own code: $place ($input)" >&2
    return 1
  }
  replay="$build/logs/$name.replay.log"
  if ! TARVEX_FUZZ_REPLAY_IN_READER=1 TARVEX_READER="$reader" "$build/fuzz/fuzz_$name" "$input" >"$replay" 2>&1; then
    echo "fuzz $name: a library fault ($place) that the reader program did not contain; see $replay" >&2
    return 1
  fi
  # A library's leak does not fail the read: its memory ends with the program's process, and the
  # file may load whole. Surviving the replay is what counts.
  case "$place" in "library: a leak, "*)
    echo "fuzz $name: contained library leak ($place); replayed through the reader program: survived"
    return 0
    ;;
  esac
  # An input kept for going past libFuzzer's malloc limit (oom-*) need not make the program fail:
  # the program's own memory limit is larger, and it may read the file to the end and refuse it.
  local logged="the reader program .* on it|Cannot read mesh .*the reader program|Cannot (read|load) .*: the reader program .*; nothing loaded"
  case "$(basename "$input")" in oom-*) logged="$logged| is left out: |Cannot read mesh " ;; esac
  if ! grep -q -E "$logged" "$replay"; then
    echo "fuzz $name: the replay of a library fault ($place) logged no line naming the file; see $replay" >&2
    return 1
  fi
  echo "fuzz $name: contained library fault ($place); replayed through the reader program: survived, logged"
  return 0
}

# The runs of the targets whose libraries run in the reader program go on after a fault
# (libFuzzer's fork mode, faults kept and passed over); each fault the run kept is then
# replayed alone and placed as above. A fault that does not happen again alone fails too.
# An input libFuzzer kept only for being slow (slow-unit-*, written when the machine stalls
# under the run) is no fault: it is counted apart; one past -timeout is kept as timeout-*.
triage_kept() {
  local name="$1" since="$2" crashes="$3" input one status=0 count=0 slow=0
  one="$build/logs/$name.one.log"
  while IFS= read -r input; do
    case "$(basename "$input")" in slow-unit-*)
      slow=$((slow + 1))
      continue
      ;;
    esac
    count=$((count + 1))
    if "$build/fuzz/fuzz_$name" "$input" >"$one" 2>&1; then
      echo "fuzz $name: $input failed in the run but not again alone" >&2
      status=1
    elif ! contained_input "$name" "$one" "$input"; then
      status=1
    fi
  done < <(find "$crashes" -type f -newer "$since")
  echo "fuzz $name: $count fault(s) kept by the run, $slow slow input(s) (no fault)"
  return $status
}

run_one() {
  local name="$1" dict runs
  dict="$(awk -v n="$name" '$1 == n { print $2 }' "$build/fuzz/targets.txt")"
  runs="$(awk -v n="$name" '$1 == n { print $3 }' "$build/fuzz/targets.txt")"
  if [ -z "$dict" ]; then
    echo "fuzz $name: no such target (see fuzz/FuzzTargets.cmake)" >&2
    return 1
  fi
  local corpus="$build/corpus/$name" crashes="$build/crashes/$name" log="$build/logs/$name.log"
  local args=(-timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1)
  local inputs=("$build/fuzz/seeds/$name")
  if [ "$mode" = ci ]; then
    # A fresh corpus each time: what earlier runs kept would change the inputs made.
    corpus="$scratch/ci-corpus/$name"
    export TARVEX_FUZZ_WORK="$scratch/ci-work/$name"
    args+=(-seed="$seed" -runs="$runs" -use_cmp=0)
    [ -d "$root/tests/fuzz/cases/$name" ] && inputs+=("$root/tests/fuzz/cases/$name")
  else
    args+=(-max_total_time="$seconds")
  fi
  local forked="" since=""
  case "$name" in dicom | stl | vtk | urdf)
    forked=1
    args+=(-fork=1 -ignore_crashes=1)
    # A forked run checks its count only between jobs, and each job lasts a second longer than
    # the one before: bounded by the count alone, a fast target runs hundreds of times its
    # count. The time bound keeps the pass's length the same on any machine.
    [ "$mode" = ci ] && args+=(-max_total_time="$fork_seconds")
    ;;
  esac
  mkdir -p "$corpus" "$crashes" "$build/logs"
  since="$build/logs/$name.started"
  touch "$since"
  args+=(-artifact_prefix="$crashes/")
  [ "$dict" != "-" ] && args+=(-dict="$dict")
  if [ -n "$forked" ]; then
    # The run ends with a failing status whenever it kept a fault; the faults tell.
    "${norandom[@]}" "$build/fuzz/fuzz_$name" "${args[@]}" "$corpus" "${inputs[@]}" >"$log" 2>&1 || true
    echo "fuzz $name: $(grep -m1 -oE 'Seed: [0-9]+' "$log"), $(grep -E '^#[0-9]+' "$log" | tail -1)"
    if ! grep -q "INFO: fuzzed for" "$log" || ! triage_kept "$name" "$since" "$crashes"; then
      echo "fuzz $name: FAILED, see $log and $crashes" >&2
      return 1
    fi
  elif "${norandom[@]}" "$build/fuzz/fuzz_$name" "${args[@]}" "$corpus" "${inputs[@]}" >"$log" 2>&1; then
    echo "fuzz $name: ok, $(grep -m1 -oE 'Seed: [0-9]+' "$log"), $(grep -E '^#[0-9]+' "$log" | tail -1)"
  elif is_contained_target "$name" && [ -n "$(find "$crashes" -type f -newer "$since")" ] &&
    triage_kept "$name" "$since" "$crashes"; then
    # The run ended early, at a fault the program contains: keep the input under
    # tests/fuzz/contained/ and run again for the rest.
    echo "fuzz $name: ended at a contained fault, $(grep -m1 -oE 'Seed: [0-9]+' "$log"), $(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log")"
  else
    echo "fuzz $name: FAILED, see $log and $crashes" >&2
    tail -40 "$log" >&2
    return 1
  fi
}

status=0
pids=()
for name in "${targets[@]}"; do
  run_one "$name" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
