#!/usr/bin/env bash
# The page and its component kit in headless Chromium.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
(cd "$repo/frontend" && npm run --silent build:kit-fixture)
cd "$here"
exec node --test --test-reporter=spec page.test.mjs
