#!/bin/sh
# run_fuzzer.sh [--fresh] FUZZER REPLAY CORPUS SECONDS [libFuzzer options...]
# Writes the seeds into CORPUS when it does not exist yet (--fresh: starts
# it afresh from the seeds) and fuzzes from it for SECONDS.  An input that breaks a property is saved beside CORPUS
# as crash-<sha1> (libFuzzer's name); the fuzzer exits non-zero then.
# Exits 77 when the process may not create SCHED_FIFO threads.
set -eu
fresh=no
if [ "${1:-}" = --fresh ]; then
  fresh=yes
  shift
fi
fuzzer=$1 replay=$2 corpus=$3 seconds=$4
shift 4
if [ "$fresh" = yes ]; then
  rm -rf "$corpus"
fi
if [ ! -d "$corpus" ]; then
  "$replay" --write-seeds "$corpus"
fi
artifacts=$(dirname "$corpus")/
set +e
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts" "$@" "$corpus"
result=$?
set -e
if [ "$result" -ne 0 ] && [ "$result" -ne 77 ]; then
  echo "the fuzzer found an input that breaks a property (exit $result); rerun it with"
  echo "  $replay ${artifacts}crash-..."
fi
exit "$result"
