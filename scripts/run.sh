#!/usr/bin/env bash
# Reads a sensor: the device given, or the bundled simulated sensor when none
# is given. Installs first what that needs (nothing when it is in place).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --main
exec .venv/bin/python -m sorvanta_comm_sim.demo "$@"
