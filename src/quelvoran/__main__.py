"""``python -m quelvoran [FILE|-]``: a readable summary of a Native stream.

``python -m quelvoran --query SQL [--url URL]`` summarises a query's result
the same way: the query runs on the embedded engine (``quelvoran[embedded]``),
or on the ClickHouse server at URL (``http://user:password@host:8123/``).

Prints the stream's blocks and rows, each column's name, type and pandas
dtype, and its first rows as a table (``--rows N``, 10 by default), or its
rows as JSON lines (``--json``). ``--head`` reads the first block only. With
no FILE, reads the sample stream shipped in the package, made by the
ClickHouse engine and covering every supported type; ``-`` reads standard
input. ``--self-check`` round-trips sample LowCardinality blocks instead.

Exit status: 0 on success, 1 when the input cannot be decoded (one line on
standard error naming the block, the column and the byte offset), 2 for
usage errors, 3 when the package's compiled modules (or, for --query without
--url, the embedded engine) are missing. A query the engine refuses, or a
server that cannot be reached, exits with 1 and one line on standard error.
"""

from __future__ import annotations

import argparse
import base64
import contextlib
import datetime
import decimal
import ipaddress
import json
import sys
import uuid
from importlib import resources
from typing import Any, BinaryIO, Iterator, Sequence, TextIO

SAMPLE = "sample.native"
CELL_WIDTH = 28
TABLE_WIDTH = 110


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m quelvoran",
        description="Summarise a ClickHouse Native-format stream: blocks, rows, columns and the first rows.",
    )
    parser.add_argument("file", nargs="?", metavar="FILE|-",
                        help="the Native stream to read ('-' for standard input; default: the built-in sample)")
    parser.add_argument("--rows", type=int, default=None, metavar="N",
                        help="how many rows to show (default 10; with --json, all)")
    parser.add_argument("--json", action="store_true", help="print the rows as JSON lines instead of a summary")
    parser.add_argument("--head", action="store_true", help="read the first block only")
    parser.add_argument("--self-check", action="store_true",
                        help="round-trip sample LowCardinality blocks through the compiled codecs")
    parser.add_argument("--query", metavar="SQL",
                        help="summarise the result of this query instead of a file")
    parser.add_argument("--url", metavar="URL",
                        help="run --query on the ClickHouse server at this http:// or https:// URL"
                        " (default: the embedded engine)")
    arguments = parser.parse_args(argv)
    if arguments.query is not None and arguments.file is not None:
        parser.error("give a FILE or --query, not both")
    if arguments.url is not None and arguments.query is None:
        parser.error("--url needs --query")
    if arguments.rows is not None and arguments.rows < 0:
        parser.error("--rows must not be negative")
    return arguments


def open_source(name: str | None) -> tuple[str, BinaryIO]:
    if name is None:
        return f"built-in {SAMPLE}", resources.files("quelvoran").joinpath("data", SAMPLE).open("rb")
    if name == "-":
        return "<stdin>", sys.stdin.buffer
    return name, open(name, "rb")


def shown(value: Any, nested: bool = False) -> str:
    """A value as the summary shows it: NULL, plain text, ISO dates."""
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return repr(value) if nested else value
    if isinstance(value, decimal.Decimal):
        return format(value, "f")
    if isinstance(value, (datetime.date, uuid.UUID, ipaddress.IPv4Address, ipaddress.IPv6Address)):
        return str(value)
    if isinstance(value, list):
        return "[" + ", ".join(shown(item, True) for item in value) + "]"
    if isinstance(value, tuple):
        return "(" + ", ".join(shown(item, True) for item in value) + ("," if len(value) == 1 else "") + ")"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{shown(key, True)}: {shown(item, True)}" for key, item in value.items()) + "}"
    return repr(value)


def cell(value: Any) -> str:
    text = shown(value).replace("\n", "\\n")
    return text if len(text) <= CELL_WIDTH else text[:CELL_WIDTH - 1] + "…"


def format_table(header: Sequence[str], rows: Sequence[Sequence[str]]) -> list[str]:
    widths = [max(len(text) for text in column) for column in zip(header, *rows)]
    lines = ["  ".join(text.ljust(width) for text, width in zip(header, widths)).rstrip()]
    lines.append("  ".join("-" * width for width in widths))
    lines += ["  ".join(text.ljust(width) for text, width in zip(row, widths)).rstrip() for row in rows]
    return lines


def column_groups(header: Sequence[str], rows: Sequence[Sequence[str]]) -> list[list[int]]:
    """Column indexes in groups that each fit in TABLE_WIDTH characters."""
    groups: list[list[int]] = [[]]
    used = 0
    for index, column in enumerate(zip(header, *rows)):
        width = max(len(text) for text in column) + 2
        if groups[-1] and used + width > TABLE_WIDTH:
            groups.append([])
            used = 0
        groups[-1].append(index)
        used += width
    return groups


def json_value(value: Any) -> Any:
    if isinstance(value, (datetime.date, datetime.datetime)):
        return value.isoformat()
    if isinstance(value, decimal.Decimal):
        return format(value, "f")
    if isinstance(value, (uuid.UUID, ipaddress.IPv4Address, ipaddress.IPv6Address)):
        return str(value)
    if isinstance(value, bytes):
        return base64.b64encode(value).decode()
    if isinstance(value, dict):
        return {str(key): json_value(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_value(item) for item in value]
    if isinstance(value, float) and value != value:
        return None
    return value


def blocks_of(blocks: Iterator[Any], head: bool) -> Iterator[Any]:
    for block in blocks:
        yield block
        if head:
            return


def print_json(blocks: Iterator[Any], arguments: argparse.Namespace, out: TextIO) -> None:
    left = arguments.rows
    for block in blocks_of(blocks, arguments.head):
        for row in block.rows():
            if left is not None:
                if left == 0:
                    return
                left -= 1
            record = {name: json_value(value) for name, value in zip(block.names, row)}
            out.write(json.dumps(record, ensure_ascii=False, allow_nan=False) + "\n")


def print_summary(native: Any, title: str, source: Iterator[Any], arguments: argparse.Namespace, out: TextIO) -> None:
    wanted = 10 if arguments.rows is None else arguments.rows
    blocks = rows = 0
    first: Any = None
    first_rows: list[tuple[Any, ...]] = []
    for block in blocks_of(source, arguments.head):
        blocks += 1
        rows += block.num_rows
        first = first or block
        for row in block.rows():
            if len(first_rows) >= wanted:
                break
            first_rows.append(row)
    columns = len(first.names) if first else 0
    print(f"{title}: {blocks} block{'s' * (blocks != 1)}, {rows} row{'s' * (rows != 1)},"
          f" {columns} column{'s' * (columns != 1)}{' (first block only)' if arguments.head else ''}", file=out)
    if not first:
        return
    print(file=out)
    dtypes = [native.pandas_dtype(type_string) or "object" for type_string in first.types]
    for line in format_table(["column", "type", "pandas dtype"],
                             [list(item) for item in zip(first.names, first.types, dtypes)]):
        print(f"  {line}", file=out)
    if first_rows:
        print(f"\nfirst {len(first_rows)} row{'s' * (len(first_rows) != 1)}:", file=out)
        cells = [[cell(value) for value in row] for row in first_rows]
        for group in column_groups(first.names, cells):
            print(file=out)
            for line in format_table([first.names[i] for i in group], [[row[i] for i in group] for row in cells]):
                print(f"  {line}", file=out)


def main(argv: Sequence[str] | None = None) -> int:
    arguments = parse_arguments(argv)
    if arguments.self_check:
        from quelvoran import selfcheck

        return selfcheck.main()
    try:
        from quelvoran import native
    except ImportError as error:
        print(f"quelvoran: the compiled modules are missing ({error}); build and install the package first:"
              " pip install .", file=sys.stderr)
        return 3
    if arguments.query is not None:
        return run_query(native, arguments)
    try:
        title, stream = open_source(arguments.file)
    except OSError as error:
        print(f"quelvoran: cannot open {arguments.file}: {error.strerror or error}", file=sys.stderr)
        return 2
    with stream:
        return show(native, title, native.iter_blocks(stream), arguments, (native.NativeError, NotImplementedError))


def run_query(native: Any, arguments: argparse.Namespace) -> int:
    from quelvoran.client import ServerError, TransportError, connect

    try:
        client = connect(arguments.url)
    except ImportError as error:
        print(f"quelvoran: {error}", file=sys.stderr)
        return 3
    except ValueError as error:
        print(f"quelvoran: --url: {error}", file=sys.stderr)
        return 2
    failures = (native.NativeError, NotImplementedError, ServerError, TransportError)
    with client, contextlib.closing(client.iter_blocks(arguments.query)) as blocks:
        return show(native, client.address, blocks, arguments, failures)


def show(
    native: Any, title: str, blocks: Iterator[Any], arguments: argparse.Namespace,
    failures: tuple[type[Exception], ...],
) -> int:
    """Print the blocks as asked; the exit status."""
    try:
        if arguments.json:
            print_json(blocks, arguments, sys.stdout)
        else:
            print_summary(native, title, blocks, arguments, sys.stdout)
    except failures as error:
        where = "" if str(error).startswith(title) else f"{title}: "
        print(f"quelvoran: {where}{error}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        sys.stderr.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
