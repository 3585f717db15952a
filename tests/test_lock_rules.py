"""The lock rules that debug builds check (src/compat.h's lock record): a
helper that needs its caller to hold an object's lock, called without it,
and a second lock of an object the thread holds, each stop the process at
once with an assertion that names the helper. The module's debug-only hook
(VELTRANE_BREAK_LOCK_RULE) breaks each rule on purpose at the end of a load;
release builds have no such hook and no record. That no call of the suite
breaks a rule is shown by the suite itself passing on a debug build."""

import sys

import pytest

pytestmark = pytest.mark.skipif(
    not hasattr(sys, "gettotalrefcount"), reason="needs a debug build, whose module keeps its assertions"
)


@pytest.mark.parametrize(
    "rule, helper, broken",
    [
        ("unlocked", "exact_text_keys_lock_held", "called without its object locked"),
        ("twice", "ObjectLock", "a second lock of an object this thread holds"),
    ],
)
def test_a_broken_lock_rule_fails_at_once(run_python, rule, helper, broken):
    process = run_python(
        """
        import os
        os.environ["VELTRANE_BREAK_LOCK_RULE"] = %r
        import veltrane
        print("loaded")
        """
        % rule,
        check=False,
    )
    assert process.returncode != 0
    assert "loaded" not in process.stdout
    assert "Assertion" in process.stderr
    assert helper in process.stderr and broken in process.stderr
