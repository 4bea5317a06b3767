#!/usr/bin/env bash
# Runs every libFuzzer target of the `fuzz` preset for a bounded time over a
# scratch copy of its seed corpus, two at a time, and fails on any finding
# (crash, sanitizer report, leak, timeout or memory limit): libFuzzer then
# exits non-zero and leaves the input in build/fuzz/findings/.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
# Expects `scripts/test.sh fuzz` (or the fuzz preset's build) to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
bin=build/fuzz/fuzz
work=build/fuzz/fuzzing
findings=build/fuzz/findings
rm -rf "$work"
mkdir -p "$work" "$findings"

targets=()
for f in "$bin"/*; do
  name=$(basename "$f")
  [[ -x "$f" && -f "$f" && "$name" != *_replay ]] && targets+=("$name")
done
((${#targets[@]})) || { echo "fuzz: no libFuzzer targets in $bin (build the fuzz preset)"; exit 1; }

run() {
  local t=$1
  mkdir -p "$work/$t"
  [ -d "fuzz/corpus/$t" ] && cp -r "fuzz/corpus/$t/." "$work/$t/"
  "$bin/$t" "$work/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$t-" >"$work/$t.log" 2>&1
}

failed=0
pids=()
names=()
for t in "${targets[@]}"; do
  run "$t" &
  pids+=($!)
  names+=("$t")
  if ((${#pids[@]} == 2)); then
    for i in 0 1; do wait "${pids[$i]}" || { echo "fuzz: ${names[$i]} found a fault"; failed=1; }; done
    pids=(); names=()
  fi
done
for i in "${!pids[@]}"; do wait "${pids[$i]}" || { echo "fuzz: ${names[$i]} found a fault"; failed=1; }; done

for t in "${targets[@]}"; do
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
  cov=$(grep -oE 'cov: [0-9]+' "$work/$t.log" | tail -1)
  printf 'fuzz: %-20s %10s runs in %ss, %s\n' "$t" "${execs:-?}" "$seconds" "${cov:-cov: ?}"
done
if ((failed)); then
  for t in "${targets[@]}"; do
    grep -qE 'ERROR|Test unit written|deadly signal' "$work/$t.log" && tail -40 "$work/$t.log"
  done
  exit 1
fi
