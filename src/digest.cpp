// get_password_hash(password): the SHA-256 digest of the password's UTF-8
// bytes as lowercase hexadecimal text, computed by the `cryptography` digest
// found under `hashes`, with the backend found under `_backend`.
#include <Python.h>

#include "constants.h"
#include "frame.h"
#include "pyref.h"

namespace veltrane {
namespace {

// One cache per place that reads a module-level name.
NameCache hashes_for_hash;
NameCache hashes_for_sha256;
NameCache backend_cache;
AttributeCache hash_cache;
AttributeCache sha256_cache;
MethodCache update_cache;
MethodCache finalize_cache;
MethodCache hex_cache;

// bytearray(password, "utf-8"). For text the constructor encodes with the
// strict UTF-8 codec and copies the bytes, which is done here directly (the
// same bytes, the same UnicodeEncodeError); anything else goes to the
// constructor for its own TypeError.
Ref utf8_bytearray(PyObject* password) {
    if (!PyUnicode_Check(password)) {
        PyObject* args[] = {password, k.utf_8};
        return Ref::steal(
            compat::call_vector(reinterpret_cast<PyObject*>(&PyByteArray_Type), args, 2));
    }
    if (compat::ready_text(password) < 0) return Ref();
    if (PyUnicode_IS_ASCII(password))  // ASCII text is its own UTF-8
        return Ref::steal(PyByteArray_FromStringAndSize(
            static_cast<const char*>(PyUnicode_DATA(password)), PyUnicode_GET_LENGTH(password)));
    Ref encoded = Ref::steal(PyUnicode_AsUTF8String(password));
    if (!encoded) return encoded;
    return Ref::steal(PyByteArray_FromStringAndSize(PyBytes_AS_STRING(encoded.get()),
                                                    PyBytes_GET_SIZE(encoded.get())));
}

Ref get_password_hash(PyObject* const* params, Failure& failure) {
    PyObject* password = params[0];

    // digest = hashes.Hash(hashes.SHA256(), backend=_backend)
    Ref hashes = resolve(k.hashes, hashes_for_hash);
    if (!hashes) return VELTRANE_FAILED(failure);
    Ref hash_type = module_attribute(hashes.get(), k.Hash, hash_cache);
    if (!hash_type) return VELTRANE_FAILED(failure);
    hashes = resolve(k.hashes, hashes_for_sha256);
    if (!hashes) return VELTRANE_FAILED(failure);
    Ref algorithm_type = module_attribute(hashes.get(), k.SHA256, sha256_cache);
    if (!algorithm_type) return VELTRANE_FAILED(failure);
    Ref algorithm = call_positional(std::move(algorithm_type), nullptr, 0);
    if (!algorithm) return VELTRANE_FAILED(failure);
    Ref backend = resolve(k._backend, backend_cache);
    if (!backend) return VELTRANE_FAILED(failure);
    PyObject* hash_args[] = {algorithm.get()};
    Ref digest = call_with_keyword(hash_type.get(), hash_args, 1, k.backend_keyword, backend.get());
    if (!digest) return VELTRANE_FAILED(failure);

    // digest.update(bytearray(password, "utf-8"))
    Method update;
    if (!find_method(digest.get(), k.update, update_cache, update)) return VELTRANE_FAILED(failure);
    Ref bytes = utf8_bytearray(password);
    if (!bytes) return VELTRANE_FAILED(failure);
    PyObject* update_args[] = {bytes.get()};
    if (!call(update, update_args, 1)) return VELTRANE_FAILED(failure);

    // digest.finalize().hex()
    Ref raw = call_method(digest.get(), k.finalize, finalize_cache);
    if (!raw) return VELTRANE_FAILED(failure);
    Ref hex = call_method(raw.get(), k.hex, hex_cache);
    if (!hex) return VELTRANE_FAILED(failure);
    return hex;
}

}  // namespace

extern const FunctionRow get_password_hash_row;
const FunctionRow get_password_hash_row = {
    {"get_password_hash", as_method(&single_entry<get_password_hash_row, get_password_hash>),
     METH_O, VELTRANE_SIGNATURE_DOC("get_password_hash", "password, /")},
    "veltrane.get_password_hash",
    __LINE__,
    {1, 1, {nullptr}, {nullptr}},
};

}  // namespace veltrane
