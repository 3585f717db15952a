/* An embedding application that starts and finalizes the interpreter once
 * per argument, running the argument as a script each time:
 *
 *     embed_host CODE [CODE ...]
 *
 * Each round is Py_Initialize(); PyRun_SimpleString(CODE); Py_Finalize().
 * The exit status is the number of rounds whose script raised, or a
 * signal's when the process crashed. The tests and the loading fuzzer
 * compile it against the interpreter under test (tests/embedding.py).
 */
#include <Python.h>
#include <stdio.h>

int main(int argc, char** argv) {
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        Py_Initialize();
        if (PyRun_SimpleString(argv[i]) != 0) ++failed;
        fflush(stdout);
        if (Py_FinalizeEx() < 0) ++failed;
        printf("-- round %d finalized\n", i);
        fflush(stdout);
    }
    return failed;
}
