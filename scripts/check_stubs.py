#!/usr/bin/env python3
"""Checks the type stub of sorvanta_comm_py against the installed module.

pybind11 writes every signature and docstring of a bound function into its
``__doc__``. From the stub we render the text pybind11 would write for the
functions it declares and compare it with the module's, byte for byte, so a
renamed parameter, a changed default, a reordered overload or an edited
docstring on either side fails the check. Static properties, class docstrings
and the module's public names are compared as well.

The one liberty the stub takes: a parameter whose default is None may be
annotated ``X | None`` where pybind11 renders just ``X``, because type checkers
reject a None default for a non-optional type.

    python scripts/check_stubs.py [--stub PATH] [--module NAME]

Exit status 0 when stub and module agree, 1 with one line per difference.
"""

import argparse
import ast
import importlib
import os
import sys

MODULE = "sorvanta_comm_py"
# Attributes every extension module or pybind11 class carries, never declared in a stub.
MODULE_BOILERPLATE = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
CLASS_BOILERPLATE = {"__module__", "__doc__", "__dict__", "__weakref__", "_pybind11_conduit_v1_"}


def find_installed_stub(module_name):
    for entry in sys.path:
        candidate = os.path.join(entry or ".", module_name + "-stubs", "__init__.pyi")
        if os.path.isfile(candidate):
            return candidate
    return None


def property_doc(prop):
    # A property subclass (pybind11's static property) hides the docstring it
    # was created with behind its type's own __doc__; read the slot directly.
    return property.__dict__["__doc__"].__get__(prop, type(prop))


def is_overload(node):
    return any(ast.unparse(d) in ("typing.overload", "overload") for d in node.decorator_list)


def optional_default_none(annotation, default):
    """The annotation pybind11 shows for a parameter: `X | None = None` is shown as `X = None`."""
    if (default is not None and isinstance(default, ast.Constant) and default.value is None
            and isinstance(annotation, ast.BinOp) and isinstance(annotation.op, ast.BitOr)
            and isinstance(annotation.right, ast.Constant) and annotation.right.value is None):
        return annotation.left
    return annotation


def render_signature(func, qualified_class, problems, where):
    args = func.args
    if args.vararg or args.kwarg or args.kwonlyargs or args.posonlyargs:
        problems.append("%s: stub uses *args, **kwargs, keyword-only or positional-only "
                        "parameters, which the module does not have" % where)
    params = args.args
    defaults = [None] * (len(params) - len(args.defaults)) + list(args.defaults)
    parts = []
    for index, (param, default) in enumerate(zip(params, defaults)):
        if index == 0:
            if param.arg != "self" or param.annotation is not None:
                problems.append("%s: first parameter must be a bare `self`" % where)
            parts.append("self: %s" % qualified_class)
            continue
        if param.annotation is None:
            problems.append("%s: parameter %r has no annotation" % (where, param.arg))
            text = param.arg
        else:
            text = "%s: %s" % (param.arg,
                               ast.unparse(optional_default_none(param.annotation, default)))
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


def render_function_doc(name, funcs, qualified_class, problems, where):
    """The __doc__ pybind11 writes for a function with these overloads."""
    if len(funcs) == 1:
        if is_overload(funcs[0]):
            problems.append("%s: a single definition must not be marked @typing.overload" % where)
        sig = render_signature(funcs[0], qualified_class, problems, where)
        return "%s\n\n%s\n" % (sig, docstring(funcs[0]))
    for func in funcs:
        if not is_overload(func):
            problems.append("%s: every overload must be marked @typing.overload" % where)
            break
    entries = []
    for number, func in enumerate(funcs, 1):
        sig = render_signature(func, qualified_class, problems, where)
        entries.append("%d. %s\n\n%s\n" % (number, sig, docstring(func)))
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


def check_class(module_name, cls, classdef, problems):
    qualified_class = "%s.%s" % (module_name, classdef.name)
    if (cls.__doc__ or "") != docstring(classdef):
        problems.append("%s: class docstring differs: module %r, stub %r"
                        % (qualified_class, cls.__doc__, docstring(classdef)))
    stub = class_members(classdef, problems)
    actual = [n for n in cls.__dict__ if n not in CLASS_BOILERPLATE]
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
        expected = render_function_doc(name, member[1], qualified_class, problems, qualified)
        found = getattr(obj, "__doc__", None) or ""
        if found != expected:
            problems.append("%s: signature or docstring differs:\n    module: %r\n    stub:   %r"
                            % (qualified, found, expected))


def check(module, tree):
    problems = []
    module_name = module.__name__
    if module.__doc__:
        problems.append("%s: the module has a docstring the stub lacks" % module_name)
    if ast.get_docstring(tree) is not None:
        problems.append("%s: the stub has a module docstring the module lacks" % module_name)
    stub_names = []
    classes = {}
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            continue
        if isinstance(node, ast.ClassDef):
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
    actual = [n for n in vars(module) if n not in MODULE_BOILERPLATE]
    if stub_names != actual:
        problems.append("%s: names differ: module %s, stub %s" % (module_name, actual, stub_names))
    for name, classdef in classes.items():
        cls = getattr(module, name, None)
        if isinstance(cls, type):
            check_class(module_name, cls, classdef, problems)
    return problems


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Check the type stub against the installed module.")
    parser.add_argument("--module", default=MODULE, help="module to check (default: %(default)s)")
    parser.add_argument("--stub",
                        help="stub file (default: the installed <module>-stubs/__init__.pyi)")
    args = parser.parse_args(argv)

    stub_path = args.stub or find_installed_stub(args.module)
    if stub_path is None:
        print("check_stubs: no installed %s-stubs package found on sys.path" % args.module,
              file=sys.stderr)
        return 1
    try:
        module = importlib.import_module(args.module)
    except ImportError as e:
        print("check_stubs: cannot import %s: %s" % (args.module, e), file=sys.stderr)
        return 1
    with open(stub_path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), filename=stub_path)
    problems = check(module, tree)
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
