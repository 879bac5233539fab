"""Starting and driving a simulated sensor process from a test or a tool."""

from .child import SimulatorChild


class SensorProcess(SimulatorChild):
    """A `python -m sorvanta_comm_sim.sensor` child process.

    Use as a context manager; `path` is the port to connect to.
    """

    def __init__(self, protocol=1, channels=16, rate=100.0, pattern="counter", level=1000,
                 paused=False, extra_args=()):
        args = ["--protocol", str(protocol), "--channels", str(channels), "--rate", str(rate),
                "--pattern", pattern, "--level", str(level)]
        if paused:
            args.append("--paused")
        args.extend(extra_args)
        super().__init__("sorvanta_comm_sim.sensor", args, "simulated sensor")

    def send(self, data):
        self.command("send " + bytes(data).hex())

    def pause(self):
        self.command("pause")

    def resume(self):
        self.command("resume")

    def stream_frames(self, n):
        """Streams exactly `n` more frames at the sensor's rate, then pauses."""
        self.command("frames %d" % n)

    def vanish(self):
        """Unplugs the sensor: the pseudo-terminal disappears."""
        if self.proc.poll() is None:
            try:
                self.command("vanish")
            except (RuntimeError, OSError, ValueError):
                pass
        self.close()
