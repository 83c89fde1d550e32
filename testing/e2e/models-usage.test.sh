#!/usr/bin/env bash
# The Models and Usage pages in headless Chromium.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
[ -f "$repo/frontend/dist/index.html" ] || (cd "$repo/frontend" && npm run --silent build)
cd "$here"
exec node --test --test-reporter=spec models-usage.test.mjs
