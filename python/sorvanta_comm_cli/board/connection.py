"""What the board commands share: opening the board, the progress bar and
the point after which an interruption comes too late."""

import signal
import sys
import threading

from ..errors import UserError


def open_board(port):
    try:
        import sorvanta_comm_board
    except ImportError as e:
        raise UserError("cannot load the sorvanta_comm_board module: %s" % e) from None
    return sorvanta_comm_board.Board(port, reset_on_close=False)


def progress_bar(args, phase):
    if args.no_progress:
        return None
    from ..progress import FlashProgress
    return FlashProgress(sys.stderr, phases=(phase,))


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


class Committed:
    """Holds Ctrl-C and SIGTERM back from the moment a command's result is in
    place (`hold`) until the command has ended (`release`), which drops what
    came meanwhile: the outcome is then the complete result and status 0. An
    interruption that came before `hold` is raised by it, so that the result
    is not put in place."""

    def __init__(self):
        self._previous = None

    def hold(self):
        if self._previous is None and threading.current_thread() is threading.main_thread():
            # Runs the handlers of signals that came before (KeyboardInterrupt).
            self._previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)

    def release(self):
        if self._previous is None:
            return
        for signum in signal.sigpending() & set(STOP_SIGNALS):
            signal.sigtimedwait([signum], 0)
        signal.pthread_sigmask(signal.SIG_SETMASK, self._previous)
        self._previous = None
