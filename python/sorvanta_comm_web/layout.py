"""Where each cell of the heat map sits: a layout file, or a grid.

A layout file is JSON: {"cells": [{"index": 0, "x": 0.0, "y": 0.0}, ...]}.
`index` is the cell's calibrated output (or raw channel with --raw); `x` grows
to the right and `y` downwards, in any unit: the page scales the layout to
fit. An optional top-level "size" gives the side of a cell's square in the same
unit (default: the largest at which no two squares overlap). Cells the file
does not place are not drawn.
"""

import json
import math


class LayoutError(ValueError):
    """A layout file that cannot be used; the message says why, naming the file."""


MAX_CELLS = 65536


def load_layout(path):
    """The layout as a plain dict for the page: {"cells": [[index, x, y], ...], "size": s}."""
    try:
        with open(path, "rb") as f:
            text = f.read(16 * 1024 * 1024 + 1)
    except OSError as e:
        raise LayoutError("cannot read layout file %s: %s" % (path, e.strerror or e)) from None
    if len(text) > 16 * 1024 * 1024:
        raise LayoutError("layout file %s is larger than 16 MB" % path)
    try:
        document = json.loads(text)
    except (ValueError, RecursionError) as e:
        raise LayoutError("layout file %s is not JSON: %s" % (path, e)) from None
    return parse_layout(document, path)


def parse_layout(document, path="<layout>"):
    def bad(why):
        return LayoutError("layout file %s: %s" % (path, why))

    if not isinstance(document, dict) or not isinstance(document.get("cells"), list):
        raise bad('expected an object with a "cells" list')
    cells = document["cells"]
    if not cells:
        raise bad('"cells" is empty')
    if len(cells) > MAX_CELLS:
        raise bad("more than %d cells" % MAX_CELLS)
    placed = []
    seen = set()
    for number, cell in enumerate(cells):
        if not isinstance(cell, dict):
            raise bad("cell %d is not an object" % number)
        index = cell.get("index")
        if isinstance(index, bool) or not isinstance(index, int) or not 0 <= index < MAX_CELLS:
            raise bad("cell %d: \"index\" must be a whole number from 0 to %d"
                      % (number, MAX_CELLS - 1))
        if index in seen:
            raise bad("index %d is placed twice" % index)
        seen.add(index)
        coordinates = []
        for axis in ("x", "y"):
            value = cell.get(axis)
            if isinstance(value, bool) or not isinstance(value, (int, float)) \
                    or not math.isfinite(value):
                raise bad("cell %d (index %d): \"%s\" must be a finite number"
                          % (number, index, axis))
            coordinates.append(float(value))
        placed.append([index] + coordinates)
    size = document.get("size")
    if size is not None:
        if isinstance(size, bool) or not isinstance(size, (int, float)) \
                or not math.isfinite(size) or size <= 0:
            raise bad('"size" must be a number greater than 0')
        size = float(size)
    else:
        size = largest_side(placed)
    return {"cells": placed, "size": size}


def largest_side(cells):
    """The largest side of the cells' squares at which no two overlap: the
    smallest distance along x or y, whichever is larger, between two distinct
    cells (1.0 for a single cell or cells that all coincide). Sorted by x, so
    close to linear for a skin."""
    return _closest(cells)[0]


def _closest(cells):
    """(side, index, index) of the two cells that limit the side."""
    cells = sorted(cells, key=lambda c: (c[1], c[2]))
    best, pair = math.inf, (None, None)
    for i, (index, x, y) in enumerate(cells):
        for index2, x2, y2 in cells[i + 1:]:
            if x2 - x >= best:
                break
            d = max(x2 - x, abs(y2 - y))
            if 0 < d < best:
                best, pair = d, (index, index2)
    return (best, *pair) if math.isfinite(best) else (1.0, None, None)


def overlap_note(layout, path):
    """A line telling that the squares of a layout overlap (its "size" is larger
    than the cells' spacing), or None."""
    side, first, second = _closest(layout["cells"])
    if layout["size"] <= side * (1 + 1e-9) or first is None:
        return None
    return ("layout file %s: cells %d and %d overlap at size %g (the largest size without "
            "overlap is %g)" % (path, first, second, layout["size"], side))
