"""Sphinx configuration of the documentation site (`make docs`).

The pages are the Markdown files of this directory, read by MyST; the site
builds offline (no inventory of another project is fetched, and nothing is
imported from the module: the API page is written out, so the site needs no
build of it). `make docs` runs sphinx-build with -W -n: every warning and
every cross-reference that resolves to nothing fails the build.
"""

project = "veltrane"
author = "veltrane developers"
copyright = "veltrane developers"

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
html_title = "veltrane"
html_show_sourcelink = False
html_copy_source = False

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
