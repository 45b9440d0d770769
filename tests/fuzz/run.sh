#!/bin/sh
# Runs the batch reader fuzz target for a bounded time with AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer.
#   tests/fuzz/run.sh BUILD_DIR SECONDS
# Exits non-zero on a crash, a leak, undefined behaviour or an input that runs
# longer than the per-input timeout. New inputs go to tests/fuzz/corpus-work/
# (ignored by git); the seed corpus in tests/fuzz/corpus/ is only read.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR SECONDS" >&2
    exit 2
fi
build_dir=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
target="$build_dir/tests/fuzz/batch_reader_fuzz"
if [ ! -x "$target" ]; then
    echo "fuzz: $target not found; build with -DBRIVANA_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++" >&2
    exit 2
fi

work="$here/corpus-work"
mkdir -p "$work"
artifacts="$build_dir/fuzz-artifacts"
mkdir -p "$artifacts"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "fuzz: running batch_reader_fuzz for ${seconds}s"
status=0
"$target" "$work" "$here/corpus" \
    -max_total_time="$seconds" \
    -timeout=10 \
    -rss_limit_mb=4096 \
    -max_len=1048576 \
    -artifact_prefix="$artifacts/" \
    -print_final_stats=1 || status=$?

if [ "$status" -ne 0 ]; then
    echo "fuzz: FAILED (exit $status); reproducer in $artifacts/" >&2
    exit "$status"
fi
echo "fuzz: passed, no crash, leak, undefined behaviour or timeout"
