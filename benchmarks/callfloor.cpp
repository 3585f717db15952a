// The call floor of the module's functions: C functions that do nothing,
// each declared with a calling convention of the module's functions, so that
// benchmarks/run.py can show how much of a call is the call itself.
//
// `floor` has the convention the module's positional-or-keyword functions
// use on this interpreter, chosen by the same switch
// (compat::keywords_as_names, src/compat.h): the argument tuple and keyword
// dictionary on CPython, fast calls with keywords on PyPy.
// `floor_fast` and `floor_varargs` are the two conventions, for comparison.
// Each returns None.
//
// `text_floor` has `floor`'s convention and returns a new string, a copy of
// the text given to `set_text`: the least that any function returning a
// fresh text of that length costs (making the string, and freeing it once
// the caller drops it). benchmarks/instructions.py sets the text to the
// module's result for each case.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#include "compat.h"

namespace {

PyObject* floor_fast(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
    Py_RETURN_NONE;
}

PyObject* floor_varargs(PyObject*, PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }

// The text that text_floor copies: ASCII, owned; empty until set_text.
PyObject* floor_text_value = nullptr;

PyObject* new_text() noexcept {
    if (!floor_text_value) return PyUnicode_New(0, 127);
    Py_ssize_t length = PyUnicode_GET_LENGTH(floor_text_value);
    PyObject* text = PyUnicode_New(length, 127);
    if (text)
        std::memcpy(PyUnicode_1BYTE_DATA(text), PyUnicode_1BYTE_DATA(floor_text_value),
                    static_cast<size_t>(length));
    return text;
}

PyObject* text_fast(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
    return new_text();
}

PyObject* text_varargs(PyObject*, PyObject*, PyObject*) noexcept { return new_text(); }

PyObject* set_text(PyObject*, PyObject* text) noexcept {
    if (!PyUnicode_Check(text) || veltrane::compat::ready_text(text) < 0 ||
        !PyUnicode_IS_ASCII(text)) {
        PyErr_SetString(PyExc_TypeError, "set_text takes an ASCII str");
        return nullptr;
    }
    Py_INCREF(text);
    Py_XSETREF(floor_text_value, text);
    Py_RETURN_NONE;
}

template <typename F>
PyCFunction as_method(F* f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

constexpr bool fast = veltrane::compat::keywords_as_names;

PyMethodDef floor_methods[] = {
    {"floor", fast ? as_method(&floor_fast) : as_method(&floor_varargs),
     fast ? METH_FASTCALL | METH_KEYWORDS : METH_VARARGS | METH_KEYWORDS, nullptr},
    {"floor_fast", as_method(&floor_fast), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"floor_varargs", as_method(&floor_varargs), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"text_floor", fast ? as_method(&text_fast) : as_method(&text_varargs),
     fast ? METH_FASTCALL | METH_KEYWORDS : METH_VARARGS | METH_KEYWORDS, nullptr},
    {"set_text", as_method(&set_text), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    "callfloor",
    nullptr,
    -1,
    floor_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" VELTRANE_EXPORT PyObject* PyInit_callfloor() {
    PyObject* module = PyModule_Create(&floor_module);
    const char* convention = fast ? "METH_FASTCALL|METH_KEYWORDS" : "METH_VARARGS|METH_KEYWORDS";
    if (module && PyModule_AddStringConstant(module, "convention", convention) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
