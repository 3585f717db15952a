// The module's constants and texts, each in one place.
//
// The interpreter objects (interned names, literal texts, small integers) are
// created once while the module executes, shared by every call and never
// released. The error texts are printf-style formats for PyErr_Format.
#ifndef VELTRANE_CONSTANTS_H
#define VELTRANE_CONSTANTS_H

#include <Python.h>

namespace veltrane {

// Interned text constants: X(field, text).
#define VELTRANE_TEXTS(X)                                       \
    /* module-level names the functions read at call time */    \
    X(intervals, "intervals")                                   \
    X(json, "json")                                             \
    X(default_backend, "default_backend")                       \
    X(hashes, "hashes")                                         \
    X(Cipher, "Cipher")                                         \
    X(algorithms, "algorithms")                                 \
    X(modes, "modes")                                           \
    X(_backend, "_backend")                                     \
    X(module_getattr, "__getattr__")                            \
    X(getattribute, "__getattribute__")                         \
    X(mro, "__mro__")                                           \
    X(builtins_key, "__builtins__")                             \
    X(name_key, "__name__")                                     \
    /* parameter names */                                       \
    X(seconds, "seconds")                                       \
    X(granularity, "granularity")                               \
    X(token_data, "token_data")                                 \
    X(key, "key")                                               \
    X(iv, "iv")                                                 \
    X(data, "data")                                             \
    /* attributes of collaborators */                           \
    X(AES, "AES")                                               \
    X(CBC, "CBC")                                               \
    X(Hash, "Hash")                                             \
    X(SHA256, "SHA256")                                         \
    X(backend, "backend")                                       \
    X(encryptor, "encryptor")                                   \
    X(decryptor, "decryptor")                                   \
    X(update, "update")                                         \
    X(finalize, "finalize")                                     \
    X(dumps, "dumps")                                           \
    X(ensure_ascii, "ensure_ascii")                             \
    X(encode, "encode")                                         \
    X(hex, "hex")                                               \
    X(rstrip, "rstrip")                                         \
    X(format, "format")                                         \
    /* module names */                                          \
    X(module_name, "veltrane")                                  \
    X(backends_module, "cryptography.hazmat.backends")          \
    X(primitives_module, "cryptography.hazmat.primitives")      \
    X(ciphers_module, "cryptography.hazmat.primitives.ciphers") \
    /* literal texts */                                         \
    X(empty, "")                                                \
    X(pair_format, "{} {}")                                     \
    X(part_separator, ", ")                                     \
    X(plural_suffix, "s")                                       \
    X(utf8, "utf8")                                             \
    X(utf_8, "utf-8")

// One-name tuples of keyword names, for collaborator calls made as Python
// code makes them: X(field, text field of the name).
#define VELTRANE_KEYWORD_NAMES(X) \
    X(backend_keyword, backend)   \
    X(ensure_ascii_keyword, ensure_ascii)

// Integer constants: X(field, value).
#define VELTRANE_INTEGERS(X) \
    X(one, 1)                \
    X(two, 2)

// The units of the duration phrase, largest first: the module attribute
// `intervals` is built from this table, and the phrase's fast path for plain
// integers reads it directly. Names are plural; the singular drops the
// trailing "s".
struct UnitRow {
    const char* name;
    long seconds;
};
constexpr UnitRow unit_table[] = {
    {"weeks", 604800}, {"days", 86400}, {"hours", 3600}, {"minutes", 60}, {"seconds", 1},
};
constexpr int unit_count = sizeof unit_table / sizeof unit_table[0];

struct Constants {
#define VELTRANE_FIELD(field, value) PyObject* field;
    VELTRANE_TEXTS(VELTRANE_FIELD)
    VELTRANE_KEYWORD_NAMES(VELTRANE_FIELD)
    VELTRANE_INTEGERS(VELTRANE_FIELD)
#undef VELTRANE_FIELD
    PyObject* space;      // b" ", the padding byte of tokens
    PyObject* intervals_table;  // the unit table as bound at load
};

// Written once by the execute step with load_lock held, before the functions
// that read it exist; read lock-free afterwards, never written again.
extern Constants k;

// Error texts the module composes itself.
namespace text {
constexpr const char interpreter_change[] =
    "Interpreter change detected - this module can only be loaded into one "
    "interpreter per process.";
constexpr const char reinitialisation[] =
    "Module 'veltrane' has already been imported. Re-initialisation is not "
    "supported.";
constexpr const char version_mismatch[] =
    "compiletime version %s of module '%.100s' does not match runtime version %s";
constexpr const char cannot_import[] = "cannot import name %S";
constexpr const char init_failed[] = "init veltrane";
constexpr const char name_not_defined[] = "name '%U' is not defined";
constexpr const char arity[] = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
constexpr const char keywords_not_strings[] = "%.200s() keywords must be strings";
constexpr const char multiple_values[] = "%s() got multiple values for keyword argument '%U'";
constexpr const char unexpected_keyword[] = "%s() got an unexpected keyword argument '%U'";
constexpr const char too_many_values[] = "too many values to unpack (expected %zd)";
constexpr const char too_few_values[] = "need more than %zd value%.1s to unpack";
}  // namespace text

}  // namespace veltrane

#endif  // VELTRANE_CONSTANTS_H
