"""`sorvanta board PORT info`: the chip, its flash and its lock and option bits."""

import json
import sys

KEYS = ("chip", "chip_id", "flash_base", "flash_size", "page_size", "pages", "app_start",
        "lock_regions", "locked", "security", "bod", "bor", "boot_flash")


def add_parser(commands, common):
    parser = commands.add_parser("info", parents=[common], help="show the chip and its settings")
    parser.add_argument("--json", action="store_true", help="one JSON object")
    parser.set_defaults(command_module=sys.modules[__name__])


def describe(value, key):
    if value is None:
        return "not available on this chip"
    if isinstance(value, bool):
        return "on" if value else "off"
    if key == "locked":
        return ",".join(map(str, value)) or "none"
    if key in ("chip_id", "flash_base", "app_start"):
        return "0x%08X" % value
    return str(value)


def run(args, board, prepared):
    info = board.info()
    if args.json:
        print(json.dumps({key: info[key] for key in KEYS + ("lost_on_reset",)}))
        return 0
    for key in KEYS:
        text = describe(info[key], key)
        if key in info["lost_on_reset"] and info[key] is not None:
            text += " (until the next reset)"
        print("%-13s %s" % (key + ":", text))
    return 0
