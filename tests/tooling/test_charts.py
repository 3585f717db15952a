"""docs/charts.py: the site's charts, drawn from the benchmark records.

A record that a chart cannot read must stop the build with a message that
names the file, never give a chart with a series quietly missing; what it
can read must land inside the axes, with labels that do not overlap. The
records here are made up for each test, shaped as benchmarks/run.py and
benchmarks/threads.py write them.
"""

import copy
import json
import re
import xml.etree.ElementTree as ET

import pytest
from project_files import load_script

charts = load_script("docs/charts.py", "veltrane_docs_charts", "an sdist's or a wheel's copy")

SVG = "{http://www.w3.org/2000/svg}"

# (case, group, ratio, floor_ratio): one or more cases of each row of the
# chart, and a failing call, which has none.
RESULT_CASES = [
    ("display_time(0)", "display_time", 0.18, 1.25),
    ("display_time(seconds=3661, granularity=3)", "display_time", 0.08, 1.39),
    ("display_time(3661.5)", "display_time float", 0.04, 2.2),
    ("display_time(200 digits)", "display_time bigint", 0.79, 58.5),
    ("get_password_hash(short)", "crypto", 0.91, 0.93),
    ("gen_auth_token(50 B)", "crypto", 0.96, 0.96),
    ("gen_auth_token(1 MiB)", "crypto", 1.0, 1.0),
    ("decrypt_auth_token(50 B)", "crypto", 0.021, 1.02),
    ("fail: display_time() TypeError", "failure", 1.3, None),
]


def results_record(python="3.11.7", implementation="CPython"):
    return {
        "python": python,
        "implementation": implementation,
        "commit": "da564044cd384e5c2f8c2425a43e1ff9047b1a5b",
        "machine": {"cpu_model": "AMD EPYC", "nproc": 15},
        "date": "2026-12-25T09:10:14+00:00",
        "cases": [
            {"case": case, "group": group, "ratio": ratio, "floor_ratio": floor}
            for case, group, ratio, floor in RESULT_CASES
        ],
    }


THREADS = [1, 2, 4, 8, 15]


def threads_record(rate=lambda case, side, n: 1e6 * n):
    cases = []
    for name in [
        "display_time(3661)",
        "display_time(3661.5)",
        "display_time(seconds=3661, granularity=3)",
        charts.TOKEN_PAIR,
    ]:
        cells = {}
        for n in THREADS:
            rates = {side: rate(name, side, n) for side in ("module", "floor", "python")}
            cells[str(n)] = dict(rates, samples={side: [r, r] for side, r in rates.items()})
        cases.append({"name": name, "threads": cells})
    return {
        "python": "3.13.15 experimental free-threading build",
        "cryptography": "49.0.0",
        "commit": None,
        "machine": {
            "cpu_model": "AMD EPYC",
            "nproc": 15,
            "available_processors": 15,
            "load_average": {"start": [12.0, 10.0, 8.0], "end": [14.0, 11.0, 9.0]},
        },
        "date": "2027-01-04T14:00:00+00:00",
        "free_threaded": True,
        "gil_enabled": False,
        "settings": {"rounds": 5, "thread_counts": THREADS, "note": "A shared machine."},
        "cases": cases,
    }


def write(tmp_path, name, record):
    path = tmp_path / name
    path.write_text(record if isinstance(record, str) else json.dumps(record))
    return str(path)


def without(record, *keys):
    """A copy of the record with the value at `keys` removed."""
    record = copy.deepcopy(record)
    parent = record
    for key in keys[:-1]:
        parent = parent[key]
    del parent[keys[-1]]
    return record


def changed(record, value, *keys):
    record = copy.deepcopy(record)
    parent = record
    for key in keys[:-1]:
        parent = parent[key]
    parent[keys[-1]] = value
    return record


THREADS_OLD_FORMAT = {  # as benchmarks/threads.py wrote it before the charts
    "date": "2027-01-01T00:00:00+00:00",
    "python": "3.13.15",
    "free_threaded": True,
    "gil_enabled": False,
    "processors": 15,
    "rounds": 5,
    "min_time": 0.2,
    "thread_counts": [1, 2, 4, 8],
    "cases": [],
}


@pytest.mark.parametrize(
    "chart, record, expected",
    [
        ("cost", "{", "not JSON"),
        ("cost", without(results_record(), "cases", 3, "floor_ratio"), "cases[3].floor_ratio"),
        ("cost", changed(results_record(), "fast", "cases", 0, "ratio"), "cases[0].ratio is 'fast'"),
        ("cost", changed(results_record(), -0.5, "cases", 4, "ratio"), "cases[4].ratio is -0.5"),
        ("cost", changed(results_record(), [results_record()["cases"][0]], "cases"), "no case of display_time, float"),
        ("cost", without(results_record(), "machine", "nproc"), "machine.nproc"),
        ("threads", without(threads_record(), "cases", 1, "threads", "4", "python"), "cases[1].threads.4.python"),
        ("threads", changed(threads_record(), [], "cases", 0, "threads", "8", "samples", "floor"), "samples.floor"),
        ("threads", without(threads_record(), "cases", 3), "no case 'token pair"),
        ("threads", THREADS_OLD_FORMAT, "no settings"),
        ("threads", changed(threads_record(), True, "gil_enabled"), "GIL on"),
        ("threads", changed(threads_record(), [1, 4, 2], "settings", "thread_counts"), "thread_counts"),
    ],
    ids=lambda value: value if isinstance(value, str) and len(value) < 40 else "",
)
def test_a_record_it_cannot_read_stops_it_with_the_file_named(tmp_path, chart, record, expected):
    path = write(tmp_path, "results-3.11.json" if chart == "cost" else "threads-3.13t.json", record)
    draw = charts.draw_cost if chart == "cost" else charts.draw_threads
    with pytest.raises(charts.RecordError) as caught:
        draw([path]) if chart == "cost" else draw(path)
    message = str(caught.value)
    assert message.startswith(charts.relative(path) + ": "), message
    assert expected in message


def number(element, name):
    return float(element.get(name))


def test_every_figure_lies_on_its_own_panel(tmp_path):
    # Figures far from 1 on both sides (58.5 times the floor, 0.021 of plain
    # Python), from two interpreters of which one records no call floor.
    pypy = results_record("3.9.16", "PyPy")
    for case in pypy["cases"]:
        if case["case"].startswith("display_time"):
            case["floor_ratio"] = None
    paths = [write(tmp_path, "results-3.11.json", results_record()), write(tmp_path, "results-pypy3.9.json", pypy)]
    svg = ET.fromstring(charts.draw_cost(paths)["svg"])
    panels = [g for g in svg.iter(SVG + "g") if g.get("class") == "panel"]
    assert len(panels) == 2
    drawn = []
    for panel in panels:
        grid = [number(line, "x1") for line in panel.iter(SVG + "line") if line.get("x1") == line.get("x2")]
        dots = [number(circle, "cx") for circle in panel.iter(SVG + "circle")]
        assert dots and all(min(grid) <= x <= max(grid) for x in dots), (min(grid), max(grid), dots)
        drawn.append(len(dots))
    # Every case but the failing call on the right; on the left, PyPy's
    # display_time has no dots.
    assert drawn == [len(RESULT_CASES) - 1 + 4, 2 * (len(RESULT_CASES) - 1)]
    assert "no floor recorded" in [t.text for t in svg.iter(SVG + "text")]


@pytest.mark.parametrize(
    "rate",
    [
        lambda case, side, n: 2e7,  # every series ends on one rate
        lambda case, side, n: {"module": 1e7, "floor": 1.1e7, "python": 1e6}[side] * n,
    ],
    ids=["one rate", "near rates"],
)
def test_series_labels_do_not_overlap_and_the_lines_stay_in_the_plot(tmp_path, rate):
    svg = ET.fromstring(charts.draw_threads(write(tmp_path, "threads-3.13t.json", threads_record(rate)))["svg"])
    labels = {s[0] for s in charts.THREADS_SERIES}
    placed = sorted(number(t, "y") for t in svg.iter(SVG + "text") if t.text in labels)
    assert len(placed) == len(labels)
    assert all(b - a >= charts.SMALL * 1.2 for a, b in zip(placed, placed[1:])), placed
    plot = next(r for r in svg.iter(SVG + "rect") if r.get("class") == "plot")
    top, bottom = number(plot, "y"), number(plot, "y") + number(plot, "height")
    assert top <= placed[0] and placed[-1] <= bottom + charts.SMALL
    lines = [line for line in svg.iter(SVG + "polyline") if line.get("class") == "series"]
    assert len(lines) == len(labels)
    for line in lines:
        ys = [float(point.split(",")[1]) for point in re.findall(r"\S+", line.get("points"))]
        assert all(top <= y <= bottom for y in ys), ys
