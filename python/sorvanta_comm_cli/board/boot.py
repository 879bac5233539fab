"""`sorvanta board PORT boot flash|rom`: start from flash or from the ROM monitor."""

import sys


def add_parser(commands, common):
    parser = commands.add_parser("boot", parents=[common],
                                 help="start the chip from flash or from its ROM monitor")
    parser.add_argument("source", choices=("flash", "rom"))
    parser.set_defaults(command_module=sys.modules[__name__])


def run(args, board, prepared):
    board.set_boot_flash(args.source == "flash")
    print("the %s boots from %s" % (board.info()["chip"], args.source))
    return 0
