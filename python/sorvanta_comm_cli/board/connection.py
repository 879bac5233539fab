"""What the board commands share: opening the board and the progress bar."""

import sys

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
