"""`sorvanta board PORT bod on|off`: brown-out detection."""

import sys

WHAT = "brown-out detection"
KEY = "bod"


def add_parser(commands, common, module=None):
    module = module or sys.modules[__name__]
    parser = commands.add_parser(module.KEY, parents=[common], help="switch %s" % module.WHAT)
    parser.add_argument("state", choices=("on", "off"))
    parser.set_defaults(command_module=module)


def set_option(board, key, enable):
    getattr(board, "set_" + key)(enable)
    info = board.info()
    note = " (until the next reset)" if key in info["lost_on_reset"] else ""
    return info, note


def run(args, board, prepared, module=None):
    module = module or sys.modules[__name__]
    info, note = set_option(board, module.KEY, args.state == "on")
    print("%s of the %s %s%s" % (module.WHAT, info["chip"], args.state, note))
    return 0
