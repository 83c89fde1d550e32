#!/usr/bin/env bash
# Every benchmark of this folder against one build folder, then one table of
# every figure beside its budget (budgets.tsv, the budgets of DESIGN.md
# section 5a) and the self-checks, with the machine's load before and after.
#
#   benchmarks/run_all.sh [BUILD_DIR] [--quick]
#
# BUILD_DIR defaults to build/dev and must hold the programs and the
# benchmarks (./dev build builds both). --quick runs fewer rounds, to see
# that everything runs; its figures are noisier. The exit status is 1 when a
# benchmark failed to run or a self-check failed, 0 otherwise; a figure over
# its budget is reported, not failed, since on a busy machine it may be load.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build/dev
quick=0
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    -*) echo "unknown option $arg" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done
build=$(cd "$build" 2>/dev/null && pwd) || { echo "no build folder $build" >&2; exit 2; }
for need in bin/quorvantix bin/quorvantix-engine bin/fake-relay benchmarks/qv-bare-window benchmarks/qv_installer_bench \
  benchmarks/qv-download-run benchmarks/qv_state_bench; do
  [ -x "$build/$need" ] || { echo "missing $build/$need: build it first (./dev build)" >&2; exit 2; }
done

if [ $quick = 1 ]; then
  engine_rounds=6 download_rounds=3 extract_rounds=3 reinstall_rounds=3 window_rounds=10 busy_rounds=3 state_reps=3
  walks=10
else
  engine_rounds=15 download_rounds=9 extract_rounds=7 reinstall_rounds=9 window_rounds=15 busy_rounds=7 state_reps=10
  walks=50
fi

log=$(mktemp -d "${TMPDIR:-/tmp}/qv-benchmarks-XXXXXX")
failed=()
ran=()
echo "build: $build"
echo "load before: $(uptime)"

# run NAME COMMAND...: the benchmark's own output as it comes, kept for the
# summary; a non-zero exit (a self-check failed, or it did not run) is noted.
run() {
  local name=$1
  shift
  echo
  echo "=== $name"
  ran+=("$name")
  "$@" 2>&1 | tee "$log/$name.out"
  local rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || { failed+=("$name (exit $rc)"); echo "--- $name exited with $rc"; }
}

# The state benchmark is a Google Benchmark, an absolute time: its median
# processor time per build and serialisation is held to the budget (the
# wall time beside it grows with the machine's load), and a spin of 500 us
# of processor time must measure 500 us.
state_bench() {
  "$build/benchmarks/qv_state_bench" --benchmark_filter='BM_DesktopStateJson|BM_SelfCheckSpin' \
    --benchmark_repetitions="$state_reps" --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$log/state.json" --benchmark_out_format=json >/dev/null || return 1
  python3 - "$log/state.json" "$state_reps" "$here" <<'EOF'
import json, sys
sys.path.insert(0, sys.argv[3])
import budgets
runs = json.load(open(sys.argv[1]))["benchmarks"]
def median(name):
    for r in runs:
        if r["name"] == name + "_median":
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[r["time_unit"]]
            return r["real_time"] * scale, r["cpu_time"] * scale
    sys.exit("no median for " + name)
real, cpu = median("BM_DesktopStateJson")
print("state object build + serialise, busy home (%s repetitions, median): %.3f ms processor time "
      "(%s ms); wall time %.3f ms" % (sys.argv[2], cpu, budgets.budget_text("state.build_ms"), real))
budgets.figure("state.build_ms", cpu)
_, spin = median("BM_SelfCheckSpin")
ok = 0.45 <= spin <= 0.6
print("self-check, a spin of 0.5 ms processor time measures %.3f ms (must be 0.45-0.60): %s" % (
    spin, "passed" if ok else "FAILED"))
sys.exit(0 if ok else 1)
EOF
}

run engine python3 "$here/engine_bench.py" --build "$build" --rounds "$engine_rounds"
run state state_bench
run download "$build/benchmarks/qv_installer_bench" "$download_rounds" download
run extract "$build/benchmarks/qv_installer_bench" "$extract_rounds" extract
run reinstall "$build/benchmarks/qv_installer_bench" "$reinstall_rounds" reinstall
run window python3 "$here/first_paint.py" --build "$build" --rounds "$window_rounds"
run busy-window python3 "$here/busy_window.py" --build "$build" --rounds "$busy_rounds"
# The system's Python: the walk reads the page through the GObject bindings.
run long-use /usr/bin/python3 "$here/long_use.py" --build "$build" --walks "$walks"

echo
echo "=== summary (load after: $(uptime | sed 's/.*load average/load average/'))"
outputs=()
for name in "${ran[@]}"; do outputs+=("$log/$name.out"); done
python3 "$here/budgets.py" "${outputs[@]}" || failed+=("the figures' table")
for name in "${ran[@]}"; do
  grep -E 'self-check' "$log/$name.out" | sed "s/^ */$name: /"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  echo "outputs: $log"
  exit 1
fi
rm -rf "$log"
echo "every benchmark ran and every self-check passed"
