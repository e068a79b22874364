#!/usr/bin/env bash
# The web UI's npm packages (pinned by ui/package-lock.json) for the page build and the page tests.
set -euo pipefail
"$(dirname "$0")/../ui-deps"
