"""Starting and driving a simulated board process from Python."""

import json

from ..child import SimulatorChild


class BoardProcess(SimulatorChild):
    """A `python -m sorvanta_comm_sim.board` child; `path` is its port."""

    def __init__(self, *args):
        super().__init__("sorvanta_comm_sim.board", args, "simulated board")

    def stats(self):
        return json.loads(self.command("stats"))
