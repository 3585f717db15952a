// Differences between the interpreter versions this module supports.
//
// Every `#if PY_VERSION_HEX` of the code base lives here. Each shim is named
// after what it does and documents the interpreter change it covers, so the
// call sites read the same on every version.
#ifndef VELTRANE_COMPAT_H
#define VELTRANE_COMPAT_H

#include <Python.h>
#include <frameobject.h>  // PyFrame_New (moved to cpython/frameobject.h in 3.11)

#include <cstdint>

#if PY_VERSION_HEX < 0x03070000
#error "veltrane needs CPython 3.7 or newer"
#endif

// Marks the module's one exported symbol. Before 3.9 PyMODINIT_FUNC does not
// make the entry point visible, which matters with -fvisibility=hidden.
#if defined(__GNUC__)
#define VELTRANE_EXPORT __attribute__((visibility("default")))
#else
#define VELTRANE_EXPORT
#endif

namespace veltrane {
namespace compat {

// Identifier of the interpreter that runs the current thread, or -1 with an
// exception set. PyInterpreterState_Get() arrived in 3.9; before that the
// thread state is the way to the interpreter.
inline int64_t current_interpreter_id() noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_GetID(PyInterpreterState_Get());
#else
    return PyInterpreterState_GetID(PyThreadState_Get()->interp);
#endif
}

// Version tag of a dictionary: it changes on every mutation, so two equal
// readings mean the dictionary is unchanged in between. 3.12 deprecated the
// field (dict watchers are the replacement, but an interpreter only has a
// handful of watcher ids to hand out); it is still maintained on every
// mutation through 3.13, so it is read with the deprecation silenced.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
inline uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Call with positional arguments laid out in an array. 3.7 spells this
// _PyObject_FastCall, 3.8 _PyObject_Vectorcall, 3.9 made it public.
inline PyObject* call_vector(PyObject* callable, PyObject* const* args,
                             Py_ssize_t nargs) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), nullptr);
#elif PY_VERSION_HEX >= 0x03080000
    return _PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), nullptr);
#else
    return _PyObject_FastCall(callable, const_cast<PyObject**>(args), nargs);
#endif
}

#if PY_VERSION_HEX < 0x03090000
// Exported by 3.7 and 3.8 (it backs their LOAD_METHOD opcode) but not declared
// in their headers: finds `name` on `obj`, and when it is a plain function of
// the type, returns that function unbound and 1.
extern "C" int _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);
#endif

// obj.name(*args) with positional arguments, at most `max_args` of them,
// without creating the bound method object that attribute access would make
// for a method of the type: the lookup that the interpreter's own method call
// uses, with the same results and errors as getattr followed by a call. A
// bound method stored on the object itself (a rebound module attribute, say)
// is unpacked and its function called with the bound object prepended.
constexpr Py_ssize_t max_method_args = 3;

inline PyObject* call_method(PyObject* obj, PyObject* name, PyObject* const* args,
                             Py_ssize_t nargs) noexcept {
    PyObject* stack[max_method_args + 1];
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i + 1] = args[i];
#if PY_VERSION_HEX >= 0x03090000
    stack[0] = obj;
    return PyObject_VectorcallMethod(name, stack, static_cast<size_t>(nargs + 1), nullptr);
#else
    PyObject* method = nullptr;
    int unbound = _PyObject_GetMethod(obj, name, &method);
    if (!method) return nullptr;
    PyObject* self = obj;
    if (!unbound && PyMethod_Check(method) && PyMethod_GET_SELF(method)) {
        self = PyMethod_GET_SELF(method);
        PyObject* function = PyMethod_GET_FUNCTION(method);
        Py_INCREF(self);
        Py_INCREF(function);
        Py_DECREF(method);
        method = function;
        unbound = 1;
    } else if (unbound) {
        Py_INCREF(self);
    }
    PyObject* result;
    if (unbound) {
        stack[0] = self;
        result = call_vector(method, stack, nargs + 1);
        Py_DECREF(self);
    } else {
        result = call_vector(method, stack + 1, nargs);
    }
    Py_DECREF(method);
    return result;
#endif
}

// The pending exception, taken out of the thread state so that other C-API
// calls can run, and put back afterwards. 3.12 keeps one exception object
// where earlier versions keep a (type, value, traceback) triple.
#if PY_VERSION_HEX >= 0x030C0000
struct SavedException {
    PyObject* exc = nullptr;
    void fetch() noexcept { exc = PyErr_GetRaisedException(); }
    void restore() noexcept {
        PyErr_SetRaisedException(exc);
        exc = nullptr;
    }
};
#else
struct SavedException {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    void fetch() noexcept { PyErr_Fetch(&type, &value, &tb); }
    void restore() noexcept {
        PyErr_Restore(type, value, tb);
        type = value = tb = nullptr;
    }
};
#endif

// A frame that stands for a native function in tracebacks: the code object's
// first line is the failing line, so every version reports that line without
// writing the frame's line field (writable only up to 3.10).
inline PyFrameObject* new_traceback_frame(PyCodeObject* code, PyObject* globals,
                                          PyObject* locals) noexcept {
    return PyFrame_New(PyThreadState_Get(), code, globals, locals);
}

}  // namespace compat
}  // namespace veltrane

#endif  // VELTRANE_COMPAT_H
