"""Sub-interpreters made with the interpreter's own modules for them
(_xxsubinterpreters from 3.8 to 3.12, _interpreters from 3.13): the module
loads into one interpreter per process, and the main interpreter's module
is unaffected by a sub-interpreter's attempt.

test_loading.py covers the same guard through _testcapi.run_in_subinterp;
these tests add the sub-interpreter modules, the isolated configuration of
3.12 on (its own GIL, where the interpreter itself refuses the module before
its create step runs, so the module is not claimed), a sub-interpreter that
is still alive while the main interpreter imports, and a close look at the
main interpreter's module afterwards. Each case runs in a fresh process.
"""

import sys

import pytest

from interpreter import skip_module_on_pypy

skip_module_on_pypy("subinterpreters")

GUARD = "Interpreter change detected - this module can only be loaded into one interpreter per process."

if sys.version_info >= (3, 13):
    MECHANISM = "_interpreters"
elif sys.version_info >= (3, 8):
    MECHANISM = "_xxsubinterpreters"
else:
    MECHANISM = None
# A legacy sub-interpreter shares the main one's GIL and loads any module;
# an isolated one has its own GIL and takes only modules that declare
# support for it. Before 3.12 every sub-interpreter is of the legacy kind.
CONFIGS = ["legacy", "isolated"] if sys.version_info >= (3, 12) else ["legacy"]

pytestmark = pytest.mark.skipif(MECHANISM is None, reason="no sub-interpreter module before 3.8")

PRELUDE = (
    r'''
import importlib, json, os, sys, traceback

MECHANISM, CONFIG = sys.argv[1], sys.argv[2]
GUARD = %r

if MECHANISM == "_interpreters":
    import _interpreters

    def new_interpreter():
        interp = _interpreters.create(CONFIG)

        def run(code):
            failure = _interpreters.exec(interp, code)
            assert failure is None, failure

        return run, lambda: _interpreters.destroy(interp)
else:
    import _xxsubinterpreters

    def new_interpreter():
        if sys.version_info >= (3, 12):
            interp = _xxsubinterpreters.create(isolated=CONFIG == "isolated")
        else:
            interp = _xxsubinterpreters.create()
        return (lambda code: _xxsubinterpreters.run_string(interp, code),
                lambda: _xxsubinterpreters.destroy(interp))

# Run in a sub-interpreter: what its import of the module gave, as one line
# on standard output, and a call of the module when it loaded.
SUB_IMPORT = """
import os
try:
    import veltrane
except ImportError as exc:
    os.write(1, ("SUB %%s: %%s\\n" %% (type(exc).__name__, exc)).encode())
else:
    os.write(1, ("SUB loaded: %%s\\n" %% veltrane.display_time(3661)).encode())
"""

def say(text):
    sys.stdout.flush()
    os.write(1, (text + "\n").encode())

def failure(call):
    try:
        call()
    except BaseException as exc:
        return exc
    raise AssertionError("the call raised nothing")

KEY, IV = bytes(range(32)), bytes(range(16))

def snapshot(module):
    return {name: id(value) for name, value in vars(module).items()}

def check_module(module):
    """The module is the registered one and all four functions work."""
    assert sys.modules["veltrane"] is module
    assert module.display_time(3661) == "1 hour, 1 minute"
    assert module.get_password_hash("") == (
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
    token = module.gen_auth_token({"user": "ada"}, KEY, IV)
    assert json.loads(module.decrypt_auth_token(token, KEY, IV).decode()) == {"user": "ada"}
    trace = traceback.extract_tb(failure(lambda: module.display_time(1, 2**64)).__traceback__)
    assert trace[-1].name == "veltrane.display_time", trace
'''
    % GUARD
)


@pytest.fixture
def run_case(run_python):
    def run(code, config):
        process = run_python(PRELUDE + code, MECHANISM, config)
        lines = process.stdout.splitlines()
        assert lines[-1:] == ["OK"], process.stdout + process.stderr
        return [line for line in lines if line.startswith("SUB ")]

    return run


@pytest.mark.parametrize("config", CONFIGS)
def test_main_then_sub_interpreter(run_case, config):
    lines = run_case(
        '''
import veltrane
before = snapshot(veltrane)
check_module(veltrane)
run, destroy = new_interpreter()
run(SUB_IMPORT)
run(SUB_IMPORT)
# The main interpreter's module, with the sub-interpreter still alive.
assert snapshot(veltrane) == before
check_module(veltrane)
run("import sys; assert 'veltrane' not in sys.modules")
destroy()
assert snapshot(veltrane) == before
check_module(veltrane)
assert importlib.import_module("veltrane") is veltrane
say("OK")
''',
        config,
    )
    assert len(lines) == 2 and lines[0] == lines[1], lines
    if config == "legacy":
        assert lines[0] == "SUB ImportError: " + GUARD
    else:
        # The interpreter's own refusal, not the module's guard.
        assert lines[0].startswith("SUB ImportError: ") and GUARD not in lines[0], lines


@pytest.mark.parametrize("config", CONFIGS)
def test_sub_interpreter_then_main(run_case, config, request):
    if config == "legacy":
        request.getfixturevalue("cryptography_loads_first_in_subinterpreter")
    lines = run_case(
        '''
run, destroy = new_interpreter()
run(SUB_IMPORT)
# While the sub-interpreter is alive, and after it is gone.
for attempt in range(2):
    exc = None
    try:
        import veltrane
    except ImportError as error:
        exc = error
    if CONFIG == "legacy":
        # The sub-interpreter's load claimed the module for the process.
        assert type(exc) is ImportError and str(exc) == GUARD, exc
        assert "veltrane" not in sys.modules
        assert [f.name for f in traceback.extract_tb(exc.__traceback__)
                if f.name == "init veltrane"] == []
    else:
        # The isolated interpreter was refused before the module saw it.
        assert exc is None, exc
        check_module(veltrane)
    if attempt == 0:
        run(SUB_IMPORT)
        destroy()
if CONFIG != "legacy":
    # Now claimed by the main interpreter: a legacy sub-interpreter is refused.
    CONFIG = "legacy"
    run, destroy = new_interpreter()
    run(SUB_IMPORT)
    destroy()
    check_module(veltrane)
say("OK")
''',
        config,
    )
    if config == "legacy":
        # The sub-interpreter's module keeps working there.
        assert lines == ["SUB loaded: 1 hour, 1 minute"] * 2
    else:
        assert len(lines) == 3 and lines[0] == lines[1], lines
        assert lines[0].startswith("SUB ImportError: ") and GUARD not in lines[0], lines
        assert lines[2] == "SUB ImportError: " + GUARD
