#!/usr/bin/env bash
# clang-tidy with the checks in .clang-tidy over src/, sim/ and tests/, from the compile commands
# of a Release build configured in build-lint/ (configured only: nothing is compiled). Exits
# non-zero on any finding. clang-tidy-19, as clang 14 cannot read this code.
#   scripts/lint.sh [PATH-REGEX]    the files to check, from the project root (default
#                                   "(src|sim|tests)/"), e.g. scripts/lint.sh src/util/
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh
if ! command -v run-clang-tidy-19 >/dev/null; then
  echo "installing: clang-tidy-19" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends clang-tidy-19 >/dev/null
fi
build=${ZRV_LINT_BUILD:-build-lint}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZRV_TESTS=ON -DZRV_BENCH=OFF \
  -DZRV_PCH=OFF >/dev/null
# g++'s warning options that clang does not know are not findings; g++ itself reports the
# warnings of this build (-Werror), clang-tidy only the checks.
run-clang-tidy-19 -p "$build" -quiet -j "${ZRV_LINT_JOBS:-$(nproc)}" \
  -header-filter="^$root/(src|sim|tests)/" -extra-arg=-Wno-unknown-warning-option \
  -extra-arg=-Wno-error "^$root/${1:-(src|sim|tests)/}"
