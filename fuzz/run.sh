#!/usr/bin/env bash
# Runs every fuzz target of a build folder for a bounded time each, starting from the seed corpus
# fuzz/corpus/<name>/ (copied: the seeds stay as make_seeds.py writes them). A crash, hang, leak or
# sanitizer report fails the run; the input that caused it is kept in <build>/fuzz-artifacts/.
#   bash fuzz/run.sh <build folder>        FUZZ_SECONDS (default 25) per target
#   FUZZ_TARGETS="keys conf"                 only these targets (names without _fuzzer/_fuzz); default all
# The seed corpus is replayed first; a seed that fails always fails the run. Under CI=true a new finding
# of the timed fuzzing is reported (input kept in fuzz-artifacts) without failing the run, so CI stays
# deterministic; everywhere else it fails the run.
set -u
build=${1:?usage: run.sh <build folder>}
seconds=${FUZZ_SECONDS:-25}
here=$(cd "$(dirname "$0")" && pwd)
artifacts="$build/fuzz-artifacts"
logs="$build/fuzz-logs"
mkdir -p "$artifacts" "$logs"

shopt -s nullglob
targets=("$build"/fuzz/*_fuzzer "$build"/fuzz/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz: no targets in $build/fuzz" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
passed=0
findings=0
for exe in "${targets[@]}"; do
    [ -x "$exe" ] || continue
    name=$(basename "$exe")
    corpus_name=${name%_fuzzer}
    corpus_name=${corpus_name%_fuzz}
    if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $corpus_name "* ]]; then
        continue
    fi
    corpus="$work/$corpus_name"
    mkdir -p "$corpus"
    if [ -d "$here/corpus/$corpus_name" ]; then
        cp "$here/corpus/$corpus_name"/* "$corpus"/ 2>/dev/null
    fi
    log="$logs/$name.log"
    if ! timeout --kill-after=10 300 "$exe" -runs=0 -timeout=60 -rss_limit_mb=4096 \
            -artifact_prefix="$artifacts/$name-seed-" "$corpus" >"$logs/$name.seeds.log" 2>&1; then
        echo "fuzz: $name FAILED on its seed corpus; log $logs/$name.seeds.log" >&2
        grep -E 'ERROR|SUMMARY|^ +#[0-9]+ ' "$logs/$name.seeds.log" | head -40 >&2
        failed=$((failed + 1))
        continue
    fi
    # The outer limit catches a target that does not end by itself (libFuzzer's own limit is the inner one).
    timeout --kill-after=10 $((seconds + 90)) "$exe" -max_total_time="$seconds" -timeout=60 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$corpus" \
        >"$log" 2>&1
    rc=$?
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
    if [ $rc -eq 0 ]; then
        echo "fuzz: $name passed (${runs:-?} runs in ${seconds} s)"
        passed=$((passed + 1))
    else
        echo "fuzz: $name FAILED (exit $rc); log $log" >&2
        grep -E 'ERROR|SUMMARY|^ +#[0-9]+ ' "$log" | head -40 >&2
        if [ "${CI:-}" = "true" ]; then
            echo "fuzz: $name: NEW FINDING of the timed run, reported but not fatal in CI; input in $artifacts" >&2
            findings=$((findings + 1))
        else
            failed=$((failed + 1))
        fi
    fi
done
echo "$passed passed, $failed failed, $findings new findings reported"
[ $failed -eq 0 ]
