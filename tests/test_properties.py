"""Properties over random inputs.

- display_time against the plain-Python functions of benchmarks/baseline.py,
  over integers of any size, floats of every kind, other number types and
  granularities of every kind. The two differ only where the module
  converts the granularity itself: a value beyond the signed size range
  raises OverflowError instead of being clamped as slicing would clamp it.
- display_time's fast paths (the unit table bound at load, with a plain int
  or float) against its generic path (an equal table bound anew): the same
  results and the same errors.
- The binding rules against a model of them in plain Python (calling.py's
  model_binding, which looks parameters up in the caller's dictionary), over
  random positional and keyword arguments, unknown names, parameters given
  twice and keys that look like parameter names (str subclasses with a hash
  or an equality of their own, and keys that are not text) or misbehave once
  the dictionary is built (a hash that raises or changes, two keys equal to
  one name, a key whose comparison deletes it from the dictionary), for
  every way of calling.
- Tokens: round trips over random JSON values and keys of all three AES
  sizes, each token equal to the plain-Python one.
"""

import contextlib
import decimal
import json
import operator
import os
import random
import sys
import warnings
from fractions import Fraction

from hypothesis import example, given, settings
from hypothesis import strategies as st

from calling import CALLING_WAYS, SIGNATURES, Alias, LateHash, OwnHash, Remover, Twin, armed, model_binding, rebuild
from interpreter import ON_PYPY, PYPY_LACKS

import veltrane

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "benchmarks"))
import baseline  # the plain-Python functions

# Speed is no property here, and the sanitizer and valgrind runs are slow;
# VELTRANE_CHECK_SCALE scales the number of examples.
SCALE = float(os.environ.get("VELTRANE_CHECK_SCALE", "1"))
SETTINGS = settings(deadline=None, max_examples=max(10, int(300 * SCALE)))


def outcome(function, *args, **kwargs):
    """The result, or the type and text of the exception raised."""
    try:
        return ("result", function(*args, **kwargs))
    except Exception as exc:  # comparing whatever is raised
        return ("error", type(exc), str(exc))


# --- display_time against the model ----------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return "Index(%r)" % (self.value,)


class SliceStop:
    """Hands the model's slice the granularity as the module converts it:
    through the index conversion, with OverflowError outside the signed size
    range where slicing would clamp."""

    def __init__(self, granularity):
        self.granularity = granularity
        self.error = None

    def __index__(self):
        try:
            stop = operator.index(self.granularity)
        except TypeError as error:
            self.error = error
            raise
        if not -sys.maxsize - 1 <= stop <= sys.maxsize:
            raise OverflowError("beyond the signed size range")
        return int(stop)


def model_phrase(seconds, granularity):
    if granularity is None:
        return baseline.display_time(seconds, granularity)
    stop = SliceStop(granularity)
    try:
        return baseline.display_time(seconds, stop)
    except TypeError:
        # PyPy's slicing puts a text of its own in place of the conversion's.
        if stop.error is not None:
            raise stop.error from None
        raise


def assert_same_outcome(actual, expected):
    if actual[0] == "error" and actual[1] is OverflowError:
        # The model's text for it is its own.
        assert expected[:2] == actual[:2]
    else:
        assert actual == expected


class Sticky(int):
    """An int that keeps its type through the phrase's arithmetic and
    formats itself its own way."""

    def __floordiv__(self, other):
        return Sticky(int(self) // other)

    def __mul__(self, other):
        return Sticky(int(self) * other)

    def __sub__(self, other):
        return Sticky(int(self) - other)

    def __format__(self, format_spec):
        return "<%d>" % self


class FloatSub(float):
    pass


class IntSub(int):
    pass


EDGE = 2**63
integers = st.one_of(
    st.integers(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.integers(min_value=EDGE - 2 * 604800, max_value=EDGE + 2 * 604800),
    st.integers(min_value=-EDGE - 2 * 604800, max_value=-EDGE + 2 * 604800),
    st.sampled_from([EDGE - 1, EDGE, -EDGE, -EDGE - 1, 2**64, -(2**64), 0, 1, -1]),
)
floats = st.one_of(
    st.floats(),  # nan, infinities and subnormals included
    st.sampled_from(
        [
            float("nan"),
            float("inf"),
            float("-inf"),
            5e-324,
            -5e-324,
            2.2250738585072014e-308,
            1.7976931348623157e308,
            -1.7976931348623157e308,
            -0.0,
            0.5,
            59.5,
            2.0**63,
            -(2.0**63),
        ]
    ),
)
other_numbers = st.one_of(
    st.booleans(),
    st.fractions(),
    st.decimals(),
    st.builds(IntSub, integers),
    st.builds(Sticky, integers),
    st.builds(FloatSub, floats),
)
granularities = st.one_of(
    st.none(),
    st.integers(min_value=-7, max_value=7),
    st.integers(),
    st.booleans(),
    st.sampled_from([sys.maxsize, sys.maxsize + 1, -sys.maxsize - 1, -sys.maxsize - 2, 2**64, -(2**64)]),
    st.builds(Index, st.integers(min_value=-7, max_value=7) | st.integers()),
    st.floats(allow_nan=False) | st.just("2") | st.builds(Index, st.just(2.0)),
)


@SETTINGS
@given(seconds=integers | floats | other_numbers, granularity=granularities)
def test_phrase_matches_the_plain_python_one(seconds, granularity):
    with decimal.localcontext():
        expected = outcome(model_phrase, seconds, granularity)
    with decimal.localcontext():
        actual = outcome(veltrane.display_time, seconds, granularity)
    assert_same_outcome(actual, expected)


def with_generic_table(function, *args):
    """function(*args) with `intervals` rebound to a table equal to the one
    bound at load, which the fast paths do not take."""
    loaded = veltrane.intervals
    veltrane.intervals = tuple(tuple(pair) for pair in loaded)
    try:
        return function(*args)
    finally:
        veltrane.intervals = loaded


@SETTINGS
@given(seconds=integers | floats, granularity=granularities)
def test_fast_paths_match_the_generic_path(seconds, granularity):
    fast = outcome(veltrane.display_time, seconds, granularity)
    generic = with_generic_table(outcome, veltrane.display_time, seconds, granularity)
    assert fast == generic


try:
    if ON_PYPY:
        raise ImportError(PYPY_LACKS["testcapi"])
    from _testcapi import unicode_legacy_string  # 3.7 to 3.11
except ImportError:
    unicode_legacy_string = None


class Letters(str):
    """A unit name with a singular of its own."""

    def rstrip(self, chars=None):
        return str.rstrip(self, chars).upper()


def unit_name(kind, text):
    if kind == "legacy" and unicode_legacy_string:
        # Text in the form that predates compact strings, not yet converted:
        # its characters are only readable through the text API.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return unicode_legacy_string(text)
    return Letters(text) if kind == "subclass" else text


unit_names = st.tuples(
    st.sampled_from(["plain", "subclass"] + (["legacy"] if unicode_legacy_string else [])),
    st.sampled_from(["weeks", "days", "s", "", "ss", "minutes", "fortnights", "éons"]) | st.text(max_size=4),
)
unit_tables = st.tuples(
    st.lists(
        st.tuples(unit_names, st.integers(min_value=1, max_value=10**6) | st.sampled_from([Fraction(3, 2), 0.5])),
        max_size=6,
    ),
    st.sampled_from(["tuple", "list"]),
)


@SETTINGS
@given(seconds=integers | floats | st.fractions(), granularity=st.none() | st.integers(-7, 7), table=unit_tables)
@example(seconds=7260, granularity=None, table=([(("legacy", "hours"), 3600), (("legacy", "minutes"), 60)], "list"))
def test_any_unit_table_matches_the_plain_python_phrase(seconds, granularity, table):
    units, shape = table
    container = tuple if shape == "tuple" else list

    def build():
        # Made anew for each side: a legacy string changes form once read.
        return container((unit_name(kind, text), count) for (kind, text), count in units)

    saved_model, saved_module = baseline.intervals, veltrane.intervals
    try:
        baseline.intervals = build()
        expected = outcome(model_phrase, seconds, granularity)
        veltrane.intervals = build()
        actual = outcome(veltrane.display_time, seconds, granularity)
    finally:
        baseline.intervals, veltrane.intervals = saved_model, saved_module
    assert_same_outcome(actual, expected)


# --- binding ---------------------------------------------------------------


class Text(str):
    """A keyword name of a text subclass: matched by its text."""


class NoCase:
    """Not text, but hashes and compares like its lower-case text."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text.lower())

    def __eq__(self, other):
        return str(other).lower() == self.text.lower()

    def __repr__(self):
        return "NoCase(%r)" % (self.text,)


KEY16, KEY32, IV = bytes(range(16)), bytes(range(32)), bytes(range(16, 32))
TOKEN = veltrane.gen_auth_token({"a": 1}, KEY16, IV)
# Values that make each parameter's role visible in the result or the error.
VALUES = [3661, 90061, 7200, 1, -3, None, {"a": 1}, [1, "é"], KEY16, KEY32, IV, TOKEN, b"", "x"]
NAMES = ["seconds", "granularity", "token_data", "data", "key", "iv", "count", "Seconds", "IV", "ivs", ""]
keyword_names = st.sampled_from(NAMES) | st.sampled_from(NAMES).map(Text)
if not ON_PYPY:
    # docs/interpreters.md: PyPy binds such keys itself before the module
    # runs, refusing the ones that are not text, and hashes and compares the
    # keys again (tests/test_binding.py shows that its own functions do too).
    keyword_names |= (
        st.sampled_from(NAMES).map(OwnHash)
        | st.sampled_from(NAMES).map(Alias)
        | st.sampled_from(NAMES).map(NoCase)
        | st.sampled_from([1, b"key", None])
        # Misbehaving once the dictionary is built: hashes that raise or
        # change, twins that both equal one name, keys that delete
        # themselves from the dictionary when compared.
        | st.builds(LateHash, st.sampled_from(NAMES), st.sampled_from(["raise", "other"]))
        | st.builds(Twin, st.sampled_from(NAMES), st.sampled_from(NAMES))
        | st.builds(Remover, st.sampled_from(NAMES), st.sampled_from(NAMES))
    )


def calling_ways():
    """The ways of calling that this interpreter offers, by name."""
    ways = ["python"]
    if not ON_PYPY:
        ways.append("PyObject_Call")
        try:
            import _testcapi  # noqa: F401
        except ImportError:
            pass
        else:
            ways.append("fastcall_dict")
            if sys.version_info >= (3, 8):  # 3.7's asserts that names are text
                ways.append("vectorcall")
    return ways


# The three faults of a binding that hashed every key again, on a snapshot
# (CPython: PyPy hashes the keys again itself).
HOSTILE_EXAMPLES = [
    dict(name="display_time", args=[], kwargs={LateHash("seconds"): 60}, way="python"),
    dict(name="display_time", args=[], kwargs={LateHash("seconds", "other"): 60}, way="python"),
    dict(
        name="gen_auth_token",
        args=[],
        kwargs={"token_data": 1, "key": KEY16, Twin("key", "iv"): IV, Twin("key", "iv"): KEY16},
        way="python",
    ),
    dict(
        name="display_time",
        args=[],
        kwargs={Remover("granularity", "seconds"): 1, "seconds": 90061},
        way="PyObject_Call",
    ),
]


def hostile_examples(test):
    for case in [] if ON_PYPY else HOSTILE_EXAMPLES:
        test = example(**case)(test)
    return test


@SETTINGS
@given(
    name=st.sampled_from(sorted(SIGNATURES)),
    args=st.lists(st.sampled_from(VALUES), max_size=4),
    kwargs=st.dictionaries(keyword_names, st.sampled_from(VALUES), max_size=4),
    way=st.sampled_from(calling_ways()),
)
@hostile_examples
def test_binding_matches_the_model(name, args, kwargs, way):
    function = getattr(veltrane, name)
    # Each side gets a dictionary of its own: a Remover changes the one it is
    # in. The keys stay quiet where the module gets another dictionary than
    # the caller's, one that the interpreter builds, comparing the keys:
    # from the names of a vector call, and from 3.9 for `**` in Python code.
    model_kwargs, call_kwargs = rebuild(kwargs), rebuild(kwargs)
    quiet = way == "vectorcall" or (way == "python" and sys.version_info >= (3, 9))
    with contextlib.nullcontext() if quiet else armed():
        bound = outcome(model_binding, name, args, model_kwargs)
        actual = outcome(CALLING_WAYS[way], function, args, call_kwargs)
    if bound[0] == "error":
        assert actual == bound
    elif isinstance(bound[1], str):
        assert actual == ("error", TypeError, bound[1])
    else:
        # The same call with the model's binding, positionally.
        assert actual == outcome(function, *bound[1])


# --- tokens -----------------------------------------------------------------

json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False, allow_infinity=False) | st.text(),
    lambda children: st.lists(children, max_size=5) | st.dictionaries(st.text(), children, max_size=5),
    max_leaves=30,
)
keys = st.sampled_from([16, 24, 32]).flatmap(lambda size: st.binary(min_size=size, max_size=size))
ivs = st.binary(min_size=16, max_size=16)


@settings(SETTINGS, max_examples=max(10, int(100 * SCALE)))
@given(value=json_values, key=keys, iv=ivs)
def test_token_round_trip(value, key, iv):
    token = veltrane.gen_auth_token(value, key, iv)
    assert token == baseline.gen_auth_token(value, key, iv)
    plaintext = veltrane.decrypt_auth_token(token, key, iv)
    serialised = json.dumps(value, ensure_ascii=False).encode("utf-8")
    assert len(token) == len(plaintext) == (len(serialised) // 64 + 1) * 64
    assert plaintext == serialised + b" " * (len(plaintext) - len(serialised))
    assert json.loads(plaintext.decode("utf-8")) == value


surrogate_text = st.tuples(st.text(), st.sampled_from(["\ud800", "\udbff", "\udc00", "\udfff"]), st.text()).map("".join)


@SETTINGS
@given(text=surrogate_text, key=keys, iv=ivs)
def test_unencodable_text_fails_as_in_plain_python(text, key, iv):
    record = {"name": text}
    expected = outcome(baseline.gen_auth_token, record, key, iv)
    assert expected[:2] == ("error", UnicodeEncodeError)
    assert outcome(veltrane.gen_auth_token, record, key, iv) == expected
    assert outcome(veltrane.get_password_hash, text) == outcome(baseline.get_password_hash, text)


# --- the fuzz target ------------------------------------------------------------


def test_fuzz_target_runs_clean():
    """A short plain random run of tests/programs/fuzz_veltrane.py (scripts/fuzz.sh
    runs it for longer): results or ordinary exceptions only, and every
    binding put back."""
    import fuzz_veltrane

    namespace = dict(vars(veltrane))
    fuzz_veltrane.snapshot()
    rng = random.Random(20240601)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # deprecations of what the inputs use
        for _ in range(max(100, int(3000 * SCALE))):
            fuzz_veltrane.run_one(fuzz_veltrane.RandomSource(rng))
    assert list(vars(veltrane)) == list(namespace)
    assert all(vars(veltrane)[name] is value for name, value in namespace.items())
