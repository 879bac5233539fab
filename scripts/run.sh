#!/usr/bin/env bash
# Sets everything up, then reads a sensor: the device given, or the bundled
# simulated sensor when none is given.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python -m sorvanta_comm_sim.demo "$@"
