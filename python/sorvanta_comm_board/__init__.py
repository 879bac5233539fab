"""Inspect, back up, verify and configure the board's microcontroller.

    import sorvanta_comm_board as board
    with board.Board("/dev/ttyACM0") as b:
        print(b.info())
        backup = b.read()

A `Board` resets a board that runs its application into its boot monitor
(the 1200-baud touch, as `FlashTool` does) and keeps it there until it is
closed; leaving the with-block starts the firmware again, unless the board
was erased or `reset_on_close=False` keeps it in the monitor. Long work runs
without the interpreter lock, and Ctrl-C stops it at the next page.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Iterable, Optional, SupportsIndex, Union

from ._board import Board as _NativeBoard
from ._board import chips
from .images import (ImageError, ImageSource, NotFirmwareError, check_firmware, chip_row, kind_of,
                     place, read_source, require_reader)

__all__ = ["Board", "ImageError", "NotFirmwareError", "chips", "kind_of", "load_image",
           "require_reader"]

Progress = Optional[Callable[[int, int], object]]


def load_image(source: ImageSource, app_start: int, usable: int,
               chip: Optional[str] = None) -> bytes:
    """The raw bytes for `app_start` of a raw, Intel HEX, ELF or UF2 image
    (bytes or a path), checked against the usable flash of `usable` bytes; a
    UF2 image must carry the family of `chip` (a chip name)."""
    return place(read_source(source), app_start, usable,
                 None if chip is None else chip_row(chip))


class Board:
    """A board held in its boot monitor; `port` is a serial device name or
    an Android USB device descriptor (int)."""

    def __init__(self, port: Union[str, SupportsIndex], reset_on_close: bool = True) -> None:
        self.reset_on_close = reset_on_close
        self._native = _NativeBoard(port)

    # -- context -------------------------------------------------------------
    def __enter__(self) -> "Board":
        return self

    def __exit__(self, kind: Optional[type], error: Optional[BaseException],
                 traceback: object) -> None:
        # Ctrl-C (and any other exit that is no error) leaves the board in its
        # monitor; after an error the firmware starts if it is intact.
        interrupted = kind is not None and not issubclass(kind, Exception)
        self.close(reset=self.reset_on_close and not interrupted, failing=kind is not None)

    def close(self, reset: bool = False, failing: bool = False) -> None:
        """Releases the port; with `reset`, starts the firmware first (not
        after an erase or a failed write, and not on a chip its monitor
        cannot reset). With `failing`, an error of the reset is dropped so
        that the error being raised stays the one the caller sees."""
        native = self._native
        try:
            if reset and native.is_open and not native.erased() and native.can_reset():
                native.reset()
        except Exception:
            if not failing:
                raise
        finally:
            native.close()

    @property
    def is_open(self) -> bool:
        return self._native.is_open

    @property
    def can_reset(self) -> bool:
        """Whether `reset` can start this chip's firmware (others need a
        power cycle)."""
        return self._native.can_reset()

    # -- reading -------------------------------------------------------------
    def info(self) -> Dict[str, Any]:
        return self._native.info()

    def read(self, size: Optional[SupportsIndex] = None, progress: Progress = None) -> bytes:
        """The usable flash from `app_start`: all of it, or its first `size` bytes."""
        return self._native.read(size, progress)

    def _image(self, image: ImageSource, check: bool = False) -> bytes:
        # A bad argument or a missing image reader fails before the board is asked.
        data = read_source(image)
        require_reader(data)
        info = self._native.info()
        chip = chip_row(info["chip"])
        usable = info["pages"] * info["page_size"]
        placed = place(data, info["app_start"], usable, chip)
        # An empty or oversized image is refused by the write itself.
        if check and kind_of(data) == "raw" and 0 < len(placed) <= usable:
            check_firmware(placed, chip, waits_in_monitor=not self._native.can_reset())
        return placed

    def verify(self, image: ImageSource, progress: Progress = None) -> bool:
        """Whether the flash holds the image; never writes."""
        return self._native.verify(self._image(image), progress)

    # -- changing ------------------------------------------------------------
    def write(self, image: ImageSource, progress: Progress = None, force: bool = False) -> None:
        """Erases, writes and verifies the image, as FlashTool does, without
        starting it (leaving the with-block does). A raw image must look like
        firmware for the chip (a vector table its core can start), else
        NotFirmwareError is raised before anything is erased; `force=True`
        writes it anyway."""
        self._native.write(self._image(image, check=not force), progress)

    def erase(self) -> None:
        self._native.erase()

    def lock(self, regions: Optional[Iterable[SupportsIndex]] = None) -> None:
        """Locks the given lock regions, or all of them."""
        self._native.lock(regions)

    def unlock(self, regions: Optional[Iterable[SupportsIndex]] = None) -> None:
        """Unlocks the given lock regions, or all of them."""
        self._native.unlock(regions)

    def set_security(self, confirm: bool = False) -> None:
        """Sets the security bit, which on most chips cannot be undone."""
        if confirm is not True:
            raise ValueError("set_security(confirm=True): the security bit cannot be cleared "
                             "again on most chips")
        self._native.set_security()

    def set_bod(self, enable: bool) -> None:
        self._native.set_bod(bool(enable))

    def set_bor(self, enable: bool) -> None:
        self._native.set_bor(bool(enable))

    def set_boot_flash(self, enable: bool) -> None:
        self._native.set_boot_flash(bool(enable))

    def reset(self) -> None:
        """Starts the firmware now; the board leaves its monitor and this
        object is closed."""
        self._native.reset()
