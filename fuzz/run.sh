#!/usr/bin/env bash
# A fuzzing session: builds the libFuzzer target with clang into build-fuzz/
# and runs it for SECONDS (default 90) in one process, starting from the
# checked-in seeds, found inputs and regression cases. The build has tiny
# buffers and spans (TOXWD_SMALL_BUFFERS), so that inputs of a few KiB cross
# every refill, span and growth boundary. New corpus entries go
# to a scratch folder; a finding is saved under build-fuzz/findings/ and fails
# the script.
#   fuzz/run.sh [SECONDS] [extra libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-90}"
shift || true
build=build-fuzz
CXX=clang++ cmake -S . -B "$build" -DTOXWD_FUZZ=ON -DTOXWD_SMALL_BUFFERS=ON -DTOXWD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target toxwd_fuzz
work="$build/corpus"
findings="$build/findings"
rm -rf "$findings"
mkdir -p "$work" "$findings"
# Leak detection is on: every run must give back what it took.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
"$build/fuzz/toxwd_fuzz" "$work" fuzz/corpus fuzz/found fuzz/regressions \
  -dict=fuzz/toxwd.dict -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=1024 \
  -malloc_limit_mb=512 -artifact_prefix="$findings/" -print_final_stats=1 "$@" \
  >"$build/fuzz.log" 2>&1 || status=$?
tail -n 25 "$build/fuzz.log"
if [ "$status" -ne 0 ] || ls "$findings"/crash-* "$findings"/leak-* "$findings"/timeout-* "$findings"/oom-* >/dev/null 2>&1; then
  echo "fuzzing found a fault: see $build/fuzz.log and $findings/" >&2
  exit 1
fi
echo "fuzzing: no finding in ${seconds} s"
