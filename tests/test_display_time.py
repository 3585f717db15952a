"""display_time: the duration phrase, its arithmetic, the granularity and the
unpacking of the unit table."""

import itertools
import operator
import sys
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given
from hypothesis import strategies as st

import float_check

import veltrane
from veltrane import display_time

UNITS = (
    ("weeks", 604800),
    ("days", 86400),
    ("hours", 3600),
    ("minutes", 60),
    ("seconds", 1),
)

H_M_S = 3600 + 60 + 1


def phrase(seconds, granularity=2, units=UNITS):
    """The phrase written out in Python, as an independent oracle."""
    parts = []
    for name, count in units:
        value = seconds // count
        if value:
            seconds -= value * count
            if value == 1:
                name = name.rstrip("s")
            parts.append("{} {}".format(value, name))
    return ", ".join(parts[:granularity])


class Boom(Exception):
    pass


class Index:
    """Not an int, but convertible to one."""

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return "Index(%r)" % (self.value,)

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0,), ""),
        ((60,), "1 minute"),
        ((120,), "2 minutes"),
        ((H_M_S,), "1 hour, 1 minute"),
        ((H_M_S, 3), "1 hour, 1 minute, 1 second"),
        ((86400 + H_M_S, None), "1 day, 1 hour, 1 minute, 1 second"),
        ((2 * 604800,), "2 weeks"),
        ((604800 + 86400 + H_M_S,), "1 week, 1 day"),
        ((3 * 604800 + 2 * 86400 + 5 * 3600 + 7 * 60 + 9, None), "3 weeks, 2 days, 5 hours, 7 minutes, 9 seconds"),
        ((604800 + 1,), "1 week, 1 second"),  # zero units in between are skipped
        ((-1,), "-1 weeks, 6 days"),
        ((-604800,), "-1 weeks"),
        ((10**30, None), phrase(10**30, None)),
        ((-(10**30), None), phrase(-(10**30), None)),
        ((True,), "1 second"),
    ],
)
def test_phrase(args, expected):
    result = display_time(*args)
    assert type(result) is str
    assert result == expected


@pytest.mark.parametrize(
    "seconds, expected",
    [
        (H_M_S + 0.5, "1.0 hour, 1.0 minute"),
        (59.5, "59.0 seconds"),
        (0.5, ""),
        (-0.5, "-1.0 weeks, 6.0 days"),
        (2.0 * 604800, "2.0 weeks"),
        (float("nan"), "nan weeks, nan days"),
        (float("inf"), "nan weeks, nan days"),
        (1e300, phrase(1e300)),
    ],
)
def test_float_seconds(seconds, expected):
    assert display_time(seconds) == expected


# Whole values below 2**53 in magnitude are written without the interpreter's
# float formatting; these straddle that limit, in weeks and in seconds.
EXACT = 2**53


@pytest.mark.parametrize(
    "seconds",
    [
        sign * float(value) * scale
        for value in (EXACT - 1, EXACT, EXACT + 2, 10**16, 10**15 + 1, 123456789)
        for scale in (1, 604800)
        for sign in (1, -1)
    ],
    ids=repr,
)
def test_whole_float_parts_read_as_repr_writes_them(seconds):
    assert display_time(seconds, None) == phrase(seconds, None)


# Below 2**53 the float walk divides whole numbers; these are fractions and
# neighbours of unit multiples on both sides of zero and of that limit.
@pytest.mark.parametrize(
    "seconds",
    [
        sign * value
        for value in (
            0.5,
            604800.5,
            604799.999999,
            59.99999999999999,
            3599.9999999999995,
            2.0**52 - 0.5,
            2.0**53 - 1,
            2.0**53,
            2.0**53 + 2,
            5e-324,
        )
        for sign in (1, -1)
    ],
    ids=repr,
)
def test_float_walk_near_unit_multiples(seconds):
    assert display_time(seconds, None) == phrase(seconds, None)


# A few hundred doubles of each kind that `make float-check` runs by the
# million: every power of two and ten spread over the whole range with their
# neighbours, subnormals, the 2**53 and 1e16 boundaries on the input and as
# each unit's quotient, 64-bit patterns, and the rest of its categories.
@pytest.mark.parametrize("category", float_check.CATEGORIES)
def test_floats_of_every_kind_match_plain_python(category):
    calls, differing, first = float_check.differences(float_check.sample(category, 300))
    assert (differing, first) == (0, [])


@pytest.mark.parametrize(
    "seconds",
    [2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64 + 604800, -(2**64) - 1],
)
def test_integers_at_the_64_bit_edges(seconds):
    assert display_time(seconds, None) == phrase(seconds, None)


@pytest.mark.parametrize("seconds", [Fraction(7322, 3), Decimal("3661.75"), Decimal(-90061)], ids=repr)
def test_other_numbers_use_their_own_arithmetic(seconds):
    # Decimal floors towards zero, Fraction floors to int: the host's rules.
    assert display_time(seconds, None) == phrase(seconds, None)


class Seconds(int):
    """An int subclass whose floor division the module must not bypass."""

    def __floordiv__(self, count):
        return int(self) // count * 2


def test_int_subclass_keeps_its_floor_division():
    assert display_time(Seconds(7200)) == phrase(Seconds(7200)) == "4 hours, -120 minutes"


@given(
    seconds=st.one_of(
        st.integers(),
        st.integers(min_value=-(2**65), max_value=2**65),
        st.floats(allow_nan=False, allow_infinity=False),
    ),
    granularity=st.one_of(st.none(), st.integers(min_value=-7, max_value=7)),
)
def test_matches_the_written_out_phrase(seconds, granularity):
    assert display_time(seconds, granularity) == phrase(seconds, granularity)


# --- granularity --------------------------------------------------------------

FOUR_PARTS = 86400 + H_M_S  # 1 day, 1 hour, 1 minute, 1 second


@pytest.mark.parametrize(
    "granularity, kept",
    [
        (None, 4),
        (0, 0),
        (1, 1),
        (3, 3),
        (4, 4),
        (5, 4),
        (-1, 3),
        (-3, 1),
        (-4, 0),
        (-5, 0),
        (True, 1),
        (False, 0),
        (Index(3), 3),
        (Index(-2), 2),
        (sys.maxsize, 4),
        (-sys.maxsize - 1, 0),
    ],
    ids=repr,
)
@pytest.mark.parametrize("seconds", [FOUR_PARTS, Fraction(FOUR_PARTS)], ids=["int", "fraction"])
def test_granularity_keeps_leading_parts(seconds, granularity, kept):
    parts = ["1 day", "1 hour", "1 minute", "1 second"]
    assert display_time(seconds, granularity) == ", ".join(parts[:kept])


# Seconds of each kind that the module may treat differently.
FIVE = pytest.mark.parametrize("seconds", [5, 5.0, Fraction(5)], ids=["int", "float", "fraction"])


@pytest.mark.parametrize(
    "granularity",
    [sys.maxsize + 1, -sys.maxsize - 2, 2**64, -(2**64), Index(2**64)],
    ids=repr,
)
@FIVE
def test_granularity_beyond_signed_size_overflows(seconds, granularity):
    with pytest.raises(OverflowError):
        display_time(seconds, granularity)


@pytest.mark.parametrize("granularity", [2.0, "2", Fraction(2), Decimal(2), Index(2.0), [2]], ids=repr)
@FIVE
def test_granularity_must_convert_to_an_index(seconds, granularity, raised):
    expected = raised(operator.index, granularity)
    exc = raised(display_time, seconds, granularity)
    assert type(exc) is type(expected) is TypeError
    assert str(exc) == str(expected)


@FIVE
def test_granularity_index_error_propagates(seconds):
    with pytest.raises(Boom):
        display_time(seconds, Index(Boom()))


class Mutable:
    """A seconds object that subtracts in place and logs what it was given."""

    def __init__(self, value, isub_returns_self):
        self.value = value
        self.isub_returns_self = isub_returns_self
        self.subtracted = []

    def __floordiv__(self, count):
        return self.value // count

    def __sub__(self, other):
        raise AssertionError("remainder must be subtracted in place")

    def __isub__(self, other):
        self.subtracted.append(other)
        self.value -= other
        return self if self.isub_returns_self else self.value


@pytest.mark.parametrize("returns_self, subtracted", [(False, [3600]), (True, [3600, 60, 1])])
def test_remainder_is_subtracted_in_place(returns_self, subtracted):
    # The caller's object takes the first subtraction; what its __isub__
    # returns is the remainder from then on.
    seconds = Mutable(H_M_S, returns_self)
    assert display_time(seconds) == "1 hour, 1 minute"
    assert seconds.subtracted == subtracted


def test_granularity_is_read_after_the_arithmetic():
    seconds = Mutable(H_M_S, False)
    with pytest.raises(TypeError):
        display_time(seconds, 2.0)
    assert seconds.subtracted == [3600]

    class FloorFails:
        def __floordiv__(self, count):
            raise Boom

    with pytest.raises(Boom):
        display_time(FloorFails(), 2.0)


# --- failures of the arithmetic ---------------------------------------------


@pytest.mark.parametrize("seconds", ["3600", None, 1j, [1], b"x"], ids=repr)
def test_seconds_without_floor_division(seconds, raised):
    expected = raised(operator.floordiv, seconds, 604800)
    exc = raised(display_time, seconds)
    assert type(exc) is type(expected)
    assert str(exc) == str(expected)


class Quotient:
    """What a seconds object's floor division gives; fails at one step."""

    def __init__(self, failing):
        self.failing = failing

    def check(self, step):
        if step == self.failing:
            raise Boom(step)

    def __bool__(self):
        self.check("bool")
        return True

    def __mul__(self, count):
        self.check("mul")
        return 0

    def __eq__(self, other):
        self.check("eq")
        return other == 1

    __hash__ = None

    def __format__(self, spec):
        self.check("format")
        return "Q"


class QuotientSeconds:
    def __init__(self, failing):
        self.failing = failing

    def __floordiv__(self, count):
        if self.failing == "floordiv":
            raise Boom("floordiv")
        return Quotient(self.failing)

    def __isub__(self, other):
        if self.failing == "isub":
            raise Boom("isub")
        return self


def test_quotient_protocol_is_used():
    assert display_time(QuotientSeconds(None), None) == ", ".join("Q " + name.rstrip("s") for name, _ in UNITS)


@pytest.mark.parametrize("failing", ["floordiv", "bool", "mul", "isub", "eq", "format"])
def test_failing_operations_propagate(failing):
    with pytest.raises(Boom) as info:
        display_time(QuotientSeconds(failing), 2.0)
    assert info.value.args == (failing,)
    assert display_time(60) == "1 minute"


# --- the unit table -----------------------------------------------------------


def test_intervals_attribute():
    table = veltrane.intervals
    assert table == UNITS
    assert type(table) is tuple
    assert all(type(pair) is tuple and len(pair) == 2 for pair in table)
    assert all(type(name) is str and type(count) is int for name, count in table)


class Pair(tuple):
    """A tuple whose iterator tells a different story than its items."""

    def __iter__(self):
        return iter(("hours", 3600))


class Table(tuple):
    def __iter__(self):
        return iter((("minutes", 60),))


def pulls(values, log):
    for value in values:
        log.append(value)
        yield value


@pytest.mark.parametrize(
    "table, seconds, expected",
    [
        ((("hours", 3600),), 7200, "2 hours"),
        ([["hours", 3600], ["minutes", 60]], 7320, "2 hours, 2 minutes"),
        ((("class", 1),), 1, "1 cla"),  # every trailing s goes for the singular
        ((("class", 1),), 2, "2 class"),
        ((("weeks", 604800),), 10**7, "16 weeks"),
        ((), 3600, ""),
        ([], 3600, ""),
        # Tuple subclasses are iterated, not read by position.
        pytest.param((Pair(("bogus", 1)),), 7200, "2 hours", id="tuple-subclass-item"),
        pytest.param(Table((("bogus", 1),)), 120, "2 minutes", id="tuple-subclass-table"),
        # Iterators are made afresh for each run.
        pytest.param(lambda: iter([("hours", 3600)]), 3600, "1 hour", id="iterator"),
        pytest.param(lambda: ((n, c) for n, c in UNITS), 60, "1 minute", id="generator"),
        pytest.param(lambda: [iter(("hours", 3600)), ("days", 86400)], 3600, "1 hour", id="iterator-item"),
        ((("x", 2),), 5, "2 x"),
        (((5, 1),), 2, "2 5"),
        (((b"u", 1),), 2, "2 b'u'"),
    ],
    ids=repr,
)
def test_rebound_intervals(namespace, table, seconds, expected):
    veltrane.intervals = table() if callable(table) else table
    assert display_time(seconds) == expected


def test_singular_name_must_support_rstrip(namespace, raised):
    veltrane.intervals = ((5, 1),)
    expected = raised(getattr, 5, "rstrip")
    exc = raised(display_time, 1)
    assert type(exc) is AttributeError
    assert str(exc) == str(expected)


class Unit(str):
    def rstrip(self, chars):
        return "custom " + chars


def test_singular_comes_from_the_names_own_rstrip(namespace):
    name = Unit("hours")
    veltrane.intervals = ((name, 3600),)
    assert display_time(3600) == "1 custom s"
    assert display_time(7200) == "2 hours"
    Unit.rstrip = lambda self, chars: "changed"
    try:
        assert display_time(3600) == "1 changed"
        name.rstrip = lambda chars: "own"
        assert display_time(3600) == "1 own"
        del name.rstrip
        Unit.rstrip = str.lstrip  # a method of the host's own
        assert display_time(3600) == "1 hours"
    finally:
        Unit.rstrip = lambda self, chars: "custom " + chars

    class Named:
        def __getattr__(self, attribute):
            return lambda chars: attribute + chars

        def __format__(self, spec):
            return "named"

    veltrane.intervals = ((Named(), 60),)
    assert display_time(60) == "1 rstrips"
    assert display_time(120) == "2 named"


TOO_MANY = "too many values to unpack (expected 2)"


@pytest.mark.parametrize(
    "item, message",
    [
        ((), "need more than 0 values to unpack"),
        (("hours",), "need more than 1 value to unpack"),
        (("hours", 3600, 0), TOO_MANY),
        ([], "need more than 0 values to unpack"),
        (["hours"], "need more than 1 value to unpack"),
        (["hours", 3600, 0, 0], TOO_MANY),
        pytest.param(lambda: iter(()), "need more than 0 values to unpack", id="iter-0"),
        pytest.param(lambda: iter(("hours",)), "need more than 1 value to unpack", id="iter-1"),
        pytest.param(lambda: iter(("hours", 3600, 0)), TOO_MANY, id="iter-3"),
        pytest.param(itertools.count, TOO_MANY, id="endless"),  # three values asked, no more
        ("abc", TOO_MANY),
    ],
    ids=repr,
)
def test_unpacking_items(namespace, item, message):
    veltrane.intervals = (item() if callable(item) else item,)
    with pytest.raises(ValueError) as info:
        display_time(3600)
    assert type(info.value) is ValueError
    assert str(info.value) == message


def test_item_iterator_is_asked_for_three_values_at_most(namespace):
    log = []
    veltrane.intervals = (pulls(itertools.count(), log),)
    with pytest.raises(ValueError):
        display_time(5)
    assert log == [0, 1, 2]

    log = []
    veltrane.intervals = (pulls(("hours", 3600), log),)
    assert display_time(3600) == "1 hour"
    assert log == ["hours", 3600]


def test_bad_item_fails_before_later_items_are_read(namespace):
    log = []
    veltrane.intervals = pulls([("hours", 3600), ("x",), ("minutes", 60)], log)
    with pytest.raises(ValueError):
        display_time(3600)
    assert log == [("hours", 3600), ("x",)]


@pytest.mark.parametrize("table, culprit", [(5, 5), (None, None), ((5,), 5), ((("hours", 3600), None), None)], ids=repr)
def test_not_iterable(namespace, table, culprit, raised):
    veltrane.intervals = table
    expected = raised(iter, culprit)
    exc = raised(display_time, 3600)
    assert type(exc) is TypeError
    assert str(exc) == str(expected)


def test_errors_while_iterating_propagate(namespace):
    def failing_table():
        yield ("hours", 3600)
        raise Boom("table")

    def failing_item():
        yield "hours"
        raise Boom("item")

    veltrane.intervals = failing_table()
    with pytest.raises(Boom, match="table"):
        display_time(3600)
    veltrane.intervals = (failing_item(),)
    with pytest.raises(Boom, match="item"):
        display_time(3600)


class Count:
    """A unit count whose floor division runs Python code."""

    def __init__(self, count, on_divide=None):
        self.count = count
        self.on_divide = on_divide

    def __rfloordiv__(self, seconds):
        if self.on_divide:
            self.on_divide()
        return seconds // self.count

    def __rmul__(self, value):
        return value * self.count


def test_list_length_is_read_at_every_step(namespace):
    table = []
    table.append(("hours", Count(3600, lambda: table.append(("minutes", 60)))))
    veltrane.intervals = table
    assert display_time(3660) == "1 hour, 1 minute"

    # Shrinking the list while it is walked must not read past its end.
    # The name is made here so that only the removed item holds it.
    minutes = "".join(["min", "utes"])
    table = [(minutes, Count(60, lambda: table.clear())), ("seconds", 1), ("seconds", 1)]
    del minutes
    veltrane.intervals = table
    assert display_time(61) == "1 minute"
    assert table == []


def test_zero_count(namespace, raised):
    expected = raised(operator.floordiv, 5, 0)
    veltrane.intervals = (("hours", 3600), ("nothing", 0))
    exc = raised(display_time, 3600, 2.0)
    assert type(exc) is ZeroDivisionError
    assert str(exc) == str(expected)


def test_float_count(namespace):
    veltrane.intervals = (("halves", 0.5),)
    assert display_time(2) == "4.0 halves"
    assert display_time(float("nan")) == "nan halves"
