"""Module-level names are looked up when a function runs: in the namespace as
it is at that moment, then in the interpreter's builtins module."""

import builtins
import types

import pytest

import veltrane
from veltrane import display_time

HOURS = (("hours", 3600),)
MINUTES = [("minutes", 60)]
NOT_DEFINED = "name 'intervals' is not defined"


def assert_not_defined():
    with pytest.raises(NameError) as info:
        display_time(7200)
    assert type(info.value) is NameError
    assert str(info.value) == NOT_DEFINED
    # The failed lookup in builtins is replaced, not chained.
    assert info.value.__context__ is None
    assert info.value.__cause__ is None


def test_rebinding_takes_effect_at_the_next_call(namespace):
    assert display_time(7200) == "2 hours"
    veltrane.intervals = MINUTES
    assert display_time(7200) == "120 minutes"
    namespace["intervals"] = HOURS
    assert display_time(7200) == "2 hours"
    veltrane.unrelated = 1
    assert display_time(7200) == "2 hours"
    # The table is read afresh at every call, not only when rebound.
    veltrane.intervals = MINUTES
    assert display_time(60) == "1 minute"
    MINUTES.insert(0, ("hours", 3600))
    try:
        assert display_time(3660) == "1 hour, 1 minute"
    finally:
        del MINUTES[0]


def test_an_equal_table_is_not_assumed(namespace):
    # A table equal to the original in every pair but one count.
    veltrane.intervals = tuple(veltrane.intervals[:4]) + (("seconds", 2),)
    assert display_time(3661) == "1 hour, 1 minute"
    assert display_time(3600 + 60 + 4, 3) == "1 hour, 1 minute, 2 seconds"
    veltrane.intervals = list(veltrane.intervals)
    assert display_time(3600 + 60 + 4, 3) == "1 hour, 1 minute, 2 seconds"


def test_deleted_name(namespace):
    assert display_time(60) == "1 minute"
    del veltrane.intervals
    assert_not_defined()
    assert_not_defined()
    veltrane.intervals = HOURS
    assert display_time(7200) == "2 hours"


def test_builtins_fallback(namespace, builtins_namespace):
    assert display_time(60) == "1 minute"
    del veltrane.intervals
    builtins.intervals = HOURS
    assert display_time(7200) == "2 hours"
    # The namespace has not changed since the last lookup: builtins is
    # still consulted at every call.
    builtins.intervals = MINUTES
    assert display_time(7200) == "120 minutes"
    del builtins.intervals
    assert_not_defined()
    builtins.intervals = HOURS
    assert display_time(7200) == "2 hours"
    # A namespace binding hides the builtins one.
    veltrane.intervals = MINUTES
    assert display_time(7200) == "120 minutes"


@pytest.mark.parametrize(
    "replacement",
    [
        {"intervals": HOURS},
        types.SimpleNamespace(intervals=HOURS),
        types.ModuleType("builtins"),
        None,
    ],
    ids=["dict", "object", "module", "none"],
)
def test_namespace_builtins_entry_is_ignored(namespace, builtins_namespace, replacement):
    if isinstance(replacement, types.ModuleType):
        replacement.intervals = HOURS
    veltrane.__builtins__ = replacement
    del veltrane.intervals
    assert_not_defined()
    builtins.intervals = MINUTES
    assert display_time(7200) == "120 minutes"


def test_deleted_builtins_entry_is_ignored(namespace, builtins_namespace):
    del veltrane.__builtins__
    del veltrane.intervals
    builtins.intervals = HOURS
    assert display_time(7200) == "2 hours"

