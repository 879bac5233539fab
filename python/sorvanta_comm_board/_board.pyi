"""Native side of sorvanta_comm_board"""

import collections.abc
import typing

class Board:
    """A board held in its boot monitor"""

    @typing.overload
    def __init__(self, port: str) -> None:
        """Resets the board on this serial port into its boot monitor and connects to it"""

    @typing.overload
    def __init__(self, fd: typing.SupportsIndex) -> None:
        """Resets the board behind this USB device descriptor into its boot monitor and connects to it"""

    def info(self) -> dict[str, typing.Any]:
        """The chip, its flash, its lock regions and option bits"""

    def read(self, size: typing.SupportsIndex | None = None, progress: collections.abc.Callable[[int, int], object] | None = None) -> bytes:
        """Reads the usable flash from app_start: all of it, or its first size bytes"""

    def verify(self, image: bytes, progress: collections.abc.Callable[[int, int], object] | None = None) -> bool:
        """Whether the flash holds the raw image at app_start; writes nothing"""

    def write(self, image: bytes, progress: collections.abc.Callable[[int, int], object] | None = None) -> None:
        """Erases, writes and verifies the raw image at app_start"""

    def erase(self) -> None:
        """Erases the usable flash"""

    def lock(self, regions: collections.abc.Iterable[typing.SupportsIndex] | None = None) -> None:
        """Locks the given lock regions, or all of them"""

    def unlock(self, regions: collections.abc.Iterable[typing.SupportsIndex] | None = None) -> None:
        """Unlocks the given lock regions, or all of them"""

    def set_security(self) -> None:
        """Sets the security bit"""

    def set_bod(self, enable: bool) -> None:
        """Switches brown-out detection"""

    def set_bor(self, enable: bool) -> None:
        """Switches the reset on brown-out"""

    def set_boot_flash(self, enable: bool) -> None:
        """Starts the chip from flash (True) or from its ROM monitor"""

    def can_reset(self) -> bool:
        """Whether reset can start this chip's firmware"""

    def erased(self) -> bool:
        """Whether the flash was erased and not written since"""

    def reset(self) -> None:
        """Starts the firmware and closes the board"""

    def close(self) -> None:
        """Releases the port"""

    @property
    def is_open(self) -> bool:
        """Whether the board is connected"""

def chips() -> list[dict[str, typing.Any]]:
    """The chips the flasher supports, one dict per chip"""

def image_format(image: bytes) -> str:
    """"raw", "Intel HEX", "ELF" or "UF2": the kind of firmware image, by content"""
