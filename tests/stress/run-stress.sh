#!/usr/bin/env bash
# Runs the suite many times, many runs at once, and reports every run that failed (a flake, when
# the product and the suite are unchanged). Not part of the normal test command.
#
#   tests/stress/run-stress.sh [ROUNDS] [JOBS] [SUITE]
#     ROUNDS  direct runs of the whole suite (default 200)
#     JOBS    runs at once (default: the number of cores)
#     SUITE   the suite executable (default: build/tests/file_drop_integration)
#
# Exit status 0 when every run passed; 1 otherwise. Logs of failed runs are kept and named.
set -euo pipefail
rounds=${1:-200}
jobs=${2:-$(nproc)}
suite=${3:-build/tests/file_drop_integration}
[ -x "$suite" ] || { echo "run-stress: $suite is not built" >&2; exit 2; }

logs=$(mktemp -d "${TMPDIR:-/tmp}/file-drop-stress.XXXXXX")
temp_before=$(find "${TMPDIR:-/tmp}" -maxdepth 1 -name 'file-drop-home-*' | wc -l)
export suite logs
seq "$rounds" | xargs -P "$jobs" -I{} sh -c \
  '"$suite" --gtest_brief=1 >"$logs/run-{}.log" 2>&1 && rm -f "$logs/run-{}.log" || true'

failed=$(find "$logs" -name 'run-*.log' | sort -V)
count=$(printf '%s' "$failed" | grep -c . || true)
temp_after=$(find "${TMPDIR:-/tmp}" -maxdepth 1 -name 'file-drop-home-*' | wc -l)
echo "run-stress: $rounds rounds at -j $jobs: $count failed; sandbox homes left behind: $((temp_after - temp_before))"
if [ "$count" -gt 0 ]; then
  for f in $failed; do
    echo "--- $f"
    grep -E '^\[  FAILED  \]|Failure$' -A3 "$f" | head -n 20
  done
  exit 1
fi
rmdir "$logs"
[ "$temp_after" -eq "$temp_before" ]
