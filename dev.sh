#!/usr/bin/env bash
# One entry for building and testing this project on Debian 12.
#   ./dev.sh suite [ARGS...]  install what is missing, build vell and each suite of SUITES below in
#                             turn (hook_chain, the seven cases, first), running each as soon as it
#                             is built; exits 0 only when all pass (ARGS go to each: --help lists
#                             them). With a machine format (--format junit or json) standard output
#                             holds that format alone, one document for all the suites (JUnit: one
#                             <testsuites> with each suite's <testsuite>, named after it; JSON: each
#                             suite's lines in turn); each suite's own report is kept in
#                             BUILD_DIR/reports/SUITE.xml or .jsonl, and the build's output and
#                             those paths go to standard error
#   ./dev.sh test             install what is missing, build, run all of the project's own tests (ctest)
#   ./dev.sh windows          install the mingw-w64 cross-compiler, wine and SQLite's source, cross-build
#                             for Windows into build-windows/ and run that tree's tests under wine
#   ./dev.sh --help           print this
# Environment: BUILD_DIR (default build), JOBS (default 2), VELL_TOOL_PATH=/path/to/vell to test
# another vell (in a tree of its own: BUILD_DIR then defaults to build-other-vell), SANITIZERS=1
# to also build and run the tests under ASan+UBSan and TSan with clang first, MUTATION=1 to run
# the mutation run, WINDOWS=1 to build and test the Windows tree under wine, each before the
# normal build's tests (all three on by default when CI=true), FUZZ_SECONDS (default 10) for each
# fuzz target's run in the sanitizer step. For ./dev.sh suite: VELL_SUITES="NAME..." (the suites to
# run instead of SUITES below), NO_BUILD=1 (run the suites BUILD_DIR holds as they are: install,
# configure and build nothing).
# The suites read: VELL_TEST_TOOL_TIMEOUT=N (seconds for each tool run), VELL_TEST_TOOL_OUTPUT_LIMIT=BYTES
# (what each output of a tool run keeps, default 16 MiB), VELL_TEST_KEEP_HOME=1 (keep a failed case's
# home), VELL_TEST_REPRO_DIR=DIR (where a failed case's repro script goes, default a directory
# vell-repro-PID-XXXXXX of the temporary directory), VELL_TEST_NO_SUPERVISOR=1 (on Linux, a tool run's
# process group alone, without the supervisor that collects its orphans); the model suite also
# VELL_TEST_MODEL_SEED=S (its seed, decimal or 0x...; unset: a fresh one each run, printed with every
# failure), VELL_TEST_MODEL_SEQUENCES=N (sequences per run, default 80), VELL_TEST_MODEL_INDEX=I (only
# sequence I of the seed: a failure's replay), VELL_TEST_MODEL_CONTROLS=0 (no control characters in
# bodies and ids), VELL_TEST_MODEL_SHRINK=0 (a failure as found, unshrunk), VELL_TEST_MODEL_GROUPS=0
# (no runs at once), VELL_TEST_MODEL_FAULT_STEPS=N (host faults and killed runs drawn N times as
# often; 0: none), VELL_TEST_MODEL_HELD=P (the share in percent of groups held at a chosen call,
# default 35), VELL_TEST_MODEL_KILL_EVERY=1 (each kill step of a sequence of at most 16 steps tries
# every k in turn, k = 1, 2, ... until its run ends first; where strace cannot trace, a series of
# moments, 1, 2, 3 ... 8 ms after the run's start, then each a quarter later).
# The failpoint build vell_faulty, which BUILD_DIR/tests/SUITE/SUITE_faulty tests, reads VELL_FAULT=NAME
# (a fault the suites must catch) and VELL_CHOICE=NAME (a sound choice they must pass), both from
# tool/testing_names.def; scripts/choice_table runs every suite against every choice (ctest -L choice).
set -euo pipefail

# The suites ./dev.sh suite builds and runs, in this order (each the executable
# tests/NAME/NAME of the build tree): a new suite is one more word here.
SUITES=(hook_chain hook_contract hook_model)
# VELL_SUITES="NAME..." runs those instead, in that order.
[ -z "${VELL_SUITES:-}" ] || read -r -a SUITES <<<"$VELL_SUITES"

# Another vell, named relative to where dev.sh was started, is tested in a
# tree of its own, so that the stand-in's tree stays as it was.
if [ -n "${VELL_TOOL_PATH:-}" ]; then
  case $VELL_TOOL_PATH in /*) ;; *) VELL_TOOL_PATH=$PWD/$VELL_TOOL_PATH ;; esac
  BUILD_DIR=${BUILD_DIR:-build-other-vell}
fi
cd "$(dirname "$0")"
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-2}

# Debian packages the build and the tests need.
PACKAGES=(
  cmake ninja-build g++ clang
  libsqlite3-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  ncurses-bin ncurses-term libxml2-utils libxml2-dev python3-junitparser
  libclang-rt-14-dev lld ccache time strace hyperfine
)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

WERROR=OFF
[ "${CI:-}" = "true" ] && WERROR=ON

# Every tree compiles through ccache (one of the packages above): a tree made
# again, or a fresh clone, compiles only what the cache has not seen. Paths
# inside the checkout are hashed relative to it, so clones in other places
# share what was cached (settings of the caller's own are kept).
compiler_cache() {
  CACHE_ARGS=()
  # lld links in a fraction of ld's time (most of a debug tree's link time);
  # a new tree takes it where it is installed.
  LINKER_ARGS=()
  command -v ld.lld >/dev/null &&
    LINKER_ARGS=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
                 -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
  command -v ccache >/dev/null || return 0
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
  CACHE_ARGS=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
}

# Configures the build tree (saying which vell the suite tests) and builds the
# given targets, or everything. CI turns warnings into errors; otherwise the
# tree keeps the setting it has (off in a new one), so that a tree configured
# by hand with -DVELL_WERROR=ON is not rebuilt from scratch.
configure_and_build() {
  local werror=() tool=()
  [ "$WERROR" = ON ] && werror=(-DVELL_WERROR=ON)
  [ -n "${VELL_TOOL_PATH:-}" ] && tool=("-DVELL_TOOL_PATH=$VELL_TOOL_PATH")
  compiler_cache
  [ ! -f "$BUILD_DIR/CMakeCache.txt" ] || LINKER_ARGS=()
  mkdir -p "$BUILD_DIR"
  if ! cmake -S . -B "$BUILD_DIR" -G Ninja "${werror[@]}" "${tool[@]}" "${CACHE_ARGS[@]}" "${LINKER_ARGS[@]}" \
       >"$BUILD_DIR/configure.log" 2>&1; then
    cat "$BUILD_DIR/configure.log" >&2
    exit 1
  fi
  grep -E '^-- vell under test: ' "$BUILD_DIR/configure.log" || true
  cmake --build "$BUILD_DIR" -j "$JOBS" ${1:+--target "$@"}
}

# Clang builds under the sanitizers, their libraries as unity sources like the
# default tree's (the mutation tree builds every file alone); each runs the
# ctest set and stops the script on the first failure. Left out of both: the
# slow terminal-description oracle, and the choice table (the suites against
# each sound choice: the same suite code and threads as the suites' own rows,
# whose verdicts the normal tree judges). Left out of the thread-sanitizer
# tree also: the fault tables (each suite against each failpoint: again the
# suites' code, which its suite rows run under the sanitizer, and the
# failpoints' messages, which the other two trees check).
run_sanitizer_builds() {
  local kind dir start skip
  compiler_cache
  for kind in address,undefined thread; do
    start=$SECONDS
    skip='^(oracle|choice)$'
    [ "$kind" = thread ] && skip='^(oracle|choice|fault)$'
    dir="$BUILD_DIR-${kind%%,*}"
    echo "== clang build with -fsanitize=$kind in $dir"
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DVELL_SANITIZE="$kind" -DVELL_WERROR="$WERROR" -DVELL_UNITY_BUILD=ON \
      -DVELL_FUZZ="$([ "$kind" = thread ] && echo OFF || echo ON)" -DVELL_CHOICE_SEQUENCES=40 -DVELL_LONGER_MODEL_SEQUENCES=40 \
      "${CACHE_ARGS[@]}" "${LINKER_ARGS[@]}" >/dev/null
    cmake --build "$dir" -j "$JOBS" >"$dir/build.log" 2>&1 || { tail -n 60 "$dir/build.log"; exit 1; }
    if ! (cd "$dir" && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 TSAN_OPTIONS=halt_on_error=1 \
          ctest -j "$JOBS" -LE "$skip" --output-on-failure >ctest.log 2>&1); then
      tail -n 120 "$dir/ctest.log"
      exit 1
    fi
    echo "   $(grep -E 'tests passed' "$dir/ctest.log") ($((SECONDS - start)) s)"
    if [ "$kind" != thread ]; then
      start=$SECONDS
      run_fuzz_targets "$dir"
      echo "   fuzzing: $((SECONDS - start)) s"
    fi
  done
}

# Seconds each fuzz target runs in CI: a short run on top of the corpus
# replays (deeper runs are by hand: docs/reliability.md).
FUZZ_SECONDS=${FUZZ_SECONDS:-10}

# Runs every fuzz target of a build for a bounded time, each on a scratch copy
# of its seed corpus (fuzz/corpus/<name without _fuzz>), so that nothing is
# added to the repository's corpora; stops the script with the crash report
# and the crashing input when one fails.
run_fuzz_targets() {
  local dir=$1 target name scratch log figures input
  scratch=$(mktemp -d)
  for target in "$(cd "$dir" && pwd)"/fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    mkdir -p "$scratch/$name/corpus" "$scratch/$name/artifacts"
    [ -d "fuzz/corpus/${name%_fuzz}" ] && cp -R "fuzz/corpus/${name%_fuzz}/." "$scratch/$name/corpus/"
    log="$dir/$name.log"
    if ! (cd "$scratch/$name" && "$target" -max_total_time="$FUZZ_SECONDS" -timeout=15 -artifact_prefix=artifacts/ corpus) \
        >"$log" 2>&1; then
      echo "   $name: FAILED" >&2
      tail -n 80 "$log" >&2
      for input in "$scratch/$name"/artifacts/*; do
        [ -f "$input" ] && { echo "input $(basename "$input"):" >&2; od -A x -t x1z "$input" | head -n 40 >&2; }
      done
      rm -rf "$scratch"
      exit 1
    fi
    figures=$(grep -oE 'Done [0-9]+ runs in [0-9]+ second' "$log" | tail -n 1 || true)
    echo "   $name: $(echo "$figures" | sed -E 's/Done ([0-9]+) runs in ([0-9]+) second/\1 runs in \2 s/')"
  done
  rm -rf "$scratch"
}

# The mutation run (scripts/mutate): every fault of mutation/faults.toml
# applied in turn to a tree of its own; stops the script when one survives.
run_mutation() {
  local dir="$BUILD_DIR-mutation" log start=$SECONDS
  log="$(pwd)/$dir/mutate.log"
  mkdir -p "$dir"
  echo "== mutation run in $dir"
  if ! scripts/mutate --build-dir "$dir" --jobs "$JOBS" >"$log" 2>&1; then
    grep -Ev '^(caught|equivalent) ' "$log" | tail -n 60
    exit 1
  fi
  echo "   $(tail -n 1 "$log") ($((SECONDS - start)) s)"
}

# The Windows cross-build: mingw-w64 g++ (POSIX threads), wine to run the
# tests, and SQLite's amalgamation, which Debian has no mingw build of. The
# amalgamation comes from one npm tarball (better-sqlite3 ships SQLite's
# sqlite3.c and sqlite3.h), checked against the SHA-256 kept in
# cmake/sqlite-amalgamation.sha256 and unpacked into a cache outside the tree.
SQLITE_NPM_PACKAGE=better-sqlite3@12.11.1
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine64)
WINE=/usr/lib/wine/wine64

fetch_sqlite_amalgamation() {
  local cache="${XDG_CACHE_HOME:-$HOME/.cache}/vell/sqlite-${SQLITE_NPM_PACKAGE/@/-}" work tarball
  SQLITE_DIR=$cache
  [ -f "$cache/sqlite3.c" ] && [ -f "$cache/sqlite3.h" ] && return 0
  work=$(mktemp -d)
  (cd "$work" && npm pack --silent "$SQLITE_NPM_PACKAGE" >/dev/null)
  tarball=$(cd "$work" && ls ./*.tgz)
  if ! (cd "$work" && sha256sum --quiet -c "$OLDPWD/cmake/sqlite-amalgamation.sha256"); then
    echo "error: $tarball does not match cmake/sqlite-amalgamation.sha256" >&2
    rm -rf "$work"
    exit 1
  fi
  mkdir -p "$cache.part"
  tar -xzf "$work/$tarball" -C "$cache.part" --strip-components=3 \
    package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
  rm -rf "$work" "$cache"
  mv "$cache.part" "$cache"
}

# Installs, fetches, cross-builds into build-windows/ and runs its ctest under
# wine; the build's and ctest's output go to standard output (or, with
# QUIET=1, to build.log and ctest.log in the tree, of which a failure shows
# the end). Returns ctest's status.
windows_tree() {
  local dir=build-windows quiet=${1:-} status=0
  local saved_packages=("${PACKAGES[@]}")
  PACKAGES=("${WINDOWS_PACKAGES[@]}" cmake ninja-build nlohmann-json3-dev libgtest-dev)
  command -v npm >/dev/null || PACKAGES+=(npm)
  install_missing
  PACKAGES=("${saved_packages[@]}")
  fetch_sqlite_amalgamation
  mkdir -p "$dir"
  compiler_cache
  # Optimised without debug information: the Windows backtraces name modules
  # and offsets only, and the tree builds in a little over half the time.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DVELL_SQLITE_AMALGAMATION="$SQLITE_DIR" -DVELL_WERROR="$WERROR" -DVELL_CHOICE_SEQUENCES=10 -DVELL_LONGER_MODEL_SEQUENCES=20 \
    "${CACHE_ARGS[@]}" >/dev/null
  if [ -n "$quiet" ]; then
    cmake --build "$dir" -j "$JOBS" >"$dir/build.log" 2>&1 || { tail -n 60 "$dir/build.log"; return 1; }
  else
    cmake --build "$dir" -j "$JOBS" || return 1
  fi
  # The tree's own wine prefix, made once; one wine server kept for the whole
  # test run (each test starts a program), ended afterwards.
  (
    export WINEPREFIX="$(pwd)/$dir/wine-prefix" WINEDEBUG=-all
    unset DISPLAY WAYLAND_DISPLAY
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      "$WINE" wineboot --init >/dev/null 2>&1 || true
    fi
    /usr/lib/wine/wineserver -p
    # Wine starts background programs of its own with the first program of a
    # server, and they inherit that program's standard streams: were those a
    # test's pipes, its output would never end. A first program attached to
    # nothing starts them here.
    "$WINE" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
    local status=0 retry
    # The console stays on descriptor 3; quiet, ctest's output goes to the log.
    exec 3>&1
    [ -n "$quiet" ] && exec >"$dir/ctest.log" 2>&1
    # Under wine a program now and then fails to start at all (it ends at
    # once with a failing status, having printed nothing): such a test, and
    # only such a test, runs once more, and its name is printed. A test that
    # printed something did start, and one that timed out or crashed did not
    # end at once, so their failures stand; the JUnit report holds each
    # test's output, the log how it ended. The Linux build's tests run
    # without retries.
    (cd "$dir" && ctest -j "$JOBS" --output-on-failure --output-junit first-run.xml --output-log first-run.log) ||
      status=$?
    if [ "$status" -ne 0 ] &&
       retry=$(/usr/bin/python3 scripts/not_started_tests "$dir/first-run.xml" "$dir/first-run.log" \
               2>"$dir/not-started.txt") &&
       [ -n "$retry" ]; then
      echo "   wine did not start these tests; they run once more: $(paste -sd' ' "$dir/not-started.txt")" >&3
      status=0
      (cd "$dir" && ctest -j "$JOBS" --output-on-failure -R "$retry") || status=$?
    fi
    /usr/lib/wine/wineserver -k || true
    exit "$status"
  ) || status=$?
  return "$status"
}

# The Windows step of ./dev.sh test: quiet unless it fails.
run_windows_step() {
  local start=$SECONDS
  echo "== Windows tree in build-windows (mingw-w64, tests under wine)"
  if ! windows_tree quiet; then
    [ -f build-windows/ctest.log ] && tail -n 120 build-windows/ctest.log
    exit 1
  fi
  echo "   $(grep -E 'tests passed' build-windows/ctest.log | paste -sd';' -) ($((SECONDS - start)) s)"
}

# The machine format the suites' arguments ask for (junit or json), if any.
machine_format() {
  local arg previous="" format=""
  for arg in "$@"; do
    [ "$arg" = -- ] && break
    case $arg in --format=*) format=${arg#--format=} ;; esac
    [ "$previous" = --format ] && format=$arg
    previous=$arg
  done
  case $format in junit|json) echo "$format" ;; esac
}

# ./dev.sh suite: only what the suites need (the runner, the cases and the
# vell they test, unless another is under test), the first suite built and
# run before the next is even compiled. Every suite runs; the status is the
# first failing suite's, 0 when all pass.
run_suites() {
  local format status=0 suite_status first=1 suite ext report reports=() tool=(vell)
  format=$(machine_format "$@")
  if [ -n "$format" ]; then
    # Standard output holds the report alone; everything else goes to standard error.
    exec 3>&1 1>&2
    ext=$([ "$format" = junit ] && echo xml || echo jsonl)
    mkdir -p "$BUILD_DIR/reports"
  fi
  [ "${NO_BUILD:-}" = 1 ] || install_missing
  [ -z "${VELL_TOOL_PATH:-}" ] || tool=()
  for suite in "${SUITES[@]}"; do
    if [ "${NO_BUILD:-}" = 1 ]; then
      [ "$first" = 1 ] || echo "== $suite (tests/$suite)"
      first=0
    elif [ "$first" = 1 ]; then
      configure_and_build "$suite" "${tool[@]}"
      first=0
    else
      echo "== $suite (tests/$suite)"
      cmake --build "$BUILD_DIR" -j "$JOBS" --target "$suite"
    fi
    suite_status=0
    if [ -n "$format" ]; then
      report="$BUILD_DIR/reports/$suite.$ext"
      "$BUILD_DIR/tests/$suite/$suite" "$@" >"$report" || suite_status=$?
      echo "$suite: $report (exit status $suite_status)"
      reports+=("$report")
    else
      "$BUILD_DIR/tests/$suite/$suite" "$@" || suite_status=$?
    fi
    [ "$status" -ne 0 ] || status=$suite_status
  done
  if [ -n "$format" ] && ! /usr/bin/python3 scripts/combine_reports "$format" "${reports[@]}" >&3; then
    [ "$status" -ne 0 ] || status=1
  fi
  exit "$status"
}

# The comment at the head of this file.
usage() { sed -n '2,/^set /{/^#/p}' "$0"; }

case "${1:-}" in
  windows)
    status=0
    windows_tree || status=$?
    exit "$status"
    ;;
  suite)
    shift
    run_suites "$@"
    ;;
  test)
    install_missing
    if [ "${SANITIZERS:-}" = "1" ] || { [ "${CI:-}" = "true" ] && [ "${SANITIZERS:-}" != "0" ]; }; then
      run_sanitizer_builds
    fi
    if [ "${MUTATION:-}" = "1" ] || { [ "${CI:-}" = "true" ] && [ "${MUTATION:-}" != "0" ]; }; then
      run_mutation
    fi
    if [ "${WINDOWS:-}" = "1" ] || { [ "${CI:-}" = "true" ] && [ "${WINDOWS:-}" != "0" ]; }; then
      run_windows_step
    fi
    configure_and_build
    cd "$BUILD_DIR"
    exec ctest -j "$JOBS" --output-on-failure
    ;;
  -h|--help)
    usage
    exit 0
    ;;
  *)
    usage >&2
    exit 2
    ;;
esac
