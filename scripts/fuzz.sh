#!/usr/bin/env bash
# Builds the fuzz targets with AFL++ (afl-g++-fast on g++ 12, AddressSanitizer and
# UndefinedBehaviorSanitizer on, build-fuzz/) and runs afl-fuzz on one of them, starting from its
# seed corpus in fuzz/corpus/TARGET/, then prints executions, paths, crashes and hangs.
# Usage: scripts/fuzz.sh TARGET [MINUTES, default 30]
# TARGET is a file name of fuzz/*_fuzz.cpp without "_fuzz": sse_request, streamable_request,
# jsonrpc_dispatch, platform_answer, platform_wire, serve_flags, header_list. Findings stay in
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
# from the one it was built with ("GCC and plugin have incompatible versions"). Then g++'s own
# -fsanitize-coverage=trace-pc feeds AFL++'s runtime instead (fuzz/afl_trace_pc.cpp); both
# ways run persistent, many inputs per process.
export AFL_QUIET=1 AFL_DONT_OPTIMIZE=1
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'int main() { return 0; }' >"$probe/probe.cpp"
compiler=afl-g++-fast runtime=
if ! afl-g++-fast -c "$probe/probe.cpp" -o "$probe/probe.o" >/dev/null 2>&1; then
  compiler=g++ runtime=/usr/lib/afl/afl-compiler-rt.o
  echo "afl-g++-fast cannot load its GCC plugin with this g++; g++ trace-pc coverage instead" >&2
fi
# One configure and build at a time, should several targets start together.
mkdir -p build-fuzz
exec 9>build-fuzz/.lock
flock 9
if [[ $(cat build-fuzz/.compiler 2>/dev/null) != "$compiler" ]]; then
  rm -rf build-fuzz/CMakeCache.txt build-fuzz/CMakeFiles
fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" \
  -DCMAKE_CXX_COMPILER="$compiler" -DZRV_FUZZ=AFL -DZRV_TESTS=OFF -DZRV_SANITIZE=ON \
  -DZRV_PCH=OFF -DZRV_AFL_RUNTIME="$runtime" >/dev/null
echo "$compiler" >build-fuzz/.compiler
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
# A single allocation over 1 GiB or a process over 3 GiB counts as a crash.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:max_allocation_size_mb=1024:hard_rss_limit_mb=3072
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
