"""Embedding programs for the tests and the loading fuzzer: tests/embed_host.c
compiled against the libpython of the interpreter that runs them, and run as
a child process with this environment's site-packages on its path.

The program's flags come from the interpreter's own `python3.X-config`
(`--embed` from 3.8, which links libpython; 3.7's `--ldflags` already does).
Where there is no such script, or no compiler, or the interpreter is not
CPython, `build_reason()` says why, for a skip.
"""

import os
import platform
import shutil
import subprocess
import sys
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "embed_host.c")


def _config_script():
    name = "python%d.%d-config" % sys.version_info[:2]
    if hasattr(sys, "abiflags") and sys.abiflags:
        name = "python%d.%d%s-config" % (sys.version_info[:2] + (sys.abiflags,))
    bindir = sysconfig.get_config_var("BINDIR") or ""
    path = os.path.join(bindir, name)
    return path if os.access(path, os.X_OK) else None


def _compiler():
    for name in (os.environ.get("CC"), "cc", "gcc", "clang"):
        if name and shutil.which(name):
            return shutil.which(name)
    return None


def build_reason():
    """Why no embedding program can be built here, or None when it can."""
    if platform.python_implementation() != "CPython":
        return "embedding needs CPython's libpython (%s)" % platform.python_implementation()
    if not _config_script():
        return "no python%d.%d-config beside this interpreter: no libpython to embed" % (sys.version_info[:2])
    if not _compiler():
        return "no C compiler to build an embedding program"
    if not os.path.exists(SOURCE):
        return "tests/embed_host.c is not here"
    return None


def build(directory):
    """Compiles the embedding program into `directory`; returns its path."""
    flags = ["--cflags", "--ldflags"]
    if sys.version_info >= (3, 8):
        flags.insert(0, "--embed")
    config = subprocess.run([_config_script(), *flags], stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    # The module is loaded with dlopen and resolves the interpreter's
    # symbols from the program, so the program exports them; the libpython
    # directory goes on the run-time search path for a shared libpython.
    libdir = sysconfig.get_config_var("LIBDIR")
    target = os.path.join(str(directory), "embed_host")
    command = [_compiler(), SOURCE, "-o", target, *config, "-Wl,--export-dynamic"]
    if libdir:
        command.append("-Wl,-rpath," + libdir)
    subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return target


def site_packages():
    """The directories from which this environment imports the module and
    `cryptography`, for the program's PYTHONPATH."""
    import cryptography

    import veltrane

    dirs = []
    for module in (veltrane, cryptography):
        path = os.path.abspath(module.__file__)
        path = os.path.dirname(path) if module is veltrane else os.path.dirname(os.path.dirname(path))
        if path not in dirs:
            dirs.append(path)
    return dirs


def run(program, rounds, timeout=120):
    """Runs the program with one script per round; the finished process."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(site_packages())
    for name in ("PYTHONHOME", "PYTHONSTARTUP", "PYTHONINSPECT"):
        env.pop(name, None)
    return subprocess.run(
        [program, *rounds], capture_output=True, text=True, timeout=timeout, env=env, cwd=os.path.dirname(program)
    )
