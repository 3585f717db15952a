"""inspect.signature of the four functions (what help(), IDEs and IPython
show), and the agreement of the signatures that three places state: the
functions themselves, the stubs in veltrane-stubs/ and the signature lines
of docs/api.md. Names, kinds and defaults are compared; annotations are the
stubs' and the documents' alone."""

import ast
import inspect
import os

import pytest

import veltrane

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUBS = os.path.join(ROOT, "veltrane-stubs", "__init__.pyi")
API = os.path.join(ROOT, "docs", "api.md")

P = inspect.Parameter
SIGNATURES = {
    "display_time": [("seconds", P.POSITIONAL_OR_KEYWORD, P.empty), ("granularity", P.POSITIONAL_OR_KEYWORD, 2)],
    "get_password_hash": [("password", P.POSITIONAL_ONLY, P.empty)],
    "gen_auth_token": [(name, P.POSITIONAL_OR_KEYWORD, P.empty) for name in ("token_data", "key", "iv")],
    "decrypt_auth_token": [(name, P.POSITIONAL_OR_KEYWORD, P.empty) for name in ("data", "key", "iv")],
}


def parameters(signature):
    return [(p.name, p.kind, p.default) for p in signature.parameters.values()]


def declared(definition):
    """The parameters of a `def` in a stub or a document, as inspect names
    them: a double-underscore name (PEP 484) is positional-only."""
    args = definition.args
    defaults = [P.empty] * (len(args.args) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    result = []
    for arg, default in zip(args.args, defaults):
        if arg.arg.startswith("__") and not arg.arg.endswith("__"):
            result.append((arg.arg[2:], P.POSITIONAL_ONLY, default))
        else:
            result.append((arg.arg, P.POSITIONAL_OR_KEYWORD, default))
    assert not (args.vararg or args.kwonlyargs or args.kwarg)
    return result


def stub_signatures():
    with open(STUBS, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    return {node.name: declared(node) for node in tree.body if isinstance(node, ast.FunctionDef)}


def document_signatures():
    found = {}
    with open(API, encoding="utf-8") as f:
        for line in f:
            if line.startswith(":::{py:function} "):
                text = line[len(":::{py:function} ") :].strip()
                node = ast.parse("def %s: pass" % text).body[0]
                found[node.name] = declared(node)
    return found


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature_is_the_rows(name):
    function = getattr(veltrane, name)
    signature = inspect.signature(function)
    assert parameters(signature) == SIGNATURES[name]
    # The row's doc field holds the signature alone: no docstring.
    assert function.__doc__ is None


def test_signatures_bind_as_the_functions_do():
    assert inspect.signature(veltrane.get_password_hash).bind("hunter2").args == ("hunter2",)
    with pytest.raises(TypeError):
        inspect.signature(veltrane.get_password_hash).bind(password="hunter2")
    bound = inspect.signature(veltrane.display_time).bind(seconds=3661)
    bound.apply_defaults()
    assert veltrane.display_time(*bound.args, **bound.kwargs) == veltrane.display_time(3661) == "1 hour, 1 minute"


@pytest.mark.skipif(not os.path.exists(STUBS), reason="needs the source tree")
@pytest.mark.parametrize("where", [stub_signatures, document_signatures], ids=["stubs", "docs/api.md"])
def test_stated_signatures_are_the_functions(where):
    stated = where()
    assert sorted(stated) == sorted(SIGNATURES)
    for name, params in stated.items():
        assert params == parameters(inspect.signature(getattr(veltrane, name))), name
