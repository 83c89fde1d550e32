#!/usr/bin/env bash
# The home screen in headless Chromium: agent cards, banners, dialogs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
[ -f "$repo/frontend/dist/index.html" ] || (cd "$repo/frontend" && npm run --silent build)
cd "$here"
exec node --test --test-reporter=spec home.test.mjs
