"""`sorvanta registers`: read or write one configuration register (protocols 3 and 4)."""

import re

from .errors import UserError
from .options import whole, word
from .sensor import Params, SensorConnection, add_sensor_arguments

USAGE = ("%(prog)s [options] [PORT] read ADDRESS ID\n"
         "       %(prog)s [options] [PORT] write ADDRESS ID DATA")
DESCRIPTION = """\
Read or write one configuration register of a sensor that speaks protocol 3
(text) or 4 (binary); name the protocol with --params 3 or 4, or give the
sensor's parameter file. ADDRESS and ID are 0 to 65535, in decimal or with 0x
for hexadecimal. DATA is the bytes to write in hexadecimal, e.g. 0a1b or
"0a 1b". A read prints the register's bytes in hexadecimal.

examples:
  sorvanta registers /dev/ttyACM0 -p 4 read 0x10 1
  sorvanta registers /dev/ttyACM0 -p 3 write 16 1 "01 ff"
"""

REGISTER_PROTOCOLS = (3, 4)


def add_parser(subparsers):
    parser = subparsers.add_parser("registers", help="read or write a sensor register",
                                   usage=USAGE, description=DESCRIPTION)
    parser.add_argument("words", nargs="+", metavar="[PORT] read|write ADDRESS ID [DATA]",
                        help="what to do")
    add_sensor_arguments(parser, port=False, params_default=None,
                         timeout_help="how long to wait for the sensor's reply to the request")
    parser.set_defaults(run=run)


REGISTER_WORD = whole(0, 0xFFFF)   # a register's address or id


def parse_data(text):
    digits = re.sub(r"[\s:,]", "", text)
    if digits[:2].lower() == "0x":
        digits = digits[2:]
    try:
        return bytes.fromhex(digits)
    except ValueError:
        raise UserError("DATA must be hexadecimal bytes such as 0a1b or \"0a 1b\", not %r"
                        % text, status=2) from None


def parse_words(words):
    """(port or None, action, address, id, data or None) from the positional words."""
    words = list(words)
    port = None
    if words and words[0] not in ("read", "write"):
        port = words.pop(0)
    if not words or words[0] not in ("read", "write"):
        raise UserError("say read or write, e.g. 'read 16 1' (see --help)", status=2)
    action = words.pop(0)
    wanted = 2 if action == "read" else 3
    if len(words) != wanted:
        raise UserError("%s takes %s" % (action, "ADDRESS ID" if action == "read"
                                         else "ADDRESS ID DATA"), status=2)
    address = word(words[0], REGISTER_WORD, "ADDRESS")
    register_id = word(words[1], REGISTER_WORD, "ID")
    data = parse_data(words[2]) if action == "write" else None
    return port, action, address, register_id, data


def run(args):
    port, action, address, register_id, data = parse_words(args.words)
    if args.params is None:
        raise UserError("name the sensor's protocol with --params 3 or --params 4, or give its "
                        "parameter file", status=2)
    params = Params(args.params)
    if params.protocol is not None and params.protocol not in REGISTER_PROTOCOLS:
        raise UserError("protocol %d has no registers: only protocols 3 and 4 do"
                        % params.protocol, status=2)
    with SensorConnection(args, port=port) as sensor:
        if action == "read":
            value = sensor.session.read_register(address, register_id, args.timeout)
            print(" ".join("%02x" % b for b in value) if value else "(no data)")
        else:
            sensor.session.write_register(address, register_id, data, args.timeout)
            plural = "" if len(data) == 1 else "s"
            print("wrote %d byte%s to register %d id %d"
                  % (len(data), plural, address, register_id))
    return 0
