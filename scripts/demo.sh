#!/usr/bin/env bash
# The demo: one whole support session, headless, leaving screenshots of both sides.
#   scripts/demo.sh [folder]      (default demo-shots/)
# Sets up and builds the testing configuration first (as scripts/test.sh does; BRIVANA_SKIP_SETUP=1
# uses the build as it is), then runs the end-to-end session under an Xvfb and openbox of its own:
# the reference server on loopback, Brivana, and the technician console in Debian's Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
shots=${1:-demo-shots}

[ -n "${BRIVANA_SKIP_SETUP:-}" ] || scripts/setup.sh --test

mkdir -p "$shots"
rm -f "$shots"/[0-9][0-9]-*.png
echo "Running a whole support session; screenshots go to $shots/"
BRIVANA_DEMO_SHOTS="$shots" node --test --test-timeout=900000 tests/e2e/session.test.mjs
echo
echo "Screenshots of both sides, step by step, in $shots/:"
ls "$shots"
