// Differences between the interpreter versions this module supports.
//
// Every `#if PY_VERSION_HEX` of the code base lives here. Each shim is named
// after what it does and documents the interpreter change it covers, so the
// call sites read the same on every version.
//
// PyPy runs the module through its C-API emulation layer, which has no
// dictionary version tags or watchers, no int digits and no method
// descriptors of its own types to call directly. VELTRANE_PYPY is the one
// switch for it: each shim below that depends on such internals takes the
// plain path there (a lookup at every use, the public number API, the
// generic attribute access), with the same results and errors.
#ifndef VELTRANE_COMPAT_H
#define VELTRANE_COMPAT_H

#include <Python.h>

#if defined(PYPY_VERSION)
#define VELTRANE_PYPY 1
#else
#define VELTRANE_PYPY 0
#endif

// A free-threaded build (PEP 703: 3.13t, 3.14t), where calls run in
// parallel and nothing of the module is guarded by a global lock.
#if defined(Py_GIL_DISABLED)
#define VELTRANE_FREE_THREADED 1
#else
#define VELTRANE_FREE_THREADED 0
#endif

#include <frameobject.h>  // PyFrame_New (moved to cpython/frameobject.h in 3.11)
#if PY_VERSION_HEX < 0x030B0000 && !VELTRANE_PYPY
#include <longintrepr.h>  // the digits of an int; included by Python.h from 3.11
#endif

#include <cassert>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>  // placement new
#include <type_traits>

#if PY_VERSION_HEX < 0x03070000
#error "veltrane needs CPython 3.7 or newer"
#endif
#if VELTRANE_PYPY && PY_VERSION_HEX < 0x03090000
#error "veltrane needs PyPy 3.9 or newer"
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

// ---------------------------------------------------------------------------
// The lock rules, checked in debug builds.
//
// A helper named *_lock_held needs its caller to hold the lock of its
// object (ObjectLock), and no object's lock is taken twice on one thread
// (3.13's critical sections are not reentrant). The public C API cannot tell whether this thread holds an
// object's lock, so debug builds (NDEBUG unset; with the GIL too, where the
// locks are nothing) keep a record of their own: each of the module's locks
// notes its object for its scope (LockNote). A *_lock_held helper opens with
// VELTRANE_ASSERT_LOCK_HELD, which fails at once, naming the helper, when
// its object is not in the record, and a lock of an object already in it
// fails the same way. What the record cannot see: the interpreter
// suspending a critical section (when the thread blocks or detaches, the
// interpreter lets the lock go and takes it again later), so a helper
// called then passes though another thread may have held the lock in
// between; and critical sections that are not the module's (the
// interpreter's own, around host code that calls the module).
#ifndef NDEBUG
struct LockRecord {
    static constexpr int capacity = 8;  // the module nests two at most
    PyObject* held[capacity];
    int count = 0;
};
// Thread-local: read and written by its own thread alone.
inline thread_local LockRecord this_thread_locks;

inline bool lock_recorded(PyObject* op) noexcept {
    for (int i = 0; i < this_thread_locks.count; ++i)
        if (this_thread_locks.held[i] == op) return true;
    return false;
}

// Notes `op` (none when null) in this thread's record for its scope.
class LockNote {
public:
    explicit LockNote(PyObject* op) noexcept : op_(op) {
        if (!op_) return;
        assert(!lock_recorded(op_) && "ObjectLock: a second lock of an object this thread holds");
        assert(this_thread_locks.count < LockRecord::capacity && "ObjectLock: too many nested");
        this_thread_locks.held[this_thread_locks.count++] = op_;
    }
    ~LockNote() {
        if (op_) --this_thread_locks.count;  // scopes nest: the last noted is this one
    }
    LockNote(const LockNote&) = delete;
    LockNote& operator=(const LockNote&) = delete;

private:
    PyObject* op_;
};

#define VELTRANE_ASSERT_LOCK_HELD(op, helper) \
    assert(::veltrane::compat::lock_recorded(op) && helper ": called without its object locked")
#else
class LockNote {
public:
    explicit LockNote(PyObject* /*op*/) noexcept {}
    LockNote(const LockNote&) = delete;
    LockNote& operator=(const LockNote&) = delete;
};

#define VELTRANE_ASSERT_LOCK_HELD(op, helper) ((void)0)
#endif

// The interpreter that runs the current thread. PyInterpreterState_Get()
// arrived in 3.9; before that the thread state is the way to it, as it is on
// PyPy, which has one interpreter per process and no
// PyInterpreterState_Get().
inline PyInterpreterState* current_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000 && !VELTRANE_PYPY
    return PyInterpreterState_Get();
#else
    return PyThreadState_Get()->interp;
#endif
}

// Identifier of the interpreter that runs the current thread, or -1 with an
// exception set.
inline int64_t current_interpreter_id() noexcept {
    return PyInterpreterState_GetID(current_interpreter());
}

// A mark that the module has been loaded into the interpreter running the
// current thread, kept in that interpreter's own state, which finalization
// clears. An embedding application that ends the runtime and starts it
// again gets an interpreter without the mark (with the same id 0), and so
// does any sub-interpreter: nothing of the module's process-wide state,
// which belonged to the first runtime, is then touched. Setting the mark
// takes no slot of anything limited.
//
// From 3.8 the mark is an entry of the interpreter's dictionary for
// extensions (PyInterpreterState_GetDict). 3.7 has no such dictionary; there
// the mark is an entry of the interpreter's table of modules by definition
// index (PyState_AddModule), under a definition of the module's own whose
// index no module of a later runtime can get: 3.7 numbers definitions from
// a counter that lives as long as the process. PyPy runs one runtime per
// process, never finalized and started again, so there every interpreter
// is the marked one.
#if !VELTRANE_PYPY && PY_VERSION_HEX < 0x03080000
// Guarded by load_lock, and by the GIL that 3.7 always has: touched only
// while loading.
inline PyModuleDef interpreter_mark_definition = {
    PyModuleDef_HEAD_INIT,
    "veltrane interpreter mark",
    nullptr,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
#endif
inline constexpr const char interpreter_mark_key[] = "veltrane interpreter mark";

// Sets the mark; false with an exception set.
inline bool mark_interpreter() noexcept {
#if VELTRANE_PYPY
    return true;
#elif PY_VERSION_HEX >= 0x03080000
    // Null, with no exception set, only when the dictionary cannot be made.
    PyObject* dict = PyInterpreterState_GetDict(current_interpreter());  // borrowed
    if (!dict) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return false;
    }
    return PyDict_SetItemString(dict, interpreter_mark_key, Py_True) == 0;
#else
    PyModuleDef_Init(&interpreter_mark_definition);  // gives it its index, once
    return PyState_AddModule(Py_True, &interpreter_mark_definition) == 0;
#endif
}

// Whether the mark is set; reads only, and sets no exception.
inline bool interpreter_marked() noexcept {
#if VELTRANE_PYPY
    return true;
#elif PY_VERSION_HEX >= 0x03080000
    PyObject* dict = PyInterpreterState_GetDict(current_interpreter());  // borrowed
    return dict && PyDict_GetItemString(dict, interpreter_mark_key) == Py_True;
#else
    return interpreter_mark_definition.m_base.m_index != 0 &&
           PyState_FindModule(&interpreter_mark_definition) == Py_True;
#endif
}

// New reference to the interpreter's builtins module, or nullptr with an
// exception set; through the import machinery itself, not the __import__
// of the builtins module. PyPy lacks PyImport_ImportModuleLevel (the
// char* form) but has the object form.
inline PyObject* import_builtins() noexcept {
#if VELTRANE_PYPY
    PyObject* name = PyUnicode_InternFromString("builtins");
    if (!name) return nullptr;
    PyObject* module = PyImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0);
    Py_DECREF(name);
    return module;
#else
    return PyImport_ImportModuleLevel("builtins", nullptr, nullptr, nullptr, 0);
#endif
}

// A new module object named `name`, with the entries every new module
// carries: __name__, and __doc__, __package__, __loader__ and __spec__ set
// to None. PyPy's PyModule_NewObject gives __name__ alone, where a module
// made from Python code has them all; they are added there.
inline PyObject* new_module(PyObject* name) noexcept {
    PyObject* module = PyModule_NewObject(name);
#if VELTRANE_PYPY
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module);  // borrowed from module
    static const char* const entries[] = {"__doc__", "__package__", "__loader__", "__spec__"};
    for (const char* entry : entries) {
        PyObject* held = dict ? PyDict_GetItemString(dict, entry) : nullptr;  // borrowed
        if (!dict || (!held && PyDict_SetItemString(dict, entry, Py_None) < 0)) {
            Py_DECREF(module);
            return nullptr;
        }
    }
#endif
    return module;
}

// Makes a text object's characters readable through PyUnicode_DATA and
// friends; -1 with an exception set on failure. Before 3.12 a string built
// through the deprecated wchar_t API is "legacy" until readied; from 3.12
// every string is ready.
inline int ready_text(PyObject* text) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    (void)text;
    return 0;
#else
    return PyUnicode_READY(text);
#endif
}

// The value of an exact int that fits in 64 bits, into `value`; false when it
// does not fit. Ints of one digit are read directly: 3.12 changed their
// layout and offers the "compact" accessors for it. PyPy's ints have no
// digits to read: the public conversion alone.
inline bool int64_value(PyObject* number, long long& value) noexcept {
#if VELTRANE_PYPY
#elif PY_VERSION_HEX >= 0x030C0000
    PyLongObject* n = reinterpret_cast<PyLongObject*>(number);
    if (PyUnstable_Long_IsCompact(n)) {
        value = static_cast<long long>(PyUnstable_Long_CompactValue(n));
        return true;
    }
#else
    Py_ssize_t size = Py_SIZE(number);
    if (size >= -1 && size <= 1) {
        value = static_cast<long long>(size) *
                static_cast<long long>(reinterpret_cast<PyLongObject*>(number)->ob_digit[0]);
        return true;
    }
#endif
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(number, &overflow);
    return !overflow;
}

// Change stamps of dictionaries, for the caches of namespace and module
// attribute lookups: two equal stamps of a watched dictionary mean that it
// did not change in between. A cache keeps, beside the stamp it saw, where
// that dictionary's stamp is read (a DictStamp), so that it compares the
// stamp of the one dictionary its answer came from.
//
// Up to 3.11 the stamp is the dictionary's own version tag, which changes on
// every mutation. 3.12 deprecated that field and 3.14 removed it; from 3.12
// the interpreter reports mutations to dict watchers instead. The module
// registers one watcher while loading, and each dictionary that a cache
// reads gets a counter of its own, which the watcher's callback advances on
// every change of that dictionary: the namespace the first counter, from
// load, and each other dictionary one of a small table, from its first
// cache fill on. A watched dictionary that no cache has read (the builtins
// module's, a module's that the namespace was given) has none, and its
// changes leave every cache as it is: no cached answer came from it.
//
// An interpreter has only a few watcher ids for extensions. When none is
// left, `watch_dict_lock_held` answers false and the caches are never filled: every
// use is a plain lookup, with the same results; so too for a dictionary
// that finds the table full. PyPy has neither tags nor watchers, so there it
// is always so.
}  // namespace compat

// The module's policy of which dictionaries to watch besides those a cache
// reads (veltrane.cpp): called with each value that a watched dictionary is
// given, from the watcher. Runs no code.
void watch_given_value(PyObject* value) noexcept;

namespace compat {

#if VELTRANE_PYPY
struct DictStamp {};
inline DictStamp* namespace_stamp() noexcept {
    static DictStamp none;
    return &none;
}
inline void start_dict_watching() noexcept {}
inline void watch_namespace_lock_held(PyObject* /*ns*/) noexcept {}
inline void watch_dict_early(PyObject* /*dict*/) noexcept {}
inline bool watch_dict_lock_held(PyObject* /*dict*/) noexcept { return false; }
inline DictStamp* dict_stamp_lock_held(PyObject* /*dict*/) noexcept { return nullptr; }
inline uint64_t dict_version(const DictStamp* /*stamp*/, PyObject* /*dict*/) noexcept { return 0; }
#elif PY_VERSION_HEX >= 0x030C0000
// A watched dictionary's change counter. Both fields are atomic for the
// free-threaded builds, where watched dictionaries change on many threads at
// once and every call reads a counter; a relaxed load is a plain load, so
// the builds with the GIL read it as before. A counter's order against its
// dictionary's contents comes from the dictionary's own lock: the
// interpreter calls the watcher with the dictionary locked, and a cache is
// filled with that lock held (ObjectLock), so a fill sees a change's count
// together with its value, or neither. The same lock orders a slot's taking
// (dict_stamp_lock_held) before the callback's every search for it.
struct DictStamp {
    std::atomic<PyObject*> dict{nullptr};  // compared, never dereferenced; null: a free slot
    std::atomic<uint64_t> changes{0};
};

// The namespace's counter first, then the others'. A slot is given back when
// its dictionary is deallocated: a cache holds the dictionary it read, so no
// cache still compares that slot's count then. A dictionary at the same
// address later takes a slot afresh, and a count never goes back, so a slot
// that did outlive its dictionary would only be shared, never wrong.
constexpr int dict_stamp_slots = 64;
// Lock-free: each field is atomic; a slot is taken by compare-and-swap, and
// its count's order against its dictionary comes from that dictionary's lock.
inline DictStamp dict_stamps[dict_stamp_slots];
// Lock-free: atomic, and only ever raised (compare-and-swap).
inline std::atomic<int> dict_stamps_used{1};  // no slot at or above it was ever taken

inline DictStamp* namespace_stamp() noexcept { return &dict_stamps[0]; }

// Written once, with load_lock held, before any cache is filled; atomic, so
// reads need no lock.
inline std::atomic<int> dict_watcher{-1};  // -1 until one is registered; set once, at load

// Watches `dict` ahead of any lookup in it, from the watcher's callback
// or at load (the module's policy says which: watch_given_value). Runs no
// code. Without the GIL it does nothing: it runs in the watcher, where the
// interpreter holds the changing dictionary's lock, and PyDict_Watch of
// another dictionary would need that one's lock too, which may let the
// first one go while it waits. There a dictionary is watched by its first
// cache fill, with its lock held (watch_dict_lock_held).
#if VELTRANE_FREE_THREADED
inline void watch_dict_early(PyObject* /*dict*/) noexcept {}
#else
inline void watch_dict_early(PyObject* dict) noexcept {
    int watcher = dict_watcher.load(std::memory_order_relaxed);
    if (watcher >= 0 && PyDict_Watch(watcher, dict) < 0) PyErr_Clear();
}
#endif

// The slot of `dict`, when one was taken for it; searched from the first.
inline DictStamp* find_dict_stamp(PyObject* dict) noexcept {
    int used = dict_stamps_used.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i)
        if (dict_stamps[i].dict.load(std::memory_order_acquire) == dict) return &dict_stamps[i];
    return nullptr;
}

// Hands the module's watch policy (watch_given_value) each value that the
// changing dictionary is given. Without the GIL it hands none: the policy
// could only watch a dictionary by its first cache fill there
// (watch_dict_early), and a dictionary cloned into the changing one would be
// walked here without its own lock.
#if VELTRANE_FREE_THREADED
inline void report_given_values(PyDict_WatchEvent /*event*/, PyObject* /*key*/,
                                PyObject* /*new_value*/) noexcept {}
#else
inline void report_given_values(PyDict_WatchEvent event, PyObject* key,
                                PyObject* new_value) noexcept {
    if (event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED) {
        watch_given_value(new_value);
    } else if (event == PyDict_EVENT_CLONED && key && PyDict_Check(key)) {
        // Another dictionary's entries copied into an empty one; `key` is
        // that other dictionary.
        Py_ssize_t pos = 0;
        PyObject* name;   // borrowed
        PyObject* value;  // borrowed
        while (PyDict_Next(key, &pos, &name, &value)) watch_given_value(value);
    }
}
#endif

inline int count_dict_change(PyDict_WatchEvent event, PyObject* dict, PyObject* key,
                             PyObject* new_value) noexcept {
    if (DictStamp* stamp = find_dict_stamp(dict)) {
        stamp->changes.fetch_add(1, std::memory_order_relaxed);
        if (event == PyDict_EVENT_DEALLOCATED)
            stamp->dict.store(nullptr, std::memory_order_release);
    }
    report_given_values(event, key, new_value);
    return 0;
}

// Watchers are called in the order of their ids, and before the change is
// applied: host code that a watcher called after this one runs (a failing
// watcher's sys.unraisablehook, say) sees the old contents under the new
// stamp, and a cache filled then would keep the old value for good. So the
// module takes the highest free id, which leaves every watcher registered
// later to run before it, and fills no cache while a watcher with a higher
// id (one registered before the module loaded) is there: that one might run
// host code between the stamp and the change. Ids above this one are probed
// on a dictionary of the module's own, where (un)watching changes nothing.
constexpr int dict_watcher_ids = 8;  // the interpreter's number of ids, 3.12 to 3.15
// Written once with load_lock held, before the watcher exists; with the GIL
// alone read afterwards (there is none without it), so the GIL guards it.
inline PyObject* watcher_probe = nullptr;  // owned; an empty dictionary nobody watches

// Makes the probe of later_dict_watcher, once; false with an exception set.
// Without the GIL there is none.
#if VELTRANE_FREE_THREADED
inline bool make_watcher_probe() noexcept { return true; }
#else
inline bool make_watcher_probe() noexcept {
    return watcher_probe || (watcher_probe = PyDict_New());
}
#endif

// Registers the watcher once per process; having none is not an error.
// Called with the module's load lock held.
inline void start_dict_watching() noexcept {
    if (dict_watcher.load(std::memory_order_relaxed) >= 0) return;
    if (!make_watcher_probe()) {
        PyErr_Clear();  // the caches stay empty
        return;
    }
    int taken[dict_watcher_ids];
    int count = 0;
    while (count < dict_watcher_ids) {
        int id = PyDict_AddWatcher(count_dict_change);
        if (id < 0) {
            PyErr_Clear();  // no id left
            break;
        }
        taken[count++] = id;
    }
    int highest = -1;
    for (int i = 0; i < count; ++i)
        if (taken[i] > highest) highest = taken[i];
    for (int i = 0; i < count; ++i)
        if (taken[i] != highest && PyDict_ClearWatcher(taken[i]) < 0) PyErr_Clear();
    // -1 when none was free: the caches stay empty
    dict_watcher.store(highest, std::memory_order_relaxed);
}

// Whether a watcher that is called after this module's is registered. A new
// watcher takes the lowest free id, and the module took every free id at
// load and kept the highest: every id above it was held then by a watcher
// registered before the module. With the GIL the ids above are probed on a
// dictionary of the module's own, so that such a watcher cleared since no
// longer stops the caches. Without the GIL that probe would be a write that
// many threads make at once to the one dictionary: there any id above the
// module's counts, which only keeps the caches empty where the probe might
// have let them fill.
#if VELTRANE_FREE_THREADED
inline bool later_dict_watcher() noexcept {
    return dict_watcher.load(std::memory_order_relaxed) < dict_watcher_ids - 1;
}
#else
inline bool later_dict_watcher() noexcept {
    int watcher = dict_watcher.load(std::memory_order_relaxed);
    for (int id = watcher + 1; id < dict_watcher_ids; ++id) {
        if (PyDict_Unwatch(id, watcher_probe) == 0) return true;
        PyErr_Clear();
    }
    return false;
}
#endif

// Makes sure later changes of `dict` change its stamp; false when they would
// not (no watcher), or when the stamp may run ahead of the change (a later
// watcher), in which case nothing may be cached for it now. Called with
// `dict` locked (ObjectLock): PyDict_Watch writes a field that the
// dictionary's writers update under that lock.
inline bool watch_dict_lock_held(PyObject* dict) noexcept {
    VELTRANE_ASSERT_LOCK_HELD(dict, "watch_dict_lock_held");
    int watcher = dict_watcher.load(std::memory_order_relaxed);
    if (watcher < 0) return false;
    if (PyDict_Watch(watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return !later_dict_watcher();
}

// Where the stamp of `dict` is read, a slot taken for it at its first call;
// null when every slot is taken, in which case nothing may be cached for
// it. Called with `dict` locked (ObjectLock) once watch_dict_lock_held has answered
// true: no change of it is reported while its slot is taken.
inline DictStamp* dict_stamp_lock_held(PyObject* dict) noexcept {
    VELTRANE_ASSERT_LOCK_HELD(dict, "dict_stamp_lock_held");
    if (DictStamp* stamp = find_dict_stamp(dict)) return stamp;
    for (int i = 1; i < dict_stamp_slots; ++i) {
        PyObject* free_slot = nullptr;
        if (!dict_stamps[i].dict.compare_exchange_strong(free_slot, dict)) continue;
        int used = dict_stamps_used.load(std::memory_order_relaxed);
        while (used <= i && !dict_stamps_used.compare_exchange_weak(used, i + 1)) {}
        return &dict_stamps[i];
    }
    return nullptr;
}

// Watches the namespace from load on, with the first slot. A namespace
// given it before (by a load that failed) leaves it: the count moves on, so
// that no cache filled from that one is taken for this one's.
inline void watch_namespace_lock_held(PyObject* ns) noexcept {
    VELTRANE_ASSERT_LOCK_HELD(ns, "watch_namespace_lock_held");
    DictStamp* stamp = namespace_stamp();
    stamp->changes.fetch_add(1, std::memory_order_relaxed);
    stamp->dict.store(ns, std::memory_order_release);
    watch_dict_lock_held(ns);
}

inline uint64_t dict_version(const DictStamp* stamp, PyObject* /*dict*/) noexcept {
    return stamp->changes.load(std::memory_order_relaxed);
}
#else
// The stamp is read from the dictionary itself: every DictStamp is this one.
struct DictStamp {};
inline DictStamp* namespace_stamp() noexcept {
    static DictStamp in_the_dictionary;
    return &in_the_dictionary;
}
inline void start_dict_watching() noexcept {}
inline void watch_namespace_lock_held(PyObject* /*ns*/) noexcept {}
inline void watch_dict_early(PyObject* /*dict*/) noexcept {}
inline bool watch_dict_lock_held(PyObject* /*dict*/) noexcept { return true; }
inline DictStamp* dict_stamp_lock_held(PyObject* /*dict*/) noexcept { return namespace_stamp(); }
inline uint64_t dict_version(const DictStamp* /*stamp*/, PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

// Call with positional arguments laid out in an array. 3.7 spells this
// _PyObject_FastCall, 3.8 _PyObject_Vectorcall, 3.9 made it public.
inline PyObject* call_vector(PyObject* callable, PyObject* const* args, Py_ssize_t nargs) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), nullptr);
#elif PY_VERSION_HEX >= 0x03080000
    return _PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), nullptr);
#else
    return _PyObject_FastCall(callable, const_cast<PyObject**>(args), nargs);
#endif
}

// Call with positional arguments followed by the values of the keywords
// named in the tuple `names`, as a call in Python code passes them. 3.7
// spells this _PyObject_FastCallKeywords, 3.8 _PyObject_Vectorcall, 3.9
// made it public.
inline PyObject* call_vector_keywords(PyObject* callable, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* names) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), names);
#elif PY_VERSION_HEX >= 0x03080000
    return _PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), names);
#else
    return _PyObject_FastCallKeywords(callable, const_cast<PyObject**>(args), nargs, names);
#endif
}

// obj.name(*args) with obj in args[0], as the method call syntax makes it:
// PyObject_VectorcallMethod looks the method up without making a bound
// method object. It arrived in 3.9; before, and on PyPy, the module looks
// the method up with the generic attribute access and unpacks what it gets.
constexpr bool has_method_call = PY_VERSION_HEX >= 0x03090000 && !VELTRANE_PYPY;

inline PyObject* call_method_by_name(PyObject* name, PyObject* const* args,
                                     Py_ssize_t nargs) noexcept {
#if PY_VERSION_HEX >= 0x03090000 && !VELTRANE_PYPY
    return PyObject_VectorcallMethod(name, args, static_cast<size_t>(nargs), nullptr);
#else
    (void)name;
    (void)args;
    (void)nargs;
    return nullptr;  // never called: has_method_call is false
#endif
}

// The calling convention of the positional-or-keyword functions. Binding
// looks parameters up in the caller's keyword dictionary with the
// dictionary's own lookup: the hashes stored when the keys went in, the
// first match on the probe path, and any change that a key's comparison
// makes to the dictionary seen by the lookup itself. On CPython the
// functions take the argument tuple and the dictionary, so that they get the
// caller's dictionary as it is (`**` in Python code, PyObject_Call,
// _PyObject_FastCallDict) or one the interpreter builds from the names of a
// compiled keyword call; keys that are not text reach the module too, which
// reports them in its own words. A fast-call function would get the keys
// of a dictionary as a tuple of names instead, which can only imitate the
// lookup by hashing every key again, on a snapshot. That costs a tuple per
// call, positional calls too, and on 3.7 and 3.8 it is the price of the
// dictionary's answers: display_time(3661) costs 170 to 260 instructions
// more there than as a fast call, a call with two keywords about 730
// (docs/benchmarks.md).
//
// PyPy unpacks a dictionary itself before any C function is reached,
// hashing and comparing its keys again, as it does for its own Python
// functions, and refuses keys that are not text: the fast call loses
// nothing there, and a call with keywords costs a quarter of what the
// dictionary form costs (130 ns against 390 on PyPy 3.9 for a do-nothing
// function).
constexpr bool keywords_as_names = VELTRANE_PYPY;

// Whether instances of `type` can carry attributes of their own that would
// shadow the type's methods. 3.11 added dictionaries managed by the
// interpreter, flagged on the type instead of a dictionary offset.
inline bool has_instance_dict(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) return true;
#endif
    return type->tp_dictoffset != 0;
}

// Whether the generic attribute access takes a dictionary lookup that
// raises for a missing name: 3.7 reads instance and module dictionaries with
// PyDict_GetItem, which drops the lookup's exception; from 3.8 it
// propagates.
constexpr bool attribute_lookup_drops_errors = PY_VERSION_HEX < 0x03080000 && !VELTRANE_PYPY;

// Whether a module's attributes may be read from its dictionary as the
// module type's attribute access reads them. PyPy's own attribute access
// does not go through the emulated dictionary: there it is asked itself.
constexpr bool module_attributes_from_dict = !VELTRANE_PYPY;

// Whether a type's version tag, once seen, stands for that type as it was
// for the rest of the process. From 3.11 no tag is handed out twice. Before,
// PyType_ClearCache() (sys._clear_type_cache()) restarts the tag counter:
// a modified type, or a new type at the address of a freed one, can come
// back with a tag seen before, so a cache keyed on (type, tag) would hand
// out a method of another type.
constexpr bool type_tags_unique = PY_VERSION_HEX >= 0x030B0000 && !VELTRANE_PYPY;

// Whether PyObject_Format(value, "") formats as format(value, "") does.
// PyPy's emulation answers with str(value) for an object whose class
// defines __format__ but not __str__, so there the phrase's "{} {}" is
// filled by calling str.format itself.
constexpr bool object_format_is_format = !VELTRANE_PYPY;

// Whether a method may be looked up on the object's type and called with
// the object prepended, skipping the bound method that attribute access
// makes. PyPy's emulated type objects keep no version tags and its own types
// have no method descriptors to call directly: there every method is
// fetched by the generic attribute access.
constexpr bool methods_from_type = !VELTRANE_PYPY;

// The type's version tag, or 0 when it has none; it changes whenever the
// type or one of its bases is modified (see type_tags_unique for reuse). Before
// 3.12 a flag says whether the tag is valid; from 3.12 an invalid tag is 0
// (and 3.13 no longer sets the flag at all).
// Without the GIL the tag is written by other threads (under the
// interpreter's type lock) and read here without it.
#if VELTRANE_PYPY
inline unsigned int type_version(PyTypeObject* /*type*/) noexcept { return 0; }
#elif VELTRANE_FREE_THREADED
inline unsigned int type_version(PyTypeObject* type) noexcept {
    return __atomic_load_n(&type->tp_version_tag, __ATOMIC_RELAXED);
}
#elif PY_VERSION_HEX >= 0x030C0000
inline unsigned int type_version(PyTypeObject* type) noexcept { return type->tp_version_tag; }
#else
inline unsigned int type_version(PyTypeObject* type) noexcept {
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
    return type->tp_version_tag;
}
#endif

// The attribute access function of `type` (type_getattro), which assigning
// `__getattribute__` to a class changes, and its hash and comparison slots
// (type_hash, type_compare), which assigning `__hash__` or `__eq__`
// changes: on other threads too where there is no GIL, so read atomically
// there.
#if VELTRANE_FREE_THREADED
inline getattrofunc type_getattro(PyTypeObject* type) noexcept {
    return __atomic_load_n(&type->tp_getattro, __ATOMIC_RELAXED);
}
inline hashfunc type_hash(PyTypeObject* type) noexcept {
    return __atomic_load_n(&type->tp_hash, __ATOMIC_RELAXED);
}
inline richcmpfunc type_compare(PyTypeObject* type) noexcept {
    return __atomic_load_n(&type->tp_richcompare, __ATOMIC_RELAXED);
}
#else
inline getattrofunc type_getattro(PyTypeObject* type) noexcept { return type->tp_getattro; }
inline hashfunc type_hash(PyTypeObject* type) noexcept { return type->tp_hash; }
inline richcmpfunc type_compare(PyTypeObject* type) noexcept { return type->tp_richcompare; }
#endif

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

// Whether a traceback entry is made with the pending exception left in
// place rather than taken out first. PyPy's C-API layer makes C objects for
// a traceback, and for each of its frames, once C code is handed one
// (PyErr_Fetch hands out the pending exception's), and never frees them: a
// kilobyte or more for every failure whose exception came through Python
// code. A call of PyPy's C API that succeeds leaves the pending exception as
// it is.
constexpr bool entries_leave_exception_pending = VELTRANE_PYPY;

// A code object for the traceback entries of `qualname` at `line` of
// `file`: no arguments, locals or instructions, with that line as its first
// line. Null with an exception set.
//
// PyPy makes a frame's locals from its code object's flags alone (it does
// not use the locals given to PyFrame_New), and a code object without
// CO_NEWLOCALS gets the frame's globals as its locals. There the code object
// carries a function's flags, so that the frame's locals are empty, as on
// CPython.
inline PyCodeObject* new_traceback_code(const char* file, const char* qualname, int line) noexcept {
    PyCodeObject* code = PyCode_NewEmpty(file, qualname, line);
#if VELTRANE_PYPY
    if (!code) return nullptr;
    PyObject* replace = PyObject_GetAttrString(reinterpret_cast<PyObject*>(code), "replace");
    Py_DECREF(code);
    if (!replace) return nullptr;
    PyObject* no_args = PyTuple_New(0);
    PyObject* flags = Py_BuildValue("{s:i}", "co_flags", CO_OPTIMIZED | CO_NEWLOCALS);
    PyObject* made = no_args && flags ? PyObject_Call(replace, no_args, flags) : nullptr;
    Py_XDECREF(flags);
    Py_XDECREF(no_args);
    Py_DECREF(replace);
    return reinterpret_cast<PyCodeObject*>(made);  // the code type's own replace: a code object
#else
    return code;
#endif
}

// ---------------------------------------------------------------------------
// Free-threaded builds.
//
// With the GIL, module code runs alone between its calls into the
// interpreter, and a borrowed reference stays valid while no host code
// runs. Without it, other threads run at the same time: the shims below are
// what the module uses there, and compile to the code of the builds with the
// GIL (or to nothing) everywhere else.

// The module slot that declares that the module runs safely without the GIL
// (3.13+; a build with the GIL ignores it), so that a free-threaded
// interpreter leaves the GIL off when it loads the module.
#if PY_VERSION_HEX >= 0x030D0000 && !VELTRANE_PYPY
#define VELTRANE_MODULE_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define VELTRANE_MODULE_GIL_SLOT
#endif

// Makes the module's functions from `defs` (ended by an entry without a
// name, and kept for as long as the functions live) and stores each in
// `ns` under its name, with no `__self__` and `module_name` as its
// `__module__`; false with an exception set.
//
// Without the GIL, the reference count of an object that several threads
// use is one shared atomic counter: every call of a function from Python
// code takes and drops a reference to the function object, so calls on
// many threads would all write one cache line. The interpreter gives the
// functions that PyModule_AddFunctions makes deferred reference counting,
// and makes such objects immortal once a second thread starts (3.13), after
// which those references touch nothing. So there the functions are made by
// PyModule_AddFunctions, on a module object of their own that nobody else
// sees, and then given the null self and the name object of the functions
// made elsewhere, before any other code can see them. An interpreter that
// stops deferring them only makes the calls slower, never different.
#if VELTRANE_FREE_THREADED
inline bool add_functions(PyObject* ns, PyMethodDef* defs, PyObject* module_name) noexcept {
    PyObject* maker = PyModule_NewObject(module_name);
    if (!maker) return false;
    bool added = PyModule_AddFunctions(maker, defs) == 0;
    PyObject* made = PyModule_GetDict(maker);  // borrowed from maker
    for (PyMethodDef* def = defs; added && def->ml_name; ++def) {
        // Interned, as PyDict_SetItemString makes its keys.
        PyObject* key = PyUnicode_InternFromString(def->ml_name);
        if (!key) {
            added = false;
            break;
        }
        PyObject* function = PyDict_GetItemWithError(made, key);  // borrowed; held by `made`
        if (!function || !PyCFunction_Check(function)) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module function not made");
            Py_DECREF(key);
            added = false;
            break;
        }
        auto* object = reinterpret_cast<PyCFunctionObject*>(function);
        PyObject* self = object->m_self;
        PyObject* name = object->m_module;
        object->m_self = nullptr;
        Py_INCREF(module_name);
        object->m_module = module_name;
        Py_XDECREF(self);
        Py_XDECREF(name);
        added = PyDict_SetItem(ns, key, function) == 0;
        Py_DECREF(key);
    }
    Py_DECREF(maker);
    return added;
}
#else
inline bool add_functions(PyObject* ns, PyMethodDef* defs, PyObject* module_name) noexcept {
    for (PyMethodDef* def = defs; def->ml_name; ++def) {
        PyObject* function = PyCFunction_NewEx(def, nullptr, module_name);
        if (!function) return false;
        int stored = PyDict_SetItemString(ns, def->ml_name, function);
        Py_DECREF(function);
        if (stored < 0) return false;
    }
    return true;
}
#endif

// Holds the interpreter's per-object lock of `op` (a critical section) for
// its scope; null locks nothing. Other threads' changes to a dictionary or
// a list are made under that lock, so what is read under it is one state of
// the object. The interpreter suspends the section whenever the thread
// blocks, so it cannot deadlock against other locks; it is still kept
// around reads alone, never around host code. It is never taken twice for
// one object on one thread: 3.13 does not see that the thread holds it
// already, and lets go of it while it waits for itself. Nothing where
// there is a GIL.
#if VELTRANE_FREE_THREADED
class ObjectLock {
public:
    explicit ObjectLock(PyObject* op) noexcept : note_(op), held_(op != nullptr) {
        if (held_) PyCriticalSection_Begin(&section_, op);
    }
    ~ObjectLock() {
        if (held_) PyCriticalSection_End(&section_);
    }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    LockNote note_;  // noted before the lock is taken: a second one fails first
    PyCriticalSection section_;
    bool held_;
};
#else
class ObjectLock {
public:
    explicit ObjectLock(PyObject* op) noexcept : note_(op) {}
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    LockNote note_;
};
#endif

// A lock of the module's own (the interpreter's PyMutex, which lets the
// thread take part in the interpreter's stop-the-world pauses while it
// waits). It is only ever held around the module's own data, never around a
// call that may run host code. Nothing where there is a GIL.
#if VELTRANE_FREE_THREADED
class Mutex {
public:
    void lock() noexcept { PyMutex_Lock(&mutex_); }
    void unlock() noexcept { PyMutex_Unlock(&mutex_); }

private:
    PyMutex mutex_ = {0};
};
#else
class Mutex {
public:
    void lock() noexcept {}
    void unlock() noexcept {}
};
#endif

class MutexLock {
public:
    explicit MutexLock(Mutex& mutex) noexcept : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// dict[key] as a new reference: 1 with *value set, 0 when missing, -1 with
// an exception set. A borrowed value could be released by another thread
// that changes the dictionary; PyDict_GetItemRef (3.13+) takes the
// reference inside the lookup.
inline int dict_get_ref(PyObject* dict, PyObject* key, PyObject** value) noexcept {
#if PY_VERSION_HEX >= 0x030D0000 && !VELTRANE_PYPY
    return PyDict_GetItemRef(dict, key, value);
#else
    PyObject* found = PyDict_GetItemWithError(dict, key);  // borrowed
    Py_XINCREF(found);
    *value = found;
    if (found) return 1;
    return PyErr_Occurred() ? -1 : 0;
#endif
}

// A new reference to item `i` of an exact list, or null, with no exception
// set, when the list no longer has that item: another thread may shrink it
// between a read of its length and this.
#if VELTRANE_FREE_THREADED
inline PyObject* list_item(PyObject* list, Py_ssize_t i) noexcept {
    PyObject* item = PyList_GetItemRef(list, i);
    if (!item) PyErr_Clear();
    return item;
}
#else
inline PyObject* list_item(PyObject* list, Py_ssize_t i) noexcept {
    PyObject* item = PyList_GET_ITEM(list, i);
    Py_INCREF(item);
    return item;
}
#endif

// What a lookup of `name` on the MRO of `type` finds (_PyType_Lookup), or
// null; sets no exception. With the GIL it is borrowed from the type, safe
// while no host code runs; without it another thread may replace the
// attribute and release the old value at any moment, so there the lookup
// itself takes a reference (_PyType_LookupRef).
#if VELTRANE_FREE_THREADED
class TypeAttribute {
public:
    TypeAttribute(PyTypeObject* type, PyObject* name) noexcept
        : found_(_PyType_LookupRef(type, name)) {}
    ~TypeAttribute() { Py_XDECREF(found_); }
    TypeAttribute(const TypeAttribute&) = delete;
    TypeAttribute& operator=(const TypeAttribute&) = delete;
    PyObject* get() const noexcept { return found_; }

private:
    PyObject* found_;
};
#else
class TypeAttribute {
public:
    TypeAttribute(PyTypeObject* type, PyObject* name) noexcept
        : found_(_PyType_Lookup(type, name)) {}
    TypeAttribute(const TypeAttribute&) = delete;
    TypeAttribute& operator=(const TypeAttribute&) = delete;
    PyObject* get() const noexcept { return found_; }

private:
    PyObject* found_;
};
#endif

// Holds the type of `obj` for its scope. Assigning `obj.__class__` on
// another thread releases the old type, so without the GIL a lookup that
// works on the type it read holds it: read and held with nothing in between
// at which the thread could pause, and the interpreter swaps an object's
// class only with every other thread paused. Nothing where there is a GIL,
// where no other thread runs until the lookup calls host code.
#if VELTRANE_FREE_THREADED
class TypeHold {
public:
    explicit TypeHold(PyObject* obj) noexcept : type_(Py_TYPE(obj)) { Py_INCREF(type_); }
    ~TypeHold() { Py_DECREF(type_); }
    TypeHold(const TypeHold&) = delete;
    TypeHold& operator=(const TypeHold&) = delete;
    PyTypeObject* get() const noexcept { return type_; }

private:
    PyTypeObject* type_;
};
#else
class TypeHold {
public:
    explicit TypeHold(PyObject* obj) noexcept : type_(Py_TYPE(obj)) {}
    TypeHold(const TypeHold&) = delete;
    TypeHold& operator=(const TypeHold&) = delete;
    PyTypeObject* get() const noexcept { return type_; }

private:
    PyTypeObject* type_;
};
#endif

// A new reference to the MRO tuple of `type`, or null (no exception set)
// when it has none. Without the GIL, assigning `__bases__` on another
// thread replaces the tuple and releases the old one, so there the tuple is
// taken through the type's own `__mro__` getter (`mro_name`), which reads
// and holds it under the interpreter's type lock; a metaclass cannot stand
// in for that getter, which is the one of `type` itself.
#if VELTRANE_FREE_THREADED
inline PyObject* type_mro(PyTypeObject* type, PyObject* mro_name) noexcept {
    PyObject* getter = _PyType_Lookup(&PyType_Type, mro_name);  // borrowed; type's own never change
    if (!getter || !Py_TYPE(getter)->tp_descr_get) return nullptr;
    PyObject* mro = Py_TYPE(getter)->tp_descr_get(getter, reinterpret_cast<PyObject*>(type),
                                                  reinterpret_cast<PyObject*>(Py_TYPE(type)));
    if (!mro) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyTuple_Check(mro)) {  // None before the type is ready
        Py_DECREF(mro);
        return nullptr;
    }
    return mro;
}
#else
inline PyObject* type_mro(PyTypeObject* type, PyObject* /*mro_name*/) noexcept {
    Py_XINCREF(type->tp_mro);
    return type->tp_mro;
}
#endif

// Whether the caller's reference is the only one to `op`, so that it may be
// changed in place unseen. Without the GIL the total count is not enough:
// another thread may be about to take a reference through a borrowed
// pointer; the object must also belong to this thread with no shared
// references (3.14 offers the test itself).
#if VELTRANE_FREE_THREADED && PY_VERSION_HEX >= 0x030E0000
inline bool uniquely_referenced(PyObject* op) noexcept {
    return PyUnstable_Object_IsUniquelyReferenced(op);
}
#elif VELTRANE_FREE_THREADED
inline bool uniquely_referenced(PyObject* op) noexcept {
    return _Py_IsOwnedByCurrentThread(op) &&
           __atomic_load_n(&op->ob_ref_local, __ATOMIC_RELAXED) == 1 &&
           __atomic_load_n(&op->ob_ref_shared, __ATOMIC_RELAXED) == 0;
}
#else
inline bool uniquely_referenced(PyObject* op) noexcept { return Py_REFCNT(op) == 1; }
#endif

// dict[key] for a dictionary that the caller holds locked (ObjectLock)
// and whose keys are all exact str, for an exact str `key`: as
// dict_get_ref, running no code. Without the GIL the dictionary's own
// lookup may take the dictionary's lock again (when it cannot take a
// reference to the value without it), which 3.13 does not see is held: it
// lets the lock go while it waits for itself. There the
// entries are walked instead, which reads them as they are; only cache
// fills do this, after a change.
#if VELTRANE_FREE_THREADED
inline int dict_get_ref_lock_held(PyObject* dict, PyObject* key, PyObject** value) noexcept {
    VELTRANE_ASSERT_LOCK_HELD(dict, "dict_get_ref_lock_held");
    Py_hash_t hash = PyObject_Hash(key);  // an exact str: its cached hash
    Py_ssize_t pos = 0;
    PyObject* other;  // borrowed
    PyObject* found;  // borrowed
    while (PyDict_Next(dict, &pos, &other, &found)) {
        if (other == key || (PyUnicode_Check(other) && PyObject_Hash(other) == hash &&
                             PyUnicode_Compare(other, key) == 0)) {
            Py_INCREF(found);
            *value = found;
            return 1;
        }
    }
    *value = nullptr;
    return 0;
}
#else
inline int dict_get_ref_lock_held(PyObject* dict, PyObject* key, PyObject** value) noexcept {
    VELTRANE_ASSERT_LOCK_HELD(dict, "dict_get_ref_lock_held");
    return dict_get_ref(dict, key, value);
}
#endif

// Whether a cache entry that missed may be filled now, given the stamp of
// the dictionary it reads (`stamp` of `dict`). Without the GIL an entry is
// filled only at its second miss under one stamp: while the dictionary
// changes between every two calls (another thread keeps rebinding a name),
// an entry would be stale at once, and filling it would only take the
// dictionary's lock, which the threads that change it wait for. With the
// GIL every miss fills; the gate is empty and reads nothing.
#if VELTRANE_FREE_THREADED
class SecondMiss {
public:
    bool fill_now(const DictStamp* stamp, PyObject* dict) noexcept {
        uint64_t now = dict_version(stamp, dict);
        if (missed_ == now) return true;
        missed_ = now;
        return false;
    }

private:
    uint64_t missed_ = 0;  // the stamp at the last miss that filled nothing
};
#else
class SecondMiss {
public:
    static constexpr bool fill_now(const DictStamp* /*stamp*/, PyObject* /*dict*/) noexcept {
        return true;
    }
};
#endif

// ---------------------------------------------------------------------------
// Where cache entries live.
//
// Every place in the code that looks something up at call time has a cache
// site (CacheSite, frame.h), and the site has an entry: what the last
// lookup found, and the stamps that say whether it still holds. An
// EntrySlot<Entry> is where a site's entry is kept, and get() the one way
// to it. An entry kind is a struct of fields that start as its default
// construction makes them, trivially destructible, whose owned() lists the
// fields that own a reference: replace_owned (frame.h) sets them, and the
// release of a thread's entries below clears them, so a kind is declared in
// one place.
//
// With the GIL every call runs alone between its calls into the
// interpreter, so each slot is its one entry, in static storage. On a
// free-threaded build each thread has its own entries (ThreadEntries): no
// entry is ever read or written by two threads, so filling and releasing
// need no lock, and a hit touches no reference count and no memory that
// another thread writes, so calls on many threads do not slow each other
// down. What they share is read only: the change counters of the watched
// dictionaries and the version tags of types, which the interpreter keeps
// atomic, and the dictionaries themselves, read under their own lock when
// an entry is filled, so that the stamp and the value it vouches for belong
// together (ObjectLock), and held around reads alone.
#if VELTRANE_FREE_THREADED
// A slot's place in every thread's block of entries, and how its entry is
// made and released there.
struct EntryPlace {
    std::size_t offset;
    void (*make)(void* at) noexcept;
    void (*release)(void* at) noexcept;
    EntryPlace* next;
};

// Every slot's place, and the size of a block's entries. Written only while
// the module's static objects are constructed (each slot adds its place),
// before anything can call the module; read only afterwards.
struct EntryLayout {
    EntryPlace* places = nullptr;
    std::size_t size = 0;
};
// Written only by static construction, before any thread can call the
// module; read-only afterwards, so reads need no lock.
inline EntryLayout entry_layout;  // constant-initialized: empty before any slot is made

// One thread's entries, after this header in one block. It has two holders:
// the thread's state, through a capsule in its dictionary
// (PyThreadState_GetDict), whose release, when the interpreter clears the
// thread state, releases the entries' references with the thread state
// still usable; and the thread itself, through this_thread_entries.
// Whichever lets go last frees the block, so it is never freed under the
// thread that uses it, and a thread whose state was cleared (released) by
// another thread makes a fresh block at its next call.
struct ThreadEntries {
    uint64_t state_id = 0;  // of the thread state it is registered with
    std::atomic<bool> released{false};
    std::atomic<int> holders{2};
};
constexpr std::size_t thread_entries_header =
    (sizeof(ThreadEntries) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);

inline unsigned char* entries_of(ThreadEntries* block) noexcept {
    return reinterpret_cast<unsigned char*>(block) + thread_entries_header;
}

// Thread-local: read and written by its own thread alone; the block's
// `released` and `holders` are atomic for the thread state's release.
inline thread_local ThreadEntries* this_thread_entries = nullptr;

// The thread state (PyThreadState_GetID) whose block this thread released
// while the interpreter cleared that state, 0 for none. The interpreter
// clears a thread state's dictionary, and so the block, partway through
// clearing the state; what it releases after that may run host code that
// calls the module. Such calls, and those of the block's own release, run
// without entries: a block made then would be registered in a dictionary
// made anew, which nothing would ever clear.
inline thread_local uint64_t this_thread_cleared_state = 0;

constexpr const char thread_entries_capsule[] = "veltrane thread caches";

// Memory of the interpreter's raw domain, which any thread may free with or
// without a thread state; the header and the entries are trivially
// destructible.
inline void drop_thread_entries(ThreadEntries* block) noexcept {
    if (block->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) PyMem_RawFree(block);
}

// The capsule's destructor: the interpreter clears a thread state, with that
// state still usable, and the entries' references go with it. Cleared on
// its own thread (a thread's end, PyGILState_Release), the block goes too,
// with the thread's hold on it, and the thread makes no other block for
// that state (this_thread_cleared_state); cleared from another thread (at
// finalization), the owner drops its hold when it next calls the module.
inline void release_thread_entries(PyObject* capsule) noexcept {
    auto* block =
        static_cast<ThreadEntries*>(PyCapsule_GetPointer(capsule, thread_entries_capsule));
    if (!block) {
        PyErr_Clear();
        return;
    }
    // Marked first, and let go by this thread: host code run by a release
    // below that calls the module never gets these entries.
    block->released.store(true, std::memory_order_release);
    bool own = this_thread_entries == block;
    if (own) {
        this_thread_entries = nullptr;
        this_thread_cleared_state = block->state_id;
    }
    for (EntryPlace* place = entry_layout.places; place; place = place->next)
        place->release(entries_of(block) + place->offset);
    if (own) drop_thread_entries(block);  // the thread's hold
    drop_thread_entries(block);  // the thread state's
}

// This thread's entries, made and registered with its thread state at its
// first call. Null with an exception set when they cannot be made; null
// without one while the thread's state is being cleared, when the caller
// looks up what it needs without an entry.
inline ThreadEntries* make_thread_entries() noexcept {
    if (ThreadEntries* old = this_thread_entries) {  // released from another thread
        this_thread_entries = nullptr;
        drop_thread_entries(old);
    }
    uint64_t state_id = PyThreadState_GetID(PyThreadState_Get());
    if (state_id == this_thread_cleared_state) return nullptr;  // being cleared: no entries
    void* memory = PyMem_RawCalloc(1, thread_entries_header + entry_layout.size);
    if (!memory) {
        PyErr_NoMemory();
        return nullptr;
    }
    ThreadEntries* block = new (memory) ThreadEntries();
    block->state_id = state_id;
    for (EntryPlace* place = entry_layout.places; place; place = place->next)
        place->make(entries_of(block) + place->offset);
    // Null without an exception when the dictionary cannot be made.
    PyObject* registry = PyThreadState_GetDict();  // borrowed from the thread state
    PyObject* capsule =
        registry ? PyCapsule_New(block, thread_entries_capsule, release_thread_entries) : nullptr;
    if (!capsule) {
        block->holders.store(1, std::memory_order_relaxed);
        drop_thread_entries(block);
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return nullptr;
    }
    this_thread_entries = block;
    int stored = PyDict_SetItemString(registry, thread_entries_capsule, capsule);
    Py_DECREF(capsule);  // on failure, releases the block (no entry is filled yet)
    if (stored < 0) return nullptr;
    return block;
}

template <class Entry>
void make_entry(void* at) noexcept {
    new (at) Entry();
}

template <class Entry>
void release_entry(void* at) noexcept {
    for (PyObject** field : static_cast<Entry*>(at)->owned()) Py_CLEAR(*field);
}

template <class Entry>
class EntrySlot {
    static_assert(std::is_trivially_destructible<Entry>::value &&
                      alignof(Entry) <= alignof(std::max_align_t),
                  "an entry lives in raw memory that is freed without destructors");

public:
    EntrySlot() noexcept {
        std::size_t offset =
            (entry_layout.size + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
        entry_layout.size = offset + sizeof(Entry);
        place_ = {offset, &make_entry<Entry>, &release_entry<Entry>, entry_layout.places};
        entry_layout.places = &place_;
    }
    EntrySlot(const EntrySlot&) = delete;
    EntrySlot& operator=(const EntrySlot&) = delete;

    // This thread's entry; null as make_thread_entries says.
    Entry* get() noexcept {
        ThreadEntries* block = this_thread_entries;
        if (!block || block->released.load(std::memory_order_acquire)) {
            block = make_thread_entries();
            if (!block) return nullptr;
        }
        return reinterpret_cast<Entry*>(entries_of(block) + place_.offset);
    }

private:
    EntryPlace place_;
};
#else
template <class Entry>
class EntrySlot {
public:
    EntrySlot() noexcept = default;
    EntrySlot(const EntrySlot&) = delete;
    EntrySlot& operator=(const EntrySlot&) = delete;

    // The slot's one entry; never null.
    Entry* get() noexcept { return &entry_; }

private:
    Entry entry_;
};
#endif

// ---------------------------------------------------------------------------
// Traceback frames.
//
// A frame that stands for a native function in tracebacks: the code object's
// first line is the failing line, so every version reports that line without
// writing the frame's line field (writable only up to 3.10). `locals` is a
// fresh, empty dictionary; `globals` is the module's namespace and
// `builtins` the builtins module fetched at load (null before that).
//
// PyFrame_New takes the frame's builtins from globals["__builtins__"], a
// lookup in a dictionary that host code may fill with anything: a key of the
// same hash whose __eq__ raises fails it from 3.8 on, and 3.10 also fails,
// without an exception, when the entry is a module without a dictionary
// (one made by ModuleType.__new__ alone). Either way the entry would be
// lost. From 3.8 to 3.10 the frame's fields are still the interpreter's
// public structure: the frame is made with the empty `locals` as its
// globals, which looks nothing up, and is given `globals` afterwards, and
// as its builtins what the namespace's __builtins__ names, looked up as the
// module's own code would, a failure of that lookup costing nothing but the
// fallback: the dictionary of `builtins`. (Made with globals that have no
// __builtins__, the frame would get the calling frame's builtins on 3.10,
// and on 3.8 and 3.9 a made-up dictionary that holds None alone.) From 3.11
// frames are opaque, and 3.7 (which ignores a failed lookup) is left alone:
// the frame is made with `globals` and, should that fail, with stand-in
// globals (frame_with_stand_in_globals). (PyPy's PyFrame_New looks nothing
// up, and its entries are made without this: entries_leave_exception_pending.)
// Null, with or without an exception set, when no frame could be made.

// The one fallback: a frame whose globals are a fresh dictionary holding
// the __name__ of `globals` (when a lookup finds it) and `builtins` (when
// set) as __builtins__. A lookup that fails (a key whose comparison
// raises) leaves that entry out: the traceback entry matters more than which
// globals it carries. Null, with or without an exception set.
inline PyFrameObject* frame_with_stand_in_globals(PyCodeObject* code, PyObject* globals,
                                                  PyObject* locals, PyObject* builtins) noexcept {
    PyObject* stand_in = PyDict_New();
    PyObject* key = stand_in ? PyUnicode_InternFromString("__name__") : nullptr;
    PyObject* name = nullptr;
    if (key && dict_get_ref(globals, key, &name) < 0) PyErr_Clear();
    bool filled = key && (!name || PyDict_SetItem(stand_in, key, name) == 0) &&
                  (!builtins || PyDict_SetItemString(stand_in, "__builtins__", builtins) == 0);
    Py_XDECREF(name);
    Py_XDECREF(key);
    PyFrameObject* frame =
        filled ? PyFrame_New(PyThreadState_Get(), code, stand_in, locals) : nullptr;
    Py_XDECREF(stand_in);
    return frame;
}

#if PY_VERSION_HEX >= 0x03080000 && PY_VERSION_HEX < 0x030B0000 && !VELTRANE_PYPY
inline PyFrameObject* new_traceback_frame(PyCodeObject* code, PyObject* globals, PyObject* locals,
                                          PyObject* builtins) noexcept {
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, locals, locals);
    if (frame) {
        Py_INCREF(globals);
        Py_SETREF(frame->f_globals, globals);
        // What the namespace's __builtins__ names, as for the module's own
        // code: a dictionary, or a module's dictionary. Failing that (no
        // such entry, another kind of object, a lookup that raises), the
        // dictionary of `builtins` (which a load that fails early has not
        // fetched yet), or else the interpreter's.
        PyObject* key = PyUnicode_InternFromString("__builtins__");
        PyObject* named = nullptr;  // a new reference
        if (!key || dict_get_ref(globals, key, &named) < 0) PyErr_Clear();
        Py_XDECREF(key);
        PyObject* names = nullptr;  // borrowed from `named` or `builtins`
        if (named && PyDict_Check(named))
            names = named;
        else if (named && PyModule_Check(named))
            names = PyModule_GetDict(named);
        if (!names && builtins && PyModule_Check(builtins)) names = PyModule_GetDict(builtins);
        if (!names) names = PyEval_GetBuiltins();
        Py_INCREF(names);
        Py_XDECREF(named);
        Py_SETREF(frame->f_builtins, names);
    }
    return frame;
}
#elif VELTRANE_FREE_THREADED
// Whether comparing `key` with text, and hashing it, runs no code: an exact
// str, or a key whose class takes both from str, int, float or
// object (a str subclass of its own without __eq__ or __hash__, say).
inline bool quiet_key(PyObject* key) noexcept {
    if (PyUnicode_CheckExact(key)) return true;
    PyTypeObject* type = Py_TYPE(key);
    hashfunc hash = type_hash(type);
    richcmpfunc compare = type_compare(type);
    // Not bytes: comparing bytes with str warns under -b, and the warning
    // runs host code.
    for (PyTypeObject* plain : {&PyUnicode_Type, &PyLong_Type, &PyFloat_Type, &PyBaseObject_Type})
        if (hash == plain->tp_hash && compare == plain->tp_richcompare) return true;
    return false;
}

// The mortal keys and values of a dictionary, each with a reference of this
// thread's, taken while the dictionary is locked and its keys are quiet.
// The interpreter's lookup without the lock takes a reference to each key it
// compares on its way, and to the value it finds, and when it cannot (an
// object of another thread's that no other thread holds yet), it looks
// again with the dictionary's lock: this thread holds that lock already,
// and would wait for itself. A reference of this thread's to every key and
// value lets every such step succeed, and keeps alive what PyFrame_New
// borrows (__builtins__) until the frame holds it. The references go after
// the lock.
class HeldEntries {
public:
    HeldEntries() noexcept = default;
    ~HeldEntries() {
        for (Py_ssize_t i = 0; i < count_; ++i) Py_DECREF(held_[i]);
        PyMem_Free(held_);
    }
    HeldEntries(const HeldEntries&) = delete;
    HeldEntries& operator=(const HeldEntries&) = delete;

    // Takes them, once, from a dictionary the caller holds locked; false
    // (taking none) when a key is not quiet, or when there is no memory for
    // them.
    bool take_lock_held(PyObject* dict) noexcept {
        VELTRANE_ASSERT_LOCK_HELD(dict, "HeldEntries::take_lock_held");
        Py_ssize_t pos = 0;
        PyObject* key;    // borrowed
        PyObject* value;  // borrowed
        Py_ssize_t mortal = 0;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            if (!quiet_key(key)) return false;
            mortal += !_Py_IsImmortal(key) + !_Py_IsImmortal(value);
        }
        if (!mortal) return true;
        held_ =
            static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * static_cast<size_t>(mortal)));
        if (!held_) return false;  // the stand-in globals, rather than no entry
        pos = 0;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            for (PyObject* item : {key, value}) {
                if (_Py_IsImmortal(item)) continue;
                Py_INCREF(item);
                held_[count_++] = item;
            }
        }
        return true;
    }

private:
    PyObject** held_ = nullptr;
    Py_ssize_t count_ = 0;
};

// Without the GIL the frame is made with `globals` locked: PyFrame_New looks
// __builtins__ and __name__ up in it and borrows the first until the frame
// holds it, and another thread that rebinds it could release it in between.
// With the namespace locked nobody can; the lookups run no code (quiet
// keys) and take every reference they need (HeldEntries), so they do not
// take the lock this thread holds. The lock is a critical section: should
// host code run after all (a key class given a Python __eq__ since it was
// checked), the interpreter lets the lock go whenever that code blocks, as
// it does for its own. The lookup made before, without the lock, finds a
// namespace whose __builtins__ lookup raises, and marks the namespace as
// read by other threads, which the interpreter's lookups without the lock
// need. A namespace whose lookup raises, or whose keys are not quiet (their
// hash or comparison is Python code), gives the frame the stand-in globals.
inline PyFrameObject* new_traceback_frame(PyCodeObject* code, PyObject* globals, PyObject* locals,
                                          PyObject* builtins) noexcept {
    PyObject* key = PyUnicode_InternFromString("__builtins__");
    PyObject* first = nullptr;
    int got = key ? dict_get_ref(globals, key, &first) : -1;
    Py_XDECREF(first);
    Py_XDECREF(key);
    if (got < 0) {
        PyErr_Clear();  // a key whose comparison raises: the stand-in globals
        return frame_with_stand_in_globals(code, globals, locals, builtins);
    }
    PyFrameObject* frame = nullptr;
    {
        HeldEntries held;  // declared before the lock: let go after it
        ObjectLock lock(globals);
        if (held.take_lock_held(globals))
            frame = PyFrame_New(PyThreadState_Get(), code, globals, locals);
    }
    if (frame) return frame;
    PyErr_Clear();
    return frame_with_stand_in_globals(code, globals, locals, builtins);
}
#else
inline PyFrameObject* new_traceback_frame(PyCodeObject* code, PyObject* globals, PyObject* locals,
                                          PyObject* builtins) noexcept {
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals, locals);
    if (frame) return frame;
    PyErr_Clear();
    return frame_with_stand_in_globals(code, globals, locals, builtins);
}
#endif

}  // namespace compat
}  // namespace veltrane

#endif  // VELTRANE_COMPAT_H
