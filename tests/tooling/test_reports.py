"""scripts/reports.py: which sanitizer and memcheck reports count as the
module's, on small report files of the shapes the tools write."""

import pytest
from project_files import load_script

reports = load_script("scripts/reports.py", "reports_script")

SEP = "=================="


def tsan_report(*frames):
    lines = [SEP, "WARNING: ThreadSanitizer: data race (pid=7)", "  Write of size 8 at 0x7b04 by thread T1:"]
    lines += ["    #%d %s" % (i, frame) for i, frame in enumerate(frames)]
    return "\n".join(lines + [SEP]) + "\n"


IN_MODULE = "resolve_slow /work/veltrane/src/veltrane.cpp:412:9 (veltrane.cpython-313t-x86_64-linux-gnu.so+0x1a2b)"
INTERPRETER = "_PyDict_Next Objects/dictobject.c:2870 (libpython3.13t.so.1.0+0x99)"
CFFI = "b_do_dlopen src/c/_cffi_backend.c:4501 (_cffi_backend.so+0x12)"


def memcheck_error(kind, *frames):
    body = "".join(
        "<frame><obj>%s</obj><fn>%s</fn>%s</frame>"
        % (obj, fn, "<dir>/work/veltrane/src</dir><file>%s</file><line>3</line>" % source if source else "")
        for obj, fn, source in frames
    )
    return "<error><kind>%s</kind><what>x</what><stack>%s</stack></error>" % (kind, body)


MALLOC = ("/usr/libexec/valgrind/vgpreload_memcheck-amd64-linux.so", "malloc", "")
PYTHON = ("/usr/lib/libpython3.11.so.1.0", "PyObject_Malloc", "")
MODULE_CALL = ("/x/veltrane.cpython-311-x86_64-linux-gnu.so", "gen_auth_token", "veltrane.cpp")
MODULE_LOAD = ("/x/veltrane.cpython-311-x86_64-linux-gnu.so", "PyInit_veltrane", "veltrane.cpp")
OPENSSL = ("/usr/lib/libcrypto.so.3", "CRYPTO_malloc", "")


def memcheck_file(*errors):
    return '<?xml version="1.0"?>\n<valgrindoutput>%s</valgrindoutput>\n' % "".join(errors)


CASES = {
    # Two reports in one process's file: only the one with a module frame counts.
    "tsan, one of two in the module": (
        "tsan",
        {"tsan.1": tsan_report(INTERPRETER) + tsan_report(INTERPRETER, IN_MODULE)},
        1,
        1,
    ),
    "tsan, none in the module": ("tsan", {"tsan.1": tsan_report(INTERPRETER, CFFI)}, 0, 1),
    # A fatal error without a stack is still a report, outside the module.
    "tsan, fatal without a stack": ("tsan", {"tsan.2": "FATAL: ThreadSanitizer: unexpected memory mapping\n"}, 0, 1),
    "asan, module frame": (
        "asan",
        {
            "asan.3": "=" * 65
            + "\n==3==ERROR: AddressSanitizer: heap-use-after-free\n    #0 0x1 in f src/digest.cpp:40:7\n"
        },
        1,
        0,
    ),
    # UndefinedBehaviorSanitizer: the line's own location decides.
    "ubsan, the module's and the interpreter's": (
        "asan",
        {
            "ubsan": "src/digest.cpp:52:31: runtime error: signed integer overflow\n"
            "Objects/longobject.c:9:1: runtime error: shift exponent 64\n"
        },
        1,
        1,
    ),
    # memcheck: whoever asked the allocator, past the runtimes and the interpreter.
    "memcheck, the module asked": (
        "memcheck",
        {"memcheck.1.xml": memcheck_file(memcheck_error("InvalidRead", MALLOC, PYTHON, MODULE_CALL))},
        1,
        0,
    ),
    "memcheck, OpenSSL asked under the module": (
        "memcheck",
        {"memcheck.1.xml": memcheck_file(memcheck_error("Leak_DefinitelyLost", MALLOC, OPENSSL, MODULE_CALL))},
        0,
        1,
    ),
    "memcheck, a leak of the load": (
        "memcheck",
        {"memcheck.1.xml": memcheck_file(memcheck_error("Leak_DefinitelyLost", MALLOC, MODULE_LOAD))},
        0,
        1,
    ),
    "memcheck, an invalid read under the load still counts": (
        "memcheck",
        {"memcheck.1.xml": memcheck_file(memcheck_error("InvalidRead", MODULE_LOAD))},
        1,
        0,
    ),
}


@pytest.mark.parametrize("kind, files, ours, others", CASES.values(), ids=list(CASES))
def test_sorting(tmp_path, kind, files, ours, others):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    found_ours, found_others, unreadable = reports.collect(kind, str(tmp_path))
    assert (len(found_ours), len(found_others), unreadable) == (ours, others, [])


@pytest.mark.parametrize(
    "files, status, exit_status, verdict",
    [
        ({}, 0, 0, "t.sh: passed, no ThreadSanitizer report in the module (0 elsewhere)"),
        (
            {"tsan.1": tsan_report(INTERPRETER)},
            0,
            0,
            "t.sh: passed, no ThreadSanitizer report in the module (1 elsewhere)",
        ),
        (
            {"tsan.1": tsan_report(INTERPRETER)},
            1,
            1,
            "t.sh: FAILED: the tests failed under ThreadSanitizer (exit status 1)",
        ),
        (
            {"tsan.1": tsan_report(IN_MODULE)},
            0,
            1,
            "t.sh: FAILED: 1 ThreadSanitizer report(s) with frames in the module",
        ),
    ],
)
def test_verdict(tmp_path, capsys, files, status, exit_status, verdict):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    assert reports.main(["tsan", str(tmp_path), "--status", str(status), "--name", "t.sh"]) == exit_status
    out = capsys.readouterr().out
    assert out.splitlines()[-1] == verdict
    # The module's report is printed whole, under the heading the probes look for.
    assert ("THREADSANITIZER REPORT IN THE MODULE" in out) == (exit_status == 1 and status == 0)


def test_unreadable_memcheck_output_fails(tmp_path):
    (tmp_path / "memcheck.9.xml").write_text("<valgrindoutput><error>")
    assert reports.main(["memcheck", str(tmp_path), "--name", "v.sh"]) == 1
