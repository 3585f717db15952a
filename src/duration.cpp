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
#include <utility>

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
bool granularity_index(PyObject* granularity, Py_ssize_t& stop) {
    if (PyLong_CheckExact(granularity)) {
        long long value;
        if (compat::int64_value(granularity, value) && value >= PY_SSIZE_T_MIN &&
            value <= PY_SSIZE_T_MAX) {
            stop = static_cast<Py_ssize_t>(value);
            return true;
        }
        stop = PyLong_AsSsize_t(granularity);  // raises the OverflowError
    } else {
        Ref index = Ref::steal(PyNumber_Index(granularity));
        if (!index) return false;
        stop = PyLong_AsSsize_t(index.get());
    }
    return !(stop == -1 && PyErr_Occurred());
}

// The common cases in line, the rest in granularity_index.
inline bool granularity_stop(PyObject* granularity, Py_ssize_t& stop) {
    if (granularity == k.two) {  // the default
        stop = 2;
        return true;
    }
    if (granularity == Py_None) {
        stop = PY_SSIZE_T_MAX;
        return true;
    }
    return granularity_index(granularity, stop);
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
        Py_ssize_t size;
        {
            // A list is read locked: another thread may change it.
            compat::ObjectLock lock(PyList_CheckExact(item) ? item : nullptr);
            // NOLINTNEXTLINE(bugprone-branch-clone): 3.7's macro has two equal branches
            size = PySequence_Fast_GET_SIZE(item);
            if (size == 2) {
                PyObject** items = PySequence_Fast_ITEMS(item);
                name = Ref::borrow(items[0]);
                count = Ref::borrow(items[1]);
            }
        }
        if (size == 2) return true;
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
    if (!PyUnicode_CheckExact(name))
        return call_method(name, k.rstrip, rstrip_cache, k.plural_suffix);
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
        // code, or on other threads, so its length is read again at every
        // step, and an item that is gone by the time it is read ends the
        // walk as the shorter length would have.
        bool list = PyList_CheckExact(intervals);
        // NOLINTNEXTLINE(bugprone-branch-clone): 3.7's macro has two equal branches
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(intervals); ++i) {
            Ref item = list ? Ref::steal(compat::list_item(intervals, i))
                            : Ref::borrow(PyTuple_GET_ITEM(intervals, i));
            if (!item) break;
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

// The longest text of a value: "-9223372036854775808", a float's repr
// ("-2.2250738585072014e-308"); a phrase keeps this much room for each.
constexpr size_t max_value_length = 32;
// Unit names are copied whole, with a copy of fixed length, from slots of
// this size.
constexpr size_t name_slot = 8;

// The unit names in fixed-size slots with their lengths, plural and
// singular (the plural without its trailing "s"), made by the compiler.
struct UnitNames {
    char text[unit_count][name_slot];
    size_t plural[unit_count];
    size_t singular[unit_count];
};

constexpr UnitNames make_unit_names() {
    UnitNames names{};
    for (int i = 0; i < unit_count; ++i) {
        const char* name = unit_table[i].name;
        size_t n = 0;
        while (name[n]) {
            names.text[i][n] = name[n];
            ++n;
        }
        names.plural[i] = n;
        while (n && name[n - 1] == 's') --n;
        names.singular[i] = n;
    }
    return names;
}

constexpr UnitNames unit_names = make_unit_names();

constexpr bool names_fit() {
    for (int i = 0; i < unit_count; ++i)
        if (unit_names.plural[i] >= name_slot) return false;
    return true;
}
static_assert(names_fit(), "a unit name is longer than its slot");

// Writes the decimal digits of `value` at `out` (max_value_length bytes);
// returns their length.
size_t write_integer(char* out, long long value) {
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    size_t sign = value < 0;
    if (sign) *out = '-';
    // The magnitude is at most 2**63, below 10**19: at most 19 digits.
    size_t digits = 1;
    for (unsigned long long scale = 10; digits < 19 && magnitude >= scale; scale *= 10) ++digits;
    char* digit = out + sign + digits;
    do {
        *--digit = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    return sign + digits;
}

// A phrase of the fast paths, written as its parts are found: "<value>
// <unit>" joined with ", ", with copies of fixed length (single moves, no
// library calls), then made at its final size in one string. The text goes
// into a buffer of phrase_room bytes that the caller provides, apart from
// this object, so that the writer's own state stays out of memory that the
// digit writers are handed.
constexpr size_t phrase_room = unit_count * (2 + max_value_length + 1 + name_slot);

struct PhraseText {
    char* const text;
    char* end;
    Py_ssize_t count = 0;

    explicit PhraseText(char* buffer) : text(buffer), end(buffer) {}

    // Where the next part's value text goes, max_value_length bytes.
    char* value_slot() {
        if (count) {
            std::memcpy(end, ", ", 2);
            end += 2;
        }
        return end;
    }

    // Completes the part whose value text, of `value_length` bytes, was
    // written at value_slot().
    void add_unit(size_t value_length, int unit, bool single) {
        end += value_length;
        *end++ = ' ';
        std::memcpy(end, unit_names.text[unit], name_slot);
        end += single ? unit_names.singular[unit] : unit_names.plural[unit];
        ++count;
    }

    Ref make() const {
        if (count == 0) return Ref::borrow(k.empty);
        size_t length = static_cast<size_t>(end - text);
        Ref phrase = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
        if (phrase) copy_text(PyUnicode_1BYTE_DATA(phrase.get()), text, length);
        return phrase;
    }

    // A copy of a short text in 8-byte moves, the last one overlapping the
    // one before it, rather than a library call; `to` has room for exactly
    // `length` bytes (and the terminating zero that PyUnicode_New wrote).
    static void copy_text(Py_UCS1* to, const char* from, size_t length) {
        if (length < 8) {
            for (size_t i = 0; i < length; ++i) to[i] = static_cast<Py_UCS1>(from[i]);
            return;
        }
        for (size_t i = 0; i + 8 < length; i += 8) std::memcpy(to + i, from + i, 8);
        std::memcpy(to + length - 8, from + length - 8, 8);
    }
};

// The non-zero parts of the float walk, in the table's order: each value
// with the index of its unit.
struct FloatParts {
    double values[unit_count];
    int units[unit_count];
    Py_ssize_t count = 0;

    void add(double value, int unit) {
        values[count] = value;
        units[count] = unit;
        ++count;
    }
};

// The digits of a phrase value: one character for the common values below
// ten, else write_integer.
inline size_t integer_text(char* out, long long value) {
    if (value >= 0 && value < 10) {
        *out = static_cast<char>('0' + value);
        return 1;
    }
    return write_integer(out, value);
}

// The phrase of the integer path, at most `limit` parts.
struct IntegerPhrase : PhraseText {
    Py_ssize_t limit;

    IntegerPhrase(char* buffer, Py_ssize_t limit) : PhraseText(buffer), limit(limit) {}

    void add(long long value, int unit) {
        add_unit(integer_text(value_slot(), value), unit, value == 1);
    }
};

// Floor division of `remainder` by the unit at `index`, whose length in
// seconds is a constant here, so the divisions are multiplications: the
// whole units taken (0 for none) with `remainder` left in [0, seconds).
template <int index>
inline long long floor_unit(long long& remainder) {
    constexpr long long per_unit = unit_table[index].seconds;
    if (remainder >= 0 && remainder < per_unit) return 0;  // no whole unit
    // Without forming value * seconds, which could overflow near the 64-bit
    // edges.
    long long value = remainder / per_unit;
    long long rest = remainder % per_unit;
    if (rest < 0) {
        value -= 1;
        rest += per_unit;
    }
    if (value != 0) remainder = rest;
    return value;
}

// The walk, writing the first phrase.limit parts as it finds them. Once
// they are all written the rest of the walk cannot change the phrase, and
// is left out.
template <int... index>
inline void write_units(long long seconds, IntegerPhrase& phrase,
                        std::integer_sequence<int, index...>) {
    long long remainder = seconds;
    auto take = [&](int unit, auto divide) {
        if (phrase.count == phrase.limit) return;
        long long value = divide(remainder);
        if (value != 0) phrase.add(value, unit);
    };
    (take(index, floor_unit<index>), ...);
}

// The number of parts of the walk, for a granularity counted from the end.
template <int... index>
Py_ssize_t count_units(long long seconds, std::integer_sequence<int, index...>) {
    long long remainder = seconds;
    Py_ssize_t count = 0;
    // A comma fold: the units are divided in order.
    ((count += floor_unit<index>(remainder) != 0), ...);
    return count;
}

Ref integer_phrase(long long seconds, PyObject* granularity, Failure& failure) {
    constexpr auto units = std::make_integer_sequence<int, unit_count>();
    // The walk over C numbers runs no host code, so reading the granularity
    // before it gives the errors of reading it after it.
    Py_ssize_t stop;
    if (!granularity_stop(granularity, stop)) return VELTRANE_FAILED(failure);
    char buffer[phrase_room];
    IntegerPhrase phrase(buffer, stop < 0 ? kept_parts(stop, count_units(seconds, units)) : stop);
    write_units(seconds, phrase, units);
    Ref text = phrase.make();
    if (!text) return VELTRANE_FAILED(failure);
    return text;
}

// Below 2**53 in magnitude every whole number is a double.
constexpr double exact_limit = 9007199254740992.0;  // 2**53

// remainder // seconds of the unit at `index`, as the interpreter's float
// floor division gives it. Below 2**53 in magnitude each of its steps is exact
// (the remainder of fmod, its difference from the dividend, the quotient of
// that whole multiple), so its result is the exact floor of the quotient,
// which whole-number arithmetic gives without fmod: floor(a / b) is
// floor(floor(a) / b) for a whole b. A zero quotient is skipped by the
// caller whatever its sign. Other values, NaN and the infinities take the
// interpreter's steps. The unit's length is a constant here, so the
// whole-number division is a multiplication.
template <int index>
double floor_units(double remainder) {
    constexpr long long per_unit = unit_table[index].seconds;
    if (!(remainder > -exact_limit && remainder < exact_limit))
        return float_ops::floor_divide(remainder, static_cast<double>(per_unit));
    // floor(remainder): the conversion truncates towards zero, exactly in
    // this range, and a negative fraction then needs one less.
    long long whole = static_cast<long long>(remainder);
    if (static_cast<double>(whole) > remainder) --whole;
    long long quotient = whole / per_unit;
    if (whole % per_unit < 0) --quotient;
    return static_cast<double>(quotient);
}

// repr(value) into `out` when `value` is a whole number of magnitude below
// 2**53, which is what the walk's floor divisions give for all but the
// largest or non-finite inputs; 0 (nothing written) for any other value. In
// that range every whole number is a double and neighbouring doubles are at
// most 1 apart, so the shortest digits that read back as `value` are its
// own digits, and repr writes them without an exponent (that starts at
// 1e16) followed by ".0". Zero is not a phrase value (-0.0 would need its
// sign), nor are NaN and the infinities, which fail the range test.
size_t integral_repr(char* out, double value) {
    if (!(value > -exact_limit && value < exact_limit) || value == 0.0) return 0;
    long long whole = static_cast<long long>(value);
    if (static_cast<double>(whole) != value) return 0;  // a fraction is left
    size_t length = integer_text(out, whole);
    out[length++] = '.';
    out[length++] = '0';
    return length;
}

// One step of the float walk, for the unit at `index`.
template <int index>
inline void take_float_unit(double& remainder, FloatParts& parts) {
    constexpr double per_unit = static_cast<double>(unit_table[index].seconds);
    // No whole unit: the floor division would give a zero (skipped below,
    // with the remainder kept) for these, -0.0 included; NaN fails the test
    // and takes the division.
    if (remainder >= 0.0 && remainder < per_unit) return;
    double value = floor_units<index>(remainder);
    if (value == 0.0) return;  // NaN counts as true, like the host's bool()
    remainder = float_ops::subtract(remainder, float_ops::multiply(value, per_unit));
    parts.add(value, index);
}

template <int... index>
inline void take_float_units(double seconds, FloatParts& parts,
                             std::integer_sequence<int, index...>) {
    double remainder = seconds;
    (take_float_unit<index>(remainder, parts), ...);
}

Ref float_phrase(double seconds, PyObject* granularity, Failure& failure) {
    FloatParts parts;
    // Every unit is walked: the granularity is read after the walk.
    take_float_units(seconds, parts, std::make_integer_sequence<int, unit_count>());
    Py_ssize_t stop;
    if (!granularity_stop(granularity, stop)) return VELTRANE_FAILED(failure);
    Py_ssize_t kept = kept_parts(stop, parts.count);
    // repr(value), as str() and format(value, "") give for floats.
    char buffer[phrase_room];
    PhraseText phrase(buffer);
    for (Py_ssize_t i = 0; i < kept; ++i) {
        double value = parts.values[i];
        char* out = phrase.value_slot();
        size_t length = integral_repr(out, value);
        if (!length) {
            char* repr = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!repr) return VELTRANE_FAILED(failure);
            length = std::strlen(repr);
            if (length > max_value_length) length = max_value_length;  // cannot happen
            std::memcpy(out, repr, length);
            PyMem_Free(repr);
        }
        phrase.add_unit(length, parts.units[i], value == 1.0);
    }
    Ref text = phrase.make();
    if (!text) return VELTRANE_FAILED(failure);
    return text;
}

Ref display_time(PyObject* const* params, Failure& failure) {
    PyObject* seconds = params[0];
    PyObject* granularity = params[1];
    // The table bound at load is held by the module's constants, so while
    // the namespace still holds it (which a fresh cache tells without a
    // lookup) the call needs no reference of its own.
    PyObject* intervals = k.intervals_table;
    Ref found;
    if (!resolves_to(intervals_cache, intervals)) {
        found = resolve(k.intervals, intervals_cache);
        if (!found) return VELTRANE_FAILED(failure);
        intervals = found.get();
    }
    if (intervals == k.intervals_table) {
        long long value;
        if (PyLong_CheckExact(seconds)) {
            if (compat::int64_value(seconds, value))
                return integer_phrase(value, granularity, failure);
        } else if (PyFloat_CheckExact(seconds)) {
            return float_phrase(PyFloat_AS_DOUBLE(seconds), granularity, failure);
        }
    }
    return generic_phrase(seconds, intervals, granularity, failure);
}

}  // namespace

constexpr Signature display_time_signature = {
    2, 1, {&Constants::seconds, &Constants::granularity}, {nullptr, &Constants::two}};

extern const FunctionRow display_time_row;
const FunctionRow display_time_row = {
    keyword_method<display_time_row, display_time_signature, display_time>(
        "display_time", VELTRANE_SIGNATURE_DOC("display_time", "seconds, granularity=2")),
    "veltrane.display_time",
    __LINE__,
    display_time_signature,
};

}  // namespace veltrane
