"""A simulator child process: started with `python -m <module>`, it prints its
port on the first line of stdout (or "error: ..." if it cannot start) and takes
one command per line on stdin, acknowledging each with a line beginning "ok".

The child runs in a session of its own: Ctrl-C in a terminal interrupts the
program that started it, which then stops the simulator in order (closing its
stdin, or the parent's exit, ends the child)."""

import os
import subprocess
import sys


class SimulatorChild:
    def __init__(self, module, args, what):
        env = dict(os.environ)
        package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
        self._what = what
        self.proc = subprocess.Popen([sys.executable, "-m", module, *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1, env=env, start_new_session=True)
        self.path = self.proc.stdout.readline().strip()
        if not self.path or self.path.startswith("error: "):
            reason = self.path[len("error: "):] if self.path else ""
            self.close()
            raise RuntimeError("%s did not start%s" % (what, ": " + reason if reason else ""))

    def command(self, line):
        """Sends one command line; returns the text after "ok"."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline().strip()
        if not reply.startswith("ok"):
            raise RuntimeError("%s: %s" % (self._what, reply or "no reply"))
        return reply[3:]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except (OSError, ValueError):
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
