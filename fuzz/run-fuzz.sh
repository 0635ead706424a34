#!/usr/bin/env bash
# Builds the fuzz targets with the "fuzz" preset and runs vesk_drop_fuzzer for the given number
# of seconds (default 30) on a copy of fuzz/corpus in a temporary directory, so that nothing the
# run finds is written into the checkout. Exit status: 0 when no property broke; otherwise the
# fuzzer's, and the crashing input is kept (its path is printed).
#
#   fuzz/run-fuzz.sh [seconds] [extra libFuzzer options...]
set -euo pipefail

seconds="${1:-30}"
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [seconds] [libFuzzer options...]" >&2
  exit 2
fi

repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work="$(mktemp -d "${TMPDIR:-/tmp}/vesk-fuzz.XXXXXX")"
keep_work=0
cleanup() {
  if [[ "$keep_work" == 0 ]]; then
    rm -rf "$work"
  fi
}
trap cleanup EXIT
mkdir "$work/corpus" "$work/artifacts"
cp fuzz/corpus/* "$work/corpus/"

status=0
# Every committed seed first, one run each: a fuzzing run in -fork mode would drop a crashing
# seed without a word while it merges the initial corpus.
"$repo/build-fuzz/fuzz/vesk_drop_fuzzer" -artifact_prefix="$work/artifacts/" fuzz/corpus/* \
  >"$work/replay.log" 2>&1 || status=$?
if [[ "$status" != 0 ]]; then
  cat "$work/replay.log" >&2
else
  # New inputs go to the temporary corpus; extra options (say -fork=8) come last and win.
  "$repo/build-fuzz/fuzz/vesk_drop_fuzzer" \
    -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" || status=$?
fi

if [[ "$status" != 0 ]] || compgen -G "$work/artifacts/*" >/dev/null; then
  keep_work=1
  echo "vesk_drop_fuzzer: a property broke; inputs kept in $work/artifacts:" >&2
  ls -l "$work/artifacts" >&2
  exit $(( status != 0 ? status : 1 ))
fi
echo "vesk_drop_fuzzer: ${seconds} s, $(ls "$work/corpus" | wc -l) inputs in the corpus, no property broken"
