// display_time(seconds, granularity=2): a number of seconds as a short
// English phrase such as "1 hour, 1 minute".
//
// The phrase walks the unit table found under `intervals` at call time, takes
// as many whole units as fit (floor division, so any number type works) and
// keeps the leading `granularity` non-zero parts. Plain integers within 64
// bits and plain floats, with the table bound at load, take a fast path that
// gives the same text and errors without interpreter objects for each part.
#include <Python.h>

#include <cstring>

#include "constants.h"
#include "float_ops.h"
#include "frame.h"
#include "pyref.h"

namespace veltrane {
namespace {

NameCache intervals_cache;
MethodCache rstrip_cache;
MethodCache pair_format_cache;

// The slice stop that `granularity` stands for: None keeps everything, any
// other object goes through the index conversion. Values beyond the signed
// size range fail with OverflowError rather than being clamped.
bool granularity_stop(PyObject* granularity, Py_ssize_t& stop) {
    if (granularity == Py_None) {
        stop = PY_SSIZE_T_MAX;
        return true;
    }
    if (granularity == k.two) {  // the default
        stop = 2;
        return true;
    }
    if (PyLong_CheckExact(granularity)) {
        stop = PyLong_AsSsize_t(granularity);
    } else {
        Ref index = Ref::steal(PyNumber_Index(granularity));
        if (!index) return false;
        stop = PyLong_AsSsize_t(index.get());
    }
    return !(stop == -1 && PyErr_Occurred());
}

// How many of `count` parts a leading slice with this stop keeps.
Py_ssize_t kept_parts(Py_ssize_t stop, Py_ssize_t count) {
    if (stop < 0) stop += count;
    if (stop > count) stop = count;
    return stop > 0 ? stop : 0;
}

// ---------------------------------------------------------------------------
// Generic path: the host's number protocol on whatever `seconds` and the
// unit table are.

// Splits one item of the unit table into (name, count).
bool unpack_unit(PyObject* item, Ref& name, Ref& count) {
    if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(item);
        if (size == 2) {
            PyObject** items = PySequence_Fast_ITEMS(item);
            name = Ref::borrow(items[0]);
            count = Ref::borrow(items[1]);
            return true;
        }
        if (size > 2)
            PyErr_Format(PyExc_ValueError, text::too_many_values, static_cast<Py_ssize_t>(2));
        else
            PyErr_Format(PyExc_ValueError, text::too_few_values, size, size == 1 ? "" : "s");
        return false;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(item));
    if (!iterator) return false;
    Ref values[2];
    for (Py_ssize_t got = 0; got < 2; ++got) {
        values[got] = Ref::steal(PyIter_Next(iterator.get()));
        if (!values[got]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, text::too_few_values, got, got == 1 ? "" : "s");
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, text::too_many_values, static_cast<Py_ssize_t>(2));
        return false;
    }
    if (PyErr_Occurred()) return false;
    name = std::move(values[0]);
    count = std::move(values[1]);
    return true;
}

// name.rstrip("s"). A plain text string is trimmed here, with the result the
// method gives; anything else has its own method called.
Ref singular_name(PyObject* name) {
    if (!PyUnicode_CheckExact(name)) return call_method(name, k.rstrip, rstrip_cache, k.plural_suffix);
    if (compat::ready_text(name) < 0) return Ref();
    Py_ssize_t end = PyUnicode_GET_LENGTH(name);
    int kind = PyUnicode_KIND(name);
    const void* data = PyUnicode_DATA(name);
    while (end > 0 && PyUnicode_READ(kind, data, end - 1) == 's') --end;
    return Ref::steal(PyUnicode_Substring(name, 0, end));
}

// "{} {}".format(value, name). With two bare fields, str.format renders each
// argument as format(argument, ""), which is what this does directly.
Ref pair_text(PyObject* value, PyObject* name) {
    if (!compat::object_format_is_format) {
        PyObject* args[] = {value, name};
        return call_method(k.pair_format, k.format, pair_format_cache, args, 2);
    }
    Ref left = Ref::steal(PyObject_Format(value, k.empty));
    if (!left) return left;
    Ref right = Ref::steal(PyObject_Format(name, k.empty));
    if (!right) return right;
    return Ref::steal(PyUnicode_FromFormat("%U %U", left.get(), right.get()));
}

// One unit of the walk: takes whole units off `remainder` and appends
// "<value> <name>" to `parts` when there is at least one.
bool add_part(PyObject* item, Ref& remainder, PyObject* parts, Failure& failure) {
    Ref name, count;
    if (!unpack_unit(item, name, count)) return VELTRANE_FAILED_STEP(failure);
    Ref value = Ref::steal(PyNumber_FloorDivide(remainder.get(), count.get()));
    if (!value) return VELTRANE_FAILED_STEP(failure);
    int nonzero = PyObject_IsTrue(value.get());
    if (nonzero < 0) return VELTRANE_FAILED_STEP(failure);
    if (!nonzero) return true;
    Ref taken = Ref::steal(PyNumber_Multiply(value.get(), count.get()));
    if (!taken) return VELTRANE_FAILED_STEP(failure);
    // In place: the first subtraction acts on the caller's own object.
    remainder = Ref::steal(PyNumber_InPlaceSubtract(remainder.get(), taken.get()));
    if (!remainder) return VELTRANE_FAILED_STEP(failure);
    int single = PyObject_RichCompareBool(value.get(), k.one, Py_EQ);
    if (single < 0) return VELTRANE_FAILED_STEP(failure);
    if (single) {
        name = singular_name(name.get());
        if (!name) return VELTRANE_FAILED_STEP(failure);
    }
    Ref part = pair_text(value.get(), name.get());
    if (!part) return VELTRANE_FAILED_STEP(failure);
    if (PyList_Append(parts, part.get()) < 0) return VELTRANE_FAILED_STEP(failure);
    return true;
}

Ref generic_phrase(PyObject* seconds, PyObject* intervals, PyObject* granularity,
                   Failure& failure) {
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return VELTRANE_FAILED(failure);
    Ref remainder = Ref::borrow(seconds);

    if (PyList_CheckExact(intervals) || PyTuple_CheckExact(intervals)) {
        // Walked by position; a list may change size while units run host
        // code, so its length is read again at every step.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(intervals); ++i) {
            Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(intervals, i));
            if (!add_part(item.get(), remainder, parts.get(), failure)) return Ref();
        }
    } else {
        Ref iterator = Ref::steal(PyObject_GetIter(intervals));
        if (!iterator) return VELTRANE_FAILED(failure);
        while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
            if (!add_part(item.get(), remainder, parts.get(), failure)) return Ref();
        }
        if (PyErr_Occurred()) return VELTRANE_FAILED(failure);
    }

    Py_ssize_t stop;
    if (!granularity_stop(granularity, stop)) return VELTRANE_FAILED(failure);
    Py_ssize_t count = PyList_GET_SIZE(parts.get());
    Py_ssize_t kept = kept_parts(stop, count);
    if (kept < count) {
        parts = Ref::steal(PyList_GetSlice(parts.get(), 0, kept));
        if (!parts) return VELTRANE_FAILED(failure);
    }
    Ref phrase = Ref::steal(PyUnicode_Join(k.part_separator, parts.get()));
    if (!phrase) return VELTRANE_FAILED(failure);
    return phrase;
}

// ---------------------------------------------------------------------------
// Fast paths: the unit table bound at load, with a plain integer that fits in
// 64 bits or a plain float. They do the host's arithmetic on C numbers, give
// the same text and read the granularity at the same point, so the same
// errors; parts beyond the granularity are never formatted.

constexpr size_t max_value_length = 32;  // "-9223372036854775808", a float's repr
constexpr size_t max_part_length = max_value_length + 1 + 7;  // space, "minutes"

struct Phrase {
    char parts[unit_count][max_part_length];
    size_t lengths[unit_count];
    Py_ssize_t count = 0;

    // Appends "<value> <unit>" given the value's text.
    void add(const char* value, size_t length, const UnitRow& unit, bool single) {
        char* out = parts[count];
        std::memcpy(out, value, length);
        out[length++] = ' ';
        size_t name_length = std::strlen(unit.name);
        if (single)
            while (name_length && unit.name[name_length - 1] == 's') --name_length;
        std::memcpy(out + length, unit.name, name_length);
        lengths[count++] = length + name_length;
    }

    // The first `kept` parts joined with ", ".
    Ref join(Py_ssize_t kept) const {
        if (kept == 0) return Ref::borrow(k.empty);
        size_t total = 0;
        for (Py_ssize_t i = 0; i < kept; ++i) total += lengths[i] + (i ? 2 : 0);
        Ref text = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(total), 127));
        if (!text) return text;
        char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text.get()));
        for (Py_ssize_t i = 0; i < kept; ++i) {
            if (i) {
                *out++ = ',';
                *out++ = ' ';
            }
            std::memcpy(out, parts[i], lengths[i]);
            out += lengths[i];
        }
        return text;
    }
};

size_t write_integer(char* out, long long value) {
    char digits[24];
    size_t n = 0;
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    size_t length = 0;
    if (value < 0) out[length++] = '-';
    while (n) out[length++] = digits[--n];
    return length;
}

Ref integer_phrase(long long seconds, PyObject* granularity, Failure& failure) {
    Phrase phrase;
    long long values[unit_count];
    const UnitRow* units[unit_count];
    long long remainder = seconds;
    for (const UnitRow& unit : unit_table) {
        if (remainder >= 0 && remainder < unit.seconds) continue;  // no whole unit
        // Floor division without forming value * seconds, which could
        // overflow near the 64-bit edges; the remainder is in [0, seconds).
        long long value = remainder / unit.seconds;
        long long rest = remainder % unit.seconds;
        if (rest < 0) {
            value -= 1;
            rest += unit.seconds;
        }
        if (value == 0) continue;
        remainder = rest;
        values[phrase.count] = value;
        units[phrase.count] = &unit;
        ++phrase.count;
    }
    Py_ssize_t stop;
    if (!granularity_stop(granularity, stop)) return VELTRANE_FAILED(failure);
    Py_ssize_t kept = kept_parts(stop, phrase.count);
    phrase.count = 0;
    for (Py_ssize_t i = 0; i < kept; ++i) {
        char digits[max_value_length];
        size_t length = write_integer(digits, values[i]);
        phrase.add(digits, length, *units[i], values[i] == 1);
    }
    Ref text = phrase.join(kept);
    if (!text) return VELTRANE_FAILED(failure);
    return text;
}

Ref float_phrase(double seconds, PyObject* granularity, Failure& failure) {
    double values[unit_count];
    const UnitRow* units[unit_count];
    Py_ssize_t count = 0;
    double remainder = seconds;
    for (const UnitRow& unit : unit_table) {
        double per_unit = static_cast<double>(unit.seconds);
        double value = float_ops::floor_divide(remainder, per_unit);
        if (value == 0.0) continue;  // NaN counts as true, like the host's bool()
        remainder = float_ops::subtract(remainder, float_ops::multiply(value, per_unit));
        values[count] = value;
        units[count] = &unit;
        ++count;
    }
    Py_ssize_t stop;
    if (!granularity_stop(granularity, stop)) return VELTRANE_FAILED(failure);
    Py_ssize_t kept = kept_parts(stop, count);
    Phrase phrase;
    for (Py_ssize_t i = 0; i < kept; ++i) {
        // repr(value), as str() and format(value, "") give for floats.
        char* repr = PyOS_double_to_string(values[i], 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!repr) return VELTRANE_FAILED(failure);
        size_t length = std::strlen(repr);
        if (length > max_value_length) length = max_value_length;  // cannot happen
        phrase.add(repr, length, *units[i], values[i] == 1.0);
        PyMem_Free(repr);
    }
    Ref text = phrase.join(kept);
    if (!text) return VELTRANE_FAILED(failure);
    return text;
}

Ref display_time(PyObject* const* params, Failure& failure) {
    PyObject* seconds = params[0];
    PyObject* granularity = params[1];
    Ref intervals = resolve(k.intervals, intervals_cache);
    if (!intervals) return VELTRANE_FAILED(failure);
    if (intervals.get() == k.intervals_table) {
        long long value;
        if (PyLong_CheckExact(seconds)) {
            if (compat::int64_value(seconds, value)) return integer_phrase(value, granularity, failure);
        } else if (PyFloat_CheckExact(seconds)) {
            return float_phrase(PyFloat_AS_DOUBLE(seconds), granularity, failure);
        }
    }
    return generic_phrase(seconds, intervals.get(), granularity, failure);
}

}  // namespace

extern const FunctionRow display_time_row;
const FunctionRow display_time_row = {
    keyword_method<display_time_row, display_time>("display_time"),
    "veltrane.display_time",
    __LINE__,
    {2, 1, {&Constants::seconds, &Constants::granularity}, {nullptr, &Constants::two}},
};

}  // namespace veltrane
