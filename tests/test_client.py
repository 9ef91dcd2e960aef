"""The client against real engines: the embedded engine (chdb) and the server .ci/server starts."""

import datetime
import ipaddress
import itertools
import logging
import os
import socket
import subprocess
import sys
import threading
import uuid
import zoneinfo
from decimal import Decimal
from urllib.parse import urlsplit

import pytest

import quelvoran
from quelvoran import native
from quelvoran.__main__ import main
from quelvoran.client import CODINGS, TransportError, _compressed, _decompressed, connect

SERVER_URL = os.environ.get("QUELVORAN_TEST_SERVER_URL")
IN_CI = os.environ.get("CI") == "true"
UTC = zoneinfo.ZoneInfo("UTC")


def unavailable(reason):
    if IN_CI:
        pytest.fail(f"{reason}; CI runs these tests")
    pytest.skip(reason)


@pytest.fixture(scope="module")
def embedded():
    try:
        import chdb  # noqa: F401
    except ImportError:
        unavailable("chdb is not installed (pip install '.[test]')")
    with connect() as client:
        yield client


@pytest.fixture(scope="module")
def server():
    if not SERVER_URL:
        unavailable("QUELVORAN_TEST_SERVER_URL is not set (eval \"$(.ci/server start)\")")
    # The server is ClickHouse 18.16, where LowCardinality columns are still experimental.
    with connect(SERVER_URL, allow_experimental_low_cardinality_type=1) as client:
        yield client


table_names = (f"quelvoran_test_{n}" for n in itertools.count())


@pytest.fixture
def new_table(request):
    """Makes tables with fresh names on an engine; drops them afterwards."""
    made = []

    def make(client, columns):
        name = next(table_names)
        client.command(f"DROP TABLE IF EXISTS {name}")
        client.command(f"CREATE TABLE {name} ({columns}) ENGINE = Memory")
        made.append((client, name))
        return name

    yield make
    for client, name in made:
        client.command(f"DROP TABLE IF EXISTS {name}")


# Type, an SQL expression giving the first value, values, and whether the
# server's engine version (18.16) has the type too.
TYPES = [
    ("UInt8", "toUInt8(255)", [255, 0], True),
    ("Int8", "toInt8(-128)", [-128, 127], True),
    ("UInt16", "toUInt16(65535)", [65535, 1], True),
    ("Int16", "toInt16(-32768)", [-32768, 32767], True),
    ("UInt32", "toUInt32(4294967295)", [4294967295, 7], True),
    ("Int32", "toInt32(-2147483648)", [-2147483648, 5], True),
    ("UInt64", "toUInt64('18446744073709551615')", [2**64 - 1, 0], True),
    ("Int64", "toInt64('-9223372036854775808')", [-(2**63), 2**63 - 1], True),
    ("Float32", "toFloat32(1.5)", [1.5, -0.25], True),
    ("Float64", "toFloat64(-1e300)", [-1e300, float("inf")], True),
    ("String", "'crème\\t\\'\\\\'", ["crème\t'\\", "", "a\nb"], True),
    ("FixedString(3)", "toFixedString('ab', 3)", ["ab", "xyz"], True),
    ("Date", "toDate('2020-02-29')", [datetime.date(2020, 2, 29), datetime.date(1970, 1, 1)], True),
    ("DateTime", "toDateTime(1577934245)", [datetime.datetime(2020, 1, 2, 3, 4, 5), datetime.datetime(2106, 2, 7, 6, 28, 15)], True),
    ("Decimal(9, 2)", "toDecimal32('-1234567.89', 2)", [Decimal("-1234567.89"), Decimal("0.01")], True),
    ("Decimal(18, 4)", "toDecimal64('12345678901234.5678', 4)", [Decimal("12345678901234.5678"), Decimal("-0.0001")], True),
    ("Decimal(38, 10)", "toDecimal128('-1234567890123456789012345678.0123456789', 10)",
     [Decimal("-1234567890123456789012345678.0123456789"), Decimal("0E-10")], True),
    ("UUID", "toUUID('61f0c404-5cb3-11e7-907b-a6006ad3dba0')", [uuid.UUID("61f0c404-5cb3-11e7-907b-a6006ad3dba0"), uuid.UUID(int=0)], True),
    ("Enum8('a' = 1, 'b' = 2)", "CAST('b' AS Enum8('a' = 1, 'b' = 2))", ["b", "a"], True),
    ("Enum16('x' = -1000, 'y' = 1000)", "CAST('y' AS Enum16('x' = -1000, 'y' = 1000))", ["y", "x"], True),
    ("Nullable(UInt8)", "CAST(NULL AS Nullable(UInt8))", [None, 3], True),
    ("Nullable(String)", "CAST('n' AS Nullable(String))", ["n", None], True),
    ("Array(UInt32)", "CAST([1, 2, 3] AS Array(UInt32))", [[1, 2, 3], []], True),
    ("Array(Nullable(String))", "CAST(['a', NULL] AS Array(Nullable(String)))", [["a", None], []], True),
    ("Array(Array(UInt8))", "[[1], [2, 3]]", [[[1], [2, 3]], [[]]], True),
    ("Tuple(UInt8, String)", "CAST((1, 'a') AS Tuple(UInt8, String))", [(1, "a"), (0, "")], True),
    ("LowCardinality(String)", "toLowCardinality('x')", ["x", "y", "x"], True),
    ("LowCardinality(Nullable(String))", "CAST(NULL AS LowCardinality(Nullable(String)))", [None, "a", "a"], True),
    ("Int128", "toInt128('-170141183460469231731687303715884105728')", [-(2**127), 1], False),
    ("UInt256", "toUInt256('115792089237316195423570985008687907853269984665640564039457584007913129639935')", [2**256 - 1, 0], False),
    ("Bool", "true", [True, False], False),
    ("Date32", "toDate32('1900-01-01')", [datetime.date(1900, 1, 1), datetime.date(2299, 12, 31)], False),
    ("DateTime64(3, 'UTC')", "toDateTime64('2020-01-02 03:04:05.123', 3, 'UTC')",
     [datetime.datetime(2020, 1, 2, 3, 4, 5, 123000, tzinfo=UTC), datetime.datetime(1970, 1, 1, tzinfo=UTC)], False),
    ("IPv4", "toIPv4('1.2.3.4')", [ipaddress.IPv4Address("1.2.3.4"), ipaddress.IPv4Address("0.0.0.0")], False),
    ("IPv6", "toIPv6('2001:db8::1')", [ipaddress.IPv6Address("2001:db8::1"), ipaddress.IPv6Address("::")], False),
    ("Map(String, Array(Nullable(UInt8)))", "map('k''', [1, NULL])", [{"k'": [1, None]}, {}], False),
    ("Tuple(String, Date)", "('\\\\', toDate('2020-01-01'))", [("\\", datetime.date(2020, 1, 1)), ("", datetime.date(1970, 1, 1))], False),
]
TYPE_CASES = [
    pytest.param(engine, type_string, expression, values, id=f"{engine}-{type_string}")
    for type_string, expression, values, on_server in TYPES
    for engine in (("embedded", "server") if on_server else ("embedded",))
]


def values_equal(got, expected):
    # The values compare equal, and so do their types (1 == 1.0 == True).
    return got == expected and repr(got) == repr(expected)


@pytest.mark.parametrize("engine, type_string, expression, values", TYPE_CASES)
def test_every_type_is_queried_inserted_and_selected_back(request, new_table, engine, type_string, expression, values):
    client = request.getfixturevalue(engine)
    assert values_equal(client.query(f"SELECT {expression} AS v").columns, [[values[0]]])

    table = new_table(client, f"i UInt32, v {type_string}")
    assert client.insert(table, {"i": range(len(values)), "v": values}) == len(values)
    result = client.query(f"SELECT v FROM {table} ORDER BY i")
    assert result.types == [type_string]
    assert values_equal(result.columns, [values])

    if engine == "embedded":
        # The server's {name:Type} parameters (too new for the 18.16 server).
        for value in values:
            assert values_equal(client.query(f"SELECT {{p:{type_string}}} AS v", {"p": value}).columns, [[value]])


@pytest.mark.parametrize("engine", ["embedded", "server"])
def test_a_result_of_several_blocks_is_streamed(request, engine):
    client = request.getfixturevalue(engine)
    sql = "SELECT number, toString(number) AS text FROM numbers(200000)"
    blocks = client.iter_blocks(sql)
    first = next(blocks)
    assert first.names == ["number", "text"] and 0 < first.num_rows < 200000
    rows = first.num_rows + sum(block.num_rows for block in blocks)
    assert rows == 200000

    # Leaving a stream early leaves the client usable.
    early = client.iter_blocks(sql)
    next(early)
    early.close()
    frame = client.query_df("SELECT number FROM numbers(5)")
    assert frame["number"].tolist() == [0, 1, 2, 3, 4]

    # A statement run in the middle of a stream never leaves it silently short.
    interrupted = client.iter_blocks(sql)
    next(interrupted)
    client.command("SELECT 1")
    try:
        assert sum(block.num_rows for block in interrupted) == 200000 - first.num_rows
    except RuntimeError as error:
        assert engine == "embedded" and "another statement ran" in str(error)


@pytest.mark.parametrize("engine", ["embedded", "server"])
def test_server_errors_carry_the_engine_code(request, new_table, engine):
    client = request.getfixturevalue(engine)
    with pytest.raises(quelvoran.ServerError) as caught:
        client.query("SELECT no_such_function()")
    assert caught.value.code == 46 and "no_such_function" in caught.value.message
    # An error after the first blocks were sent ends the body in its text.
    failing = "SELECT throwIf(number = 150000) FROM numbers(200000) SETTINGS max_block_size = 10000"
    with pytest.raises(quelvoran.ServerError) as caught:
        for _ in client.iter_blocks(failing):
            pass
    assert caught.value.code == 395
    with pytest.raises(quelvoran.ServerError) as caught:
        client.command(failing)
    assert caught.value.code == 395
    with pytest.raises(quelvoran.ServerError) as caught:
        client.insert("quelvoran_no_such_table", native.Table(["x"], ["UInt8"], [[1]]))
    assert caught.value.code == 60
    if engine == "server":
        return  # 18.16 casts the text 'one' to a UInt64 without complaint
    # A block the engine refuses after others: the caller hears that some may be stored.
    table = new_table(client, "x UInt64")
    with pytest.raises(quelvoran.ServerError) as caught:
        client.insert(table, native.Table(["x"], ["String"], [["1"] * 70000 + ["one"]]))
    assert "may have stored some of its blocks" in "".join(caught.value.__notes__)


@pytest.mark.parametrize("engine", ["embedded", "server"])
def test_a_bad_value_fails_the_insert_before_anything_is_sent(request, new_table, engine):
    client = request.getfixturevalue(engine)
    table = new_table(client, "x UInt8")
    with pytest.raises((ValueError, OverflowError)):
        client.insert(table, {"x": [1] * 70000 + [256]})
    assert client.command(f"SELECT count() FROM {table}") == "0\n"


def test_the_embedded_engine_needs_its_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "chdb", None)
    with pytest.raises(ImportError, match=r"quelvoran\[embedded\]"):
        connect()


def with_password(url, password):
    parts = urlsplit(url)
    return parts._replace(netloc=f"{parts.username}:{password}@{parts.hostname}:{parts.port}").geturl()


def test_credentials_never_show(server, caplog):
    password = urlsplit(SERVER_URL).password
    caplog.set_level(logging.DEBUG)
    with connect(with_password(SERVER_URL, "not-the-password")) as wrong:
        with pytest.raises(quelvoran.ServerError) as caught:
            wrong.query("SELECT 1")
        assert caught.value.code in (193, 516)  # wrong password: old servers, current ones
        assert "not-the-password" not in f"{caught.value!r} {wrong!r}"
    assert server.query("SELECT 1").columns == [[1]]
    assert password not in f"{server!r} {caplog.text}"
    assert "not-the-password" not in caplog.text


@pytest.mark.parametrize("listening, symptom", [(False, "cannot connect"), (True, "timed out")])
def test_a_server_that_is_not_running_or_not_answering(listening, symptom):
    with socket.create_server(("127.0.0.1", 0)) as silent:
        port = silent.getsockname()[1]
        if not listening:
            silent.close()
        with connect(f"http://127.0.0.1:{port}/", connect_timeout=5, send_receive_timeout=0.5) as client:
            with pytest.raises(TransportError, match=symptom):
                client.query("SELECT 1")
            with pytest.raises(TransportError, match=symptom):
                client.insert("t", native.Table(["x"], ["UInt8"], [[1]]))


class CuttingProxy:
    """Forwards loopback connections to the server, and cuts each one after a
    number of bytes of the response (or of the request)."""

    def __init__(self, target, *, response_bytes=None, request_bytes=None):
        self.target = target
        self.limits = {"request": request_bytes, "response": response_bytes}
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.threads = [threading.Thread(target=self.serve, daemon=True)]
        self.threads[0].start()

    def serve(self):
        while True:
            try:
                downstream, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(self.target, timeout=30)
            for source, sink, direction in ((downstream, upstream, "request"), (upstream, downstream, "response")):
                pump = threading.Thread(target=self.pump, args=(source, sink, self.limits[direction], (downstream, upstream)), daemon=True)
                pump.start()
                self.threads.append(pump)

    @staticmethod
    def pump(source, sink, limit, both):
        sent = 0
        try:
            while limit is None or sent < limit:
                data = source.recv(min(65536, limit - sent) if limit else 65536)
                if not data:
                    break
                sink.sendall(data)
                sent += len(data)
        except OSError:
            pass
        for connection in both:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        for thread in self.threads:
            thread.join(10)


@pytest.fixture
def proxy(server):
    proxies = []

    def make(**limits):
        parts = urlsplit(SERVER_URL)
        proxies.append(CuttingProxy((parts.hostname, parts.port), **limits))
        return parts._replace(netloc=f"{parts.username}:{parts.password}@127.0.0.1:{proxies[-1].port}").geturl()

    yield make
    for made in proxies:
        made.close()


@pytest.mark.parametrize("compression", [False, "gzip"])
def test_a_connection_cut_mid_response_is_an_error(proxy, compression):
    url = proxy(response_bytes=20000)
    sql = "SELECT number, toString(number) AS text FROM numbers(500000)"
    with connect(url, compression=compression) as client:
        with pytest.raises(TransportError, match="broke off"):
            client.query(sql)
        with pytest.raises(TransportError, match="broke off"):
            for _ in client.iter_blocks(sql):
                pass


def test_a_connection_cut_mid_insert_is_an_error_that_says_so(server, proxy, new_table):
    table = new_table(server, "x UInt64")
    rows = {"x": list(range(300000))}
    with connect(proxy(request_bytes=100000), compression=False) as client:
        with pytest.raises(TransportError) as caught:
            client.insert(table, rows, ["UInt64"])
    assert "may have stored some of its blocks" in "".join(caught.value.__notes__)
    # Nothing sent again behind the caller's back: at most what arrived once.
    assert int(server.command(f"SELECT count() FROM {table}")) < 300000


@pytest.mark.parametrize("compression", [False, "gzip", "deflate"])
def test_insert_and_query_in_each_coding_the_server_has(server, new_table, compression):
    table = new_table(server, "x UInt64, s String")
    rows = {"x": list(range(100000)), "s": [str(n) for n in range(100000)]}
    with connect(SERVER_URL, compression=compression) as client:
        assert client.insert(table, rows) == 100000
        assert client.query(f"SELECT x, s FROM {table} ORDER BY x").columns == [rows["x"], rows["s"]]
        assert client._engine._pool.num_connections == 1  # kept alive for both


@pytest.mark.parametrize("coding", CODINGS)
def test_content_codings_stream_across_frames_and_refuse_truncation(coding):
    pieces = [bytes(range(256)) * 300, b"", b"tail" * 1000]
    body = b"".join(_compressed(coding, pieces))
    # Two frames back to back, delivered in small pieces.
    twice = body + body
    chunks = [twice[start:start + 777] for start in range(0, len(twice), 777)]
    assert b"".join(_decompressed(coding, chunks)) == b"".join(pieces) * 2
    with pytest.raises(TransportError, match="inside a"):
        b"".join(_decompressed(coding, [body[:-5]]))


@pytest.mark.parametrize("engine, sql, status, output", [
    ("embedded", "SELECT number, toString(number) FROM numbers(10)", 0, "embedded engine: 1 block, 10 rows, 2 columns"),
    ("server", "SELECT number, toString(number) FROM numbers(10)", 0, "127.0.0.1"),
    ("embedded", "SELECT no_such_function()", 1, "quelvoran: embedded engine: Code: 46."),
    ("server", "SELECT no_such_function()", 1, "Code: 46."),
    ("not running", "SELECT 1", 1, "cannot connect"),
])
def test_the_command_line_runs_a_query(request, capsys, engine, sql, status, output):
    url = {"embedded": None, "not running": "http://user:secret-word@127.0.0.1:1/"}.get(engine, SERVER_URL)
    if engine != "not running":
        request.getfixturevalue(engine)
    assert main(["--query", sql] + (["--url", url] if url else [])) == status
    printed = capsys.readouterr()
    assert output in (printed.out if status == 0 else printed.err)
    if status == 0:
        assert "toString(number)" in printed.out and "\n  9       9\n" in printed.out
    assert "secret-word" not in printed.err and (not url or urlsplit(url).password not in printed.out + printed.err)
