import pytest

from sorvanta_comm_sim import SensorProcess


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
