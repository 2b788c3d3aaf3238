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
written; any problem with the files is one line on standard error and status
1, a wrong command line one line and status 2.
"""

import argparse
import math
import os
import re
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


class Loader(getattr(yaml, "CSafeLoader", yaml.SafeLoader)):
    """Safe loading (through libyaml when present); also reads 1e-5 (no '.')
    as a number, as YAML 1.2 does. A repeated key is an error, and so is a
    number that overflows to infinity."""

    def construct_mapping(self, node, deep=False):
        if isinstance(node, yaml.MappingNode):
            seen = set()
            for key_node, _ in node.value:
                if not isinstance(key_node, yaml.ScalarNode) or key_node.tag == "tag:yaml.org,2002:merge":
                    continue
                key = self.construct_object(key_node)
                if key in seen:
                    raise yaml.constructor.ConstructorError(
                        None, None, f"repeated key {key!r}", key_node.start_mark)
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


class Layout:
    """The record layout, defaults and names read from the template."""

    def __init__(self, path):
        template = load_yaml(path, "the template")
        try:
            fmt = template["format"]
            self.header = fmt["header"].encode("ascii") + b"\0"
            self.trailer = fmt["trailer"].encode("ascii") + b"\0"
            self.record_size = int(fmt["record_size"])
            self.multiplier = int(fmt["signature_multiplier"])
            self.names = template["names"]
            self.fields = template["fields"]
            self.by_name = {field["name"]: field for field in self.fields}
        except (KeyError, TypeError, AttributeError, ValueError) as error:
            raise GentestError(f"{path}: not a zelkovate template ({error})") from None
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
                f"{where}: field '{name}' expects {expected}, got {type_name(value)} {value!r}")

        if kind == "text":
            if not isinstance(value, str):
                wrong("a string")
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
                    f"{where}: field '{name}' cannot hold {value!r}") from None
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
                f"{where}: field '{name}' expects {expected}, got {type_name(value)} {value!r}")
        low, high = INTEGER_RANGES[code]
        if not low <= value <= high:
            raise GentestError(
                f"{where}: field '{name}' holds {low} to {high}, got {value}")
        return struct.pack("<" + code, value)


def build_records(layout, path):
    document = load_yaml(path, "the test list")
    if not isinstance(document, dict) or "Tests" not in document:
        raise GentestError(f"{path}: expected a mapping with a Tests list")
    unknown = [key for key in document if key != "Tests"]
    if unknown:
        raise GentestError(f"{path}: unknown top-level key '{unknown[0]}'")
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
                raise GentestError(f"{where}: unknown field '{key}'")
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


class ArgumentParser(argparse.ArgumentParser):
    def error(self, message):
        print(f"{PROG}: {message}", file=sys.stderr)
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
        print(f"{PROG}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
