#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, builds the testing configuration
# and runs every test: native (ctest, under Xvfb), the fuzzer for a bounded time,
# the server, page and application tests (Node's test runner).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh --test || { echo "setup failed"; exit 1; }

cleanup() { [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null; }
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
  done
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/tmp/brivana-xvfb.log 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
  for _ in $(seq 50); do xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && break; sleep 0.1; done
  echo "Started Xvfb on $DISPLAY"
fi

[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
export BRIVANA_SERVER_BIN="$root/build-test/server/brivana-server"
export BRIVANA_APP_BIN="$root/build-test/src/brivana"
export BRIVANA_TOOLS_DIR="$root/build-test/tests/tools"
export BRIVANA_RELEASE_APP_BIN="$root/build/src/brivana"

failed=()

echo "== style: C++ format and ESLint"
scripts/check-format.sh || failed+=(format)
npm run --silent lint || failed+=(lint)

echo "== native tests"
(cd build-test && ctest --output-on-failure --timeout 300) || failed+=(native)

echo "== fuzzing the batch reader"
tests/fuzz/run.sh build-fuzz "${BRIVANA_FUZZ_SECONDS:-60}" || failed+=(fuzz)

echo "== server, page and application tests"
node --test --test-concurrency=1 --test-timeout=240000 tests/server/ tests/pages/ tests/app/ || failed+=(node)

echo "== calls through network outages"
node --test --test-concurrency=1 --test-timeout=600000 tests/net/ || failed+=(net)

echo "== end to end: the run command and one whole session"
node --test --test-concurrency=1 --test-timeout=900000 tests/e2e/ || failed+=(e2e)

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All test stages passed."
