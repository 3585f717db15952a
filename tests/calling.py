"""The ways host code or a C caller can call a function with positional and
keyword arguments: call(function, args, kwargs) for each; keyword keys that
look like a parameter name to a dictionary lookup but not by their text, or
misbehave once their dictionary is built; and the binding rules in plain
Python (model_binding), the oracle of tests/test_properties.py and
tests/programs/fuzz_veltrane.py."""

import ctypes

from interpreter import import_testcapi


def python_call(function, args, kwargs):
    return function(*args, **kwargs)


def object_call(function, args, kwargs):
    # PyObject_Call(function, args, kwargs) from C, with the caller's own
    # dictionary.
    call = ctypes.pythonapi.PyObject_Call
    call.argtypes = [ctypes.py_object] * 3
    call.restype = ctypes.py_object
    return call(function, tuple(args), kwargs)


def vector_call(function, args, kwargs):
    # The vectorcall protocol from C: the keyword names as a tuple after
    # the positional arguments (3.7 spells it _PyObject_FastCallKeywords).
    testcapi = import_testcapi()
    vectorcall = getattr(testcapi, "pyobject_vectorcall", None) or testcapi.pyobject_fastcallkeywords
    names = tuple(kwargs) or None
    return vectorcall(function, tuple(args) + tuple(kwargs.values()), names)


def fastcall_dict(function, args, kwargs):
    # _PyObject_FastCallDict from C: an argument array and the caller's own
    # dictionary.
    testcapi = import_testcapi()
    return testcapi.pyobject_fastcalldict(function, tuple(args), kwargs)


CALLING_WAYS = {
    "python": python_call,
    "PyObject_Call": object_call,
    "vectorcall": vector_call,
    "fastcall_dict": fastcall_dict,
}


# From C only with CPython's ctypes.pythonapi or _testcapi.
C_WAYS = {"PyObject_Call": "pythonapi", "vectorcall": "testcapi", "fastcall_dict": "testcapi"}


# Keyword keys that look like a parameter name to a dictionary lookup but
# not by their text, or the other way round.


class OwnHash(str):
    """Text with a hash of its own: a lookup of its text misses it, and it
    sits beside an equal str key in one dictionary."""

    def __hash__(self):
        return 1

    __eq__ = str.__eq__


class Alias(str):
    """Text that hashes and compares like its lower-case text: "IV" stands
    for the parameter "iv" in a lookup, but not by its text."""

    def __hash__(self):
        return hash(str.lower(self))

    def __eq__(self, other):
        return str.lower(self) == str.lower(str(other))


# Keys that misbehave only once `Armed.armed` is set, after the dictionary
# that holds them was built: a dictionary lookup then still gives the answer
# of the hashes stored in it and sees what a key's comparison does to it.


class Armed(str):
    armed = False


class LateHash(Armed):
    """Text whose __hash__, once armed, raises ("raise") or gives another
    number ("other"): only something that hashes the key again notices."""

    def __new__(cls, text, mode="raise"):
        self = str.__new__(cls, text)
        self.mode = mode
        return self

    def __hash__(self):
        if Armed.armed:
            if self.mode == "raise":
                raise LookupError("%s hashed again" % str.__repr__(self))
            return str.__hash__(self) + 1
        return str.__hash__(self)

    __eq__ = str.__eq__

    def __repr__(self):
        return "LateHash(%s, %r)" % (str.__repr__(self), self.mode)


class Twin(str):
    """Text that hashes like the name `like` and equals that name, and only
    it, as an exact str: two twins of one name both stay in a dictionary,
    and a lookup of the name finds the one first on its probe path."""

    def __new__(cls, text, like):
        self = str.__new__(cls, text)
        self.like = like
        return self

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        return type(other) is str and str.__eq__(other, self.like)

    def __ne__(self, other):
        return not self.__eq__(other)

    def __repr__(self):
        return "Twin(%s, %r)" % (str.__repr__(self), self.like)


class Remover(Armed):
    """Text that hashes like the name `like` and, compared while armed,
    deletes itself from the dictionary `home` (once) before it answers by
    its text: a lookup sees the change and searches again."""

    def __new__(cls, text, like):
        self = str.__new__(cls, text)
        self.like = like
        self.home = None
        return self

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        home = self.home
        if Armed.armed and home is not None:
            self.home = None
            home.pop(self, None)
        return str.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)

    def __repr__(self):
        return "Remover(%s, %r)" % (str.__repr__(self), self.like)


def rebuild(kwargs):
    """A fresh dictionary of the same keys and values in the same order, each
    Remover replaced by a copy at home in it. Built disarmed."""
    assert not Armed.armed
    fresh = {}
    for key, value in kwargs.items():
        if isinstance(key, Remover):
            key = Remover(str(key), key.like)
            key.home = fresh
        fresh[key] = value
    return fresh


class armed:
    """with armed(): the keys above misbehave."""

    def __enter__(self):
        Armed.armed = True

    def __exit__(self, *exc):
        Armed.armed = False


# --- the binding rules in plain Python ----------------------------------------

SIGNATURES = {
    "display_time": (("seconds", "granularity"), 1, {"granularity": 2}),
    "gen_auth_token": (("token_data", "key", "iv"), 3, {}),
    "decrypt_auth_token": (("data", "key", "iv"), 3, {}),
}

_MISSING = object()


def model_binding(name, args, kwargs):
    """The bound parameter values in order, or the binding error's text; an
    exception that a key raises when the lookup compares it propagates.

    The rules in plain Python: the parameters that must be bound, and an
    optional one when keywords are left, are looked up in the keyword
    dictionary with its own lookup, once each (the stored hashes, the first
    match on the probe path, a change that a key's comparison makes seen by
    the lookup); if keywords are left after that, the whole dictionary is
    walked in its order, names matched by identity and then by text."""
    params, required, defaults = SIGNATURES[name]
    count, given_ = len(params), len(args)

    def arity(given_count):
        if required == count:
            qualifier, expected = "exactly", count
        elif given_count < required:
            qualifier, expected = "at least", required
        else:
            qualifier, expected = "at most", count
        return "%s() takes %s %d positional argument%s (%d given)" % (
            name,
            qualifier,
            expected,
            "" if expected == 1 else "s",
            given_count,
        )

    def position(key):
        for i, param in enumerate(params):
            if key is param or (isinstance(key, str) and str.__eq__(key, param) is True):
                return i
        return -1

    if given_ > count:
        return arity(given_)
    bound = dict(zip(params, args))
    if not kwargs:
        if given_ < required:
            return arity(given_)
    else:
        consumed = 0
        for i in range(given_, required):
            value = kwargs.get(params[i], _MISSING)
            if value is _MISSING:
                return arity(i)
            bound[params[i]] = value
            consumed += 1
        for i in range(max(given_, required), count):
            if consumed >= len(kwargs):
                break
            value = kwargs.get(params[i], _MISSING)
            if value is not _MISSING:
                bound[params[i]] = value
                consumed += 1
        if consumed < len(kwargs):
            for key, value in kwargs.items():
                at = position(key)
                if at >= given_:
                    bound[params[at]] = value
                    continue
                if not isinstance(key, str):
                    return "%s() keywords must be strings" % name
                if at >= 0:
                    return "%s() got multiple values for keyword argument '%s'" % (name, key)
                return "%s() got an unexpected keyword argument '%s'" % (name, key)
    for param, default in defaults.items():
        bound.setdefault(param, default)
    return [bound[param] for param in params]
