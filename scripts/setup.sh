#!/usr/bin/env bash
# Installs what the project needs on Debian: system packages (apt) and a
# virtual environment (.venv) holding the module and the test tools.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(build-essential cmake ninja-build libmsgpack-cxx-dev libgtest-dev googletest clang libclang-rt-14-dev)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ]; then SUDO=""; elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then SUDO="sudo"; else SUDO=none; fi
  if [ "$SUDO" = none ]; then
    echo "setup: missing Debian packages: ${missing[*]}" >&2
    echo "setup: install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON=${PYTHON:-python3}
if ! "$PYTHON" -c 'import sys, venv; assert sys.version_info >= (3, 9)' 2>/dev/null; then
  echo "setup: need Python 3.9 or newer with venv as '$PYTHON' (set PYTHON=...)" >&2
  exit 1
fi
[ -x .venv/bin/python ] || "$PYTHON" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q "pybind11==3.0.1" "scikit-build-core>=0.10" ninja
.venv/bin/python -m pip install -q ".[test]"
echo "setup: ready (.venv/bin/python has sorvanta_comm_py $(.venv/bin/python -c 'import sorvanta_comm_py as m; print(m.__version__)'))"
