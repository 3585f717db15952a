"""How positional and keyword arguments bind to the parameters of the
positional-or-keyword functions, and the TypeError texts when they do not."""

import sys
import traceback

import pytest

import veltrane

KEY = bytes(range(16))
IV = bytes(range(100, 116))
FOUR_PARTS = 86400 + 3600 + 60 + 1
QUALNAMES = {
    name: "veltrane." + name for name in ("display_time", "gen_auth_token", "decrypt_auth_token")
}


class Name(str):
    """A keyword name of a text subclass."""


def fresh(text):
    """`text` as a new, not interned string object."""
    return "".join(list(text))


def entries(exc, qualname):
    return [f for f in traceback.extract_tb(exc.__traceback__) if f.name == qualname]


AT_LEAST = "display_time() takes at least 1 positional argument (0 given)"
EXACTLY = "{}() takes exactly 3 positional arguments ({} given)"
UNEXPECTED = "{}() got an unexpected keyword argument '{}'"
MULTIPLE = "{}() got multiple values for keyword argument '{}'"


@pytest.mark.parametrize(
    "function, args, kwargs, message",
    [
        ("display_time", (), {}, AT_LEAST),
        ("display_time", (), {"granularity": 1}, AT_LEAST),
        ("display_time", (), {"granularity": 1, "count": 2}, AT_LEAST),
        ("display_time", (1, 2, 3), {},
         "display_time() takes at most 2 positional arguments (3 given)"),
        ("display_time", (1, 2, 3, 4), {"count": 1},
         "display_time() takes at most 2 positional arguments (4 given)"),
        ("display_time", (5,), {"granularity": 1, "count": 2},
         UNEXPECTED.format("display_time", "count")),
        ("display_time", (5,), {"Granularity": 1}, UNEXPECTED.format("display_time", "Granularity")),
        ("display_time", (5,), {"gr\u00e4nularity": 1},
         UNEXPECTED.format("display_time", "gr\u00e4nularity")),
        ("display_time", (), {"seconds": 5, "x": 1, "y": 2}, UNEXPECTED.format("display_time", "x")),
        ("display_time", (5,), {"x": 2, "seconds": 1}, UNEXPECTED.format("display_time", "x")),
        ("display_time", (5,), {"seconds": 1}, MULTIPLE.format("display_time", "seconds")),
        ("display_time", (5,), {"seconds": 1, "x": 2}, MULTIPLE.format("display_time", "seconds")),
        ("display_time", (5,), {"granularity": 3, "seconds": 1},
         MULTIPLE.format("display_time", "seconds")),
        ("display_time", (5, 2), {"granularity": 3}, MULTIPLE.format("display_time", "granularity")),
        ("display_time", (5,), {Name("count"): 1}, UNEXPECTED.format("display_time", "count")),
        ("display_time", (5,), {Name("seconds"): 1}, MULTIPLE.format("display_time", "seconds")),
        ("gen_auth_token", (), {}, EXACTLY.format("gen_auth_token", 0)),
        ("gen_auth_token", (1, 2), {}, EXACTLY.format("gen_auth_token", 2)),
        ("gen_auth_token", (1, 2, 3, 4), {}, EXACTLY.format("gen_auth_token", 4)),
        ("gen_auth_token", (), {"token_data": 1, "iv": 2}, EXACTLY.format("gen_auth_token", 1)),
        ("gen_auth_token", (), {"key": 1, "iv": 2}, EXACTLY.format("gen_auth_token", 0)),
        # The missing iv is reported before the unexpected keyword.
        ("gen_auth_token", (), {"token_data": 1, "key": 2, "data": 3},
         EXACTLY.format("gen_auth_token", 2)),
        ("gen_auth_token", (1,), {"key": 2, "iv": 3, "token_data": 4},
         MULTIPLE.format("gen_auth_token", "token_data")),
        ("gen_auth_token", (1, 2, 3), {"key": 5}, MULTIPLE.format("gen_auth_token", "key")),
        ("gen_auth_token", (1, 2, 3), {"x": 5}, UNEXPECTED.format("gen_auth_token", "x")),
        ("decrypt_auth_token", (b"",), {"key": KEY, "iv": IV, "data": b""},
         MULTIPLE.format("decrypt_auth_token", "data")),
        ("decrypt_auth_token", (), {"data": 1, "key": 2, "iv": 3, "extra": 4},
         UNEXPECTED.format("decrypt_auth_token", "extra")),
        ("decrypt_auth_token", (1,), {"iv": 3}, EXACTLY.format("decrypt_auth_token", 1)),
        ("decrypt_auth_token", (1,), {"key": 2}, EXACTLY.format("decrypt_auth_token", 2)),
        ("decrypt_auth_token", (1,), {"token_data": 2, "key": 3, "iv": 4},
         UNEXPECTED.format("decrypt_auth_token", "token_data")),
    ],
)
def test_binding_errors(function, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(veltrane, function)(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert len(entries(info.value, QUALNAMES[function])) == 1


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
    with pytest.raises(TypeError) as info:
        veltrane.gen_auth_token(1, 2, **{})
    assert str(info.value) == EXACTLY.format("gen_auth_token", 2)


PADDED_EMPTY_RECORD = b"{}" + b" " * 62


@pytest.mark.parametrize(
    "kwargs_of",
    [
        lambda token: ({"token_data": {}, "key": KEY, "iv": IV}, {"data": token, "key": KEY, "iv": IV}),
        lambda token: ({"iv": IV, "key": KEY, "token_data": {}}, {"iv": IV, "key": KEY, "data": token}),
        lambda token: ({fresh("key"): KEY, fresh("token_data"): {}, fresh("iv"): IV},
                       {Name("iv"): IV, Name("data"): token, Name("key"): KEY}),
    ],
)
def test_token_functions_bind_keywords(kwargs_of):
    token = veltrane.gen_auth_token({}, KEY, IV)
    seal, unseal = kwargs_of(token)
    assert veltrane.gen_auth_token(**seal) == token
    assert veltrane.decrypt_auth_token(**unseal) == PADDED_EMPTY_RECORD
    assert veltrane.gen_auth_token({}, iv=IV, key=KEY) == token
    assert veltrane.decrypt_auth_token(token, KEY, iv=IV) == PADDED_EMPTY_RECORD


@pytest.mark.parametrize(
    "function, args, kwargs, message",
    [
        ("display_time", (5,), {1: 2}, "display_time() keywords must be strings"),
        ("display_time", (5,), {1: 2, "count": 1}, "display_time() keywords must be strings"),
        ("display_time", (5,), {"count": 1, 1: 2}, UNEXPECTED.format("display_time", "count")),
        ("display_time", (5,), {"granularity": 1, 1: 2}, "display_time() keywords must be strings"),
        ("display_time", (), {1: 2}, AT_LEAST),
        ("gen_auth_token", (1, 2, 3), {1: 2}, "gen_auth_token() keywords must be strings"),
        ("decrypt_auth_token", (1,), {"key": 2, "iv": 3, 1: 2},
         "decrypt_auth_token() keywords must be strings"),
    ],
)
def test_keyword_names_that_are_not_text(function, args, kwargs, message, raised):
    exc = raised(lambda: getattr(veltrane, function)(*args, **kwargs))
    assert type(exc) is TypeError
    if sys.version_info >= (3, 9):
        # The interpreter refuses such a call before the module sees it.
        expected = raised(lambda: sorted([], **{1: 2}))
        assert str(exc) == str(expected)
        assert entries(exc, QUALNAMES[function]) == []
    else:
        assert str(exc) == message
        assert len(entries(exc, QUALNAMES[function])) == 1
