"""`sorvanta board PORT bod on|off`: brown-out detection."""

import sys

WHAT = "brown-out detection"
KEY = "bod"


def add_parser(commands, common, module=None):
    module = module or sys.modules[__name__]
    parser = commands.add_parser(module.KEY, parents=[common], help="switch %s" % module.WHAT)
    parser.add_argument("state", choices=("on", "off"))
    parser.set_defaults(command_module=module)


def run(args, board, prepared, module=None):
    module = module or sys.modules[__name__]
    getattr(board, "set_" + module.KEY)(args.state == "on")
    info = board.info()
    note = ""
    if module.KEY in info["lost_on_reset"]:
        # Starting the firmware resets the chip, which reloads the setting
        # from its fuses: the board stays in its monitor, where it holds.
        args.stay = True
        note = (" until the next reset: the board stays in its boot monitor (starting the "
                "firmware would reset the setting)")
    print("%s of the %s %s%s" % (module.WHAT, info["chip"], args.state, note))
    return 0
