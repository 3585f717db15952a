// Owned references to interpreter objects.
//
// `Ref` owns exactly one strong reference, or nothing. It is move-only and
// drops its reference when it goes out of scope, so every early return on a
// failure path releases what the call had built so far. A raw `PyObject*`
// anywhere else in this code base is a borrowed reference.
//
// A `Ref` never converts implicitly to or from a raw pointer: it is made with
// `Ref::steal` (take over a new reference, e.g. the result of a C-API call) or
// `Ref::borrow` (add a reference to something we do not own), read with
// `get()`, and handed back to the interpreter with `release()`.
#ifndef VELTRANE_PYREF_H
#define VELTRANE_PYREF_H

#include <Python.h>

namespace veltrane {

class Ref {
public:
    Ref() noexcept = default;
    ~Ref() { Py_XDECREF(ptr_); }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            // Swap first, release last: the old object's destructor may run
            // arbitrary code, which must not see this Ref half-updated.
            PyObject* old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }

    // Takes over a new reference (or nullptr, meaning "failed").
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to an object owned elsewhere.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Gives the reference away, typically as a function's result.
    PyObject* release() noexcept {
        PyObject* p = ptr_;
        ptr_ = nullptr;
        return p;
    }

private:
    explicit Ref(PyObject* p) noexcept : ptr_(p) {}
    PyObject* ptr_ = nullptr;
};

}  // namespace veltrane

#endif  // VELTRANE_PYREF_H
