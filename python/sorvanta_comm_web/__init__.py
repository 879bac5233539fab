"""The live view of a Sorvanta skin in the browser.

`LiveView` serves one local page (a heat map, plots of chosen taxels, the
sensor's state, zero and record buttons) from a capture; `serve` runs it until
Ctrl-C. Needs the `[web]` extra (websockets).
"""

from .layout import LayoutError, load_layout, overlap_note
from .run import serve

__all__ = ["LayoutError", "load_layout", "overlap_note", "serve"]
