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
#include <initializer_list>
#include <iterator>  // std::size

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
//
// Failing calls on several threads share the table (it is reallocated as it
// grows), so on a free-threaded build every read and write of it happens
// with traceback_lock held; making a code object, and releasing one that
// another thread made first, happen outside it. Failures alone come here,
// so the lock costs nothing that matters.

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

// Guarded by traceback_lock: every read and write of the table (which moves
// as it grows) holds it; the code objects it lists are never released.
TracebackCodeTable traceback_codes;
// Guards traceback_codes; held around the table alone, never around host code.
compat::Mutex traceback_lock;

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

// The table's code object for (qualname, line), or null.
PyCodeObject* find_traceback_code(int line, const char* qualname) {
    const TracebackCodeTable& t = traceback_codes;
    Py_ssize_t at = table_position(line, qualname);
    if (at < t.count && t.entries[at].line == line && t.entries[at].qualname == qualname)
        return t.entries[at].code;
    return nullptr;
}

// Adds `code` for (qualname, line), which the table does not hold; false
// when the table cannot grow.
bool insert_traceback_code(int line, const char* qualname, PyCodeObject* code) {
    TracebackCodeTable& t = traceback_codes;
    if (t.count == t.capacity) {
        Py_ssize_t grown = t.capacity + 64;
        void* p = PyMem_Realloc(t.entries, sizeof(TracebackCode) * static_cast<size_t>(grown));
        if (!p) return false;
        t.entries = static_cast<TracebackCode*>(p);
        t.capacity = grown;
    }
    Py_ssize_t lo = table_position(line, qualname);
    std::memmove(t.entries + lo + 1, t.entries + lo,
                 sizeof(TracebackCode) * static_cast<size_t>(t.count - lo));
    t.entries[lo] = TracebackCode{line, qualname, code};
    ++t.count;
    return true;
}

// The table's code object for (qualname, line), borrowed, or null; sets no
// exception.
PyCodeObject* known_traceback_code(const char* qualname, int line) {
    compat::MutexLock hold(traceback_lock);
    return find_traceback_code(line, qualname);
}

// Borrowed code object for (qualname, line); nullptr with an exception set.
PyCodeObject* traceback_code(const char* qualname, int line) {
    if (PyCodeObject* code = known_traceback_code(qualname, line)) return code;
    Ref made = Ref::steal(
        reinterpret_cast<PyObject*>(compat::new_traceback_code(source_file, qualname, line)));
    if (!made) return nullptr;
    // Creating the code object may have run a collection, and a finalizer
    // may have failed a call of this module and added an entry (or another
    // thread did): search again. An entry, once in, is never released.
    auto* code = reinterpret_cast<PyCodeObject*>(made.get());
    bool grown;
    {
        compat::MutexLock hold(traceback_lock);
        if (PyCodeObject* first = find_traceback_code(line, qualname))
            return first;  // `made` is dropped
        grown = insert_traceback_code(line, qualname, code);
    }
    if (!grown) {
        PyErr_NoMemory();
        return nullptr;
    }
    made.release();  // owned by the table
    return code;
}

}  // namespace

namespace {

// The frame of a traceback entry, with the namespace as its globals
// (compat::new_traceback_frame says when it gets stand-in globals instead).
PyObject* traceback_frame(PyCodeObject* code, PyObject* locals) {
    return reinterpret_cast<PyObject*>(
        compat::new_traceback_frame(code, state.namespace_, locals, state.builtins));
}

// The entry made with the exception left pending (PyPy:
// compat::entries_leave_exception_pending). Only a line's first failure
// takes the exception out, while that line's code object is made (what PyPy
// keeps of that one traceback, it keeps once per line). The frame
// is given the namespace as its locals too, which PyPy does not use (the
// code object's flags give the frame locals of its own), so that nothing is
// made here but the frame: the MemoryError of a frame that cannot be
// allocated is all that could take the pending exception's place.
void add_entry_leaving_exception_pending(const char* qualname, int line) noexcept {
    PyCodeObject* code = known_traceback_code(qualname, line);
    if (!code) {
        compat::SavedException pending;
        pending.fetch();
        code = traceback_code(qualname, line);
        if (!code) PyErr_Clear();  // no entry rather than a different exception
        pending.restore();
        if (!code) return;
    }
    PyObject* ns = state.namespace_;
    Ref frame =
        Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(), code, ns, ns)));
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace

void add_traceback_entry(const char* qualname, int line) noexcept {
    if (compat::entries_leave_exception_pending) {
        add_entry_leaving_exception_pending(qualname, line);
        return;
    }
    // Building the frame calls into the interpreter, which must not see the
    // pending exception; it is put back before the entry is attached.
    compat::SavedException pending;
    pending.fetch();
    Ref frame;
    if (PyCodeObject* code = traceback_code(qualname, line)) {
        Ref locals = Ref::steal(PyDict_New());
        if (locals) frame = Ref::steal(traceback_frame(code, locals.get()));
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
        PyObject* found = nullptr;
        int got = compat::dict_get_ref(dict, name, &found);
        if (got > 0) return Ref::steal(found);
        if (got < 0 && compat::attribute_lookup_drops_errors) PyErr_Clear();
        if (!PyErr_Occurred()) {
            // Held across the call, which may unbind it.
            PyObject* getattr_found = nullptr;
            compat::dict_get_ref(dict, k.module_getattr, &getattr_found);
            Ref getattr = Ref::steal(getattr_found);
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
// dictionary either), and comparing with it may run code of its own. The
// caller holds the dictionary's lock (compat::ObjectLock): another thread
// may be changing it.
static bool exact_text_keys_lock_held(PyObject* dict) {
    VELTRANE_ASSERT_LOCK_HELD(dict, "exact_text_keys_lock_held");
    Py_ssize_t pos = 0;
    PyObject* key;    // borrowed
    PyObject* value;  // borrowed
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// What a cache fill read from a dictionary: where its stamp is read, the
// stamp, and dict[name] (`got` as compat::dict_get_ref answers).
struct DictRead {
    compat::DictStamp* stamp = nullptr;
    uint64_t tag = 0;
    int got = 0;
    Ref value;
};

// The one lookup of a cache fill: with `dict` locked (compat::ObjectLock,
// around these reads alone), checks that a lookup in it may be cached (its
// changes are stamped, and every key is an exact str; any other dictionary
// is looked up at every use), takes the slot its stamp is read from, reads
// the stamp and only then the value. The stamp is read before the lookup: a
// change that the lookup itself makes leaves the cache stale by its stamp,
// never fresh with an old value. With the dictionary locked, no other
// thread's change falls between the two either: the watcher counts a
// change with the dictionary locked, before the change is made. False,
// having read nothing, when the dictionary is not cacheable: the caller
// then looks `name` up uncached, without the lock.
static bool read_for_cache(PyObject* dict, PyObject* name, DictRead& read) {
    PyObject* found = nullptr;  // a new reference
    {
        compat::ObjectLock lock(dict);
        if (!compat::watch_dict_lock_held(dict) || !exact_text_keys_lock_held(dict)) return false;
        read.stamp = compat::dict_stamp_lock_held(dict);
        if (!read.stamp) return false;
        read.tag = compat::dict_version(read.stamp, dict);
        read.got = compat::dict_get_ref_lock_held(dict, name, &found);
    }
    read.value = Ref::steal(found);
    return true;
}

// Which dictionaries are watched besides those a cache reads: a module that
// a watched dictionary is given (the namespace, the builtins module's) may
// become a collaborator, and its dictionary is then watched before any
// lookup is made in it (compat::watch_dict_early says where that can be
// done). The watcher calls this with every value such a dictionary is
// given. Runs no code.
void watch_given_value(PyObject* value) noexcept {
    if (!value || !PyModule_Check(value)) return;
    if (PyObject* dict = PyModule_GetDict(value)) compat::watch_dict_early(dict);  // borrowed
}

// watch_given_value for every value of `dict`, which the caller holds locked.
static void watch_given_values(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject* name;   // borrowed
    PyObject* value;  // borrowed
    while (PyDict_Next(dict, &pos, &name, &value)) watch_given_value(value);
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
    Ref mro = Ref::steal(compat::type_mro(type, k.mro));
    if (!mro) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        // Held by the MRO tuple, and a type keeps its dictionary for life.
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) continue;
        compat::ObjectLock lock(base->tp_dict);
        if (!exact_text_keys_lock_held(base->tp_dict)) return false;
    }
    return true;
}

Ref resolve_slow(PyObject* name, NameEntry* cache) noexcept {
    if (!cache && PyErr_Occurred()) return Ref();
    PyObject* ns = state.namespace_;
    compat::DictStamp* stamp = compat::namespace_stamp();
    DictRead read;
    if (cache && cache->gate.fill_now(stamp, ns) && read_for_cache(ns, name, read) &&
        read.stamp == stamp) {
        if (read.got < 0) return Ref();
        cache->tag = read.tag;
        cache->filled = true;
        replace_owned(cache->owned(), {read.value.get()});
        if (read.value) return std::move(read.value);
        return resolve_in_builtins(name);
    }
    PyObject* found = nullptr;
    int got = compat::dict_get_ref(ns, name, &found);  // may run code: unlocked
    if (got < 0) return Ref();
    if (found) return Ref::steal(found);
    return resolve_in_builtins(name);
}

// ===========================================================================
// Calls to collaborators.

namespace {

// Calls the C function behind a method descriptor directly, for the calling
// conventions that take the arguments as they are: what the descriptor's own
// call does after its checks. The caller has made the one check that matters
// for memory safety: self is an instance of the descriptor's type (or of a
// subtype), so the C function sees the object layout it expects. Returns
// false, having done nothing, for any other convention or argument count,
// so that the caller makes the ordinary call with its ordinary errors.
bool call_method_descriptor(PyObject* descriptor, PyObject* self, PyObject* const* args,
                            Py_ssize_t nargs, PyObject** result) noexcept {
    using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
    using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(descriptor)->d_method;
    auto function = reinterpret_cast<void (*)(void)>(def->ml_meth);
    switch (def->ml_flags & ~METH_COEXIST) {
    case METH_NOARGS:
        if (nargs != 0) return false;
        *result = reinterpret_cast<PyCFunction>(function)(self, nullptr);
        return true;
    case METH_O:
        if (nargs != 1) return false;
        *result = reinterpret_cast<PyCFunction>(function)(self, args[0]);
        return true;
    case METH_FASTCALL:
        *result = reinterpret_cast<Fast>(function)(self, args, nargs);
        return true;
    case METH_FASTCALL | METH_KEYWORDS:
        *result = reinterpret_cast<FastWithKeywords>(function)(self, args, nargs, nullptr);
        return true;
    default:
        return false;
    }
}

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
            call_method_descriptor(method.callable.get(), method.self.get(), args, nargs, &result))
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
        PyObject* own;
        int got = compat::dict_get_ref(dict.get(), name, &own);
        if (got > 0) {
            method.callable = Ref::steal(own);
            unpack_bound_method(method);
            return true;
        }
        if (got < 0) return false;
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
Lookup find_method_on_type(PyObject* obj, PyObject* name, MethodCache& site, Method& method) {
    if (!compat::type_tags_unique && !compat::methods_from_type) return Lookup::generic;  // PyPy
    MethodEntry* cache = site.entry();
    if (!cache) return PyErr_Occurred() ? Lookup::failed : Lookup::generic;
    PyTypeObject* type = Py_TYPE(obj);
    unsigned int version = compat::type_version(type);
    if (compat::type_tags_unique && type == cache->type && version && version == cache->version) {
        // Filled only with a function or a descriptor of this very type or a
        // base, and the tag has not changed since.
        method.callable = Ref::borrow(cache->function);
        method.self = Ref::borrow(obj);
        method.unbound_descriptor = Py_TYPE(cache->function) == &PyMethodDescr_Type;
        return Lookup::found;
    }
    compat::TypeHold held(obj);
    type = held.get();
    if (compat::methods_from_type && compat::type_getattro(type) == PyObject_GenericGetAttr) {
        // The lookup may run code (the __eq__ of a class-dictionary key that
        // collides with the name) that changes the type, after which the
        // type carries a fresh tag. What it found is what the method call
        // syntax would call now; it is cached only under the tag that was
        // valid before the lookup and is still the type's after it. Another
        // thread's change of the type clears its tag before it changes its
        // dictionary, under the interpreter's type lock, so that holds
        // without the GIL too.
        // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): read where type tags are unique
        unsigned int before = version;
        compat::TypeAttribute attribute(type, name);
        PyObject* found = attribute.get();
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
            cache->type = type;
            cache->version = version;
            replace_owned(cache->owned(), {found});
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

Ref module_attribute_slow(PyObject* obj, PyObject* name, AttributeEntry* cache) noexcept {
    if (!cache) {
        if (PyErr_Occurred()) return Ref();
        return Ref::steal(PyObject_GetAttr(obj, name));
    }
    compat::TypeHold held(obj);
    PyTypeObject* type = held.get();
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
        DictRead read;
        if (read_for_cache(dict, name, read)) {
            if (read.got < 0) return Ref();
            if (read.got > 0) {
                cache->type = type;
                cache->type_version = version;
                cache->stamp = read.stamp;
                cache->tag = read.tag;
                replace_owned(cache->owned(), {dict, read.value.get()});
                return std::move(read.value);
            }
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
    if (keywords.dict) {
        // Taken with its reference: the caller may share the dictionary with
        // other threads.
        PyObject* found;
        int got = compat::dict_get_ref(keywords.dict, name, &found);
        if (got <= 0) return got;
        bound.held[i] = Ref::steal(found);
        bound.params[i] = found;
        return 1;
    }
    PyObject* value = nullptr;  // borrowed from the call's arguments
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
            // A dictionary is walked locked, since another thread may change
            // it; what the walk keeps is held, and the held values it
            // replaces are released, after it.
            Ref taken[max_parameters];
            Ref bad_key;
            int bad_position = -1;
            {
                compat::ObjectLock lock(keywords.dict);
                Py_ssize_t pos = 0;
                PyObject* key;    // borrowed
                PyObject* value;  // borrowed
                while (keywords.next(pos, key, value)) {
                    int position = parameter_position(sig, key);
                    if (position >= nargs) {
                        // The value taken above, or that of a later key with
                        // the same text (a text subclass with a hash of its
                        // own): the last one binds.
                        taken[position] = Ref::borrow(value);
                        continue;
                    }
                    bad_key = Ref::borrow(key);
                    bad_position = position;
                    break;
                }
            }
            for (int i = 0; i < sig.count; ++i) {
                if (!taken[i]) continue;
                params[i] = taken[i].get();
                bound.held[i] = std::move(taken[i]);
            }
            if (bad_key) {
                PyObject* key = bad_key.get();
                if (!PyUnicode_Check(key))
                    PyErr_Format(PyExc_TypeError, text::keywords_not_strings, row.def.ml_name);
                else if (bad_position >= 0)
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

// The load guard. A plain import runs the create and execute steps under
// importlib's lock of the module, but a caller may run the loader's steps
// directly, on several threads at once. Whatever of the process-wide state
// they share (the module definition's first initialisation, the
// interpreter mark, state.interpreter_id, state.module, the dict watcher)
// is read and written with load_lock held; it is let go before
// anything that may run host code (making the module object, the imports of
// the execute step, releasing a failed load's module). With the GIL the
// lock is nothing: the steps hold the GIL between their calls into host code
// anyway.
// Guards the load state above; held around the module's own data alone.
compat::Mutex load_lock;

PyObject* create_module(PyObject* spec, PyModuleDef* /*def*/) noexcept {
    {
        // One interpreter per process: the namespace and the constants are
        // process-wide and must not be shared between interpreters. Once an
        // interpreter is recorded, only the one that carries the mark of the
        // first load may go on: another interpreter, or the interpreter of a
        // restarted runtime (whose id is 0 again), is refused before anything
        // of the module's state is touched, not even the module object to
        // return, which belonged to a runtime that is gone. The mark is an
        // entry with a str key in a dictionary of the interpreter's that no
        // host code reaches.
        compat::MutexLock hold(load_lock);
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
    }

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
    PyObject* found;
    int got = compat::dict_get_ref(ns, k.default_backend, &found);
    if (got <= 0) {
        if (got == 0) PyErr_Format(PyExc_NameError, text::name_not_defined, k.default_backend);
        return (line = __LINE__, false);
    }
    Ref factory = Ref::steal(found);
    Ref backend = call_positional(std::move(factory), nullptr, 0);
    if (!backend || PyDict_SetItem(ns, k._backend, backend.get()) < 0)
        return (line = __LINE__, false);
    if (PyDict_SetItem(ns, k.intervals, k.intervals_table) < 0) return (line = __LINE__, false);

    // The functions' definitions, kept for the life of the process (each
    // function object points at its own), copied from the rows once: an
    // execution after a failed one finds them filled.
    static PyMethodDef definitions[std::size(function_table) + 1] = {};
    if (!definitions[0].ml_name)
        for (size_t i = 0; i < std::size(function_table); ++i)
            definitions[i] = function_table[i]->def;
    if (!compat::add_functions(ns, definitions, k.module_name)) return (line = __LINE__, false);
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

// Whether `module` may not be executed because a module object has been
// stored: 0 when it is that one (already executed, or being executed by
// another caller), -1 with RuntimeError set for any other; 1 when none has.
// Called with load_lock held.
int executed_already(PyObject* module) {
    if (!state.module) return 1;
    if (state.module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError, text::reinitialisation);
    return -1;
}

// Debug builds only: breaks a lock rule on purpose at the end of a load when
// the environment's VELTRANE_BREAK_LOCK_RULE asks, so that the tests see
// each check of compat.h's lock record fail ("unlocked": a *_lock_held
// helper without its lock; "twice": a second lock of one object). Release
// builds have no such hook.
#ifndef NDEBUG
void break_lock_rule_if_asked(PyObject* ns) {
    const char* rule = std::getenv("VELTRANE_BREAK_LOCK_RULE");
    if (!rule) return;
    if (std::strcmp(rule, "unlocked") == 0) {
        (void)exact_text_keys_lock_held(ns);
    } else if (std::strcmp(rule, "twice") == 0) {
        compat::ObjectLock first(ns);
        compat::ObjectLock second(ns);
    }
}
#else
void break_lock_rule_if_asked(PyObject* /*ns*/) {}
#endif

int execute_module(PyObject* module) noexcept {
    {
        compat::MutexLock hold(load_lock);
        int answer = executed_already(module);
        if (answer <= 0) return answer;
    }
    if (!check_interpreter_version()) {  // a warning runs host code
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, text::init_failed);
        return -1;
    }
    {
        // Of two callers at once, the first to get here stores its module
        // and goes on; the other is answered as any later caller is: at
        // once, with success for the same module object (which the first
        // may still be building) and RuntimeError for any other.
        compat::MutexLock hold(load_lock);
        int answer = executed_already(module);
        if (answer <= 0) return answer;
        compat::start_dict_watching();
        state.module = Ref::borrow(module).release();
    }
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
        // way would miss the change. (watch_dict_lock_held wants the dictionary
        // locked.)
        {
            compat::ObjectLock lock(ns);
            compat::watch_namespace_lock_held(ns);
        }
        PyObject* builtins = compat::import_builtins();
        if (!builtins) {
            line = __LINE__;
        } else {
            Py_XSETREF(state.builtins, builtins);
            // Where a name missing from the namespace is found: modules it
            // holds, or is given, may be collaborators too. Its own changes
            // leave the caches filled (compat::dict_stamp_lock_held): a name found
            // there is looked up there at every use, so no cached answer
            // comes from it unless a collaborator is the builtins module.
            if (PyModule_Check(builtins)) {
                PyObject* names = PyModule_GetDict(builtins);  // borrowed from builtins
                compat::ObjectLock lock(names);
                compat::watch_dict_lock_held(names);
                watch_given_values(names);
            }
            if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0)
                line = __LINE__;
            else
                ok = build_namespace(module, ns, line, registered);
        }
    }
    if (ok) {
        break_lock_rule_if_asked(ns);
        return 0;
    }

    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, text::init_failed);
    if (ns) add_traceback_entry(text::init_failed, line);
    if (registered) unregister_failed_module(module);
    PyObject* failed;  // the caller's reference keeps it until after the release
    {
        compat::MutexLock hold(load_lock);
        failed = state.module;
        state.module = nullptr;
    }
    Py_XDECREF(failed);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(execute_module)},
    // Safe without the GIL: the caches are per thread (frame.h), and what
    // the threads share is guarded where it is read.
    VELTRANE_MODULE_GIL_SLOT{0, nullptr},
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

PyMODINIT_FUNC PyInit_veltrane(void) {
    // Threads that run the loader's create step directly all come here at
    // once, and PyModuleDef_Init writes the definition unguarded on its
    // first call: under the load lock (it runs no host code).
    veltrane::compat::MutexLock hold(veltrane::load_lock);
    return PyModuleDef_Init(&veltrane::module_definition);
}
