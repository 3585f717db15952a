"""How positional and keyword arguments bind to the parameters of the
positional-or-keyword functions, and the TypeError texts when they do not.
Shown on display_time; the token tests cover the three-parameter rows."""

import sys
import traceback

import pytest

import veltrane

FOUR_PARTS = 86400 + 3600 + 60 + 1
QUALNAME = "veltrane.display_time"


class Name(str):
    """A keyword name of a text subclass."""


def fresh(text):
    """`text` as a new, not interned string object."""
    return "".join(list(text))


def entries(exc, qualname):
    return [f for f in traceback.extract_tb(exc.__traceback__) if f.name == qualname]


AT_LEAST = "display_time() takes at least 1 positional argument (0 given)"
AT_MOST = "display_time() takes at most 2 positional arguments ({} given)"
UNEXPECTED = "display_time() got an unexpected keyword argument '{}'"
MULTIPLE = "display_time() got multiple values for keyword argument '{}'"
NOT_TEXT = "display_time() keywords must be strings"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, AT_LEAST),
        ((), {"granularity": 1}, AT_LEAST),
        ((), {"granularity": 1, "count": 2}, AT_LEAST),
        ((1, 2, 3), {}, AT_MOST.format(3)),
        ((1, 2, 3, 4), {"count": 1}, AT_MOST.format(4)),
        ((5,), {"granularity": 1, "count": 2}, UNEXPECTED.format("count")),
        ((5,), {"Granularity": 1}, UNEXPECTED.format("Granularity")),
        ((5,), {"gr\u00e4nularity": 1}, UNEXPECTED.format("gr\u00e4nularity")),
        ((), {"seconds": 5, "x": 1, "y": 2}, UNEXPECTED.format("x")),
        ((5,), {"x": 2, "seconds": 1}, UNEXPECTED.format("x")),
        ((5,), {"seconds": 1}, MULTIPLE.format("seconds")),
        ((5,), {"seconds": 1, "x": 2}, MULTIPLE.format("seconds")),
        ((5,), {"granularity": 3, "seconds": 1}, MULTIPLE.format("seconds")),
        ((5, 2), {"granularity": 3}, MULTIPLE.format("granularity")),
        ((5,), {Name("count"): 1}, UNEXPECTED.format("count")),
        ((5,), {Name("seconds"): 1}, MULTIPLE.format("seconds")),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        veltrane.display_time(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert len(entries(info.value, QUALNAME)) == 1


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {"seconds": 60}, "1 minute"),
        ((FOUR_PARTS,), {"granularity": 3}, "1 day, 1 hour, 1 minute"),
        ((), {"granularity": None, "seconds": FOUR_PARTS}, "1 day, 1 hour, 1 minute, 1 second"),
        ((), {fresh("seconds"): FOUR_PARTS, fresh("granularity"): 1}, "1 day"),
        ((), {Name("seconds"): FOUR_PARTS, Name("granularity"): 1}, "1 day"),
        ((60,), {}, "1 minute"),
        ((FOUR_PARTS, None), {}, "1 day, 1 hour, 1 minute, 1 second"),
    ],
)
def test_display_time_binds(args, kwargs, expected):
    assert veltrane.display_time(*args, **kwargs) == expected


def test_keywords_pass_the_callers_objects():
    seen = []

    class Seconds:
        def __floordiv__(self, count):
            seen.append(self)
            return 0

    class Granularity:
        def __index__(self):
            seen.append(self)
            return 0

    seconds, granularity = Seconds(), Granularity()
    assert veltrane.display_time(granularity=granularity, seconds=seconds) == ""
    assert seen == [seconds] * 5 + [granularity]


def test_empty_keyword_dictionary_changes_nothing():
    assert veltrane.display_time(60, **{}) == "1 minute"
    with pytest.raises(TypeError) as info:
        veltrane.display_time(**{})
    assert str(info.value) == AT_LEAST


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((5,), {1: 2}, NOT_TEXT),
        ((5,), {1: 2, "count": 1}, NOT_TEXT),
        ((5,), {"count": 1, 1: 2}, UNEXPECTED.format("count")),
        ((5,), {"granularity": 1, 1: 2}, NOT_TEXT),
        ((), {1: 2}, AT_LEAST),
    ],
)
def test_keyword_names_that_are_not_text(args, kwargs, message, raised):
    exc = raised(lambda: veltrane.display_time(*args, **kwargs))
    assert type(exc) is TypeError
    if sys.version_info >= (3, 9):
        # The interpreter refuses such a call before the module sees it.
        expected = raised(lambda: sorted([], **{1: 2}))
        assert str(exc) == str(expected)
        assert entries(exc, QUALNAME) == []
    else:
        assert str(exc) == message
        assert len(entries(exc, QUALNAME)) == 1
