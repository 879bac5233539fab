"""Application firmware for the simulated board.

    python -m sorvanta_comm_sim.board --chip ATSAMD21G18A --app

starts the board running its application instead of the boot monitor. The
application does not speak the monitor protocol: it takes whatever the host
sends and answers nothing. It follows the 1200-baud convention: once the
host sets the port to 1200 baud (the pseudo-terminal's master sees the line
speed of the slave side), the chip resets into its boot monitor, which comes
up after a short reset time. Every later chip reset (the monitor's reset
request after flashing) starts the application again.

The board's "stats" gain "mode" ("application", "resetting" or "monitor")
and "touches" (how many 1200-baud resets the application took).
"""

import time

TOUCH_BAUD = 1200


def add_arguments(parser):
    parser.add_argument("--app", action="store_true",
                        help="run application firmware that enters the monitor on a "
                             "1200-baud touch")
    parser.add_argument("--app-reset-ms", type=float, default=50.0,
                        help="time the chip takes from the touch to its monitor")


def install(board, args):
    if args.app:
        ApplicationFirmware(board, reset_time=args.app_reset_ms / 1000.0).boot()


class ApplicationFirmware:
    """Runs on `board` in place of its monitor until the 1200-baud touch."""

    def __init__(self, board, reset_time=0.05):
        self.board = board
        self.reset_time = reset_time
        self.mode = "monitor"
        self.touches = 0
        self._monitor_at = None
        board.ticks.append(self._tick)
        # The board's own reset handling hands the link to the monitor first;
        # this runs after it and starts the (new) application instead.
        board.target.on_reset.append(self.boot)
        board_stats = board.stats
        board.stats = lambda: dict(board_stats(), mode=self.mode, touches=self.touches)

    def boot(self):
        self.mode = "application"
        self._monitor_at = None
        self.board.handler = self

    def process(self):
        """Host bytes while the application (or the reset) runs: ignored."""
        self.board.link.buffer.clear()

    def _tick(self):
        if self.mode == "application" and self.board.link.line_speed() == TOUCH_BAUD:
            self.mode = "resetting"
            self.touches += 1
            self._monitor_at = time.monotonic() + self.reset_time
        elif self.mode == "resetting" and time.monotonic() >= self._monitor_at:
            self.mode = "monitor"
            self.board.link.buffer.clear()
            self.board.enter_monitor()
