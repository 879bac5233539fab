"""Starting and driving a simulated sensor process from a test or a tool."""

import os
import subprocess
import sys


class SensorProcess:
    """A `python -m sorvanta_comm_sim.sensor` child process.

    Use as a context manager; `path` is the port to connect to.
    """

    def __init__(self, protocol=1, channels=16, rate=100.0, pattern="counter", level=1000,
                 paused=False, extra_args=()):
        cmd = [sys.executable, "-m", "sorvanta_comm_sim.sensor", "--protocol", str(protocol),
               "--channels", str(channels), "--rate", str(rate), "--pattern", pattern,
               "--level", str(level)]
        if paused:
            cmd.append("--paused")
        cmd.extend(extra_args)
        env = dict(os.environ)
        package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1, env=env)
        self.path = self.proc.stdout.readline().strip()
        if not self.path:
            self.close()
            raise RuntimeError("simulated sensor did not start")

    def command(self, line):
        """Sends one command line and waits for its acknowledgement."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline().strip()
        if reply != "ok":
            raise RuntimeError("simulated sensor: %s" % (reply or "no reply"))

    def send(self, data):
        self.command("send " + bytes(data).hex())

    def pause(self):
        self.command("pause")

    def resume(self):
        self.command("resume")

    def frames(self, n):
        self.command("frames %d" % n)

    def vanish(self):
        """Unplugs the sensor: the pseudo-terminal disappears."""
        if self.proc.poll() is None:
            try:
                self.command("vanish")
            except (RuntimeError, OSError, ValueError):
                pass
        self.close()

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
