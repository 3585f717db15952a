// gen_auth_token(token_data, key, iv) and decrypt_auth_token(data, key, iv).
//
// A token is the record's JSON text (non-ASCII characters kept as
// themselves), UTF-8 encoded, padded with 1 to 64 spaces to the next multiple
// of 64 bytes and encrypted with AES-CBC under the caller's key and IV. The
// cipher is built first, so an unusable key or IV is reported before anything
// about the record; key and IV are checked by the cipher facility alone.
#include <Python.h>

#include <cstring>

#include "constants.h"
#include "frame.h"
#include "pyref.h"

namespace veltrane {
namespace {

constexpr Py_ssize_t pad_block = 64;

// The lookups of one function; each function has its own caches.
struct TokenCaches {
    NameCache Cipher;
    NameCache algorithms;
    AttributeCache AES;
    NameCache modes;
    AttributeCache CBC;
    NameCache backend;
    MethodCache context;  // encryptor or decryptor
    MethodCache update;
    MethodCache finalize;
};

TokenCaches sealing_caches;
TokenCaches unsealing_caches;
NameCache json_cache;
AttributeCache dumps_cache;
MethodCache encode_cache;

// Cipher(algorithms.AES(key), modes.CBC(iv), backend=_backend)
Ref build_cipher(TokenCaches& caches, PyObject* key, PyObject* iv, Failure& failure) {
    Ref cipher_type = resolve(k.Cipher, caches.Cipher);
    if (!cipher_type) return VELTRANE_FAILED(failure);
    Ref algorithms = resolve(k.algorithms, caches.algorithms);
    if (!algorithms) return VELTRANE_FAILED(failure);
    Ref algorithm_type = module_attribute(algorithms.get(), k.AES, caches.AES);
    if (!algorithm_type) return VELTRANE_FAILED(failure);
    Ref algorithm = call_positional(std::move(algorithm_type), &key, 1);
    if (!algorithm) return VELTRANE_FAILED(failure);
    Ref modes = resolve(k.modes, caches.modes);
    if (!modes) return VELTRANE_FAILED(failure);
    Ref mode_type = module_attribute(modes.get(), k.CBC, caches.CBC);
    if (!mode_type) return VELTRANE_FAILED(failure);
    Ref mode = call_positional(std::move(mode_type), &iv, 1);
    if (!mode) return VELTRANE_FAILED(failure);
    Ref backend = resolve(k._backend, caches.backend);
    if (!backend) return VELTRANE_FAILED(failure);
    PyObject* args[] = {algorithm.get(), mode.get()};
    Ref cipher = call_with_keyword(cipher_type.get(), args, 2, k.backend_keyword, backend.get());
    if (!cipher) return VELTRANE_FAILED(failure);
    return cipher;
}

// context.update(data) + context.finalize()
Ref run_context(TokenCaches& caches, PyObject* context, PyObject* data, Failure& failure) {
    Ref head = call_method(context, k.update, caches.update, data);
    if (!head) return VELTRANE_FAILED(failure);
    Ref tail = call_method(context, k.finalize, caches.finalize);
    if (!tail) return VELTRANE_FAILED(failure);
    Ref whole = Ref::steal(PyNumber_Add(head.get(), tail.get()));
    if (!whole) return VELTRANE_FAILED(failure);
    return whole;
}

// json.dumps(token_data, ensure_ascii=False).encode("utf8")
Ref serialise(PyObject* token_data, Failure& failure) {
    Ref json = resolve(k.json, json_cache);
    if (!json) return VELTRANE_FAILED(failure);
    Ref dumps = module_attribute(json.get(), k.dumps, dumps_cache);
    if (!dumps) return VELTRANE_FAILED(failure);
    Ref text = call_with_keyword(dumps.get(), &token_data, 1, k.ensure_ascii_keyword, Py_False);
    if (!text) return VELTRANE_FAILED(failure);
    Ref encoded;
    if (PyUnicode_CheckExact(text.get()))
        encoded = Ref::steal(PyUnicode_AsUTF8String(text.get()));  // what str.encode("utf8") does
    else
        encoded = call_method(text.get(), k.encode, encode_cache, k.utf8);
    if (!encoded) return VELTRANE_FAILED(failure);
    return encoded;
}

// Appends 64 - (len % 64) spaces: always at least one, at most 64.
Ref pad(Ref encoded, Failure& failure) {
    Py_ssize_t length = PyObject_Size(encoded.get());
    if (length < 0) return VELTRANE_FAILED(failure);
    Py_ssize_t padding = pad_block - length % pad_block;
    if (PyBytes_CheckExact(encoded.get()) && compat::uniquely_referenced(encoded.get())) {
        // Nobody else can see these bytes yet: grow them in place rather
        // than copying a large record once more.
        PyObject* raw = encoded.release();
        if (_PyBytes_Resize(&raw, length + padding) < 0) return VELTRANE_FAILED(failure);
        std::memset(PyBytes_AS_STRING(raw) + length, ' ', static_cast<size_t>(padding));
        return Ref::steal(raw);
    }
    Ref spaces = Ref::steal(PySequence_Repeat(k.space, padding));
    if (!spaces) return VELTRANE_FAILED(failure);
    Ref padded = Ref::steal(PyNumber_InPlaceAdd(encoded.get(), spaces.get()));
    if (!padded) return VELTRANE_FAILED(failure);
    return padded;
}

Ref gen_auth_token(PyObject* const* params, Failure& failure) {
    PyObject* token_data = params[0];
    PyObject* key = params[1];
    PyObject* iv = params[2];
    Ref cipher = build_cipher(sealing_caches, key, iv, failure);
    if (!cipher) return cipher;
    Ref context = call_method(cipher.get(), k.encryptor, sealing_caches.context);
    if (!context) return VELTRANE_FAILED(failure);
    Ref plaintext = serialise(token_data, failure);
    if (!plaintext) return plaintext;
    plaintext = pad(std::move(plaintext), failure);
    if (!plaintext) return plaintext;
    return run_context(sealing_caches, context.get(), plaintext.get(), failure);
}

Ref decrypt_auth_token(PyObject* const* params, Failure& failure) {
    PyObject* data = params[0];
    PyObject* key = params[1];
    PyObject* iv = params[2];
    Ref cipher = build_cipher(unsealing_caches, key, iv, failure);
    if (!cipher) return cipher;
    Ref context = call_method(cipher.get(), k.decryptor, unsealing_caches.context);
    if (!context) return VELTRANE_FAILED(failure);
    return run_context(unsealing_caches, context.get(), data, failure);
}

}  // namespace

constexpr Signature gen_auth_token_signature = {
    3, 3, {&Constants::token_data, &Constants::key, &Constants::iv}, {}};

extern const FunctionRow gen_auth_token_row;
const FunctionRow gen_auth_token_row = {
    keyword_method<gen_auth_token_row, gen_auth_token_signature, gen_auth_token>(
        "gen_auth_token", VELTRANE_SIGNATURE_DOC("gen_auth_token", "token_data, key, iv")),
    "veltrane.gen_auth_token",
    __LINE__,
    gen_auth_token_signature,
};

constexpr Signature decrypt_auth_token_signature = {
    3, 3, {&Constants::data, &Constants::key, &Constants::iv}, {}};

extern const FunctionRow decrypt_auth_token_row;
const FunctionRow decrypt_auth_token_row = {
    keyword_method<decrypt_auth_token_row, decrypt_auth_token_signature, decrypt_auth_token>(
        "decrypt_auth_token", VELTRANE_SIGNATURE_DOC("decrypt_auth_token", "data, key, iv")),
    "veltrane.decrypt_auth_token",
    __LINE__,
    decrypt_auth_token_signature,
};

}  // namespace veltrane
