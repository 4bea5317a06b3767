#!/usr/bin/env bash
# The web editor's tests: its HTTP API without a browser, then the page in
# the system's Chromium (headless), both against the default build's velreg.
# Installs the test driver from tests/web/package-lock.json (npm ci); the
# browser is Debian's chromium, never a download.
# Usage: scripts/web-test.sh   (after scripts/test.sh has built the default preset)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export VELREG="${VELREG:-$root/build/default/tools/velreg}"
[ -x "$VELREG" ] || { echo "web-test: $VELREG is missing: build the default preset first" >&2; exit 1; }
"$VELREG" serve --help >/dev/null
cd tests/web
PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
# Each test file bounds its own time; the whole run stops after 10 minutes.
timeout 600 node --test --test-reporter=tap --test-concurrency=1 api.test.mjs browser.test.mjs
