#!/usr/bin/env bash
# Runs the browser tests against a running server.
#   BW_URL             server address, e.g. http://127.0.0.1:8000
#   BW_ADMIN_USER      administrator user name
#   BW_ADMIN_PASSWORD  its password
# Optional: BW_CHROMIUM (default /usr/bin/chromium), BW_R_BINARY (default
# /usr/lib/R/bin/R, registered as the R runtime the console uses).
# Screenshots go to tests/e2e/artifacts/.
set -euo pipefail
cd "$(dirname "$0")"
: "${BW_URL:?set BW_URL to the server address}"
: "${BW_ADMIN_USER:?set BW_ADMIN_USER}"
: "${BW_ADMIN_PASSWORD:?set BW_ADMIN_PASSWORD}"
if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
if ! curl -fsS -o /dev/null "$BW_URL/static/dist/ide.js"; then
  echo "The server at $BW_URL serves no front-end bundle (static/dist/ide.js); build the 'web' target first." >&2
  exit 1
fi
mkdir -p artifacts
exec node --test --test-concurrency=1 --test-reporter=spec workbench.test.mjs
