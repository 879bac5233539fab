"""What the installed extension modules show to the dynamic linker."""
import ctypes
import importlib.metadata
import os
import shutil
import subprocess

import pytest

import sorvanta_comm_py

# The mangled name of the built-in key of the enciphered protocol: the
# modules' export list must keep it out of their dynamic symbol tables.
KEY_SYMBOL = "_ZN13sorvanta_comm14kBuiltInAesKeyE"


def installed_modules():
    files = importlib.metadata.files("sorvanta_comm_py") or []
    return sorted(str(f.locate()) for f in files if f.name.endswith(".so"))


def test_the_package_installs_the_session_module():
    assert sorvanta_comm_py.__file__ in installed_modules()


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
@pytest.mark.parametrize("path", installed_modules(), ids=os.path.basename)
def test_a_module_exports_its_init_function_alone(path):
    listing = subprocess.run(["nm", "-D", "--defined-only", path],
                             capture_output=True, text=True, check=True).stdout
    names = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert names and all(name.startswith("PyInit_") for name in names), names


@pytest.mark.parametrize("path", installed_modules(), ids=os.path.basename)
def test_the_aes_key_is_not_reachable_through_ctypes(path):
    library = ctypes.CDLL(path)
    with pytest.raises(ValueError):
        (ctypes.c_ubyte * 16).in_dll(library, KEY_SYMBOL)
    with open(path, "rb") as module:
        image = module.read()
    # Not in the dynamic string table either (the bytes are in the code, which
    # is what a built-in key means; no name points at them).
    assert KEY_SYMBOL.encode() not in image
    assert b"kBuiltInAesKey" not in image
