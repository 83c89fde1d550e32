#!/usr/bin/env bash
# The settings and extension pages in headless Chromium, against the stand-in shell.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
[ -f "$repo/frontend/dist/index.html" ] || (cd "$repo/frontend" && npm run --silent build)
cd "$here"
exec node --test --test-reporter=spec pages.test.mjs
