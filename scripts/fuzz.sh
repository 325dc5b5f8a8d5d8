#!/usr/bin/env bash
# Builds the fuzz targets with AFL++ (afl-g++-fast on g++ 12, AddressSanitizer and
# UndefinedBehaviorSanitizer on, build-fuzz/) and runs afl-fuzz on one of them, starting from its
# seed corpus in fuzz/corpus/TARGET/, then prints executions, paths, crashes and hangs.
# Usage: scripts/fuzz.sh TARGET [MINUTES, default 30]
# TARGET is a file name of fuzz/*_fuzz.cpp without "_fuzz": sse_request, streamable_request,
# jsonrpc_dispatch, platform_answer, serve_flags, header_list. Findings stay in
# build-fuzz/out/TARGET/default/{crashes,hangs}; replay one with build-test/fuzz_TARGET FILE.
# Several targets may run at once (each on its own output dir); the build is shared.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh TARGET [MINUTES]}
minutes=${2:-30}
[[ -f fuzz/${target}_fuzz.cpp ]] || { echo "no fuzz target fuzz/${target}_fuzz.cpp" >&2; exit 2; }

scripts/install-deps.sh
if ! command -v afl-g++-fast >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends afl++ >/dev/null
fi

# afl-g++-fast instruments through a GCC plugin, which refuses a g++ whose Debian build differs
# from the one it was built with ("GCC and plugin have incompatible versions"); afl-g++, which
# instruments the assembly, then stands in for it.
export AFL_QUIET=1 AFL_DONT_OPTIMIZE=1
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'int main() { return 0; }' >"$probe/probe.cpp"
compiler=afl-g++-fast
if ! afl-g++-fast -c "$probe/probe.cpp" -o "$probe/probe.o" >/dev/null 2>&1; then
  compiler=afl-g++
  echo "afl-g++-fast cannot use its GCC plugin with this g++; building with afl-g++" >&2
fi
# One configure and build at a time, should several targets start together.
mkdir -p build-fuzz
exec 9>build-fuzz/.lock
flock 9
if [[ ! -f build-fuzz/build.ninja || $(cat build-fuzz/.compiler 2>/dev/null) != "$compiler" ]]; then
  rm -rf build-fuzz/CMakeCache.txt build-fuzz/CMakeFiles
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" \
    -DCMAKE_CXX_COMPILER="$compiler" -DZRV_FUZZ=AFL -DZRV_TESTS=OFF -DZRV_SANITIZE=ON \
    -DZRV_PCH=OFF >/dev/null
  echo "$compiler" >build-fuzz/.compiler
fi
cmake --build build-fuzz --target "fuzz_${target}"
flock -u 9

case $target in
  sse_request | streamable_request) dict=fuzz/http.dict ;;
  serve_flags | header_list) dict=fuzz/args.dict ;;
  *) dict=fuzz/json.dict ;;
esac
out=build-fuzz/out/$target
mkdir -p "$out"
# A second run of the same target goes on from where the first stopped.
input=fuzz/corpus/$target
[[ -d $out/default/queue ]] && input=-

export AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0
# An HTTP exchange gives up after 2 s; afl-fuzz counts an input as a hang after 5.
nice -n 10 afl-fuzz -i "$input" -o "$out" -x "$dict" -m none -t 5000 -V $((minutes * 60)) \
  -- "build-fuzz/fuzz_${target}" >"$out/afl.log" 2>&1 || {
  tail -20 "$out/afl.log" >&2
  exit 1
}
stats=$out/default/fuzzer_stats
get() { awk -F' *: *' -v k="$1" '$1 == k {print $2}' "$stats"; }
echo "$target: $(get run_time) s, $(get execs_done) executions ($(get execs_per_sec)/s)," \
  "$(get corpus_count) paths, $(get saved_crashes) crashes, $(get saved_hangs) hangs," \
  "stability $(get stability)"
