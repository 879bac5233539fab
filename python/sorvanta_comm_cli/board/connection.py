"""What the board commands share: opening the board, the progress bar and
the point after which an interruption comes too late."""

import signal
import sys
import threading

from ..extras import load_package


def open_board(port):
    return load_package("sorvanta_comm_board").Board(port, reset_on_close=False)


def progress_bar(args, phase):
    if args.no_progress:
        return None
    from ..progress import FlashProgress
    return FlashProgress(sys.stderr, phases=(phase,))


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


class Committed:
    """Holds Ctrl-C and SIGTERM back from the moment a command's result is in
    place (`hold`) until the command has ended (`release`), dropping what
    came meanwhile: the outcome is then the complete result and status 0. An
    interruption that came before `hold` is raised by it, so that the result
    is not put in place. (Handlers, not a signal mask: a signal sent to the
    process may reach any of its threads, and Python runs handlers in the
    main thread.)"""

    def __init__(self):
        self._previous = None

    def hold(self):
        if self._previous is None and threading.current_thread() is threading.main_thread():
            # signal.signal first runs the handlers of signals already
            # received: a KeyboardInterrupt comes from here.
            self._previous = {}
            for signum in STOP_SIGNALS:
                self._previous[signum] = signal.signal(signum, self._too_late)

    @staticmethod
    def _too_late(signum, frame):
        pass

    def release(self):
        if self._previous is None:
            return
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)
        self._previous = None
