#!/usr/bin/env bash
# One entry for building and testing this project on Debian 12.
#   ./dev.sh suite [ARGS...]  install what is missing, build, run the hook chain suite against the built vell
#   ./dev.sh test             install what is missing, build, run all of the project's own tests (ctest)
# Environment: BUILD_DIR (default build), JOBS (default 2), CXX (default g++).
set -euo pipefail

cd "$(dirname "$0")"
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-2}

# Debian packages the build and the tests need.
PACKAGES=(
  cmake ninja-build g++ clang
  libsqlite3-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  ncurses-bin ncurses-term libxml2-utils python3-junitparser
  libclang-rt-14-dev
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

configure_and_build() {
  local werror=OFF
  [ "${CI:-}" = "true" ] && werror=ON
  cmake -S . -B "$BUILD_DIR" -G Ninja -DVELL_WERROR="$werror" >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS"
}

case "${1:-}" in
  suite)
    shift
    install_missing
    configure_and_build
    exec "$BUILD_DIR/tests/hook_chain/hook_chain" "$@"
    ;;
  test)
    install_missing
    configure_and_build
    cd "$BUILD_DIR"
    exec ctest -j "$JOBS" --output-on-failure
    ;;
  *)
    sed -n '2,5p' "$0" >&2
    exit 2
    ;;
esac
