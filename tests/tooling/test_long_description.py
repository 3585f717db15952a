"""The package index's description: the README's first part, as setup.py
makes it, rendered the way the index renders it, with no dead link.

The project has no public address, so a relative link (to docs/security.md,
say) would lead nowhere on the package page: every link must be absolute
or point at an element of the same page. A copy of the suite without the
source tree (a wheel's test run) has no setup.py to check.
"""

import os
import re
import runpy
import sys
import types
from html.parser import HTMLParser

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SETUP_PY = os.path.join(ROOT, "setup.py")

pytestmark = pytest.mark.skipif(not os.path.exists(SETUP_PY), reason="needs the source tree's setup.py")

ABSOLUTE = re.compile(r"^[a-z][a-z0-9+.-]*:", re.IGNORECASE)


@pytest.fixture(scope="module")
def setup_py():
    return types.SimpleNamespace(**runpy.run_path(SETUP_PY, run_name="veltrane_setup"))


@pytest.fixture(scope="module")
def readme():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return f.read()


@pytest.fixture(scope="module")
def render():
    # The renderer (readme_renderer, what the index and `twine check` use)
    # is installed for CPython on x86-64 only (requirements-test.txt): its
    # sanitizer is native code without wheels for every processor here.
    markdown = pytest.importorskip("readme_renderer.markdown", reason="readme_renderer is not installed here")

    def run(text):
        html = markdown.render(text)
        assert html is not None, "the description does not render"
        return html

    return run


class Links(HTMLParser):
    """The link targets (href, src), element ids and text of an HTML text."""

    def __init__(self, html):
        super().__init__()
        self.targets, self.ids, self.text = [], set(), []
        self.feed(html)
        self.text = "".join(self.text)

    def handle_data(self, data):
        self.text.append(data)

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ("href", "src") and value is not None:
                self.targets.append((tag, value))
            elif name in ("id", "name") and value:
                self.ids.add(value)


def dead_links(html):
    links = Links(html)
    return [
        target
        for _, target in links.targets
        if not ABSOLUTE.match(target) and not (target.startswith("#") and target[1:] in links.ids)
    ]


def test_the_description_renders_with_no_dead_link(setup_py, readme, render):
    html = render(setup_py.package_description(readme))
    assert dead_links(html) == []
    # The first screen: the install lines of CPython and of PyPy, and
    # nothing for work on a clone, nor what goes stale with the upload.
    text = Links(html).text
    for line in ("pip install veltrane", "pip install --only-binary cryptography veltrane"):
        assert line in text
    for line in ("make ", "clone", "Until the first upload"):
        assert line not in text
    # The security summary is on the page; the README's table of pages is not.
    assert "not confidential" in text
    assert "docs/getting-started.md" not in html


def test_the_check_sees_dead_links(render):
    # What the test above would miss if its parsing were wrong: a link to a
    # file, an anchor with no element, and an image of the tree are dead; an
    # absolute address is not.
    html = render("# A\n\n[a](docs/a.md) [b](#nowhere) ![c](docs/c.png) [d](https://example.invalid/)\n")
    dead = dead_links(html)
    assert [dead[0], dead[2]] == ["docs/a.md", "docs/c.png"] and len(dead) == 3
    # The renderer may prefix anchors (user-content-), so only their end is the same.
    assert dead[1].startswith("#") and dead[1].endswith("nowhere")


def test_links_to_files_keep_their_text(setup_py):
    readme = (
        "# x\n\nSee the [notes](docs/security.md), [SECURITY.md](SECURITY.md), "
        "[a site](https://example.invalid/) and [above](#x).\n\n"
        + setup_py.DESCRIPTION_END
        + " -->\n\n[more](docs/api.md)\n"
    )
    assert setup_py.package_description(readme) == (
        "# x\n\nSee the notes (`docs/security.md` in the source distribution), "
        "SECURITY.md (in the source distribution), [a site](https://example.invalid/) and [above](#x).\n"
    )


def test_a_readme_without_the_end_is_refused(setup_py):
    with pytest.raises(ValueError, match="package description has no end"):
        setup_py.package_description("# x\n\nno end\n")


@pytest.mark.skipif(sys.version_info < (3, 8), reason="importlib.metadata is new in Python 3.8")
def test_the_installed_metadata_carries_it(setup_py, readme):
    # The build gives the index this text, and not the README whole.
    import importlib.metadata

    metadata = importlib.metadata.metadata("veltrane")
    description = metadata.get_payload() or metadata["Description"]
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert description.strip() == setup_py.package_description(readme).strip()
