"""Sphinx configuration of the documentation site (`make docs`).

The pages are the Markdown files of this directory, read by MyST; the site
builds offline (no inventory of another project is fetched, and nothing is
imported from the module: the API page is written out, so the site needs no
build of it). `make docs` runs sphinx-build with -W -n: every warning and
every cross-reference that resolves to nothing fails the build.

The charts are drawn while the pages are read, from the committed benchmark
records, by docs/charts.py (the `chart` directive below); a record that a
chart cannot read stops the build with a message that names the file.
"""

import importlib.util
import pathlib
import re

# tomllib: Python 3.11 on; the site is built with 3.13 or newer.
import tomllib

project = "veltrane"
author = "veltrane developers"
copyright = "veltrane developers"
# The version as the package metadata states it, in pyproject.toml (the site
# builds without the module, so not from an installed copy).
with open(pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml", "rb") as f:
    release = version = tomllib.load(f)["project"]["version"]

extensions = ["myst_parser"]
source_suffix = {".md": "markdown"}
root_doc = "index"
# requirements.txt pins the tools; it is no page.
exclude_patterns = ["requirements.txt"]

# Headings get anchors, so that `page.md#a-heading` links resolve, and are
# checked, the way a repository host resolves them.
myst_heading_anchors = 3
# Fenced code in the pages is Python or shell; a block marked `python` that
# holds a `>>>` session is highlighted as one.
myst_enable_extensions = ["colon_fence"]
highlight_language = "python"

html_theme = "furo"
html_title = "veltrane %s" % release
html_show_sourcelink = False
html_copy_source = False
# The charts' captions (docs/charts.py).
html_static_path = ["_static"]
html_css_files = ["charts.css"]

nitpicky = True
# The API page writes the signatures as the type stubs do. Their types are
# the interpreter's and the typing module's, documented outside this site,
# which builds offline without their inventories; every other reference
# must resolve.
nitpick_ignore = [
    ("py:class", name)
    for name in (
        "str",
        "int",
        "bytes",
        "bytearray",
        "memoryview",
        "Any",
        "Optional",
        "Tuple",
        "Union",
        "SupportsIndex",
        "_SupportsFloorDivByInt",
        "_BytesLike",
    )
]


# A release's heading in the changelog, `0.4.0 (2027-01-02)`, would get the
# id `id1`, as an id cannot start with a digit, and a new release would
# shift the numbers. Each gets `v0-4-0` instead, the same in every build,
# and its parts `v0-4-0-added`, `v0-4-0-changed` and so on.
RELEASE_HEADING = re.compile(r"(\d+\.\d+\.\d+) \(\d{4}-\d\d-\d\d\)$")


def release_anchors(app, doctree):
    from docutils import nodes

    for section in doctree.findall(nodes.section):
        match = RELEASE_HEADING.match(section[0].astext()) if section.children else None
        if match:
            anchor = "v" + match.group(1).replace(".", "-")
            renew(doctree, section, anchor)
            for part in section.findall(nodes.section, include_self=False):
                renew(doctree, part, anchor + "-" + nodes.make_id(part[0].astext()))


def renew(doctree, section, anchor):
    for old in section["ids"]:
        doctree.ids.pop(old, None)
    section["ids"] = [anchor]
    doctree.ids[anchor] = section


def load_charts():
    path = pathlib.Path(__file__).resolve().parent / "charts.py"
    spec = importlib.util.spec_from_file_location("veltrane_docs_charts", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


charts = load_charts()


def chart_directive():
    """```{chart} NAME```: the chart NAME of docs/charts.py, drawn inline
    (so that its text takes the theme's colours), with its caption."""
    from docutils import nodes
    from sphinx.util.docutils import SphinxDirective

    class Chart(SphinxDirective):
        required_arguments = 1
        has_content = False

        def run(self):
            name = self.arguments[0]
            if name not in charts.CHARTS:
                raise self.error("no chart %r; the charts: %s" % (name, ", ".join(charts.CHARTS)))
            try:
                chart = charts.draw(name)
            except charts.RecordError as exc:
                # An error of the page, which `make docs` (-W) fails on.
                raise self.error("chart %r: %s" % (name, exc)) from None
            for source in chart["sources"]:
                self.env.note_dependency(source)
            figure = nodes.figure(classes=["chart"])
            figure += nodes.raw("", chart["svg"], format="html")
            caption = nodes.caption()
            # `text` in the caption is code.
            for index, part in enumerate(chart["caption"].split("`")):
                caption += nodes.literal(part, part) if index % 2 else nodes.Text(part)
            figure += caption
            return [figure]

    return Chart


def setup(app):
    # Before the table-of-contents collector reads the ids (priority 500).
    app.connect("doctree-read", release_anchors, priority=100)
    app.add_directive("chart", chart_directive())
    return {"parallel_read_safe": True}
