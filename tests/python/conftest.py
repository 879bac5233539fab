import re
from pathlib import Path

import pytest

from sorvanta_comm_sim import SensorProcess

SOURCE_DIR = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def library_version():
    """The library's version as the build sets it (cmake/version.cmake)."""
    text = (SOURCE_DIR / "cmake" / "version.cmake").read_text()
    return re.search(r'set\(SORVANTA_LIBRARY_VERSION "([^"]+)"\)', text).group(1)


@pytest.fixture
def sensor_factory():
    """Starts simulated sensors (separate processes) and stops them afterwards."""
    started = []

    def start(**options):
        sensor = SensorProcess(**options)
        started.append(sensor)
        return sensor

    yield start
    for sensor in started:
        sensor.close()
