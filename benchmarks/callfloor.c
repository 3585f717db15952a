/* The call floor of the module's functions: C functions that do nothing,
 * each declared with the calling convention the module's own functions use
 * on this interpreter, so that benchmarks/run.py can show how much of a call
 * is the call itself.
 *
 * The module takes fast calls with keywords up to 3.8 and the argument tuple
 * and keyword dictionary from 3.9 (src/compat.h, fast_call_sees_every_keyword
 * says why); `floor` here follows the same switch. `floor_fast` and
 * `floor_varargs` are both conventions, whichever the module uses, for
 * comparison. Each returns None.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject *
floor_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    (void)self; (void)args; (void)nargs; (void)kwnames;
    Py_RETURN_NONE;
}

static PyObject *
floor_varargs(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self; (void)args; (void)kwargs;
    Py_RETURN_NONE;
}

#if PY_VERSION_HEX < 0x03090000
#define MODULE_FLOOR (PyCFunction)(void (*)(void))floor_fast, METH_FASTCALL | METH_KEYWORDS
#define MODULE_CONVENTION "METH_FASTCALL|METH_KEYWORDS"
#else
#define MODULE_FLOOR (PyCFunction)(void (*)(void))floor_varargs, METH_VARARGS | METH_KEYWORDS
#define MODULE_CONVENTION "METH_VARARGS|METH_KEYWORDS"
#endif

static PyMethodDef floor_methods[] = {
    {"floor", MODULE_FLOOR, NULL},
    {"floor_fast", (PyCFunction)(void (*)(void))floor_fast, METH_FASTCALL | METH_KEYWORDS, NULL},
    {"floor_varargs", (PyCFunction)(void (*)(void))floor_varargs, METH_VARARGS | METH_KEYWORDS,
     NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "callfloor", NULL, -1, floor_methods,
};

PyMODINIT_FUNC
PyInit_callfloor(void)
{
    PyObject *module = PyModule_Create(&floor_module);
    if (module && PyModule_AddStringConstant(module, "convention", MODULE_CONVENTION) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
