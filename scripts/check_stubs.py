#!/usr/bin/env python3
"""Checks the type stub of sorvanta_comm_py against the installed module.

pybind11 writes every signature and docstring of a bound function into its
``__doc__``. From the stub we render the text pybind11 would write for the
functions it declares and compare it with the module's, byte for byte, so a
renamed parameter, a changed default, a reordered overload or an edited
docstring on either side fails the check. Static properties, class docstrings
and the module's public names are compared as well.

The stub describes what the module accepts and passes, so it differs from
pybind11's rendering in exactly these ways, and in no other:

- an integer parameter is ``typing.SupportsIndex`` where pybind11 renders
  ``typing.SupportsInt`` (the module takes objects with ``__index__`` and
  refuses floats), inside sequences too;
- a callback parameter is ``collections.abc.Callable[[int, int], object]``
  where pybind11 renders ``Callable[[typing.SupportsInt, typing.SupportsInt],
  None]``: the module calls it with ints and ignores what it returns (floats
  likewise become ``float``);
- a parameter whose default is None is annotated ``X | None`` where pybind11
  renders just ``X``, because type checkers reject a None default for a
  non-optional type.

A stub written in pybind11's own terms for these parameters fails the check:
every stub of the project follows the one convention. Docstrings, names,
parameters, defaults and the order of overloads must match exactly.

A package whose classes come from its native module (sorvanta_comm_capture)
carries its stub inline, as ``__init__.pyi`` beside ``__init__.py``; its
functions, keyword-only parameters and read-only properties (``@property`` in
the stub) are checked the same way.

    python scripts/check_stubs.py [--stub PATH] [--module NAME]

From Python (a test of a new package): ``problems_of(module_name,
stub_path=None)`` returns the differences as a list of lines.

Exit status 0 when stub and module agree, 1 with one line per difference.
"""

import argparse
import ast
import copy
import importlib
import os
import re
import sys

MODULE = "sorvanta_comm_py"
# Attributes every extension module or pybind11 class carries, never declared in a stub.
MODULE_BOILERPLATE = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                      "__path__", "__cached__", "__builtins__", "__all__"}
CLASS_BOILERPLATE = {"__module__", "__doc__", "__dict__", "__weakref__", "_pybind11_conduit_v1_"}


def find_installed_stub(module_name):
    for entry in sys.path:
        candidate = os.path.join(entry or ".", module_name + "-stubs", "__init__.pyi")
        if os.path.isfile(candidate):
            return candidate
    return None


def inline_stub(module):
    """The stub a package carries beside its __init__.py, or a module beside
    its own file (``_board.pyi`` next to ``_board.cpython-...so``), if any."""
    if hasattr(module, "__path__"):
        candidate = os.path.join(os.path.dirname(module.__file__), "__init__.pyi")
    else:
        candidate = os.path.join(os.path.dirname(module.__file__),
                                 module.__name__.rpartition(".")[2] + ".pyi")
    return candidate if os.path.isfile(candidate) else None


def is_property(node):
    return any(ast.unparse(d) == "property" for d in node.decorator_list)


def property_doc(prop):
    # A property subclass (pybind11's static property) hides the docstring it
    # was created with behind its type's own __doc__; read the slot directly.
    return property.__dict__["__doc__"].__get__(prop, type(prop))


def is_overload(node):
    return any(ast.unparse(d) in ("typing.overload", "overload") for d in node.decorator_list)


class Qualifier(ast.NodeTransformer):
    """Writes a class of the stub as pybind11 does: qualified by its module."""

    def __init__(self, module_name, class_names):
        self.module_name = module_name
        self.class_names = class_names

    def visit_Name(self, node):
        if node.id in self.class_names:
            return ast.copy_location(ast.Attribute(ast.Name(self.module_name, ast.Load()),
                                                   node.id, ast.Load()), node)
        return node


def qualify_classes(tree, module_name):
    names = {node.name for node in tree.body if isinstance(node, ast.ClassDef)}
    return ast.fix_missing_locations(Qualifier(module_name, names).visit(tree))


# What the module passes to a callback, for the types pybind11 renders there.
PASSED_TO_CALLBACKS = {"typing.SupportsInt": "int", "typing.SupportsFloat": "float"}
SIGNATURE_LINE = re.compile(r"^(\d+\. )?([A-Za-z_]\w*\(.*\) -> .*)$")


class StubConvention(ast.NodeTransformer):
    """pybind11's rendering of a parameter type, written as the stubs write it."""

    def visit_Attribute(self, node):
        if ast.unparse(node) == "typing.SupportsInt":
            return ast.copy_location(
                ast.Attribute(ast.Name("typing", ast.Load()), "SupportsIndex", ast.Load()), node)
        return node

    def visit_Subscript(self, node):
        slice_ = node.slice
        if (ast.unparse(node.value) == "collections.abc.Callable" and isinstance(slice_, ast.Tuple)
                and len(slice_.elts) == 2 and isinstance(slice_.elts[0], ast.List)):
            params = [ast.parse(PASSED_TO_CALLBACKS.get(ast.unparse(e), ast.unparse(e)),
                                mode="eval").body for e in slice_.elts[0].elts]
            result = slice_.elts[1]
            if isinstance(result, ast.Constant) and result.value is None:
                result = ast.Name("object", ast.Load())
            return ast.copy_location(ast.Subscript(
                node.value, ast.Tuple([ast.List(params, ast.Load()), result], ast.Load()),
                ast.Load()), node)
        self.generic_visit(node)
        return node


def in_stub_convention(signature):
    """One signature as pybind11 renders it, with its parameter types rewritten
    by StubConvention and a None default's type made optional (``X | None =
    None``, which type checkers need); anything that does not parse stays as
    it is."""
    source = "def %s: ..." % signature
    try:
        func = ast.parse(source).body[0]
    except SyntaxError:
        return signature
    args = func.args
    positional = args.posonlyargs + args.args
    defaults = ([None] * (len(positional) - len(args.defaults)) + list(args.defaults)
                + list(args.kw_defaults) + [None, None])
    edits = []
    for arg, default in zip(positional + args.kwonlyargs + [args.vararg, args.kwarg], defaults):
        if arg is None or arg.annotation is None:
            continue
        annotation = StubConvention().visit(copy.deepcopy(arg.annotation))
        if (isinstance(default, ast.Constant) and default.value is None
                and not (isinstance(annotation, ast.BinOp) and isinstance(annotation.op, ast.BitOr)
                         and isinstance(annotation.right, ast.Constant)
                         and annotation.right.value is None)):
            annotation = ast.BinOp(annotation, ast.BitOr(), ast.Constant(None))
        rewritten = ast.unparse(annotation)
        if rewritten != ast.unparse(arg.annotation):
            edits.append((arg.annotation.col_offset, arg.annotation.end_col_offset, rewritten))
    encoded = source.encode()
    for start, end, text in sorted(edits, reverse=True):
        encoded = encoded[:start] + text.encode() + encoded[end:]
    return encoded.decode()[len("def "):-len(": ...")]


def module_doc(obj):
    """The __doc__ of a bound function, its signature lines in stub convention."""
    lines = (getattr(obj, "__doc__", None) or "").split("\n")
    for index, line in enumerate(lines):
        match = SIGNATURE_LINE.match(line)
        if match:
            lines[index] = (match.group(1) or "") + in_stub_convention(match.group(2))
    return "\n".join(lines)


def render_signature(func, qualified_class, problems, where):
    """`qualified_class` None: a module-level function, without `self`."""
    args = func.args
    if args.vararg or args.kwarg or args.posonlyargs:
        problems.append("%s: stub uses *args, **kwargs or positional-only "
                        "parameters, which the module does not have" % where)
    params = args.args + args.kwonlyargs
    defaults = ([None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
                + list(args.kw_defaults))
    parts = []
    for index, (param, default) in enumerate(zip(params, defaults)):
        if args.kwonlyargs and param is args.kwonlyargs[0]:
            parts.append("*")
        if index == 0 and qualified_class is not None:
            if param.arg != "self" or param.annotation is not None:
                problems.append("%s: first parameter must be a bare `self`" % where)
            parts.append("self: %s" % qualified_class)
            continue
        if param.annotation is None:
            problems.append("%s: parameter %r has no annotation" % (where, param.arg))
            text = param.arg
        else:
            text = "%s: %s" % (param.arg,
                               ast.unparse(param.annotation))
        if default is not None:
            text += " = " + ast.unparse(default)
        parts.append(text)
    returns = ast.unparse(func.returns) if func.returns is not None else "None"
    if func.returns is None:
        problems.append("%s: no return annotation" % where)
    return "%s(%s) -> %s" % (func.name, ", ".join(parts), returns)


def docstring(node):
    text = ast.get_docstring(node, clean=False)
    return "" if text is None else text


def rendered_entry(signature, doc):
    """One signature and its docstring as pybind11 writes them (a function
    without a docstring has just its signature line)."""
    return "%s\n\n%s\n" % (signature, doc) if doc else "%s\n" % signature


def render_function_doc(name, funcs, qualified_class, problems, where):
    """The __doc__ pybind11 writes for a function with these overloads."""
    if len(funcs) == 1:
        if is_overload(funcs[0]):
            problems.append("%s: a single definition must not be marked @typing.overload" % where)
        sig = render_signature(funcs[0], qualified_class, problems, where)
        return rendered_entry(sig, docstring(funcs[0]))
    for func in funcs:
        if not is_overload(func):
            problems.append("%s: every overload must be marked @typing.overload" % where)
            break
    entries = []
    for number, func in enumerate(funcs, 1):
        sig = render_signature(func, qualified_class, problems, where)
        entries.append(rendered_entry("%d. %s" % (number, sig), docstring(func)))
    return "%s(*args, **kwargs)\nOverloaded function.\n\n%s" % (name, "\n".join(entries))


def class_members(classdef, problems):
    """Stub members in order: name -> ("function", [defs]) or ("attribute", annotation, doc)."""
    members = {}
    body = classdef.body
    for index, node in enumerate(body):
        if isinstance(node, ast.FunctionDef):
            kind = members.setdefault(node.name, ("function", []))
            if kind[0] != "function":
                problems.append("%s.%s: declared twice" % (classdef.name, node.name))
                continue
            kind[1].append(node)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            follower = body[index + 1] if index + 1 < len(body) else None
            doc = ""
            if (isinstance(follower, ast.Expr) and isinstance(follower.value, ast.Constant)
                    and isinstance(follower.value.value, str)):
                doc = follower.value.value
            if node.target.id in members:
                problems.append("%s.%s: declared twice" % (classdef.name, node.target.id))
            members[node.target.id] = ("attribute", node.annotation, doc)
        elif isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant):
            continue  # class or attribute docstring
        else:
            problems.append("%s: unexpected statement on line %d" % (classdef.name, node.lineno))
    return members


def check_static_property(qualified, cls, name, annotation, doc, problems):
    prop = cls.__dict__[name]
    if not isinstance(prop, property):
        problems.append("%s: the module has a %s, the stub a class attribute"
                        % (qualified, type(prop).__name__))
        return
    ann = ast.unparse(annotation)
    prefix = "typing.ClassVar["
    if not (ann.startswith(prefix) and ann.endswith("]")):
        problems.append("%s: a static property is declared as typing.ClassVar[...], not %s"
                        % (qualified, ann))
        return
    value_type = ann[len(prefix):-1]
    getter_doc = (getattr(prop.fget, "__doc__", None) or "").strip()
    module_type = getter_doc.rpartition(" -> ")[2] if " -> " in getter_doc else "?"
    if module_type != value_type:
        problems.append("%s: module returns %s, stub says %s"
                        % (qualified, module_type, value_type))
    if prop.fset is not None:
        problems.append("%s: the module's property is writable" % qualified)
    module_doc = property_doc(prop) or ""
    if module_doc != doc:
        problems.append("%s: docstring differs: module %r, stub %r" % (qualified, module_doc, doc))


def check_property(qualified, prop, func, problems):
    """A read-only instance property, declared in the stub with @property."""
    if not isinstance(prop, property):
        problems.append("%s: the module has a %s, the stub a property"
                        % (qualified, type(prop).__name__))
        return
    getter_doc = (getattr(prop.fget, "__doc__", None) or "").strip()
    module_type = getter_doc.rpartition(" -> ")[2] if " -> " in getter_doc else "?"
    stub_type = ast.unparse(func.returns) if func.returns is not None else "?"
    if module_type != stub_type:
        problems.append("%s: module returns %s, stub says %s" % (qualified, module_type, stub_type))
    if prop.fset is not None:
        problems.append("%s: the module's property is writable" % qualified)
    module_doc = property_doc(prop) or ""
    if module_doc != docstring(func):
        problems.append("%s: docstring differs: module %r, stub %r"
                        % (qualified, module_doc, docstring(func)))


def check_class(module_name, cls, classdef, problems):
    qualified_class = "%s.%s" % (module_name, classdef.name)
    if (cls.__doc__ or "") != docstring(classdef):
        problems.append("%s: class docstring differs: module %r, stub %r"
                        % (qualified_class, cls.__doc__, docstring(classdef)))
    stub = class_members(classdef, problems)
    # A class without a constructor keeps the slot wrapper that refuses one.
    actual = [n for n, v in cls.__dict__.items() if n not in CLASS_BOILERPLATE
              and not (n == "__init__" and type(v).__name__ == "wrapper_descriptor")]
    if list(stub) != actual:
        problems.append("%s: members differ: module %s, stub %s"
                        % (qualified_class, actual, list(stub)))
    for name, member in stub.items():
        qualified = "%s.%s" % (qualified_class, name)
        if name not in cls.__dict__:
            continue  # reported with the member lists
        if member[0] == "attribute":
            check_static_property(qualified, cls, name, member[1], member[2], problems)
            continue
        obj = cls.__dict__[name]
        if len(member[1]) == 1 and is_property(member[1][0]):
            check_property(qualified, obj, member[1][0], problems)
            continue
        expected = render_function_doc(name, member[1], qualified_class, problems, qualified)
        found = module_doc(obj)
        if found != expected:
            problems.append("%s: signature or docstring differs:\n    module: %r\n    stub:   %r"
                            % (qualified, found, expected))


def check(module, tree):
    problems = []
    module_name = module.__name__
    if (module.__doc__ or None) != ast.get_docstring(tree, clean=False):
        problems.append("%s: module docstrings differ" % module_name)
    stub_names = []
    classes = {}
    functions = {}
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            continue
        if isinstance(node, ast.FunctionDef):
            if node.name not in functions:
                stub_names.append(node.name)
            functions.setdefault(node.name, []).append(node)
        elif isinstance(node, ast.ClassDef):
            stub_names.append(node.name)
            classes[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            stub_names.append(node.target.id)
            value = getattr(module, node.target.id, None)
            ann = ast.unparse(node.annotation)
            if value is not None and type(value).__name__ != ann:
                problems.append("%s.%s: module has a %s, stub says %s"
                                % (module_name, node.target.id, type(value).__name__, ann))
        elif isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant):
            continue
        else:
            problems.append("stub: unexpected statement on line %d" % node.lineno)
    # A package's private native module is its implementation, not its interface.
    actual = [n for n, v in vars(module).items() if n not in MODULE_BOILERPLATE
              and not (n.startswith("_") and isinstance(v, type(sys)))]
    if stub_names != actual:
        problems.append("%s: names differ: module %s, stub %s" % (module_name, actual, stub_names))
    for name, funcs in functions.items():
        where = "%s.%s" % (module_name, name)
        expected = render_function_doc(name, funcs, None, problems, where)
        found = module_doc(getattr(module, name, None))
        if found != expected:
            problems.append("%s: signature or docstring differs:\n    module: %r\n    stub:   %r"
                            % (where, found, expected))
    for name, classdef in classes.items():
        cls = getattr(module, name, None)
        if isinstance(cls, type):
            check_class(module_name, cls, classdef, problems)
    return problems


def stub_path_of(module):
    return find_installed_stub(module.__name__) or inline_stub(module)


def problems_of(module_name, stub_path=None):
    """The differences between the module and its stub (by default the installed
    one), one line each; empty when they agree."""
    module = importlib.import_module(module_name)
    stub_path = stub_path or stub_path_of(module)
    if stub_path is None:
        return ["no installed %s-stubs package (or inline __init__.pyi) found" % module_name]
    with open(stub_path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), filename=stub_path)
    return check(module, qualify_classes(tree, module.__name__))


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Check the type stub against the installed module.")
    parser.add_argument("--module", default=MODULE, help="module to check (default: %(default)s)")
    parser.add_argument("--stub",
                        help="stub file (default: the installed <module>-stubs/__init__.pyi, "
                             "or the package's own __init__.pyi)")
    args = parser.parse_args(argv)

    try:
        module = importlib.import_module(args.module)
    except ImportError as e:
        print("check_stubs: cannot import %s: %s" % (args.module, e), file=sys.stderr)
        return 1
    stub_path = args.stub or stub_path_of(module)
    problems = problems_of(args.module, stub_path)
    for problem in problems:
        print("check_stubs: " + problem, file=sys.stderr)
    if problems:
        print("check_stubs: %d difference(s) between %s and %s"
              % (len(problems), stub_path, module.__file__), file=sys.stderr)
        return 1
    print("check_stubs: %s matches %s" % (stub_path, module.__file__))
    return 0


if __name__ == "__main__":
    sys.exit(main())
