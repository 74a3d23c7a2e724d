#!/usr/bin/env bash
# Runs the relay's main job end to end on a private local database.
set -euo pipefail
echo "demo: not yet available (the relay service is still being built)"
