"""The charts of the documentation site, drawn from the benchmark records.

docs/conf.py's `chart` directive calls `draw(NAME)` for each chart that a
page shows, whenever the site is built; no chart is drawn by hand, and none
is kept in the tree. Each is an SVG written with the standard library's
xml.etree. Its text, axes and grid take the page's own text colour
(`currentColor`), so it follows the site's theme whichever the reader
picks, and its series colours keep a contrast of at least 3:1 against both
the light and the dark background; markers and dash patterns tell the
series apart without colour.

- `cost`: per interpreter, each function's time as a multiple of its floor
  and of the same function in plain Python, from benchmarks/results-*.json
  (`make bench PY=... RECORD=1`).
- `threads`: calls per second against threads on the free-threaded 3.13,
  from benchmarks/threads-3.13t.json (`make bench-threads PY=3.13t
  RECORD=1`), with each series' ideal: one thread's rate times the threads.

A record that a chart cannot read (no such file, not JSON, a case, series
or field missing, a figure that is no positive number) raises RecordError,
whose message names the file; the site's build stops there. Run alone, the
script writes the SVG files, for a look at them:

    python3 docs/charts.py OUTDIR
"""

import glob
import json
import math
import os
import sys
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCHMARKS = os.path.join(ROOT, "benchmarks")

COST_COMMAND = "make bench PY=3.X RECORD=1"
THREADS_COMMAND = "make bench-threads PY=3.13t RECORD=1"
THREADS_RECORD = "threads-3.13t.json"

# Series colours: each has a contrast of 3:1 or more against white and
# against the dark theme's background (#131416).
BLUE = "#1c7ed6"
ORANGE = "#e8590c"
PURPLE = "#ae3ec9"
TEAL = "#0ca678"
GREY = "#868e96"
RED = "#d6336c"
GOLD = "#a67c00"

FONT = 12  # the chart's font size, in its own units
SMALL = 10.5


class RecordError(Exception):
    """A record that a chart cannot read; the message starts with its path."""


# ---------------------------------------------------------------------------
# Reading the records


def relative(path):
    return os.path.relpath(path, ROOT)


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


class Record:
    """A record's JSON, and its path for the messages."""

    def __init__(self, path):
        self.path = path
        self.names = {}
        try:
            with open(path, encoding="utf-8") as f:
                self.data = json.load(f)
        except OSError as exc:
            raise RecordError("%s: cannot be read (%s)" % (relative(path), exc.strerror or exc)) from None
        except ValueError as exc:
            raise RecordError("%s: not JSON (%s)" % (relative(path), exc)) from None

    def fail(self, problem):
        raise RecordError("%s: %s" % (relative(self.path), problem))

    def get(self, *keys, kind=None, none=False):
        """The value at `keys` (names and list positions), checked: `kind`
        is "number" (positive), "text", "list" or "object"; `none` allows
        null."""
        value = self.data
        where = []
        for key in keys:
            where.append("[%d]" % key if isinstance(key, int) else ("." if where else "") + key)
            if isinstance(key, int):
                found = isinstance(value, list) and -len(value) <= key < len(value)
            else:
                found = isinstance(value, dict) and key in value
            if not found:
                self.fail("no %s%s" % ("".join(where), self._case_named(keys)))
            value = value[key]
        if value is None and none:
            return None
        checks = {
            "number": lambda v: _is_number(v) and v > 0,
            "text": lambda v: isinstance(v, str),
            "list": lambda v: isinstance(v, list),
            "object": lambda v: isinstance(v, dict),
            None: lambda v: True,
        }
        if not checks[kind](value):
            self.fail(
                "%s is %r, not a %s%s"
                % (
                    "".join(where) or "the record",
                    value,
                    "positive number" if kind == "number" else kind,
                    self._case_named(keys),
                )
            )
        return value

    def _case_named(self, keys):
        if len(keys) > 2 and keys[0] == "cases" and keys[1] in self.names:
            return " (the case %r)" % self.names[keys[1]]
        return ""

    def cases(self, name_key):
        """The record's cases: {name: position in the list}."""
        self.names = {}
        for index, _ in enumerate(self.get("cases", kind="list")):
            self.get("cases", index, kind="object")
            self.names[index] = self.get("cases", index, name_key, kind="text")
        return {name: index for index, name in self.names.items()}


def short_commit(record):
    commit = record.get("commit", kind="text", none=True)
    return commit[:7] if commit else None


def machine_text(record):
    model = record.get("machine", "cpu_model", kind="text", none=True) or "an unnamed processor"
    return "%s, %d processors" % (model, record.get("machine", "nproc", kind="number"))


def join(words):
    words = list(words)
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " and " + words[-1]


# ---------------------------------------------------------------------------
# Drawing


def fmt(value):
    if isinstance(value, float):
        text = "%.1f" % value
        return text[:-2] if text.endswith(".0") else text
    return str(value)


def node(parent, tag, text=None, **attrs):
    """A child element; attribute names take '-' for '_'."""
    element = ET.SubElement(parent, tag, {k.rstrip("_").replace("_", "-"): fmt(v) for k, v in attrs.items()})
    if text is not None:
        element.text = text
    return element


def text_width(text, size=FONT):
    """A generous estimate of a text's width in a sans-serif font."""
    return 0.6 * size * len(text)


def svg_root(width, height, title, description):
    root = ET.Element(
        "svg",
        {
            "xmlns": "http://www.w3.org/2000/svg",
            "viewBox": "0 0 %s %s" % (fmt(width), fmt(height)),
            "width": "100%",
            "role": "img",
            "class": "benchmark-chart",
            "style": "max-width: %dpx; font-size: %spx; font-family: var(--font-stack, sans-serif)"
            % (width, fmt(FONT)),
        },
    )
    node(root, "title", title)
    node(root, "desc", description)
    return root


def log_ticks(low, high, steps=(1, 3)):
    """The values 1, 3, 10, 30, ... (or with other `steps`) from low to high."""
    ticks = []
    for exponent in range(math.floor(math.log10(low)) - 1, math.ceil(math.log10(high)) + 1):
        for step in steps:
            value = step * 10.0**exponent
            if low * 0.999 <= value <= high * 1.001:
                ticks.append(value)
    return ticks


def tick_span(low, high, steps=(1, 3), margin=1.1):
    """The ticks of `steps` times a power of ten outside [low, high] by at
    least the factor `margin`."""
    exponents = range(math.floor(math.log10(low)) - 2, math.ceil(math.log10(high)) + 2)
    candidates = [step * 10.0**e for e in exponents for step in steps]
    return max(c for c in candidates if c <= low / margin), min(c for c in candidates if c >= high * margin)


def multiple_text(value):
    if value >= 1:
        return "%g" % value
    return ("%.2f" % value).rstrip("0")


def spread_labels(wanted, gap, low, high):
    """Label positions as near to `wanted` as they can be, at least `gap`
    apart and within [low, high] (the screen's y grows downwards)."""
    order = sorted(range(len(wanted)), key=lambda i: wanted[i])
    placed = [wanted[i] for i in order]
    for _ in range(len(placed)):
        for i in range(1, len(placed)):
            placed[i] = max(placed[i], placed[i - 1] + gap)
        placed[-1] = min(placed[-1], high)
        for i in range(len(placed) - 2, -1, -1):
            placed[i] = min(placed[i], placed[i + 1] - gap)
        placed[0] = max(placed[0], low)
    result = [0.0] * len(wanted)
    for position, i in zip(placed, order):
        result[i] = position
    return result


# ---------------------------------------------------------------------------
# Chart (a): each function against its floor and against plain Python

# The rows of each interpreter: a label, and which of a record's cases it
# holds (by their group, or by the function called). The failing calls
# (group "failure") have no row.
COST_ROWS = [
    ("display_time, integers", "group", "display_time"),
    ("display_time, float", "group", "display_time float"),
    ("display_time, 200 digits", "group", "display_time bigint"),
    ("get_password_hash", "function", "get_password_hash"),
    ("gen_auth_token", "function", "gen_auth_token"),
    ("decrypt_auth_token", "function", "decrypt_auth_token"),
]
# The two panels: the record's figure, title, axis label, colour.
COST_PANELS = [
    ("floor_ratio", "against its floor", "time ÷ the floor's (log scale)", BLUE),
    ("ratio", "against plain Python", "time ÷ plain Python's (log scale)", ORANGE),
]


def results_paths():
    return sorted(glob.glob(os.path.join(BENCHMARKS, "results-*.json")))


def read_cost(path):
    """One interpreter's rows: {label: {figure: [values, one per case]}}."""
    record = Record(path)
    implementation = record.get("implementation", kind="text")
    version = record.get("python", kind="text")
    try:
        version_key = tuple(int(part) for part in version.split(".")[:2])
    except ValueError:
        record.fail("python is %r, not a version" % version)
    cases = record.cases("case")
    rows = {}
    for label, by, value in COST_ROWS:
        chosen = [
            index
            for name, index in cases.items()
            if (record.get("cases", index, "group", kind="text") if by == "group" else name.split("(")[0]) == value
        ]
        if not chosen:
            record.fail("no case of %s (%s %r)" % (label, by, value))
        rows[label] = {
            figure: [
                record.get("cases", index, figure, kind="number", none=figure == "floor_ratio") for index in chosen
            ]
            for figure, *_ in COST_PANELS
        }
    return {
        "record": record,
        "name": os.path.basename(path)[len("results-") : -len(".json")],
        "label": "%s %s" % (implementation, ".".join(map(str, version_key))),
        "key": (implementation != "CPython", version_key),
        "version": version,
        "implementation": implementation,
        "rows": rows,
    }


def cost_caption(interpreters):
    versions = []
    for implementation in ("CPython", "PyPy"):
        found = [i["version"] for i in interpreters if i["implementation"] == implementation]
        if found:
            versions.append("%s %s" % (implementation, join(found)))
    others = sorted({i["implementation"] for i in interpreters} - {"CPython", "PyPy"})
    versions += ["%s %s" % (o, join(i["version"] for i in interpreters if i["implementation"] == o)) for o in others]
    commits = {}
    for i in interpreters:
        commits.setdefault(short_commit(i["record"]) or "not recorded", []).append(i["name"])
    commit_text = join("%s (%s)" % (commit, ", ".join(names)) for commit, names in commits.items())
    machines = {}
    for i in interpreters:
        machines.setdefault(machine_text(i["record"]), []).append(i["name"])
    if len(machines) == 1:
        machine = next(iter(machines))
    else:
        machine = join("%s (%s)" % (m, ", ".join(names)) for m, names in machines.items())
    dates = sorted(i["record"].get("date", kind="text")[:10] for i in interpreters)
    missing = [
        i["label"] for i in interpreters if any(v is None for v in i["rows"]["display_time, integers"]["floor_ratio"])
    ]
    return (
        "Each function's time per call as a multiple of its floor (left: for `display_time` the call floor, "
        "a C function that does nothing, called the same way; for the others the same `json` and `cryptography` "
        "calls as bare statements) and of the same function in plain Python (right: `benchmarks/baseline.py`); "
        "a dot per case of the tables below, a bar from the least to the greatest, log scales. "
        "From the records `benchmarks/results-*.json`, each made by `%s`: "
        "%s; %s; commit %s; %s."
        % (
            COST_COMMAND,
            "; ".join(versions),
            machine,
            commit_text,
            dates[0] if dates[0] == dates[-1] else "%s to %s" % (dates[0], dates[-1]),
        )
        + (" %s record no call floor for `display_time`." % join(missing) if missing else "")
    )


def draw_cost(paths=None):
    paths = results_paths() if paths is None else paths
    if not paths:
        raise RecordError("benchmarks/results-*.json: no record (`%s` writes one)" % COST_COMMAND)
    interpreters = sorted((read_cost(path) for path in paths), key=lambda i: i["key"])

    # Each panel's scale runs between ticks of 1, 3, 10, ... around its
    # figures and 1.
    ticks = []
    for figure, *_ in COST_PANELS:
        values = [v for i in interpreters for row in i["rows"].values() for v in row[figure] if v is not None]
        ticks.append(log_ticks(*tick_span(min(values + [1.0]), max(values + [1.0]))))

    label_width = max(text_width(label, SMALL) for label, *_ in COST_ROWS) + 14
    width = 760
    gap = 44
    left = label_width
    panel = (width - left - gap - 12) / 2
    row_height = 14
    head_height = 20
    top = 58
    groups = len(interpreters)
    plot_height = groups * (head_height + len(COST_ROWS) * row_height) + (groups - 1) * 8
    height = top + plot_height + 52

    root = svg_root(
        width,
        height,
        "Each function's cost against its floor and against plain Python, per interpreter",
        cost_caption(interpreters).replace("`", ""),
    )

    def x_of(panel_index, value):
        first, last = ticks[panel_index][0], ticks[panel_index][-1]
        span = math.log10(last) - math.log10(first)
        return left + panel_index * (panel + gap) + panel * (math.log10(value) - math.log10(first)) / span

    # The interpreters' bands behind everything, every other one shaded.
    group_height = head_height + len(COST_ROWS) * row_height
    bands = node(root, "g", fill="currentColor")
    for index in range(0, groups, 2):
        node(
            bands,
            "rect",
            x=4,
            y=top + index * (group_height + 8),
            width=width - 8,
            height=group_height,
            fill_opacity=0.045,
        )
    ink = node(root, "g", fill="currentColor")
    # Each panel's grid and marks in a group of its own.
    panels = [node(root, "g", **{"class": "panel"}) for _ in COST_PANELS]
    for p, (_, title, axis, _) in enumerate(COST_PANELS):
        x0 = left + p * (panel + gap)
        node(ink, "text", title, x=x0 + panel / 2, y=16, text_anchor="middle", font_weight="bold")
        one = x_of(p, 1)
        hint = {"font_size": SMALL, "fill_opacity": 0.8, "y": 34}
        node(ink, "text", "← less time", x=one - 6, text_anchor="end", **hint)
        node(ink, "text", "more time →", x=one + 6, **hint)
        grid = node(panels[p], "g", stroke="currentColor", stroke_width=1)
        for tick in ticks[p]:
            x = x_of(p, tick)
            strong = abs(tick - 1) < 1e-9
            node(
                grid,
                "line",
                x1=x,
                x2=x,
                y1=top - 12 if strong else top - 4,
                y2=top + plot_height + 4,
                stroke_opacity=0.6 if strong else 0.15,
                stroke_width=1.5 if strong else 1,
            )
            node(ink, "text", multiple_text(tick), x=x, y=top + plot_height + 18, text_anchor="middle", font_size=SMALL)
        node(ink, "text", axis, x=x0 + panel / 2, y=top + plot_height + 38, text_anchor="middle")

    y = top
    for interpreter in interpreters:
        node(ink, "text", interpreter["label"], x=8, y=y + 14, font_weight="bold")
        y += head_height
        for label, *_ in COST_ROWS:
            middle = y + row_height / 2
            node(ink, "text", label, x=left - 8, y=middle + 4, text_anchor="end", font_size=SMALL, fill_opacity=0.85)
            for p, (figure, _, _, colour) in enumerate(COST_PANELS):
                found = [v for v in interpreter["rows"][label][figure] if v is not None]
                if not found:
                    node(
                        ink,
                        "text",
                        "no floor recorded",
                        x=x_of(p, 1) + 6,
                        y=middle + 4,
                        font_size=SMALL,
                        font_style="italic",
                        fill_opacity=0.7,
                    )
                    continue
                x1, x2 = x_of(p, min(found)), x_of(p, max(found))
                node(
                    panels[p],
                    "line",
                    x1=x1,
                    x2=x2,
                    y1=middle,
                    y2=middle,
                    stroke=colour,
                    stroke_width=3,
                    stroke_opacity=0.55,
                )
                for value in found:
                    node(panels[p], "circle", cx=x_of(p, value), cy=middle, r=3, fill=colour)
            y += row_height
        y += 8
    return {
        "svg": ET.tostring(root, encoding="unicode"),
        "caption": cost_caption(interpreters),
        "sources": [i["record"].path for i in interpreters],
    }


# ---------------------------------------------------------------------------
# Chart (b): calls per second against threads on the free-threaded 3.13

TOKEN_PAIR = "token pair (gen_auth_token, decrypt_auth_token)"
# label, case, side, colour, marker, dash pattern of the measured line
THREADS_SERIES = [
    ("display_time(3661)", "display_time(3661)", "module", BLUE, "circle", None),
    ("display_time(3661.5)", "display_time(3661.5)", "module", PURPLE, "square", None),
    ("display_time, keywords", "display_time(seconds=3661, granularity=3)", "module", TEAL, "triangle", None),
    ("fresh-phrase floor", "display_time(3661)", "floor", GREY, "diamond", None),
    ("display_time(3661), plain Python", "display_time(3661)", "python", ORANGE, "circle", "7 4"),
    ("token pair", TOKEN_PAIR, "module", RED, "square", None),
    ("token pair, plain Python", TOKEN_PAIR, "python", GOLD, "square", "7 4"),
]


# The sides that benchmarks/threads.py times for every case.
THREADS_SIDES = ("module", "floor", "python")


def read_threads(path):
    record = Record(path)
    if record.get("free_threaded") is not True:
        record.fail("not measured on a free-threaded interpreter (free_threaded is not true)")
    if record.get("gil_enabled") is not False:
        record.fail("measured with the GIL on (gil_enabled is not false): run it with PYTHON_GIL=0")
    counts = record.get("settings", "thread_counts", kind="list")
    if len(counts) < 2 or not all(isinstance(n, int) and n > 0 for n in counts) or counts != sorted(set(counts)):
        record.fail("settings.thread_counts is %r, not two or more thread counts in order" % (counts,))
    cases = record.cases("name")
    # Every side of every case the chart draws from, at every thread count,
    # with its samples: a record of part of a run is refused whole.
    rates = {}
    for case_name in dict.fromkeys(case for _, case, *_ in THREADS_SERIES):
        if case_name not in cases:
            record.fail("no case %r" % case_name)
        index = cases[case_name]
        for side in THREADS_SIDES:
            rates[case_name, side] = [
                record.get("cases", index, "threads", str(n), side, kind="number") for n in counts
            ]
            for n in counts:
                samples = record.get("cases", index, "threads", str(n), "samples", side, kind="list")
                if not samples or not all(_is_number(s) and s > 0 for s in samples):
                    record.fail(
                        "cases[%d].threads.%d.samples.%s holds no rates (the case %r)" % (index, n, side, case_name)
                    )
    series = [
        {
            "label": label,
            "rates": rates[case_name, side],
            "colour": colour,
            "marker": marker,
            "dash": dash,
            "side": side,
        }
        for label, case_name, side, colour, marker, dash in THREADS_SERIES
    ]
    return record, counts, series


def threads_caption(record):
    start = record.get("machine", "load_average", "start", 0, kind="number")
    end = record.get("machine", "load_average", "end", 0, kind="number")
    note = record.get("settings", "note", kind="text").strip()
    return (
        "Calls per second of all threads together against the number of threads, each thread making the same "
        "calls, the GIL off; dotted lines: each series' ideal, one thread's rate times the threads; log scales. "
        "The fresh-phrase floor is a C function that does nothing but return a fresh copy of "
        "`display_time(3661)`'s phrase (`benchmarks/callfloor.cpp`); the token pair is "
        "`decrypt_auth_token(gen_auth_token(record, key, iv), key, iv)`; plain Python is "
        "`benchmarks/baseline.py`. Medians of %d rounds. From the record `benchmarks/%s`, made by `%s`: "
        "Python %s free-threaded, `cryptography` %s; %s (%d of them for this run), load average %.1f at the "
        "start and %.1f at the end; commit %s; %s.%s"
        % (
            record.get("settings", "rounds", kind="number"),
            os.path.basename(record.path),
            THREADS_COMMAND,
            record.get("python", kind="text"),
            record.get("cryptography", kind="text"),
            machine_text(record),
            record.get("machine", "available_processors", kind="number"),
            start,
            end,
            short_commit(record) or "not recorded",
            record.get("date", kind="text")[:10],
            " " + note if note else "",
        )
    )


def marker_shape(parent, shape, x, y, colour, hollow):
    attrs = {"fill": "none" if hollow else colour, "stroke": colour, "stroke_width": 1.5}
    if shape == "circle":
        node(parent, "circle", cx=x, cy=y, r=3.6, **attrs)
    elif shape == "square":
        node(parent, "rect", x=x - 3.3, y=y - 3.3, width=6.6, height=6.6, **attrs)
    elif shape == "triangle":
        node(
            parent,
            "path",
            d="M%s %sL%s %sL%s %sZ" % tuple(map(fmt, (x, y - 4.5, x + 4.2, y + 3, x - 4.2, y + 3))),
            **attrs,
        )
    else:  # diamond
        node(
            parent,
            "path",
            d="M%s %sL%s %sL%s %sL%s %sZ" % tuple(map(fmt, (x, y - 4.8, x + 4.4, y, x, y + 4.8, x - 4.4, y))),
            **attrs,
        )


def rate_text(value):
    for scale, unit in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return "%g %s" % (round(value / scale, 3), unit)
    return "%g" % value


def draw_threads(path=None):
    path = os.path.join(BENCHMARKS, THREADS_RECORD) if path is None else path
    if not os.path.exists(path):
        raise RecordError("%s: no such record (`%s` writes it)" % (relative(path), THREADS_COMMAND))
    record, counts, series = read_threads(path)
    caption = threads_caption(record)

    width = 760
    left = 74
    label_room = max(text_width(s["label"], SMALL) for s in series) + 22
    right = width - label_room
    top = 56
    plot_height = 400
    bottom = top + plot_height
    height = bottom + 54

    ideal_top = max(s["rates"][0] * counts[-1] / counts[0] for s in series)
    all_rates = [r for s in series for r in s["rates"]] + [ideal_top]
    y_low, y_high = tick_span(min(all_rates), max(all_rates), steps=(1, 2, 5), margin=1.3)

    def x_of(n):
        span = math.log2(counts[-1]) - math.log2(counts[0])
        return left + (right - left - 10) * (math.log2(n) - math.log2(counts[0])) / span

    def y_of(rate):
        return bottom - plot_height * (math.log10(rate) - math.log10(y_low)) / (math.log10(y_high) - math.log10(y_low))

    root = svg_root(
        width,
        height,
        "Calls per second against threads on the free-threaded CPython 3.13",
        caption.replace("`", ""),
    )
    ink = node(root, "g", fill="currentColor")
    grid = node(root, "g", stroke="currentColor")
    for value in log_ticks(y_low, y_high, steps=(1, 2, 5)):
        y = y_of(value)
        decade = abs(math.log10(value) - round(math.log10(value))) < 1e-9
        node(grid, "line", x1=left, x2=right, y1=y, y2=y, stroke_opacity=0.22 if decade else 0.08)
        if decade:
            node(ink, "text", rate_text(value), x=left - 8, y=y + 4, text_anchor="end", font_size=SMALL)
    for n in counts:
        x = x_of(n)
        node(grid, "line", x1=x, x2=x, y1=top, y2=bottom, stroke_opacity=0.12)
        node(ink, "text", str(n), x=x, y=bottom + 16, text_anchor="middle", font_size=SMALL)
    node(
        grid,
        "rect",
        x=left,
        y=top,
        width=right - left,
        height=plot_height,
        fill="none",
        stroke_opacity=0.4,
        **{"class": "plot"},
    )
    node(ink, "text", "threads (log scale)", x=(left + right) / 2, y=bottom + 38, text_anchor="middle")
    axis = node(ink, "text", "calls per second, all threads (log scale)", text_anchor="middle")
    axis.set("transform", "translate(16 %s) rotate(-90)" % fmt((top + bottom) / 2))

    # The legend of the line styles, above the plot.
    legend = node(root, "g")
    lx = left
    for text, style, marker in (
        ("the module", {"stroke_width": 2}, "filled"),
        ("the floor", {"stroke_width": 6, "stroke_opacity": 0.45}, None),
        ("plain Python", {"stroke_width": 2, "stroke_dasharray": "7 4"}, "hollow"),
        ("ideal: one thread's rate × threads", {"stroke_width": 1.3, "stroke_dasharray": "1.5 3"}, None),
    ):
        node(legend, "line", x1=lx, x2=lx + 30, y1=30, y2=30, stroke="currentColor", **style)
        if marker:
            marker_shape(legend, "circle", lx + 15, 30, "currentColor", marker == "hollow")
        node(ink, "text", text, x=lx + 36, y=34, font_size=SMALL)
        lx += 36 + text_width(text, SMALL) + 18

    # The floor first, as a broad pale band that the module's lines cross.
    for s in sorted(series, key=lambda s: s["side"] != "floor"):
        colour = s["colour"]
        first = s["rates"][0]
        node(
            root,
            "line",
            x1=x_of(counts[0]),
            y1=y_of(first),
            x2=x_of(counts[-1]),
            y2=y_of(first * counts[-1] / counts[0]),
            stroke=colour,
            stroke_width=1.3,
            stroke_dasharray="1.5 3",
            stroke_opacity=0.75,
        )
        points = " ".join("%s,%s" % (fmt(x_of(n)), fmt(y_of(r))) for n, r in zip(counts, s["rates"]))
        floor = s["side"] == "floor"
        line = node(
            root,
            "polyline",
            points=points,
            fill="none",
            stroke=colour,
            stroke_width=6 if floor else 2,
            stroke_opacity=0.45 if floor else 1,
            stroke_linejoin="round",
            **{"class": "series"},
        )
        if s["dash"]:
            line.set("stroke-dasharray", s["dash"])
        for n, r in zip(counts, s["rates"]):
            marker_shape(root, s["marker"], x_of(n), y_of(r), colour, hollow=s["side"] == "python")

    ends = [y_of(s["rates"][-1]) for s in series]
    placed = spread_labels(ends, 14, top + 6, bottom - 2)
    x_end = x_of(counts[-1])
    for s, wanted, y in zip(series, ends, placed):
        node(
            root,
            "polyline",
            points="%s,%s %s,%s %s,%s" % tuple(map(fmt, (x_end + 6, wanted, x_end + 12, y, x_end + 16, y))),
            fill="none",
            stroke=s["colour"],
            stroke_width=1,
        )
        node(root, "text", s["label"], x=x_end + 19, y=y + 4, font_size=SMALL, fill=s["colour"])
    return {"svg": ET.tostring(root, encoding="unicode"), "caption": caption, "sources": [record.path]}


CHARTS = {"cost": draw_cost, "threads": draw_threads}


def draw(name):
    """The chart `name` from the committed records: {svg, caption, sources}."""
    return CHARTS[name]()


def main(argv):
    if len(argv) != 1:
        print("usage: python3 docs/charts.py OUTDIR", file=sys.stderr)
        return 2
    os.makedirs(argv[0], exist_ok=True)
    for name in CHARTS:
        try:
            chart = draw(name)
        except RecordError as exc:
            print("charts: %s" % exc, file=sys.stderr)
            return 1
        path = os.path.join(argv[0], name + ".svg")
        with open(path, "w", encoding="utf-8") as f:
            f.write(chart["svg"] + "\n")
        print("charts: wrote %s" % path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
