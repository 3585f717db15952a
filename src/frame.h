// What the module's functions share: the function table's row type, argument
// binding, call-time name resolution, collaborator calls and traceback
// entries. Implemented in veltrane.cpp.
#ifndef VELTRANE_FRAME_H
#define VELTRANE_FRAME_H

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "compat.h"
#include "constants.h"
#include "pyref.h"

namespace veltrane {

// ---------------------------------------------------------------------------
// Process-wide state, written only while the module loads. It belongs to
// the runtime that first loaded the module: once that runtime has been
// finalized the pointers below are dangling, and the create step refuses
// every later runtime (compat::interpreter_marked) before reading them.

//
// Guard lines: each shared declaration says, in the line above it, what
// guards it and why that is enough (docs/free-threading.md indexes them).
struct ProcessState {
    // Guarded by load_lock: read and written only while loading, with it held.
    int64_t interpreter_id = -1;  // -1: none recorded yet
    // Guarded by load_lock: read and written only while loading, with it held.
    PyObject* module = nullptr;  // owned; the one module object of the process
    // Written with load_lock held before the functions are added to it; calls
    // read it lock-free, and reach it only through those functions, which
    // the import publishes after the write.
    PyObject* namespace_ = nullptr;  // owned; the module's dictionary
    // As namespace_: written before the functions exist, read lock-free.
    PyObject* builtins = nullptr;  // owned; fallback of name lookups
};

extern ProcessState state;

// ---------------------------------------------------------------------------
// Failure reporting.
//
// Function bodies return an empty Ref with an exception set on failure and
// record in `Failure` the source line of the step that failed; the entry
// wrapper turns that into exactly one traceback entry.

struct Failure {
    int line = 0;
};

// Records the failing line and yields the empty Ref a body returns, or the
// false a helper step returns.
#define VELTRANE_FAILED(failure) ((failure).line = __LINE__, ::veltrane::Ref())
#define VELTRANE_FAILED_STEP(failure) ((failure).line = __LINE__, false)

// Adds one traceback entry named `qualname` at `line` to the pending
// exception. Must be called with an exception set; keeps that exception even
// when the entry itself cannot be built.
void add_traceback_entry(const char* qualname, int line) noexcept;

// ---------------------------------------------------------------------------
// The caches of call-time lookups.
//
// Every place in the code that looks something up at call time has a cache
// site of its own (a NameCache, AttributeCache or MethodCache, below), and
// the site has an entry: what the last lookup found, and the stamps that
// say whether it still holds. An entry owns a strong reference to what it
// found, and is updated in one piece before the old reference is released
// (replace_owned): the release may run host code that calls back into the
// module, which must find the entry whole. Where the entries live (one per
// site with the GIL, one per site and thread without it) is
// compat::EntrySlot's; an entry kind is its struct, whose owned() lists
// the fields that own a reference.

template <class Entry>
class CacheSite {
public:
    // The entry of this site for the calling thread; null, with an
    // exception set or (while the thread's state is being cleared) without
    // one, when it has none: the caller then looks up uncached.
    Entry* entry() noexcept { return slot_.get(); }

private:
    compat::EntrySlot<Entry> slot_;
};

// Points each owned field at a new reference to its value, and only then
// releases the old references: the caller has already set the entry's
// other fields, so host code run by a release finds the entry whole.
template <std::size_t n>
inline void replace_owned(const std::array<PyObject**, n>& fields,
                          PyObject* const (&values)[n]) noexcept {
    PyObject* old[n];
    for (std::size_t i = 0; i < n; ++i) {
        old[i] = *fields[i];
        Py_XINCREF(values[i]);
        *fields[i] = values[i];
    }
    for (PyObject* released : old) Py_XDECREF(released);
}

// ---------------------------------------------------------------------------
// Call-time name resolution.

// The entry of a place in the code that reads a module-level name: the
// namespace's change stamp (compat::dict_version of compat::namespace_stamp)
// at the last lookup and what was found then.
struct NameEntry {
    uint64_t tag = 0;
    bool filled = false;
    compat::SecondMiss gate;  // when a miss may fill the entry
    PyObject* value = nullptr;  // owned; nullptr when the name was missing

    std::array<PyObject**, 1> owned() noexcept { return {&value}; }
};
using NameCache = CacheSite<NameEntry>;

// A null `cache` (a site without an entry, CacheSite::entry) fails with
// the pending exception, or without one, looks the name up uncached.
Ref resolve_slow(PyObject* name, NameEntry* cache) noexcept;
Ref resolve_in_builtins(PyObject* name) noexcept;

// New reference to the module-level `name`, or an empty Ref with NameError
// (or the namespace lookup's own exception) set. An unchanged namespace costs
// one tag comparison.
inline Ref resolve(PyObject* name, NameCache& site) noexcept {
    NameEntry* cache = site.entry();
    if (cache && cache->filled &&
        cache->tag == compat::dict_version(compat::namespace_stamp(), state.namespace_)) {
        if (cache->value) return Ref::borrow(cache->value);
        return resolve_in_builtins(name);
    }
    return resolve_slow(name, cache);
}

// Whether the module-level `name` of `site` is `expected` now, known from
// the cache alone: true only when the cache is fresh and holds it. A false
// says nothing; resolve() then looks the name up.
inline bool resolves_to(NameCache& site, PyObject* expected) noexcept {
    NameEntry* cache = site.entry();
    if (!cache) {
        PyErr_Clear();  // resolve() reports it
        return false;
    }
    return cache->filled && cache->value == expected &&
           cache->tag == compat::dict_version(compat::namespace_stamp(), state.namespace_);
}

// ---------------------------------------------------------------------------
// Calls to collaborators.

// callable(*args) with positional arguments only (at most max_parameters),
// for a callable already fetched. A bound method is unpacked: its function is
// called with the bound object prepended.
Ref call_positional(Ref callable, PyObject* const* args, Py_ssize_t nargs) noexcept;

// The entry of a place that reads an attribute of a module, keyed on the
// module dictionary's change stamp like the namespace lookups, and for an
// instance of a subclass of the module type also on that type's version tag.
struct AttributeEntry {
    PyTypeObject* type = nullptr;  // compared, never dereferenced; a module type
    unsigned int type_version = 0;  // of `type` when it is a subclass
    PyObject* dict = nullptr;   // owned; the dictionary the value came from
    compat::DictStamp* stamp = nullptr;  // where the stamp of `dict` is read
    uint64_t tag = 0;
    PyObject* value = nullptr;  // owned

    std::array<PyObject**, 2> owned() noexcept { return {&dict, &value}; }
};
using AttributeCache = CacheSite<AttributeEntry>;

// A null `cache` as for resolve_slow.
Ref module_attribute_slow(PyObject* obj, PyObject* name, AttributeEntry* cache) noexcept;

// getattr(obj, name). For a module whose attribute access is the module
// type's own, the value is read from its dictionary (no class on the way
// defines the name, so that is what the generic lookup would find) and
// cached until the dictionary or the type changes.
inline Ref module_attribute(PyObject* obj, PyObject* name, AttributeCache& site) noexcept {
    AttributeEntry* cache = site.entry();
    PyTypeObject* type = Py_TYPE(obj);
    if (cache && type == cache->type &&
        (type == &PyModule_Type || compat::type_version(type) == cache->type_version)) {
        PyObject* dict = PyModule_GetDict(obj);  // borrowed from obj
        if (dict == cache->dict && compat::dict_version(cache->stamp, dict) == cache->tag)
            return Ref::borrow(cache->value);
    }
    return module_attribute_slow(obj, name, cache);
}

// The entry of a method lookup on an object's type: the unbound function
// found on a type with a given version tag. It is used only for objects
// whose attribute access is the generic one and that have no attributes of
// their own, so the type's function is what getattr would bind.
struct MethodEntry {
    PyTypeObject* type = nullptr;  // compared, never dereferenced
    unsigned int version = 0;
    PyObject* function = nullptr;  // owned

    std::array<PyObject**, 1> owned() noexcept { return {&function}; }
};
using MethodCache = CacheSite<MethodEntry>;

// A method ready to call: `callable` with `self` prepended when set.
struct Method {
    Ref callable;
    Ref self;
    // `callable` is a method descriptor found on the type of `self`.
    bool unbound_descriptor = false;
};

// Looks up obj.name; false with the lookup's exception set.
bool find_method(PyObject* obj, PyObject* name, MethodCache& cache, Method& method) noexcept;
Ref call(const Method& method, PyObject* const* args, Py_ssize_t nargs) noexcept;

// obj.name(*args) with positional arguments only (at most max_parameters),
// looked up and called as the method call syntax does.
Ref call_method(PyObject* obj, PyObject* name, MethodCache& cache, PyObject* const* args,
                Py_ssize_t nargs) noexcept;
inline Ref call_method(PyObject* obj, PyObject* name, MethodCache& cache) noexcept {
    // A real (empty) argument array: some C functions parse their arguments
    // on a fast path only when the array pointer is set.
    PyObject* no_args[1] = {nullptr};
    return call_method(obj, name, cache, no_args, 0);
}
inline Ref call_method(PyObject* obj, PyObject* name, MethodCache& cache, PyObject* arg) noexcept {
    return call_method(obj, name, cache, &arg, 1);
}

// callable(*args, keyword=value) (at most max_parameters positional
// arguments), called as Python code calls it: the values in an array, the
// keyword named by `keyword`, a one-name tuple (k.*_keyword).
Ref call_with_keyword(PyObject* callable, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* keyword, PyObject* value) noexcept;

// ---------------------------------------------------------------------------
// The function table.

constexpr int max_parameters = 3;

// The parameters of the positional-or-keyword functions. The first
// `required` have no default; the rest default to `*defaults[i]`.
struct Signature {
    int count;
    int required;
    PyObject* Constants::* names[max_parameters];
    PyObject* Constants::* defaults[max_parameters];
};

// A function body: receives the bound parameters (borrowed), returns the
// result or an empty Ref with an exception set and `failure.line` recorded.
using Body = Ref (*)(PyObject* const* params, Failure& failure);

struct FunctionRow {
    PyMethodDef def;       // name, entry point, calling kind, signature text
    const char* qualname;  // name of its traceback entries
    int line;              // binding failures are reported at this line
    Signature signature;   // unused by single-argument functions
};

// The keyword arguments of a call, in one of the two forms the interpreter
// passes them: a dictionary (may be null), or the keyword names of a fast
// call with their values after the positional arguments.
struct Keywords {
    PyObject* dict = nullptr;
    PyObject* names = nullptr;           // a tuple, or null
    PyObject* const* values = nullptr;

    bool empty() const noexcept {
        if (dict) return PyDict_GET_SIZE(dict) == 0;
        return !names || PyTuple_GET_SIZE(names) == 0;
    }

    Py_ssize_t count() const noexcept {
        if (dict) return PyDict_GET_SIZE(dict);
        return names ? PyTuple_GET_SIZE(names) : 0;
    }

    // The next keyword in the caller's order; false after the last.
    // Borrowed.
    bool next(Py_ssize_t& pos, PyObject*& key, PyObject*& value) const noexcept {
        if (dict) return PyDict_Next(dict, &pos, &key, &value);
        if (pos >= PyTuple_GET_SIZE(names)) return false;
        key = PyTuple_GET_ITEM(names, pos);
        value = values[pos];
        ++pos;
        return true;
    }
};

// Parameters bound by bind_arguments: borrowed from the positional
// arguments, or held here when they come from the keywords.
struct BoundArguments {
    PyObject* params[max_parameters];
    Ref held[max_parameters];
};

// Binds the positional arguments and the keywords to row.signature's
// parameters; false with TypeError set on a binding error (or the exception
// of a failed keyword lookup).
bool bind_arguments(const FunctionRow& row, PyObject* const* args, Py_ssize_t nargs,
                    const Keywords& keywords, BoundArguments& bound) noexcept;

// The failure half of run_body: makes sure an exception is set and adds the
// traceback entry of the body's line that failed.
void report_failure(const FunctionRow& row, int line) noexcept;

// Runs a body with its parameters bound; a failure of the body becomes the
// traceback entry of the line that failed (report_failure). The other
// entries the module adds are bind_and_run's, for a call that cannot be
// bound, and the module execution's, for a failed load; all three go through
// add_traceback_entry. The module uses no C++ exceptions (it is built with
// -fno-exceptions and calls nothing that throws), and this wrapper and the
// entry points are noexcept, so none could reach the interpreter even by
// mistake.
template <Body body>
inline PyObject* run_body(const FunctionRow& row, PyObject* const* params) noexcept {
    Failure failure;
    Ref result = body(params, failure);
    if (!result) {
        report_failure(row, failure.line);
        return nullptr;
    }
    assert(!PyErr_Occurred());
    return result.release();
}

// The common keyword call, bound in one walk of the keywords: every key is
// one of the parameter names themselves (the interned names that compiled
// calls pass), each names a parameter after the positional ones, none
// twice, and every required parameter is given. bind_arguments would bind
// the same values, each found by identity. For anything else this sets
// nothing and returns false, and bind_arguments binds the call or reports
// its error. `sig` is a constant here, so the walks over the parameters
// are unrolled.
template <const Signature& sig>
inline bool bind_by_identity(PyObject* const* args, Py_ssize_t nargs, const Keywords& keywords,
                             BoundArguments& bound) noexcept {
    if (nargs > sig.count) return false;
    // A dictionary is walked, and the values taken from it are held, with
    // it locked: the caller may share it with other threads.
    compat::ObjectLock lock(keywords.dict);
    PyObject* found[max_parameters] = {};  // borrowed from the keywords
    Py_ssize_t pos = 0;
    PyObject* key;    // borrowed
    PyObject* value;  // borrowed
    // As many steps as there are keywords: the walk's closing step, which
    // only says that nothing is left, is not needed.
    for (Py_ssize_t left = keywords.count(); left > 0; --left) {
        if (!keywords.next(pos, key, value)) return false;
        int i = 0;
        while (i < sig.count && (i < nargs || key != k.*sig.names[i])) ++i;
        if (i == sig.count || found[i]) return false;
        found[i] = value;
    }
    for (int i = 0; i < sig.required; ++i)
        if (i >= nargs && !found[i]) return false;
    for (int i = 0; i < sig.count; ++i) {
        if (i < nargs) {
            bound.params[i] = args[i];
        } else if (found[i]) {
            // Held: host code run later in the call may remove the value
            // from a dictionary that the caller shares.
            bound.held[i] = Ref::borrow(found[i]);
            bound.params[i] = found[i];
        } else {
            bound.params[i] = k.*sig.defaults[i];
        }
    }
    return true;
}

// Binds and runs a positional-or-keyword function, whichever calling
// convention brought the arguments. `sig` is row.signature, as a constant.
template <const FunctionRow& row, const Signature& sig, Body body>
inline PyObject* bind_and_run(PyObject* const* args, Py_ssize_t nargs,
                              const Keywords& keywords) noexcept {
    if (keywords.empty()) {
        if (nargs >= sig.required && nargs <= sig.count) {
            // Positional arguments only, as many as the signature takes.
            PyObject* params[max_parameters];
            for (int i = 0; i < sig.count; ++i)
                params[i] = i < nargs ? args[i] : k.*sig.defaults[i];
            return run_body<body>(row, params);
        }
    } else {
        BoundArguments bound;
        if (bind_by_identity<sig>(args, nargs, keywords, bound))
            return run_body<body>(row, bound.params);
    }
    BoundArguments bound;
    if (!bind_arguments(row, args, nargs, keywords, bound)) {
        add_traceback_entry(row.qualname, row.line);
        return nullptr;
    }
    return run_body<body>(row, bound.params);
}

// Entry points for positional-or-keyword functions, one per calling
// convention; compat::keywords_as_names picks the one in use.
template <const FunctionRow& row, const Signature& sig, Body body>
PyObject* fast_keyword_entry(PyObject* /*self: always null*/, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Keywords keywords;
    keywords.names = kwnames;
    keywords.values = args + nargs;
    return bind_and_run<row, sig, body>(args, nargs, keywords);
}

template <const FunctionRow& row, const Signature& sig, Body body>
PyObject* dict_keyword_entry(PyObject* /*self: always null*/, PyObject* args,
                             PyObject* kwargs) noexcept {
    Keywords keywords;
    keywords.dict = kwargs;
    return bind_and_run<row, sig, body>(&PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args),
                                        keywords);
}

// Entry point for single-argument functions (METH_O): the interpreter refuses
// other argument counts and keywords before the module is reached.
template <const FunctionRow& row, Body body>
PyObject* single_entry(PyObject* /*self: always null*/, PyObject* arg) noexcept {
    return run_body<body>(row, &arg);
}

template <typename F>
PyCFunction as_method(F* f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// The method definition of a positional-or-keyword function: its name and
// the entry point of the calling convention in use (compat::keywords_as_names),
// and its signature text (VELTRANE_SIGNATURE_DOC).
// `sig` is the row's signature, a constant for the binding's fast paths.
template <const FunctionRow& row, const Signature& sig, Body body>
PyMethodDef keyword_method(const char* name, const char* doc) noexcept {
    // Only the entry point in use is instantiated.
    if constexpr (compat::keywords_as_names)
        return {name, as_method(&fast_keyword_entry<row, sig, body>), METH_FASTCALL | METH_KEYWORDS,
                doc};
    else
        return {name, as_method(&dict_keyword_entry<row, sig, body>), METH_VARARGS | METH_KEYWORDS,
                doc};
}

// The doc field of a row: the function's signature alone, in the form
// "name(parameters)\n--\n\n". The interpreter (PyPy's C-API layer too)
// gives the part before the "--" line as __text_signature__, which
// inspect.signature and help() read, and the rest, nothing, as __doc__,
// which stays None. Without it inspect.signature fails, or from 3.13 makes
// up a signature of its own for a single-argument function.
#define VELTRANE_SIGNATURE_DOC(name, parameters) name "(" parameters ")\n--\n\n"

// The rows, one per exported function, each defined beside its body.
extern const FunctionRow display_time_row;
extern const FunctionRow get_password_hash_row;
extern const FunctionRow gen_auth_token_row;
extern const FunctionRow decrypt_auth_token_row;

}  // namespace veltrane

#endif  // VELTRANE_FRAME_H
