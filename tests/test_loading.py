"""Loading: the module definition, creation and execution, the guards around
them and the namespace they build. Each case runs in a fresh interpreter,
since the module keeps its state for the life of the process."""

import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

from interpreter import cpython_only, import_testcapi

GUARD = "Interpreter change detected - this module can only be loaded into one interpreter per process."
REINIT = "Module 'veltrane' has already been imported. Re-initialisation is not supported."

# Helpers for the scripts below, which run in fresh interpreters.
PRELUDE = '''
import importlib, importlib.util, sys, traceback

def failure(call):
    try:
        call()
    except BaseException as exc:
        return exc
    raise AssertionError("the call raised nothing")

def init_entries(exc):
    """The traceback entries that execution of the module added."""
    return [(f.filename, f.name) for f in traceback.extract_tb(exc.__traceback__)
            if f.name == "init veltrane"]

INIT_ENTRY = [("src/veltrane.cpp", "init veltrane")]

def same_error(exc, expected):
    assert type(exc) is type(expected), (exc, expected)
    assert str(exc) == str(expected), (exc, expected)
'''


@pytest.fixture
def script(run_python):
    """script(code, *argv, flags=()): runs PRELUDE + code, which must print OK."""

    def run(code, *argv, flags=()):
        process = run_python(PRELUDE + code, *argv, flags=flags)
        assert process.stdout.splitlines()[-1:] == ["OK"], process.stdout + process.stderr
        return process

    return run


# Run without site-packages, so that `cryptography` is truly absent until the
# script appends the directory it comes from.
ISOLATED = ("-I", "-S")


@pytest.fixture
def module_copy(tmp_path, module_file):
    """A directory holding a copy of the built module, under its own name."""
    directory = tmp_path / "copy"
    directory.mkdir()
    shutil.copy(module_file, str(directory / os.path.basename(module_file)))
    return str(directory)


@pytest.fixture
def package_root(tmp_path, module_file):
    """A directory with package `pkg` that holds the built module as
    `pkg.veltrane`, beside a `pkg.json` that must never be imported."""
    package = tmp_path / "root" / "pkg"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "json.py").write_text("raise AssertionError('pkg.json imported')\n")
    shutil.copy(module_file, str(package / os.path.basename(module_file)))
    return str(package.parent)


# --- the namespace ------------------------------------------------------------


def test_namespace_after_loading(script):
    script('''
import builtins, json, types
import veltrane
from cryptography.hazmat import backends, primitives
from cryptography.hazmat.primitives import ciphers

ORDER = ["__builtins__", "json", "default_backend", "hashes", "Cipher", "algorithms",
         "modes", "_backend", "intervals", "display_time", "get_password_hash",
         "gen_auth_token", "decrypt_auth_token"]
names = list(vars(veltrane))
assert [name for name in names if name in ORDER] == ORDER, names
extra = set(names) - set(ORDER)
assert extra <= {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                 "__file__"}, extra

spec = importlib.util.find_spec("veltrane")
assert veltrane.__name__ == "veltrane"
assert veltrane.__doc__ is None
assert veltrane.__package__ == ""
assert veltrane.__loader__ is spec.loader
assert veltrane.__file__ == spec.origin
assert not hasattr(veltrane, "__path__")

assert veltrane.__builtins__ is builtins
assert veltrane.json is json
assert veltrane.default_backend is backends.default_backend
assert veltrane.hashes is primitives.hashes
assert veltrane.Cipher is ciphers.Cipher
assert veltrane.algorithms is ciphers.algorithms
assert veltrane.modes is ciphers.modes
assert type(veltrane._backend) is type(backends.default_backend())
assert veltrane.intervals == (("weeks", 604800), ("days", 86400), ("hours", 3600),
                              ("minutes", 60), ("seconds", 1))

for name in ORDER[-4:]:
    function = getattr(veltrane, name)
    if sys.implementation.name == "pypy":
        # docs/interpreters.md: C functions are of PyPy's C-API layer's own
        # type there, not of its built-ins' (types.BuiltinFunctionType).
        assert type(function).__name__ == "builtin_function_or_method", name
    else:
        assert type(function) is types.BuiltinFunctionType, name
    assert function.__module__ == "veltrane", name
    # docs/interpreters.md: PyPy's C functions have no __self__ at all.
    assert (not hasattr(function, "__self__")) if sys.implementation.name == "pypy" else (function.__self__ is None), name
    assert function.__doc__ is None, name
    assert function.__name__ == function.__qualname__ == name, name
print("OK")
''')


# The slot record of a module definition, and the ids of the create, exec
# and GIL slots as the module's headers spell them: 3.15 renumbered every
# slot into one space shared with the type slots (Py_mod_create is 84,
# Py_mod_exec 85, Py_mod_gil 87) and keeps accepting the old 1, 2 and 4 from
# modules built for older versions. The GIL slot exists from 3.13.
MODULE_SLOTS = '''
import ctypes

class Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]

PY_MOD_CREATE, PY_MOD_EXEC, PY_MOD_GIL = (84, 85, 87) if sys.version_info >= (3, 15) else (1, 2, 4)
PY_MOD_GIL_NOT_USED = 1

# The object header of a free-threaded build carries the owning thread, a
# lock and two reference counts before the type.
import sysconfig
if sysconfig.get_config_var("Py_GIL_DISABLED"):
    HEADER = [("ob_tid", ctypes.c_size_t), ("_padding", ctypes.c_uint16), ("ob_mutex", ctypes.c_uint8),
              ("ob_gc_bits", ctypes.c_uint8), ("ob_ref_local", ctypes.c_uint32),
              ("ob_ref_shared", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p)]
else:
    HEADER = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p)]

class Definition(ctypes.Structure):
    _fields_ = HEADER + [
        ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t),
        ("m_copy", ctypes.c_void_p), ("m_name", ctypes.c_char_p),
        ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.c_void_p), ("m_slots", ctypes.POINTER(Slot)),
        ("m_traverse", ctypes.c_void_p), ("m_clear", ctypes.c_void_p),
        ("m_free", ctypes.c_void_p)]
'''


@cpython_only("pythonapi")
def test_module_definition(script):
    # The definition record that the entry point hands to the interpreter.
    script(
        MODULE_SLOTS
        + '''

library = ctypes.PyDLL(importlib.util.find_spec("veltrane").origin)
entry = library.PyInit_veltrane
entry.restype = ctypes.c_void_p
definition = Definition.from_address(entry())
assert definition.m_name == b"veltrane"
assert definition.m_doc is None
assert definition.m_size == 0
assert not definition.m_methods
assert not (definition.m_traverse or definition.m_clear or definition.m_free)
slots = []
while definition.m_slots[len(slots)].slot:
    slots.append((definition.m_slots[len(slots)].slot, definition.m_slots[len(slots)].value))
# Safe without the GIL, declared where the interpreter knows the slot.
declared = [(PY_MOD_GIL, PY_MOD_GIL_NOT_USED)] if sys.version_info >= (3, 13) else []
assert [slot for slot, _ in slots[:2]] == [PY_MOD_CREATE, PY_MOD_EXEC], slots
assert slots[2:] == declared, slots

import veltrane
assert veltrane.display_time(60) == "1 minute"
print("OK")
'''
    )


def test_no_version_warning_for_the_interpreter_built_against(script):
    script(
        '''
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import veltrane
assert not [w for w in caught if issubclass(w.category, RuntimeWarning)], caught
print("OK")
''',
        flags=("-W", "error::RuntimeWarning"),
    )


# --- importing again ----------------------------------------------------------


def test_import_again_gives_the_same_module(script):
    script('''
import veltrane
first = veltrane
veltrane.marker = "kept"
veltrane.intervals = (("hours", 3600),)

import veltrane
assert veltrane is first
assert importlib.reload(veltrane) is first

del sys.modules["veltrane"]
again = importlib.import_module("veltrane")
assert again is first
assert sys.modules["veltrane"] is first
# Execution did not run again: the namespace is as it was left.
assert again.marker == "kept"
assert again.display_time(7200) == "2 hours"
print("OK")
''')


def test_execution_against_a_second_module_object(script):
    script(
        '''
spec = importlib.util.find_spec("veltrane")
first = importlib.util.module_from_spec(spec)
second = importlib.util.module_from_spec(spec)
assert first is not second  # creation alone records nothing

spec.loader.exec_module(first)
assert sys.modules["veltrane"] is first  # entered under its name by execution
before = dict(vars(second))
exc = failure(lambda: spec.loader.exec_module(second))
assert type(exc) is RuntimeError, exc
assert str(exc) == "%s"
assert init_entries(exc) == []
assert vars(second) == before

# Once a module is held, creation hands it out again.
assert importlib.util.module_from_spec(spec) is first
import veltrane
assert veltrane is first
assert veltrane.display_time(60) == "1 minute"
print("OK")
'''
        % REINIT
    )


STANDINS = {
    "cryptography/__init__.py": "",
    "cryptography/hazmat/__init__.py": "",
    "cryptography/hazmat/backends/__init__.py": "def default_backend():\n    return 'backend'\n",
    "cryptography/hazmat/primitives/__init__.py": "",
    "cryptography/hazmat/primitives/hashes.py": "",
    "cryptography/hazmat/primitives/ciphers/__init__.py": "Cipher = algorithms = modes = None\n",
}


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="a build with the GIL has it on anyway")
def test_the_gil_stays_off(tmp_path, module_file):
    # With collaborators that need no GIL (the real `cryptography` loads a
    # cffi that turns it on), importing the module leaves it off and warns
    # of nothing, unless PYTHON_GIL, which the suite may set, says otherwise.
    for name, text in STANDINS.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    code = """
import sys
sys.path[:0] = [sys.argv[1], sys.argv[2]]
import veltrane
assert veltrane.__file__ == sys.argv[3], veltrane.__file__
assert veltrane._backend == "backend"
assert not sys._is_gil_enabled()
assert veltrane.display_time(3661) == "1 hour, 1 minute"
print("OK")
"""
    env = {name: value for name, value in os.environ.items() if name != "PYTHON_GIL"}
    process = subprocess.run(
        [sys.executable, "-I", "-W", "error", "-c", code, str(tmp_path), os.path.dirname(module_file), module_file],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )
    assert (process.returncode, process.stdout, process.stderr) == (0, "OK\n", "")


def test_steps_called_on_threads_at_once(script):
    # importlib's module lock serialises a plain import; these threads call
    # the loader's steps directly, all at once, again and again. One module
    # object is executed; every caller of the create step after it was
    # stored gets that object, and every other module's execution fails as a
    # second module object's does.
    script(
        '''
import threading
spec = importlib.util.find_spec("veltrane")
count = 8
start = threading.Barrier(count)
outcomes = []

def load():
    start.wait()
    module = spec.loader.create_module(spec)
    try:
        spec.loader.exec_module(module)
        outcomes.append((module, None))
    except RuntimeError as exc:
        outcomes.append((module, str(exc)))

threads = [threading.Thread(target=load) for _ in range(count)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
executed = {id(module): module for module, error in outcomes if error is None}
assert len(executed) == 1, outcomes
(module,) = executed.values()
assert all(error == "%s" for other, error in outcomes if other is not module), outcomes
assert sys.modules["veltrane"] is module
assert spec.loader.create_module(spec) is module
assert module.display_time(3661) == "1 hour, 1 minute"
print("OK")
'''
        % REINIT
    )


def test_steps_called_while_another_thread_executes(script):
    # While one thread is still executing (held inside the backend factory),
    # a second caller is answered at once: the create step gives the module
    # being executed, executing that same module succeeds without waiting
    # (its namespace is not complete yet), executing another module object
    # fails. The first execution then completes as if alone.
    script(
        '''
import threading
import cryptography.hazmat.backends as backends

real_factory = backends.default_backend
entered = threading.Event()
release = threading.Event()

def default_backend():
    entered.set()
    assert release.wait(60)
    return real_factory()

backends.default_backend = default_backend
spec = importlib.util.find_spec("veltrane")
first = spec.loader.create_module(spec)
other = spec.loader.create_module(spec)
assert other is not first
errors = []

def execute():
    try:
        spec.loader.exec_module(first)
    except BaseException as exc:
        errors.append(exc)

executing = threading.Thread(target=execute)
executing.start()
assert entered.wait(60)
assert spec.loader.create_module(spec) is first
spec.loader.exec_module(first)
assert "display_time" not in vars(first)
exc = failure(lambda: spec.loader.exec_module(other))
assert type(exc) is RuntimeError and str(exc) == "%s", exc
release.set()
executing.join(60)
assert not executing.is_alive() and errors == [], errors
assert first.default_backend is default_backend
assert first.display_time(3661) == "1 hour, 1 minute"
print("OK")
'''
        % REINIT
    )


# --- failures while executing -------------------------------------------------


def test_cryptography_absent(script, module_copy, site_dir):
    script(
        '''
copy, site = sys.argv[1:]
sys.path.insert(0, copy)
expected = failure(lambda: importlib.import_module("cryptography"))

exc = failure(lambda: importlib.import_module("veltrane"))
same_error(exc, expected)
assert init_entries(exc) == INIT_ENTRY
assert "veltrane" not in sys.modules

# The same through the loader, keeping hold of the failed module object.
spec = importlib.util.find_spec("veltrane")
failed = importlib.util.module_from_spec(spec)
same_error(failure(lambda: spec.loader.exec_module(failed)), expected)
assert "veltrane" not in sys.modules  # the entry execution made is taken back
assert "json" in vars(failed) and "default_backend" not in vars(failed)

sys.path.append(site)
importlib.invalidate_caches()
import veltrane
assert veltrane is not failed
assert sys.modules["veltrane"] is veltrane
assert veltrane.display_time(3661) == "1 hour, 1 minute"
print("OK")
''',
        module_copy,
        site_dir,
        flags=ISOLATED,
    )


def test_missing_imported_name(script):
    script('''
import types
import cryptography.hazmat.backends
from cryptography.hazmat.primitives import ciphers

fake = types.ModuleType(ciphers.__name__)
fake.Cipher = ciphers.Cipher
fake.algorithms = ciphers.algorithms
sys.modules[ciphers.__name__] = fake

exc = failure(lambda: importlib.import_module("veltrane"))
assert type(exc) is ImportError, exc
assert str(exc) == "cannot import name modes"
assert init_entries(exc) == INIT_ENTRY

spec = importlib.util.find_spec("veltrane")
failed = importlib.util.module_from_spec(spec)
exc = failure(lambda: spec.loader.exec_module(failed))
assert type(exc) is ImportError and str(exc) == "cannot import name modes", exc
assert "veltrane" not in sys.modules
namespace = vars(failed)
# The names taken before the missing one stay bound, nothing after them.
assert [name for name in namespace if not name.startswith("__")] == [
    "json", "default_backend", "hashes", "Cipher", "algorithms"]
assert namespace["Cipher"] is ciphers.Cipher
assert namespace["algorithms"] is ciphers.algorithms

sys.modules[ciphers.__name__] = ciphers
import veltrane
assert veltrane is not failed
assert veltrane.modes is ciphers.modes
print("OK")
''')


def test_backend_is_made_once_per_execution(script):
    script('''
import types
calls = []

def default_backend(*args, **kwargs):
    calls.append((args, kwargs))
    if len(calls) == 1:
        raise LookupError("no backend yet")
    return "the backend"

fake = types.ModuleType("cryptography.hazmat.backends")
fake.default_backend = default_backend
import cryptography.hazmat
sys.modules[fake.__name__] = fake

exc = failure(lambda: importlib.import_module("veltrane"))
same_error(exc, LookupError("no backend yet"))
assert init_entries(exc) == INIT_ENTRY
assert "veltrane" not in sys.modules

import veltrane
assert veltrane._backend == "the backend"
assert veltrane.default_backend is default_backend
assert calls == [((), {}), ((), {})]
print("OK")
''')


def test_imports_bypass_builtins_import(script):
    script('''
import builtins
# Imported beforehand, so that only calls made while the module loads remain.
import json
import cryptography.hazmat.backends, cryptography.hazmat.primitives.ciphers
cryptography.hazmat.backends.default_backend()

calls = []
original = builtins.__import__

def spy(name, *args, **kwargs):
    calls.append(name)
    return original(name, *args, **kwargs)

builtins.__import__ = spy
try:
    module = importlib.import_module("veltrane")
finally:
    builtins.__import__ = original
assert module.display_time(60) == "1 minute"
taken = {"json", "cryptography.hazmat.backends", "cryptography.hazmat.primitives",
         "cryptography.hazmat.primitives.ciphers"}
if sys.implementation.name == "pypy":
    # docs/interpreters.md: PyPy's import entry point of the C API calls
    # builtins.__import__, so the replacement sees every import of loading.
    assert taken <= set(calls), calls
else:
    assert not taken.intersection(calls), calls
print("OK")
''')


# --- the registry entry -------------------------------------------------------


def test_import_as_submodule(script, package_root, site_dir):
    script(
        '''
root, site = sys.argv[1:]
sys.path.insert(0, root)
expected = failure(lambda: importlib.import_module("cryptography"))

exc = failure(lambda: importlib.import_module("pkg.veltrane"))
same_error(exc, expected)
assert init_entries(exc) == INIT_ENTRY
assert "veltrane" not in sys.modules
assert "pkg.veltrane" not in sys.modules

sys.path.append(site)
importlib.invalidate_caches()
module = importlib.import_module("pkg.veltrane")
assert module.__name__ == "pkg.veltrane"
assert module.__package__ == "pkg"
assert sys.modules["veltrane"] is module
import veltrane
assert veltrane is module
assert module.display_time.__module__ == "veltrane"
assert module.display_time(7200) == "2 hours"
exc = failure(lambda: module.display_time())
tb = exc.__traceback__.tb_next.tb_next
assert tb.tb_frame.f_code.co_name == "veltrane.display_time"
assert tb.tb_frame.f_globals is vars(module)
print("OK")
''',
        package_root,
        site_dir,
        flags=ISOLATED,
    )


def test_registry_entry_of_someone_else_is_left_alone(script, package_root, site_dir):
    script(
        '''
root, site = sys.argv[1:]
sys.path.insert(0, root)
taken = object()
sys.modules["veltrane"] = taken

failure(lambda: importlib.import_module("pkg.veltrane"))
assert sys.modules["veltrane"] is taken

sys.path.append(site)
importlib.invalidate_caches()
module = importlib.import_module("pkg.veltrane")
assert sys.modules["veltrane"] is taken
assert module.display_time(60) == "1 minute"
print("OK")
''',
        package_root,
        site_dir,
        flags=ISOLATED,
    )


def test_registry_entry_replaced_during_execution_is_kept(script, package_root, tmp_path):
    # A `cryptography` that puts something else under the plain name and
    # then fails: the failed load must not take that entry away.
    fake = tmp_path / "fake" / "cryptography"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text(
        "import sys\nsys.modules['veltrane'] = 'replacement'\nraise ImportError('fake cryptography refuses')\n"
    )
    script(
        '''
root, fake = sys.argv[1:]
sys.path[:0] = [root, fake]
exc = failure(lambda: importlib.import_module("pkg.veltrane"))
same_error(exc, ImportError("fake cryptography refuses"))
assert init_entries(exc) == INIT_ENTRY
assert sys.modules["veltrane"] == "replacement"
print("OK")
''',
        package_root,
        str(fake.parent),
        flags=ISOLATED,
    )


# --- the import spec ----------------------------------------------------------


def test_spec_attributes_copied_by_creation(script):
    script('''
import _imp, types
origin = importlib.util.find_spec("veltrane").origin

def create(**attributes):
    return _imp.create_dynamic(types.SimpleNamespace(**attributes))

full = create(name="other.veltrane", origin=origin, loader="L", parent="P",
              submodule_search_locations=["S"])
assert full.__name__ == "other.veltrane"
assert (full.__loader__, full.__file__, full.__package__, full.__path__) == (
    "L", origin, "P", ["S"])

bare = create(name="veltrane", origin=origin)
assert bare is not full
assert bare.__file__ == origin
assert bare.__loader__ is None and bare.__package__ is None
assert "__path__" not in vars(bare)

nones = create(name="veltrane", origin=origin, loader=None, parent=None,
               submodule_search_locations=None)
assert "__path__" not in vars(nones)

class Spec:
    name = "veltrane"
    def __init__(self, failing):
        self.failing = failing
    def __getattr__(self, attribute):
        if attribute == "origin":
            return origin
        if attribute == self.failing:
            raise KeyError(attribute)
        raise AttributeError(attribute)

for failing in ("loader", "parent", "submodule_search_locations"):
    exc = failure(lambda: _imp.create_dynamic(Spec(failing)))
    same_error(exc, KeyError(failing))

import veltrane
assert veltrane not in (full, bare, nones)
assert veltrane.display_time(60) == "1 minute"
print("OK")
''')


@cpython_only("pythonapi")
def test_create_step_with_incomplete_specs(script):
    # The interpreter reads `name` and `origin` itself before creation runs,
    # so the create slot is called directly here.
    script(
        MODULE_SLOTS
        + '''
import types

library = ctypes.PyDLL(importlib.util.find_spec("veltrane").origin)
entry = library.PyInit_veltrane
entry.restype = ctypes.c_void_p
address = entry()
definition = Definition.from_address(address)
assert definition.m_slots[0].slot == PY_MOD_CREATE
create_slot = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p)(
    definition.m_slots[0].value)

def create(**attributes):
    return create_slot(types.SimpleNamespace(**attributes), address)

spec = types.SimpleNamespace(origin="somewhere")
exc = failure(lambda: create_slot(spec, address))
same_error(exc, failure(lambda: spec.name))

module = create(name="veltrane")
assert module.__name__ == "veltrane"
assert "__file__" not in vars(module)
assert "__path__" not in vars(module)

module = create(name="veltrane", origin=None, loader=None, parent=None)
assert vars(module)["__file__"] is None

import veltrane
assert veltrane.display_time(60) == "1 minute"
print("OK")
'''
    )


# --- one interpreter per process ------------------------------------------------

SUBINTERPRETER_IMPORT = '''
import os
try:
    import veltrane
except ImportError as exc:
    os.write(1, ("SUB %s: %s\\n" % (type(exc).__name__, exc)).encode())
else:
    os.write(1, b"SUB loaded\\n")
'''


@pytest.fixture
def testcapi():
    return import_testcapi()


BLOCK_CRYPTOGRAPHY = "sys.modules['cryptography'] = None"


@pytest.mark.parametrize("main_load", ["succeeds", "fails"])
def test_subinterpreter_after_main(script, testcapi, main_load):
    process = script(
        '''
import _testcapi, os
if %r == "fails":
    sys.modules["cryptography"] = None
    assert isinstance(failure(lambda: importlib.import_module("veltrane")), ImportError)
    del sys.modules["cryptography"]
else:
    import veltrane
_testcapi.run_in_subinterp(%r)
import veltrane
assert veltrane.display_time(60) == "1 minute"
sys.stdout.flush()
os.write(1, b"OK\\n")
'''
        % (main_load, SUBINTERPRETER_IMPORT)
    )
    assert "SUB ImportError: " + GUARD in process.stdout.splitlines()


@pytest.mark.parametrize("sub_load", ["succeeds", "fails"])
def test_main_after_subinterpreter(script, testcapi, sub_load, request):
    # However the sub-interpreter's load ended, it has claimed the module.
    if sub_load == "succeeds":
        request.getfixturevalue("cryptography_loads_first_in_subinterpreter")
    prefix = "import sys\n" + BLOCK_CRYPTOGRAPHY + "\n" if sub_load == "fails" else ""
    process = script(
        '''
import _testcapi
_testcapi.run_in_subinterp(%r)
for attempt in range(2):
    exc = failure(lambda: importlib.import_module("veltrane"))
    assert type(exc) is ImportError, exc
    assert str(exc) == %r
    assert init_entries(exc) == []
    assert "veltrane" not in sys.modules
print("OK")
'''
        % (prefix + SUBINTERPRETER_IMPORT, GUARD)
    )
    sub_outcome = "SUB loaded" if sub_load == "succeeds" else "SUB ModuleNotFoundError: "
    assert process.stdout.startswith(sub_outcome), process.stdout


@cpython_only("pythonapi")
def test_a_load_with_no_room_left_in_py_atexit(script):
    # The module tells a restarted runtime by a mark in the interpreter's
    # own state, not by a function registered with Py_AtExit, whose 32
    # slots another extension may have taken. The stand-ins are a C function
    # that ignores the call, so nothing runs Python during finalization.
    script('''
import ctypes
api = ctypes.pythonapi
api.Py_AtExit.argtypes = [ctypes.c_void_p]
api.Py_AtExit.restype = ctypes.c_int
harmless = ctypes.cast(ctypes.CDLL(None).getppid, ctypes.c_void_p)
taken = 0
while api.Py_AtExit(harmless) == 0:
    taken += 1
    assert taken < 1000
import veltrane
assert veltrane.display_time(3661) == "1 hour, 1 minute"
del sys.modules["veltrane"]
assert importlib.import_module("veltrane") is veltrane
print("OK")
''')
