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


@pytest.fixture
def zero_live():
    """Zeroes a session on a streaming simulated sensor. Zeroing needs each of
    its 20 samples within 50 ms of the last; a loaded machine can hold the
    simulator up longer than that, so a failed attempt (which zeroes nothing)
    is repeated a few times."""
    def zero(session, taxel_ids):
        for _ in range(4):
            try:
                return session.zero(taxel_ids)
            except RuntimeError as e:
                if str(e) != "Could not zero the sensor":
                    raise
        return session.zero(taxel_ids)
    return zero
