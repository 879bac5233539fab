import collections.abc
import typing

__version__: str

class SorvantaComms:
    """SorvantaComms wrapper"""

    def __init__(self) -> None:
        """Constructs SorvantaComms object"""

    def init(self, file_name: str = '') -> None:
        """Initialise sensor comms"""

    @typing.overload
    def connect(self, port: str) -> None:
        """Connects to the sensor via a serial port name"""

    @typing.overload
    def connect(self, fd: typing.SupportsIndex) -> None:
        """Connects to the sensor using an already-open USB file descriptor (Android UsbManager). The caller retains ownership of the fd and must keep the UsbDeviceConnection alive for the duration of the connection."""

    def read(self, timeout: typing.SupportsIndex = 500) -> list[float]:
        """Reads and returns data"""

    def read_raw(self, timeout: typing.SupportsIndex = 500) -> list[float]:
        """Reads and returns raw data"""

    def read_register(self, address: typing.SupportsIndex, id: typing.SupportsIndex, timeout: typing.SupportsIndex = 500) -> bytes:
        """Reads register data"""

    def write_register(self, address: typing.SupportsIndex, id: typing.SupportsIndex, data: bytes, timeout: typing.SupportsIndex = 500) -> None:
        """Writes register data"""

    def is_connected(self) -> bool:
        """Is sensor connected?"""

    @typing.overload
    def zero(self, taxel_ids: collections.abc.Sequence[typing.SupportsIndex]) -> None:
        """Zeroes the sensor"""

    @typing.overload
    def zero(self, data_buf: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat]], taxel_ids: collections.abc.Sequence[typing.SupportsIndex]) -> None:
        """Zeroes the sensor with data from a buffer"""

    def translate(self, raw: collections.abc.Sequence[typing.SupportsFloat]) -> list[float]:
        """Translate raw data sample into calibrated values"""

    version: typing.ClassVar[str]
    """Returns the version string"""

class FlashTool:
    """FlashTool wrapper"""

    def __init__(self) -> None:
        """Constructs FlashTool object"""

    version: typing.ClassVar[str]
    """Returns the version string"""

    @typing.overload
    def flash_firmware(self, port: str, firmware_path: str, progress_callback: collections.abc.Callable[[int, int], object] | None = None) -> None:
        """Flashes firmware from file to device via a serial port name"""

    @typing.overload
    def flash_firmware(self, fd: typing.SupportsIndex, firmware_path: str, progress_callback: collections.abc.Callable[[int, int], object] | None = None) -> None:
        """Flashes firmware from file to device using an already-open USB file descriptor (Android UsbManager). The caller retains ownership of the fd. Note: the 1200-baud reset re-enumerates an application-mode board, so the first attempt FAILS and the fd dies; re-select the now-bootloader device (fresh fd) and flash again to succeed."""

    @typing.overload
    def flash_firmware_memory(self, port: str, binary_data: bytes, progress_callback: collections.abc.Callable[[int, int], object] | None = None) -> None:
        """Flashes firmware from memory to device via a serial port name"""

    @typing.overload
    def flash_firmware_memory(self, fd: typing.SupportsIndex, binary_data: bytes, progress_callback: collections.abc.Callable[[int, int], object] | None = None) -> None:
        """Flashes firmware from memory to device using an already-open USB file descriptor (Android UsbManager). The caller retains ownership of the fd. Note: the 1200-baud reset re-enumerates an application-mode board, so the first attempt FAILS and the fd dies; re-select the now-bootloader device (fresh fd) and flash again to succeed."""
