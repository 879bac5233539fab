"""A simulated board: the target, its boot monitor and the link, driven by
one loop that also reads control commands from stdin.

Other firmware (for instance an application that enters the monitor on a
1200-baud touch) plugs in by replacing `board.handler`, an object whose
`process()` consumes `board.link.buffer`; `board.enter_monitor()` hands the
link back to the monitor. Callables in `board.ticks` run on every loop turn
(about every 20 ms), `board.link.line_speed()` is the host's current baud
rate, and `board.target.on_reset` lists callables run on a reset request.
The command line picks such firmware up from an optional module `app_mode`
in this package: `add_arguments(parser)` adds its options and
`install(board, args)` plugs it in.
"""

import json
import os
import select
import sys

from .link import Link
from .monitor import Monitor


class Board:
    def __init__(self, target, usb=True, version=None, reply_delay=0.0, usb_quirk=False,
                 xmodem_faults=0, silent=False, drop_after=None, on_reset="stay", dump=None):
        self.target = target
        self.link = Link()
        kwargs = {} if version is None else {"version": version}
        self.monitor = Monitor(target, self.link, usb=usb, reply_delay=reply_delay,
                               usb_quirk=usb_quirk, xmodem_faults=xmodem_faults, **kwargs)
        self.monitor.silent = silent
        self.handler = self.monitor
        self.ticks = []
        self.drop_after = drop_after
        self.on_reset = on_reset
        self.dump_path = dump
        self.running = True
        target.on_reset.append(self._reset)

    @property
    def path(self):
        return self.link.path

    def enter_monitor(self):
        self.monitor.reset_state()
        self.handler = self.monitor

    def _reset(self):
        if self.on_reset == "exit":
            self.running = False
        else:
            self.enter_monitor()

    def dump(self, path=None):
        path = path or self.dump_path
        if path:
            with open(path, "wb") as out:
                out.write(self.target.flash_image())

    # -- control ---------------------------------------------------------------
    def _settle(self, quiet=0.05):
        """Handles what the host sent before this control line: bytes still
        on their way through the pseudo-terminal count until the link has
        been quiet for `quiet` seconds."""
        while not self.link.closed and self.running:
            ready, _, _ = select.select([self.link.master], [], [], quiet)
            if not ready:
                return
            self.link.fill()
            if self.link.buffer:
                self.handler.process()

    def control(self, line):
        """One command from stdin; returns the reply line."""
        words = line.split()
        if not words:
            return "ok"
        name, args = words[0], words[1:]
        if name in ("dump", "peek", "stats", "log"):
            self._settle()
        target, monitor = self.target, self.monitor
        if name == "dump":
            self.dump(args[0] if args else None)
        elif name == "load":
            with open(args[0], "rb") as source:
                target.load_flash(source.read(), int(args[1], 0) if len(args) > 1 else 0)
        elif name == "peek":
            return "ok %#x" % target.memory.read_word(int(args[0], 0))
        elif name == "poke":
            target.memory.write_word(int(args[0], 0), int(args[1], 0))
        elif name == "silent":
            monitor.silent = args[0] == "on"
        elif name == "delay":
            monitor.reply_delay = float(args[0]) / 1000.0
        elif name == "stuck":
            on = args[0] == "on"
            controller = target.controller
            for busy in self._busy_states(controller):
                busy.stuck = on
        elif name == "lock":
            # lock <plane> <bits>: preset the lock bits of an EFC/EEFC plane;
            # lock <bits> on NVM chips (1 = locked).
            controller = target.controller
            if hasattr(controller, "planes"):
                controller.set_locks(int(args[0]), int(args[1], 0))
            else:
                bits = int(args[0], 0)
                controller.lock = ((1 << target.chip.lock_regions) - 1) & ~bits
        elif name == "stats":
            return "ok " + json.dumps(self.stats())
        elif name == "clear-stats":
            monitor.counts.clear()
            monitor.commands = 0
            self.link.bytes_in = self.link.bytes_out = 0
        elif name == "log":
            return "ok " + json.dumps(monitor.log)
        elif name == "drop":
            self.link.close()
            self.running = False
        elif name == "quit":
            self.running = False
        else:
            return "error: unknown command " + name
        return "ok"

    @staticmethod
    def _busy_states(controller):
        if hasattr(controller, "planes"):
            return [plane.busy for plane in controller.planes]
        return [controller.busy]

    def stats(self):
        target = self.target
        state = {
            "commands": self.monitor.commands,
            "counts": self.monitor.counts,
            "bytes_in": self.link.bytes_in,
            "bytes_out": self.link.bytes_out,
            "resets": target.resets,
            "faulted": target.faulted,
            "security": bool(target.controller.security),
            "baud": self.link.line_speed(),
        }
        if hasattr(target, "bod33"):
            state["bod33"] = target.bod33
        if hasattr(target.controller, "gpnvm"):
            state["gpnvm"] = target.controller.gpnvm
        if hasattr(target.controller, "planes"):
            state["locked"] = target.controller.locked_regions()
        else:
            lock = target.controller.lock
            state["locked"] = [r for r in range(target.chip.lock_regions) if not lock >> r & 1]
        return state

    # -- loop ------------------------------------------------------------------
    def run(self, control=sys.stdin):
        control_fd = control.fileno() if control is not None else None
        pending = b""
        while self.running:
            watched = [self.link.master] if not self.link.closed else []
            if control_fd is not None:
                watched.append(control_fd)
            ready, _, _ = select.select(watched, [], [], 0.02)
            if self.link.master in ready and not self.link.closed:
                self.link.fill()
            if self.link.buffer:
                self.handler.process()
                if self.drop_after is not None and self.monitor.commands >= self.drop_after:
                    self.link.close()
                    self.running = False
            if control_fd is not None and control_fd in ready:
                chunk = os.read(control_fd, 4096)
                if not chunk:                       # end of input: the board goes away
                    self.running = False
                pending += chunk
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    reply = self.control(line.decode())
                    sys.stdout.write(reply + "\n")
                    sys.stdout.flush()
            for tick in list(self.ticks):
                tick()
        self.dump()
        self.link.close()
