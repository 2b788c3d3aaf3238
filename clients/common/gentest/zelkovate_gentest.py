#!/usr/bin/env python3
"""Turns a YAML test list into a binary test-data file for the clients.

    zelkovate_gentest.py --template zelkovate_template.yaml -o OUT [--] TESTS.yaml

TESTS.yaml holds a mapping with one key, Tests: a list of mappings from
Arguments field names to values. A field that a test leaves out keeps the
template's default. Values:

  text fields        a string that fits the field with its terminating NUL
  char fields        a one-character string (transA: N)
  bool fields        true or false
  integer fields     an integer in the field's range; enumeration fields also
                     take their names (a_type: bf16_r, compute_type: f32_r,
                     initialization: hpl, activation_type: relu, ...)
  real fields        a number in the field's range (.inf and .nan included)
  array fields       a list of at most as many integers as the array holds,
                     or one integer; they replace the leading entries

A key may appear once in a mapping, and nesting is limited to 100 levels
(MAX_DEPTH).

The output is the header, the signature record, the trailer and one raw
record per test, in the layout the template describes. It is written to a
temporary file beside OUT and renamed to OUT only when complete, so a failed
run leaves OUT as it was. The exit status is 0 exactly when the file was
written; any problem with the files (the template included) is one line on
standard error and status 1, a wrong command line one line and status 2.
SIGINT, SIGTERM and SIGHUP end it with OUT as it was and no temporary file
left, as that signal would, with no traceback.
What those lines echo has its line breaks and other unprintable characters
written as escapes.
"""

import argparse
import collections.abc
import math
import os
import re
import reprlib
import signal
import stat
import struct
import sys
import tempfile

import yaml

PROG = "zelkovate_gentest.py"

# The C composer of the YAML library recurses once per level and overflows
# the stack on deep input; test lists and the template need a handful.
MAX_DEPTH = 100

INTEGER_RANGES = {
    "b": (-(1 << 7), (1 << 7) - 1),
    "B": (0, (1 << 8) - 1),
    "h": (-(1 << 15), (1 << 15) - 1),
    "H": (0, (1 << 16) - 1),
    "i": (-(1 << 31), (1 << 31) - 1),
    "I": (0, (1 << 32) - 1),
    "q": (-(1 << 63), (1 << 63) - 1),
    "Q": (0, (1 << 64) - 1),
}


class GentestError(Exception):
    """A problem with the input; its text is the one line printed."""


def escaped(text):
    """`text` with every unprintable character (line breaks, NUL, other
    controls) written as its Python escape, so that it stays on one line."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


class ShortRepr(reprlib.Repr):
    """Echoed values stay short however large or deeply shared (aliases)
    they are; an integer too long for Python to print says its size."""

    def __init__(self):
        super().__init__()
        self.maxlevel = 2
        self.maxlist = self.maxtuple = self.maxset = self.maxdict = 8
        self.maxstring = self.maxother = self.maxlong = 80

    def repr_int(self, x, level):
        try:
            return super().repr_int(x, level)
        except ValueError:
            return f"<an integer of {x.bit_length()} bits>"


shown = ShortRepr().repr


def name_of(key):
    """A mapping key as a message names it."""
    return key if isinstance(key, str) else shown(key)


class OutOfRange(float):
    """A number too large for a double (1e400): kept apart from .inf, so that
    no field takes it; `text` is how it was written."""

    def __new__(cls, text):
        value = super().__new__(cls, math.inf)
        value.text = text
        return value

    def __repr__(self):
        return self.text


INFINITY = re.compile(r"^[-+]?\.(?:inf|Inf|INF)$")


TAG_PREFIX = "tag:yaml.org,2002:"


class Loader(getattr(yaml, "CSafeLoader", yaml.SafeLoader)):
    """Safe loading (through libyaml when present); also reads 1e-5 (no '.')
    as a number, as YAML 1.2 does. A repeated key is an error, and so is a
    number that overflows to infinity, and a value that the loader cannot
    build (!!float abc, an integer of more digits than Python reads)."""

    def construct_object(self, node, deep=False):
        try:
            return super().construct_object(node, deep)
        except yaml.YAMLError:
            raise
        except (ArithmeticError, LookupError, TypeError, ValueError, AttributeError):
            tag = node.tag
            if tag.startswith(TAG_PREFIX):
                tag = "!!" + tag[len(TAG_PREFIX):]
            if isinstance(node, yaml.ScalarNode):
                what = shown(node.value)
                if len(what) < len(node.value):
                    what += f" ({len(node.value)} characters)"
            else:
                what = "the " + node.id
            raise yaml.constructor.ConstructorError(
                None, None, f"cannot read {what} as {tag}", node.start_mark) from None

    def construct_mapping(self, node, deep=False):
        if isinstance(node, yaml.MappingNode):
            seen = set()
            for key_node, _ in node.value:
                if not isinstance(key_node, yaml.ScalarNode) or key_node.tag == "tag:yaml.org,2002:merge":
                    continue
                key = self.construct_object(key_node)
                # A tagged scalar can be a mapping or a list (!!map M); the
                # base class refuses it, so leave it to that.
                if not isinstance(key, collections.abc.Hashable):
                    continue
                if key in seen:
                    raise yaml.constructor.ConstructorError(
                        None, None, f"repeated key {shown(key)}", key_node.start_mark)
                seen.add(key)
        return super().construct_mapping(node, deep)

    def construct_yaml_float(self, node):
        value = super().construct_yaml_float(node)
        if math.isinf(value) and not INFINITY.match(node.value):
            return OutOfRange(node.value)
        return value


Loader.add_constructor("tag:yaml.org,2002:float", Loader.construct_yaml_float)
Loader.add_implicit_resolver(
    "tag:yaml.org,2002:float",
    re.compile(r"^[-+]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)[eE][-+]?[0-9]+$"),
    list("-+0123456789."),
)


def type_name(value):
    if value is None:
        return "null"
    return "float" if isinstance(value, float) else type(value).__name__


def check_depth(text, path, what):
    """Refuses nesting deeper than MAX_DEPTH before anything recurses; the
    parser's events come without recursion."""
    loader = Loader(text)
    try:
        depth = 0
        while loader.check_event():
            event = loader.get_event()
            if isinstance(event, (yaml.SequenceStartEvent, yaml.MappingStartEvent)):
                depth += 1
                if depth > MAX_DEPTH:
                    mark = event.start_mark
                    raise GentestError(
                        f"{path}: {what} nests deeper than {MAX_DEPTH} levels "
                        f"(line {mark.line + 1}, column {mark.column + 1})")
            elif isinstance(event, (yaml.SequenceEndEvent, yaml.MappingEndEvent)):
                depth -= 1
    finally:
        loader.dispose()


def load_yaml(path, what):
    try:
        with open(path, "r", encoding="utf-8") as stream:
            text = stream.read()
        check_depth(text, path, what)
        return yaml.load(text, Loader=Loader)
    except OSError as error:
        raise GentestError(f"{path}: cannot read {what}: {error.strerror}") from None
    except UnicodeDecodeError as error:
        raise GentestError(f"{path}: {what} is not UTF-8 text: {error.reason}") from None
    except yaml.YAMLError as error:
        where = ""
        mark = getattr(error, "problem_mark", None)
        if mark is not None:
            where = f" (line {mark.line + 1}, column {mark.column + 1})"
        problem = getattr(error, "problem", None) or str(error).splitlines()[0]
        raise GentestError(f"{path}: malformed YAML in {what}: {problem}{where}") from None


REAL_CODES = ("f", "d")


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def check_field(field, number, record_size, names):
    """Refuses a template field that packing or the signature could not
    place inside the record; returns the problem, or None."""
    if not isinstance(field, dict):
        return f"field {number} is not a mapping"
    name = field.get("name")
    if not isinstance(name, str):
        return f"field {number} has no name"
    label = f"field '{name}'"
    for key in ("kind", "offset", "size", "default"):
        if key not in field:
            return f"{label} has no {key}"
    kind, offset, size = field["kind"], field["offset"], field["size"]
    for key, value in (("offset", offset), ("size", size)):
        if not is_integer(value):
            return f"{label} has {key} {shown(value)}, not an integer"
    if offset < 0 or size < 1 or offset + size > record_size:
        return f"{label} at offset {offset} with size {size} lies outside the {record_size}-byte record"
    # Byte i of a field's signature pattern is i XOR a byte.
    if size > 256:
        return f"{label} has {size} bytes, more than the signature covers"
    if kind in ("char", "bool"):
        if size != 1:
            return f"{label} of kind {kind} has {size} bytes"
    elif kind == "real":
        if field.get("code") not in REAL_CODES or size != struct.calcsize("<" + field["code"]):
            return f"{label} has no real code for {size} bytes"
    elif kind == "integer":
        code, count = field.get("code"), field.get("count", 1)
        if not isinstance(code, str) or code not in INTEGER_RANGES:
            return f"{label} has no integer code"
        if not is_integer(count) or count < 1 or size != count * struct.calcsize("<" + code):
            return f"{label} has {size} bytes for {shown(count)} entries of code {code}"
        table = field.get("names")
        if table is not None and (not isinstance(table, str) or table not in names):
            return f"{label} names the missing table {shown(table)}"
    elif kind != "text":
        return f"{label} has an unknown kind {shown(kind)}"
    return None


class Layout:
    """The record layout, defaults and names read from the template."""

    def __init__(self, path):
        template = load_yaml(path, "the template")

        def damaged(problem):
            return GentestError(f"{path}: not a zelkovate template ({problem})")

        try:
            fmt = template["format"]
            self.header = fmt["header"].encode("ascii") + b"\0"
            self.trailer = fmt["trailer"].encode("ascii") + b"\0"
            self.record_size = int(fmt["record_size"])
            self.multiplier = int(fmt["signature_multiplier"])
            self.names = template["names"]
            self.fields = template["fields"]
        except (LookupError, TypeError, AttributeError, ValueError, ArithmeticError) as error:
            raise damaged(error) from None
        if self.record_size < 0:
            raise damaged(f"record_size {self.record_size}")
        if not isinstance(self.names, dict) or not all(
                isinstance(table, dict) and all(is_integer(v) for v in table.values())
                for table in self.names.values()):
            raise damaged("names are not tables of integers")
        if not isinstance(self.fields, list):
            raise damaged("fields are not a list")
        for number, field in enumerate(self.fields, 1):
            problem = check_field(field, number, self.record_size, self.names)
            if problem:
                raise damaged(problem)
        self.by_name = {field["name"]: field for field in self.fields}
        record = bytearray(self.record_size)
        for field in self.fields:
            self.pack(record, field, field["default"], "template default")
        self.default_record = bytes(record)

    def signature_record(self):
        record = bytearray(self.record_size)
        for k, field in enumerate(self.fields):
            pattern = (k * self.multiplier) & 0xFF
            for i in range(field["size"]):
                record[field["offset"] + i] = i ^ pattern
        return bytes(record)

    def pack(self, record, field, value, where):
        """Writes `value` into `field` of `record`, or raises GentestError."""
        name, kind, offset, size = field["name"], field["kind"], field["offset"], field["size"]

        def wrong(expected):
            raise GentestError(
                f"{where}: field '{name}' expects {expected}, got {type_name(value)} {shown(value)}")

        if kind == "text":
            if not isinstance(value, str):
                wrong("a string")
            # The reader's text ends at the first NUL.
            if "\0" in value:
                wrong("a string without NUL characters")
            data = value.encode("utf-8")
            if len(data) >= size:
                raise GentestError(
                    f"{where}: field '{name}' holds at most {size - 1} bytes of text, "
                    f"got {len(data)}")
            record[offset:offset + size] = data + bytes(size - len(data))
        elif kind == "char":
            if not isinstance(value, str) or len(value) != 1 or ord(value) > 127:
                wrong("one ASCII character")
            record[offset] = ord(value)
        elif kind == "bool":
            if not isinstance(value, bool):
                wrong("true or false")
            record[offset] = int(value)
        elif kind == "real":
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                wrong("a number")
            if isinstance(value, OutOfRange):
                raise GentestError(f"{where}: field '{name}' cannot hold {value!r}")
            try:
                struct.pack_into("<" + field["code"], record, offset, float(value))
            except (OverflowError, struct.error):
                raise GentestError(
                    f"{where}: field '{name}' cannot hold {shown(value)}") from None
        elif kind == "integer":
            count = field.get("count", 1)
            if count == 1:
                record[offset:offset + size] = self.integer(field, value, where)
            else:
                values = value if isinstance(value, list) else [value]
                if len(values) > count:
                    raise GentestError(
                        f"{where}: field '{name}' holds at most {count} entries, got {len(values)}")
                width = size // count
                for i, entry in enumerate(values):
                    start = offset + i * width
                    record[start:start + width] = self.integer(field, entry, where)
        else:
            raise GentestError(f"template: field '{name}' has an unknown kind '{kind}'")

    def integer(self, field, value, where):
        name, code = field["name"], field["code"]
        table = self.names.get(field.get("names"), {}) if field.get("names") else {}
        if isinstance(value, str) and table:
            if value not in table:
                raise GentestError(
                    f"{where}: field '{name}' has no value named '{value}'")
            value = table[value]
        if isinstance(value, bool) or not isinstance(value, int):
            expected = "an integer or a name" if table else "an integer"
            if field.get("count", 1) > 1:
                expected = "a list of integers or one integer"
            raise GentestError(
                f"{where}: field '{name}' expects {expected}, got {type_name(value)} {shown(value)}")
        low, high = INTEGER_RANGES[code]
        if not low <= value <= high:
            raise GentestError(
                f"{where}: field '{name}' holds {low} to {high}, got {shown(value)}")
        return struct.pack("<" + code, value)


def build_records(layout, path):
    document = load_yaml(path, "the test list")
    if not isinstance(document, dict) or "Tests" not in document:
        raise GentestError(f"{path}: expected a mapping with a Tests list")
    unknown = [key for key in document if key != "Tests"]
    if unknown:
        raise GentestError(f"{path}: unknown top-level key '{name_of(unknown[0])}'")
    tests = document["Tests"]
    if not isinstance(tests, list):
        raise GentestError(f"{path}: Tests must be a list, got {type_name(tests)}")

    records = []
    for number, test in enumerate(tests, 1):
        where = f"{path}: test {number}"
        if test is None:
            test = {}
        if not isinstance(test, dict):
            raise GentestError(f"{where}: expected a mapping of field names, got {type_name(test)}")
        record = bytearray(layout.default_record)
        for key, value in test.items():
            field = layout.by_name.get(key)
            if field is None:
                raise GentestError(f"{where}: unknown field '{name_of(key)}'")
            layout.pack(record, field, value, where)
        records.append(bytes(record))
    return records


def write_output(path, data):
    """Writes `data` to a temporary file beside `path` and renames it into
    place when complete; on any failure the temporary file goes and `path`
    stays as it was. A path that is not a regular file (/dev/null) is written
    in place."""
    try:
        mode = os.stat(path).st_mode
        if not stat.S_ISREG(mode):
            with open(path, "wb") as out:
                out.write(data)
            return
        mode = stat.S_IMODE(mode)
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    folder, name = os.path.split(path)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder or ".")
    try:
        with os.fdopen(fd, "wb") as out:
            os.fchmod(out.fileno(), mode)
            out.write(data)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


class Stopped(BaseException):
    """A signal that ends the run, raised where it lands, so that the
    temporary output goes on the way out (write_output)."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def stop(signum, frame):
    # No second signal may cut the clean-up short.
    for other in ENDING_SIGNALS:
        signal.signal(other, signal.SIG_IGN)
    raise Stopped(signum)


def refuse(message):
    print(f"{PROG}: {escaped(message)}", file=sys.stderr)


class ArgumentParser(argparse.ArgumentParser):
    def error(self, message):
        refuse(message)
        sys.exit(2)


def main(argv):
    parser = ArgumentParser(prog=PROG, description="Writes a binary test-data file.")
    parser.add_argument("--template", required=True, help="zelkovate_template.yaml")
    parser.add_argument("-o", dest="output", required=True, help="the binary test-data file")
    parser.add_argument("tests", help="the YAML test list")
    args = parser.parse_args(argv)

    try:
        layout = Layout(args.template)
        records = build_records(layout, args.tests)
        data = layout.header + layout.signature_record() + layout.trailer + b"".join(records)
        try:
            write_output(args.output, data)
        except OSError as error:
            raise GentestError(f"{args.output}: cannot write: {error.strerror}") from None
    except GentestError as error:
        refuse(str(error))
        return 1
    except Exception as error:
        # The last line of defence: whatever went wrong, one line and status 1.
        detail = f"{type(error).__name__}: {error}" if str(error) else type(error).__name__
        refuse(f"{args.tests}: internal error: {detail}")
        return 1
    return 0


if __name__ == "__main__":
    # A signal ignored at start stays ignored.
    for signum in ENDING_SIGNALS:
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, stop)
    try:
        sys.exit(main(sys.argv[1:]))
    except Stopped as stopped:
        # Dies of the signal, as the caller expects of it.
        signal.signal(stopped.signum, signal.SIG_DFL)
        os.kill(os.getpid(), stopped.signum)
        sys.exit(128 + stopped.signum)
