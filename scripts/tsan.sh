#!/usr/bin/env bash
# Builds with ThreadSanitizer (build-tsan/) and runs the test programs of the concurrent parts:
# the session registry, the platform client and its transfers on the loops, the MCP server core
# with the stdio workers and both HTTP transports, and the serve run. Any report fails the run.
# Usage: scripts/tsan.sh [extra ctest arguments]
# Suppressions, each with its reason, are in scripts/tsan.supp.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
areas=(session api mcp server cmd)
# g++ warns that ThreadSanitizer does not model the fences around Asio's handler calls (-Wtsan);
# Asio's queues hand handlers over under a mutex, which it does model.
# Asio's reference counts (of a type-erased strand executor, for one) decrement with a release
# and then take an acquire fence before the last owner deletes; ThreadSanitizer does not see the
# fence and reports the delete as racing the other owners' decrements. Without std::atomic Asio
# counts with Boost's acquire-release counter instead, which it does see.
# ThreadSanitizer's runtime supplies operator new, delete and malloc, so the C++ runtime stays
# shared and jemalloc stays out.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZRV_SANITIZE=OFF -DZRV_PCH=OFF -DZRV_STATIC_CXX_RUNTIME=OFF -DZRV_JEMALLOC=OFF \
  -DCMAKE_CXX_FLAGS="-O1 -g1 -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan \
    -DBOOST_ASIO_DISABLE_STD_ATOMIC" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build-tsan --target "${areas[@]/%/_tests}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
regex="^($(IFS='|'; echo "${areas[*]}"))\$"
ctest --test-dir build-tsan --output-on-failure -R "$regex" "$@"
