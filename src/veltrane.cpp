// The veltrane module: its definition, the create and execute steps that
// build its namespace, the function table, argument binding, call-time name
// resolution and the traceback entries of failing calls.
//
// All state is process-wide: the module can be loaded into one interpreter
// per process, once, and the four functions find their collaborators by name
// in its namespace at every call, so host code may rebind them.
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "compat.h"
#include "constants.h"
#include "frame.h"
#include "pyref.h"

// The interpreter version the module is built for. The test suite builds a
// copy that claims another version to exercise the load-time version check.
#ifndef VELTRANE_BUILD_MAJOR
#define VELTRANE_BUILD_MAJOR PY_MAJOR_VERSION
#endif
#ifndef VELTRANE_BUILD_MINOR
#define VELTRANE_BUILD_MINOR PY_MINOR_VERSION
#endif

namespace veltrane {

ProcessState state;
Constants k;

// The name traceback entries give as the module's source file.
static constexpr const char source_file[] = "src/veltrane.cpp";

// ===========================================================================
// Function table: one row per exported function, bound in this order.

static const FunctionRow* const function_table[] = {
    &display_time_row,
    &get_password_hash_row,
    &gen_auth_token_row,
    &decrypt_auth_token_row,
};

// ===========================================================================
// Traceback entries.
//
// A failing call shows up in tracebacks as a frame of its own. Its code
// object carries the qualified function name, the source file name and the
// failing line as its first line, and nothing else. Code objects are made at
// the first failure on a line and kept for the life of the process, in a
// table ordered by line that grows 64 entries at a time.

namespace {

struct TracebackCode {
    int line;
    const char* qualname;  // static text; compared by address
    PyCodeObject* code;    // owned, never released
};

struct TracebackCodeTable {
    TracebackCode* entries = nullptr;
    Py_ssize_t count = 0;
    Py_ssize_t capacity = 0;
};

TracebackCodeTable traceback_codes;

bool precedes(const TracebackCode& entry, int line, const char* qualname) {
    if (entry.line != line) return entry.line < line;
    return std::less<const char*>()(entry.qualname, qualname);
}

// Position of (qualname, line) in the table, or of where it belongs.
Py_ssize_t table_position(int line, const char* qualname) {
    const TracebackCodeTable& t = traceback_codes;
    Py_ssize_t lo = 0, hi = t.count;
    while (lo < hi) {
        Py_ssize_t mid = lo + (hi - lo) / 2;
        if (precedes(t.entries[mid], line, qualname))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

bool holds(Py_ssize_t at, int line, const char* qualname) {
    const TracebackCodeTable& t = traceback_codes;
    return at < t.count && t.entries[at].line == line && t.entries[at].qualname == qualname;
}

// Borrowed code object for (qualname, line); nullptr with an exception set.
PyCodeObject* traceback_code(const char* qualname, int line) {
    TracebackCodeTable& t = traceback_codes;
    Py_ssize_t lo = table_position(line, qualname);
    if (holds(lo, line, qualname)) return t.entries[lo].code;

    PyCodeObject* code = PyCode_NewEmpty(source_file, qualname, line);
    if (!code) return nullptr;
    // Creating the code object may have run a collection, and a finalizer
    // may have failed a call of this module and added an entry: search again.
    lo = table_position(line, qualname);
    if (holds(lo, line, qualname)) {
        Py_DECREF(code);
        return t.entries[lo].code;
    }
    if (t.count == t.capacity) {
        Py_ssize_t grown = t.capacity + 64;
        void* p = PyMem_Realloc(t.entries, sizeof(TracebackCode) * static_cast<size_t>(grown));
        if (!p) {
            Py_DECREF(code);
            PyErr_NoMemory();
            return nullptr;
        }
        t.entries = static_cast<TracebackCode*>(p);
        t.capacity = grown;
    }
    std::memmove(t.entries + lo + 1, t.entries + lo,
                 sizeof(TracebackCode) * static_cast<size_t>(t.count - lo));
    t.entries[lo] = TracebackCode{line, qualname, code};
    ++t.count;
    return code;
}

}  // namespace

void add_traceback_entry(const char* qualname, int line) noexcept {
    // Building the frame calls into the interpreter, which must not see the
    // pending exception; it is put back before the entry is attached.
    compat::SavedException pending;
    pending.fetch();
    Ref frame;
    if (PyCodeObject* code = traceback_code(qualname, line)) {
        Ref locals = Ref::steal(PyDict_New());
        if (locals)
            frame = Ref::steal(reinterpret_cast<PyObject*>(
                compat::new_traceback_frame(code, state.namespace_, locals.get(), state.builtins)));
    }
    if (!frame) PyErr_Clear();  // no entry rather than a different exception
    pending.restore();
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

// ===========================================================================
// Name resolution.

Ref resolve_in_builtins(PyObject* name) noexcept {
    // The builtins module fetched at load, not the namespace's __builtins__
    // entry, which host code may rebind. Attribute access on a plain module
    // finds what its dictionary holds (the module type defines none of the
    // names looked up here) and otherwise asks a module-level __getattr__,
    // as the module type's own attribute access does: one lookup of the
    // name, whose failure is the attribute lookup's. Without a __getattr__
    // the attribute error would only be replaced, so it is not made at all.
    PyObject* builtins = state.builtins;
    Ref value;
    if (compat::module_attributes_from_dict && PyModule_CheckExact(builtins)) {
        PyObject* dict = PyModule_GetDict(builtins);  // borrowed from builtins
        if (PyObject* found = PyDict_GetItemWithError(dict, name))  // borrowed
            return Ref::borrow(found);
        if (compat::attribute_lookup_drops_errors) PyErr_Clear();
        if (!PyErr_Occurred()) {
            // Held across the call, which may unbind it.
            Ref getattr = Ref::borrow(PyDict_GetItemWithError(dict, k.module_getattr));
            if (getattr) {
                PyObject* args[1] = {name};
                value = Ref::steal(compat::call_vector(getattr.get(), args, 1));
            }
        }
    } else {
        value = Ref::steal(PyObject_GetAttr(builtins, name));
    }
    if (!value) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, text::name_not_defined, name);
    }
    return value;
}

// Whether every key of `dict` is an exact str. A lookup of an exact str name
// among such keys runs no code and gives the same answer for as long as the
// dictionary is unchanged. A key of another type, a str subclass included,
// may compare otherwise from one moment to the next without any change to
// the dictionary (the interpreter's own specialisation trusts no such
// dictionary either), and comparing with it may run code of its own.
static bool exact_text_keys(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject* key;    // borrowed
    PyObject* value;  // borrowed
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// Whether a lookup in `dict` may be cached: its changes are stamped, and
// every key is an exact str. Any other dictionary is looked up at every use.
// The keys are checked only when a cache is filled.
static bool cacheable_dict(PyObject* dict) {
    return compat::watch_dict(dict) && exact_text_keys(dict);
}

// Whether looking a name up on `type` runs no code: every class on its MRO
// whose dictionary host code can change (a heap type; the others hold exact
// str keys and refuse new attributes) has exact str keys only. A key that
// runs code during a lookup can change the type halfway through it, and the
// interpreter may then keep the lookup's answer in its own type cache under
// the type's fresh version tag, where it outlives the change (3.11 to
// 3.13). An answer that the module caches on a type's tag must come from a
// lookup that ran no code.
static bool type_lookup_runs_no_code(PyTypeObject* type) {
    PyObject* mro = type->tp_mro;  // borrowed from type
    if (!mro) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) && !exact_text_keys(base->tp_dict))
            return false;
    }
    return true;
}

Ref resolve_slow(PyObject* name, NameCache& cache) noexcept {
    // The stamp is read before the lookup: a change that the lookup itself
    // makes leaves the cache stale by its stamp, never fresh with an old
    // value.
    bool cacheable = cacheable_dict(state.namespace_);
    uint64_t tag = compat::dict_version(state.namespace_);
    PyObject* found = PyDict_GetItemWithError(state.namespace_, name);  // borrowed
    if (!found && PyErr_Occurred()) return Ref();
    Ref value = Ref::borrow(found);
    if (!cacheable) {
        if (value) return value;
        return resolve_in_builtins(name);
    }
    // Update the cache in one piece before releasing the old value, whose
    // destructor may run host code that calls back into the module.
    PyObject* old = cache.value;
    cache.tag = tag;
    cache.filled = true;
    cache.value = Ref::borrow(found).release();
    Py_XDECREF(old);
    if (value) return value;
    return resolve_in_builtins(name);
}

// ===========================================================================
// Calls to collaborators.

namespace {

Ref call_prepending(PyObject* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* stack[max_parameters + 1];
    stack[0] = self;
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i + 1] = args[i];
    return Ref::steal(compat::call_vector(function, stack, nargs + 1));
}

// Splits a bound method into its function and bound object.
void unpack_bound_method(Method& method) {
    PyObject* callable = method.callable.get();
    if (PyMethod_Check(callable) && PyMethod_GET_SELF(callable)) {
        method.self = Ref::borrow(PyMethod_GET_SELF(callable));
        method.callable = Ref::borrow(PyMethod_GET_FUNCTION(callable));
    }
}

}  // namespace

Ref call_positional(Ref callable, PyObject* const* args, Py_ssize_t nargs) noexcept {
    Method method{std::move(callable), Ref()};
    unpack_bound_method(method);
    return call(method, args, nargs);
}

Ref call(const Method& method, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (method.self) {
        PyObject* result;
        if (method.unbound_descriptor &&
            compat::call_method_descriptor(method.callable.get(), method.self.get(), args, nargs,
                                           &result))
            return Ref::steal(result);
        return call_prepending(method.callable.get(), method.self.get(), args, nargs);
    }
    return Ref::steal(compat::call_vector(method.callable.get(), args, nargs));
}

namespace {

// obj.name where obj's type holds another type's method descriptor under
// that name (`rstrip = tuple.count`). The method call syntax finds it
// without binding it, unless obj's own dictionary holds the name, and
// leaves the check of obj to the call, which raises the interpreter's
// TypeError: the descriptor's C function never sees obj.
bool find_foreign_descriptor(PyObject* obj, PyObject* name, PyObject* descriptor, Method& method) {
    // Held first: reading obj's dictionary may run code that changes the type.
    Ref held = Ref::borrow(descriptor);
    if (compat::has_instance_dict(Py_TYPE(obj))) {
        Ref dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
        if (!dict) return false;
        if (PyObject* own = PyDict_GetItemWithError(dict.get(), name)) {  // borrowed
            method.callable = Ref::borrow(own);
            unpack_bound_method(method);
            return true;
        }
        if (PyErr_Occurred()) return false;
    }
    method.callable = std::move(held);
    method.self = Ref::borrow(obj);
    return true;
}

}  // namespace

namespace {

enum class Lookup { found, failed, generic };

// The part of find_method that reads the cache and the type; `generic` when
// the method must come from the generic attribute access.
Lookup find_method_on_type(PyObject* obj, PyObject* name, MethodCache& cache, Method& method) {
    if (!compat::type_tags_unique && !compat::methods_from_type) return Lookup::generic;  // PyPy
    PyTypeObject* type = Py_TYPE(obj);
    unsigned int version = compat::type_version(type);
    if (compat::type_tags_unique && type == cache.type && version && version == cache.version) {
        // Filled only with a function or a descriptor of this very type or a
        // base, and the tag has not changed since.
        method.callable = Ref::borrow(cache.function);
        method.self = Ref::borrow(obj);
        method.unbound_descriptor = Py_TYPE(cache.function) == &PyMethodDescr_Type;
        return Lookup::found;
    }
    if (compat::methods_from_type && type->tp_getattro == PyObject_GenericGetAttr) {
        // The lookup may run code (the __eq__ of a class-dictionary key that
        // collides with the name) that changes the type, after which the
        // type carries a fresh tag. What it found is what the method call
        // syntax would call now; it is cached only under the tag that was
        // valid before the lookup and is still the type's after it.
        // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): read where type tags are unique
        unsigned int before = version;
        PyObject* found = _PyType_Lookup(type, name);  // borrowed from the type
        version = compat::type_version(type);  // the lookup may have assigned one
        bool function = found && PyFunction_Check(found);
        bool descriptor = found && Py_TYPE(found) == &PyMethodDescr_Type;
        if (descriptor && !PyType_IsSubtype(type, PyDescr_TYPE(found)))
            return find_foreign_descriptor(obj, name, found, method) ? Lookup::found
                                                                     : Lookup::failed;
        if ((function || descriptor) && version && !compat::has_instance_dict(type)) {
            // Called with obj prepended, as the method call syntax does; a
            // descriptor's C function directly, since obj is of its type.
            method.callable = Ref::borrow(found);
            method.self = Ref::borrow(obj);
            method.unbound_descriptor = descriptor;
            // The cache is never read where tags come back.
            if (!compat::type_tags_unique || version != before || !type_lookup_runs_no_code(type))
                return Lookup::found;
            // The old function is released last: its destructor may run code.
            PyObject* old = cache.function;
            cache.type = type;
            cache.version = version;
            cache.function = Ref::borrow(found).release();
            Py_XDECREF(old);
            return Lookup::found;
        }
    }
    return Lookup::generic;
}

}  // namespace

bool find_method(PyObject* obj, PyObject* name, MethodCache& cache, Method& method) noexcept {
    switch (find_method_on_type(obj, name, cache, method)) {
    case Lookup::found:
        return true;
    case Lookup::failed:
        return false;
    case Lookup::generic:
        break;
    }
    method.callable = Ref::steal(PyObject_GetAttr(obj, name));
    if (!method.callable) return false;
    unpack_bound_method(method);
    return true;
}

Ref call_method(PyObject* obj, PyObject* name, MethodCache& cache, PyObject* const* args,
                Py_ssize_t nargs) noexcept {
    if (compat::has_method_call) {
        Method method;
        switch (find_method_on_type(obj, name, cache, method)) {
        case Lookup::found:
            return call(method, args, nargs);
        case Lookup::failed:
            return Ref();
        case Lookup::generic:
            break;
        }
        // What the method call syntax does: a function found on the type
        // is called with obj prepended unless obj's own dictionary holds the
        // name, without the bound method that attribute access makes.
        PyObject* stack[max_parameters + 1];
        stack[0] = obj;
        for (Py_ssize_t i = 0; i < nargs; ++i) stack[i + 1] = args[i];
        return Ref::steal(compat::call_method_by_name(name, stack, nargs + 1));
    }
    Method method;
    if (!find_method(obj, name, cache, method)) return Ref();
    return call(method, args, nargs);
}

// The version tag of `type`, a subclass of the module type, when getattr of
// `name` on its instances reads their dictionary just as it does for a plain
// module: `__getattribute__` is the module type's own (whatever `__getattr__`
// the subclass adds is asked only for names the dictionary lacks), and no
// class on the way defines `name`. While the tag is unchanged those answers
// are too; 0 when they do not hold, or when a tag can come back
// (compat::type_tags_unique).
//
// The answers are cached on the type's tag only when the lookups run no
// code (type_lookup_runs_no_code), and the tag is read before them and
// given out only when it is still the same, and valid, after them: a tag
// read afterwards could be a fresh one, handed out after code run by a
// lookup changed the type, that would vouch for answers about a type that
// no longer exists.
static unsigned int module_subclass_version(PyTypeObject* type, PyObject* name) {
    if (!compat::type_tags_unique || !PyType_IsSubtype(type, &PyModule_Type)) return 0;
    unsigned int before = compat::type_version(type);
    // Without a tag, getattr assigns one for the next call.
    if (!before || !type_lookup_runs_no_code(type)) return 0;
    PyObject* own = _PyType_Lookup(&PyModule_Type, k.getattribute);  // borrowed from the type
    if (!own || _PyType_Lookup(type, k.getattribute) != own || _PyType_Lookup(type, name)) return 0;
    return compat::type_version(type) == before ? before : 0;
}

Ref module_attribute_slow(PyObject* obj, PyObject* name, AttributeCache& cache) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    unsigned int version = 0;
    bool plain = type == &PyModule_Type;
    // Before 3.11 a module object made by ModuleType.__new__ without its
    // __init__ has no dictionary at all: getattr alone knows what to say.
    PyObject* dict = nullptr;  // borrowed from obj
    if ((plain || (version = module_subclass_version(type, name))) &&
        (dict = PyModule_GetDict(obj))) {
        // Only a dictionary whose lookup runs no code is read here; any
        // other is left to getattr alone, which searches it once, as Python
        // does.
        if (cacheable_dict(dict)) {
            uint64_t tag = compat::dict_version(dict);
            PyObject* found = PyDict_GetItemWithError(dict, name);  // borrowed from dict
            if (found) {
                Ref value = Ref::borrow(found);
                // The old entries are released last: their destructors may run code.
                PyObject* old_dict = cache.dict;
                PyObject* old_value = cache.value;
                cache.type = type;
                cache.type_version = version;
                cache.dict = Ref::borrow(dict).release();
                cache.tag = tag;
                cache.value = Ref::borrow(found).release();
                Py_XDECREF(old_value);
                Py_XDECREF(old_dict);
                return value;
            }
            if (PyErr_Occurred()) return Ref();
        }
    }
    return Ref::steal(PyObject_GetAttr(obj, name));
}

Ref call_with_keyword(PyObject* callable, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* keyword, PyObject* value) noexcept {
    // As Python code makes the call: the positional values, then the
    // keyword's value, named by a tuple. A callable with no fast call of its
    // own gets the argument tuple and a fresh keyword dictionary from the
    // interpreter, so every callee sees the same arguments as before.
    assert(nargs <= max_parameters);
    PyObject* stack[max_parameters + 1];
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = args[i];
    stack[nargs] = value;
    return Ref::steal(compat::call_vector_keywords(callable, stack, nargs, keyword));
}

// ===========================================================================
// Argument binding.

namespace {

bool same_text(PyObject* key, PyObject* name) {
    if (key == name) return true;
    return PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0;
}

// Position of the parameter named by `key`, or -1.
int parameter_position(const Signature& sig, PyObject* key) {
    for (int i = 0; i < sig.count; ++i)
        if (same_text(key, k.*sig.names[i])) return i;
    return -1;
}

bool arity_error(const FunctionRow& row, Py_ssize_t given) {
    const Signature& sig = row.signature;
    const char* qualifier;
    Py_ssize_t expected;
    if (sig.required == sig.count) {
        qualifier = "exactly";
        expected = sig.count;
    } else if (given < sig.required) {
        qualifier = "at least";
        expected = sig.required;
    } else {
        qualifier = "at most";
        expected = sig.count;
    }
    PyErr_Format(PyExc_TypeError, text::arity, row.def.ml_name, qualifier, expected,
                 expected == 1 ? "" : "s", given);
    return false;
}

}  // namespace

namespace {

// Looks the keyword of parameter i up as a dictionary lookup does, and
// binds the parameter to it: 1 when there is one, 0 when not, -1 with an
// exception set. A key matches when it is the name itself, or when its hash
// equals the name's and it compares equal to the name, so the caller's keys
// may run code of their own here, and whatever they raise fails the call.
// With a dictionary (every CPython) that is the dictionary's own lookup,
// which compares keys (__eq__) but takes their hashes from the dictionary.
// Keyword names passed as a tuple (PyPy, which has unpacked the caller's
// dictionary itself, hashing its keys again as it does for its own
// functions) are hashed and compared here, so that the answer is the one a
// dictionary built from them would give: where several keys match, the
// value of the last one. The value is held: host code run later in the call
// may remove it from a dictionary that the caller shares.
int take_keyword(const Keywords& keywords, const Signature& sig, int i, BoundArguments& bound) {
    PyObject* name = k.*sig.names[i];
    PyObject* value = nullptr;  // borrowed
    if (keywords.dict) {
        value = PyDict_GetItemWithError(keywords.dict, name);
        if (!value) return PyErr_Occurred() ? -1 : 0;
    } else {
        Py_hash_t hash = PyObject_Hash(name);  // an exact str: its cached hash
        Py_ssize_t pos = 0;
        PyObject* key;        // borrowed
        PyObject* candidate;  // borrowed
        while (keywords.next(pos, key, candidate)) {
            if (key != name) {
                Py_hash_t key_hash = PyObject_Hash(key);
                if (key_hash == -1) return -1;
                if (key_hash != hash) continue;
                int equal = PyObject_RichCompareBool(key, name, Py_EQ);
                if (equal < 0) return -1;
                if (!equal) continue;
            }
            value = candidate;
        }
        if (!value) return 0;
    }
    bound.held[i] = Ref::borrow(value);
    bound.params[i] = value;
    return 1;
}

}  // namespace

bool bind_arguments(const FunctionRow& row, PyObject* const* args, Py_ssize_t nargs,
                    const Keywords& keywords, BoundArguments& bound) noexcept {
    const Signature& sig = row.signature;
    if (nargs > sig.count) return arity_error(row, nargs);
    PyObject** params = bound.params;
    for (int i = 0; i < sig.count; ++i) params[i] = i < nargs ? args[i] : nullptr;

    if (keywords.empty()) {
        if (nargs < sig.required) return arity_error(row, nargs);
    } else {
        Py_ssize_t consumed = 0;
        // Required parameters first, in order: the first one missing is
        // reported even when unexpected keywords are present too.
        for (int i = static_cast<int>(nargs); i < sig.required; ++i) {
            int found = take_keyword(keywords, sig, i, bound);
            if (found < 0) return false;
            if (!found) return arity_error(row, i);
            ++consumed;
        }
        for (int i = nargs > sig.required ? static_cast<int>(nargs) : sig.required;
             i < sig.count && consumed < keywords.count(); ++i) {
            int found = take_keyword(keywords, sig, i, bound);
            if (found < 0) return false;
            consumed += found;
        }
        if (consumed < keywords.count()) {
            // Something else is there. The whole of the keywords is walked
            // again, the keys found above included, now matching names by
            // identity and text alone: the first key, in the caller's
            // order, that binds no parameter after the positional ones is
            // the error.
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* value;
            while (keywords.next(pos, key, value)) {
                int position = parameter_position(sig, key);
                if (position >= nargs) {
                    // The value taken above, or that of a later key with
                    // the same text (a text subclass with a hash of its
                    // own): the last one binds.
                    bound.held[position] = Ref::borrow(value);
                    params[position] = value;
                    continue;
                }
                if (!PyUnicode_Check(key))
                    PyErr_Format(PyExc_TypeError, text::keywords_not_strings, row.def.ml_name);
                else if (position >= 0)
                    PyErr_Format(PyExc_TypeError, text::multiple_values, row.def.ml_name, key);
                else
                    PyErr_Format(PyExc_TypeError, text::unexpected_keyword, row.def.ml_name, key);
                return false;
            }
        }
    }
    for (int i = sig.required; i < sig.count; ++i)
        if (!params[i]) params[i] = k.*sig.defaults[i];
    return true;
}

void report_failure(const FunctionRow& row, int line) noexcept {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "veltrane function failed without an exception");
    add_traceback_entry(row.qualname, line);
}

// ===========================================================================
// Loading: create and execute.

namespace {

// Copies one attribute of the import spec into the module's dictionary.
// A missing attribute is skipped; returns false on any other error.
bool copy_spec_attribute(PyObject* spec, const char* from, PyObject* dict, const char* to,
                         bool copy_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (!copy_none && value.get() == Py_None) return true;
    return PyDict_SetItemString(dict, to, value.get()) == 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef* /*def*/) noexcept {
    // One interpreter per process: the namespace and the constants are
    // process-wide and must not be shared between interpreters. Once an
    // interpreter is recorded, only the one that carries the mark of the
    // first load may go on: another interpreter, or the interpreter of a
    // restarted runtime (whose id is 0 again), is refused before anything
    // of the module's state is touched, not even the module object to
    // return, which belonged to a runtime that is gone.
    int64_t id = compat::current_interpreter_id();
    if (state.interpreter_id == -1) {
        if (id == -1) return nullptr;
        if (!compat::mark_interpreter()) return nullptr;
        state.interpreter_id = id;
    } else if (id != state.interpreter_id || !compat::interpreter_marked()) {
        PyErr_SetString(PyExc_ImportError, text::interpreter_change);
        return nullptr;
    }

    if (state.module) return Ref::borrow(state.module).release();

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(compat::new_module(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());  // borrowed from module
    if (!dict) return nullptr;
    if (!copy_spec_attribute(spec, "loader", dict, "__loader__", true) ||
        !copy_spec_attribute(spec, "origin", dict, "__file__", true) ||
        !copy_spec_attribute(spec, "parent", dict, "__package__", true) ||
        !copy_spec_attribute(spec, "submodule_search_locations", dict, "__path__", false))
        return nullptr;
    return module.release();
}

// Warns when the running interpreter's major.minor differs from the one the
// module was built for; false when the warning was turned into an error.
bool check_interpreter_version() {
    char built[32];
    char running[32];
    PyOS_snprintf(built, sizeof built, "%d.%d", VELTRANE_BUILD_MAJOR, VELTRANE_BUILD_MINOR);
    const char* version = Py_GetVersion();
    char* end = nullptr;
    long major = std::strtol(version, &end, 10);
    long minor = (end && *end == '.') ? std::strtol(end + 1, nullptr, 10) : -1;
    PyOS_snprintf(running, sizeof running, "%ld.%ld", major, minor);
    if (major == VELTRANE_BUILD_MAJOR && minor == VELTRANE_BUILD_MINOR) return true;
    char message[200];
    PyOS_snprintf(message, sizeof message, text::version_mismatch, built, "veltrane", running);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

bool create_constants() {
    // Interned once per process; a load that failed part-way keeps what it
    // made and the next attempt fills in the rest.
#define VELTRANE_MAKE_TEXT(field, value) \
    if (!k.field && !(k.field = PyUnicode_InternFromString(value))) return false;
    VELTRANE_TEXTS(VELTRANE_MAKE_TEXT)
#undef VELTRANE_MAKE_TEXT
    if (!k.space && !(k.space = PyBytes_FromStringAndSize(" ", 1))) return false;
#define VELTRANE_MAKE_NAMES(field, name) \
    if (!k.field && !(k.field = PyTuple_Pack(1, k.name))) return false;
    VELTRANE_KEYWORD_NAMES(VELTRANE_MAKE_NAMES)
#undef VELTRANE_MAKE_NAMES
#define VELTRANE_MAKE_INTEGER(field, value) \
    if (!k.field && !(k.field = PyLong_FromLong(value))) return false;
    VELTRANE_INTEGERS(VELTRANE_MAKE_INTEGER)
#undef VELTRANE_MAKE_INTEGER
    return true;
}

// The unit table of the duration phrase, largest unit first.
bool create_intervals_table() {
    if (k.intervals_table) return true;
    Ref table = Ref::steal(PyTuple_New(unit_count));
    if (!table) return false;
    for (int i = 0; i < unit_count; ++i) {
        PyObject* name = PyUnicode_InternFromString(unit_table[i].name);
        if (!name) return false;
        PyObject* pair = Py_BuildValue("(Nl)", name, unit_table[i].seconds);
        if (!pair) return false;
        PyTuple_SET_ITEM(table.get(), i, pair);
    }
    k.intervals_table = table.release();
    return true;
}

// The imports of the execute step: each row imports a module and binds the
// listed names from it; a row without names binds the module itself.
struct ImportRow {
    PyObject* Constants::* module;
    PyObject* Constants::* names[3];
};

const ImportRow import_table[] = {
    {&Constants::json, {}},
    {&Constants::backends_module, {&Constants::default_backend}},
    {&Constants::primitives_module, {&Constants::hashes}},
    {&Constants::ciphers_module, {&Constants::Cipher, &Constants::algorithms, &Constants::modes}},
};

bool bind_imports(PyObject* ns, int& line) {
    for (const ImportRow& row : import_table) {
        Ref fromlist = Ref::steal(PyList_New(0));
        if (!fromlist) return (line = __LINE__, false);
        for (PyObject* Constants::* name : row.names)
            if (name && PyList_Append(fromlist.get(), k.*name) < 0) return (line = __LINE__, false);
        // The interpreter's import entry point, not builtins.__import__,
        // with the namespace as globals and absolute (level 0).
        Ref locals = Ref::steal(PyDict_New());
        if (!locals) return (line = __LINE__, false);
        Ref module = Ref::steal(
            PyImport_ImportModuleLevelObject(k.*row.module, ns, locals.get(), fromlist.get(), 0));
        if (!module) return (line = __LINE__, false);
        if (!row.names[0]) {
            if (PyDict_SetItem(ns, k.*row.module, module.get()) < 0)
                return (line = __LINE__, false);
            continue;
        }
        for (PyObject* Constants::* name : row.names) {
            if (!name) break;
            Ref value = Ref::steal(PyObject_GetAttr(module.get(), k.*name));
            if (!value) {
                if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                    PyErr_Clear();
                    PyErr_Format(PyExc_ImportError, text::cannot_import, k.*name);
                }
                return (line = __LINE__, false);
            }
            if (PyDict_SetItem(ns, k.*name, value.get()) < 0) return (line = __LINE__, false);
        }
    }
    return true;
}

// Execute steps after the module object is stored; `line` is the failing
// step's line, `registered` whether "veltrane" was entered in sys.modules.
bool build_namespace(PyObject* module, PyObject* ns, int& line, bool& registered) {
    if (!create_constants()) return (line = __LINE__, false);

    // The registry entry under the plain name, also for a module imported
    // under a dotted name, unless that key is taken.
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject* existing = PyDict_GetItemWithError(modules, k.module_name);  // borrowed
    if (!existing) {
        if (PyErr_Occurred()) return (line = __LINE__, false);
        if (PyDict_SetItem(modules, k.module_name, module) < 0) return (line = __LINE__, false);
        registered = true;
    }

    if (!create_intervals_table()) return (line = __LINE__, false);
    if (!bind_imports(ns, line)) return false;

    // Held across the call: the factory may run code that unbinds it.
    Ref factory = Ref::borrow(PyDict_GetItemWithError(ns, k.default_backend));
    if (!factory) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, text::name_not_defined, k.default_backend);
        return (line = __LINE__, false);
    }
    Ref backend = call_positional(std::move(factory), nullptr, 0);
    if (!backend || PyDict_SetItem(ns, k._backend, backend.get()) < 0)
        return (line = __LINE__, false);
    if (PyDict_SetItem(ns, k.intervals, k.intervals_table) < 0) return (line = __LINE__, false);

    for (const FunctionRow* row : function_table) {
        Ref function = Ref::steal(
            PyCFunction_NewEx(const_cast<PyMethodDef*>(&row->def), nullptr, k.module_name));
        if (!function) return (line = __LINE__, false);
        if (PyDict_SetItemString(ns, row->def.ml_name, function.get()) < 0)
            return (line = __LINE__, false);
    }
    return true;
}

// Takes back the registry entry that execution added, while it still names
// the failed module, so a later import does not find a half-built module.
void unregister_failed_module(PyObject* module) {
    compat::SavedException pending;
    pending.fetch();
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject* entry = PyDict_GetItemWithError(modules, k.module_name);  // borrowed
    if (entry == module) PyDict_DelItem(modules, k.module_name);
    PyErr_Clear();
    pending.restore();
}

int execute_module(PyObject* module) noexcept {
    if (state.module) {
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError, text::reinitialisation);
        return -1;
    }
    if (!check_interpreter_version()) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, text::init_failed);
        return -1;
    }

    compat::start_dict_watching();
    state.module = Ref::borrow(module).release();
    int line = 0;
    bool registered = false;
    bool ok = false;
    PyObject* ns = PyModule_GetDict(module);  // borrowed from module
    if (!ns) {
        line = __LINE__;
    } else {
        // Held for the life of the process: function objects created from it
        // may outlive a failed load.
        Py_INCREF(ns);
        Py_XSETREF(state.namespace_, ns);
        // Watched from the start, and so are the dictionaries of the modules
        // it is given (count_dict_change): a first watch made by a lookup
        // that host code runs while a change of that dictionary is under
        // way would miss the change.
        compat::watch_dict(ns);
        PyObject* builtins = compat::import_builtins();
        if (!builtins) {
            line = __LINE__;
        } else {
            Py_XSETREF(state.builtins, builtins);
            // Where a name missing from the namespace is found: modules it
            // holds, or is given, may be collaborators too.
            if (PyModule_Check(builtins)) {
                PyObject* names = PyModule_GetDict(builtins);  // borrowed from builtins
                compat::watch_dict(names);
                compat::watch_module_dicts(names);
            }
            if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0)
                line = __LINE__;
            else
                ok = build_namespace(module, ns, line, registered);
        }
    }
    if (ok) return 0;

    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, text::init_failed);
    if (ns) add_traceback_entry(text::init_failed, line);
    if (registered) unregister_failed_module(module);
    Py_CLEAR(state.module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(execute_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "veltrane",   // m_name
    nullptr,      // m_doc
    0,            // m_size: all state is process-wide
    nullptr,      // m_methods: the functions are bound while executing
    module_slots,
    nullptr,      // m_traverse
    nullptr,      // m_clear
    nullptr,      // m_free
};

}  // namespace
}  // namespace veltrane

extern "C" VELTRANE_EXPORT PyObject* PyInit_veltrane(void);

PyMODINIT_FUNC PyInit_veltrane(void) { return PyModuleDef_Init(&veltrane::module_definition); }
