"""Queries and inserts in the Native format, on the embedded engine or a ClickHouse server.

``connect()`` opens the embedded engine (the ``chdb`` package, ClickHouse
in-process); ``connect("http://host:8123/")`` talks to a server's HTTP
interface. Both give a ``Client`` whose results are ``quelvoran.native.Table``
objects, read block by block as the engine sends them.
"""

from __future__ import annotations

import collections
import contextlib
import contextlib
import datetime
import decimal
import importlib
import ipaddress
import re
import uuid
import zlib
from collections.abc import Generator, Iterable, Iterator, Mapping, Sequence
from typing import Any
from urllib.parse import parse_qsl, unquote, urlencode, urlsplit

__all__ = ["Client", "ServerError", "TransportError", "connect"]

RESPONSE_CHUNK_BYTES = 1 << 16
MAX_ERROR_BYTES = 1 << 16
UNKNOWN_SETTING = 115


class ServerError(Exception):
    """The engine refused or failed a statement; ``code`` is its error code."""

    def __init__(self, code: int, message: str) -> None:
        super().__init__(f"Code: {code}. {message}")
        self.code = code
        self.message = message


class TransportError(ConnectionError):
    """The server could not be reached, or the exchange with it broke off."""


# "Code: 46. DB::Exception: ... (UNKNOWN_FUNCTION) (version ...)" from current engines,
# "Code: 46, e.displayText() = DB::Exception: ..., e.what() = DB::Exception" from old servers.
_ERROR_START = re.compile(r"Code: (\d+)[.,] (?:e\.displayText\(\) = )?(?:DB::Exception: )?")
_ERROR_END = re.compile(r"(?:, e\.what\(\) = \S+)?\s*(?:\r?\n.*)?\Z", re.S)


def _server_error(text: str) -> ServerError | None:
    """The engine error that ends ``text``, if it ends in one."""
    starts = list(_ERROR_START.finditer(text))
    if not starts:
        return None
    last = starts[-1]
    message = _ERROR_END.sub("", text[last.end():], count=1)
    return ServerError(int(last.group(1)), message)


# Query parameters travel as text that the engine parses for the parameter's
# type: the escaped form at the top level, SQL literals inside containers.
_ESCAPES = str.maketrans({"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r", "\0": "\\0", "\b": "\\b", "\f": "\\f"})
_QUOTED_ESCAPES = str.maketrans({"\\": "\\\\", "'": "\\'", "\t": "\\t", "\n": "\\n", "\r": "\\r", "\0": "\\0"})


_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def _plain_text(value: Any) -> str | None:
    """The text of a scalar parameter value, or None when it is not a scalar."""
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, (int, float)):
        return repr(value) if isinstance(value, float) else str(value)
    if isinstance(value, decimal.Decimal):
        return format(value, "f")
    if isinstance(value, datetime.datetime):
        if value.tzinfo is not None:
            # An instant: the engine reads a Unix time as the same instant in
            # any zone, when it has at least ten digits of seconds.
            microseconds = (value - _EPOCH) // datetime.timedelta(microseconds=1)
            seconds, fraction = divmod(abs(microseconds), 1_000_000)
            sign = "-" if microseconds < 0 else ""
            return f"{sign}{seconds:010d}" + (f".{fraction:06d}" if fraction else "")
        return value.isoformat(" ", "microseconds" if value.microsecond else "seconds")
    if isinstance(value, datetime.date):
        return value.isoformat()
    if isinstance(value, (uuid.UUID, ipaddress.IPv4Address, ipaddress.IPv6Address)):
        return str(value)
    return None


def _literal(value: Any) -> str:
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + value.translate(_QUOTED_ESCAPES) + "'"
    if isinstance(value, list):
        return "[" + ",".join(map(_literal, value)) + "]"
    if isinstance(value, tuple):
        return "(" + ",".join(map(_literal, value)) + ")"
    if isinstance(value, dict):
        return "{" + ",".join(f"{_literal(key)}:{_literal(item)}" for key, item in value.items()) + "}"
    text = _plain_text(value)
    if text is None:
        raise TypeError(f"cannot send a {type(value).__name__} as a query parameter")
    return text if isinstance(value, (int, float, decimal.Decimal)) else "'" + text + "'"


def format_parameter(value: Any) -> str:
    """The text the engine parses for a ``{name:Type}`` query parameter."""
    if value is None:
        return "\\N"
    if isinstance(value, str):
        return value.translate(_ESCAPES)
    if isinstance(value, (list, tuple, dict)):
        return _literal(value)
    text = _plain_text(value)
    if text is None:
        raise TypeError(f"cannot send a {type(value).__name__} as a query parameter")
    return text


def _parameter_texts(parameters: Mapping[str, Any] | None) -> dict[str, str]:
    if not parameters:
        return {}
    texts = {}
    for name, value in parameters.items():
        try:
            texts[name] = format_parameter(value)
        except TypeError as error:
            raise TypeError(f"parameter {name!r}: {error}") from None
    return texts


def _quote_identifier(name: str) -> str:
    return "`" + name.replace("\\", "\\\\").replace("`", "\\`") + "`"


_PLAIN_TABLE_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)?\Z")


def _table_reference(table_name: str) -> str:
    """``db.table`` and ``table`` as written; any other name quoted as one identifier."""
    return table_name if _PLAIN_TABLE_NAME.match(table_name) else _quote_identifier(table_name)


class _ChunkReader:
    """``read(n)`` over an iterator of byte chunks (empty bytes at the end)."""

    def __init__(self, chunks: Iterable[bytes]) -> None:
        self._chunks = iter(chunks)
        self._chunk = b""
        self._position = 0
        # The last chunks handed out, at least MAX_ERROR_BYTES of them when there are.
        self._recent: collections.deque[bytes] = collections.deque()
        self._recent_size = 0

    def error_at_end(self) -> ServerError | None:
        """The engine error that ends the body, if any.

        A server that fails after it has begun sending a result can only
        append its error text to the body; the Native reader then stops in it.
        """
        rest = []
        size = 0
        for chunk in self._chunks:
            rest.append(chunk)
            size += len(chunk)
            if size > MAX_ERROR_BYTES:
                return None
        text = b"".join([*self._recent, *rest])[-MAX_ERROR_BYTES:]
        return _server_error(text.decode("utf-8", "replace"))

    def _remember(self, chunk: bytes) -> None:
        self._recent.append(chunk)
        self._recent_size += len(chunk)
        while self._recent_size - len(self._recent[0]) >= MAX_ERROR_BYTES:
            self._recent_size -= len(self._recent.popleft())

    def read(self, n: int = -1) -> bytes:
        parts = []
        wanted = n if n is not None and n >= 0 else -1
        while wanted:
            if self._position == len(self._chunk):
                chunk = next(self._chunks, None)
                if chunk is None:
                    break
                self._chunk, self._position = chunk, 0
                self._remember(chunk)
                continue
            end = len(self._chunk) if wanted < 0 else min(len(self._chunk), self._position + wanted)
            parts.append(self._chunk[self._position:end])
            if wanted > 0:
                wanted -= end - self._position
            self._position = end
        return b"".join(parts)


# Content codings, best first; zstd and lz4 when their PyPI packages are installed.
CODINGS = ("zstd", "lz4", "gzip", "deflate")
_CODING_MODULES = {"zstd": "zstandard", "lz4": "lz4.frame"}


def _available_codings() -> list[str]:
    return [coding for coding in CODINGS if _coding_installed(coding)]


def _coding_installed(coding: str) -> bool:
    try:
        importlib.import_module(_CODING_MODULES.get(coding, "zlib"))
    except ImportError:
        return False
    return True


def _decompressor(coding: str) -> Any:
    if coding == "zstd":
        return importlib.import_module("zstandard").ZstdDecompressor().decompressobj()
    if coding == "lz4":
        return importlib.import_module("lz4.frame").LZ4FrameDecompressor()
    return zlib.decompressobj(31 if coding == "gzip" else 15)


class _Lz4FrameWriter:
    """lz4.frame's compressor behind the compress/flush pair of the others."""

    def __init__(self) -> None:
        self._compressor = importlib.import_module("lz4.frame").LZ4FrameCompressor()
        self._header = self._compressor.begin()

    def compress(self, data: bytes) -> bytes:
        header, self._header = self._header, b""
        return header + self._compressor.compress(data)

    def flush(self) -> bytes:
        return self._header + self._compressor.flush()


def _compressor(coding: str) -> Any:
    if coding == "zstd":
        return importlib.import_module("zstandard").ZstdCompressor(level=3).compressobj()
    if coding == "lz4":
        return _Lz4FrameWriter()
    return zlib.compressobj(1, zlib.DEFLATED, 31 if coding == "gzip" else 15)


def _decompressed(coding: str, chunks: Iterable[bytes]) -> Iterator[bytes]:
    """The decoded bytes of a body in one content coding (one or more frames)."""
    decompressor = _decompressor(coding)
    in_frame = False
    for chunk in chunks:
        while chunk:
            in_frame = True
            data = decompressor.decompress(chunk)
            if data:
                yield data
            if not decompressor.eof:
                break
            chunk = decompressor.unused_data
            decompressor = _decompressor(coding)
            in_frame = False
    if in_frame:
        raise TransportError(f"the response ended inside a {coding} frame")


def _compressed(coding: str, chunks: Iterable[bytes]) -> Iterator[bytes]:
    compressor = _compressor(coding)
    for chunk in chunks:
        data = compressor.compress(chunk)
        if data:
            yield data
    yield compressor.flush()


class _Http:
    """The HTTP interface of one server: a pool of kept-alive connections."""

    def __init__(
        self,
        url: str,
        *,
        user: str | None = None,
        password: str | None = None,
        database: str | None = None,
        compression: str | bool | None = None,
        connect_timeout: float | None = None,
        send_receive_timeout: float | None = None,
        verify: bool | str | None = None,
        **settings: Any,
    ) -> None:
        import urllib3

        self._urllib3 = urllib3
        parts = urlsplit(url)
        if parts.scheme not in ("http", "https"):
            raise ValueError(f"unsupported URL scheme {parts.scheme!r}: use http:// or https://")
        query = dict(parse_qsl(parts.query))
        in_url = {name: query.pop(name) for name in _URL_OPTIONS if name in query}
        user = _first(user, unquote(parts.username) if parts.username else None, in_url.get("user"))
        password = _first(password, unquote(parts.password) if parts.password else None, in_url.get("password"))
        database = _first(database, in_url.get("database"), unquote(parts.path.strip("/")) or None)
        compression = _first(compression, _switch(in_url.get("compression")), True)
        verify = _first(verify, _switch(in_url.get("verify")), True)
        connect_timeout = float(_first(connect_timeout, in_url.get("connect_timeout"), 10))
        send_receive_timeout = float(_first(send_receive_timeout, in_url.get("send_receive_timeout"), 300))
        host = parts.hostname or "localhost"
        port = parts.port or (8443 if parts.scheme == "https" else 8123)
        self.address = f"{parts.scheme}://{host if ':' not in host else f'[{host}]'}:{port}/"
        self.database = database
        self._settings = {**query, **{name: _setting_text(value) for name, value in settings.items()}}
        if database:
            self._settings["database"] = database

        if compression is True:
            self._accepted = _available_codings()
        elif compression is False:
            self._accepted = []
        elif compression in CODINGS:
            if not _coding_installed(compression):
                raise ImportError(f"{compression} compression needs the {_CODING_MODULES[compression]} package")
            self._accepted = [compression]
        else:
            raise ValueError(f"unknown compression {compression!r}: use one of {', '.join(CODINGS)}, True or False")
        # The coding for request bodies: what the server last answered in
        # (a server that writes a coding reads it), gzip until then.
        self._request_coding = (
            None if not self._accepted else "gzip" if "gzip" in self._accepted else self._accepted[0]
        )

        self._headers = {}
        if user is not None:
            self._headers["X-ClickHouse-User"] = user
        if password is not None:
            self._headers["X-ClickHouse-Key"] = password
        if self._accepted:
            self._headers["Accept-Encoding"] = ", ".join(self._accepted)
            self._settings["enable_http_compression"] = "1"
        pool_options: dict[str, Any] = {}
        if parts.scheme == "https":
            if verify is False:
                pool_options["cert_reqs"] = "CERT_NONE"
            elif isinstance(verify, str):
                pool_options["ca_certs"] = verify
        self._pool = urllib3.connection_from_url(
            self.address,
            maxsize=4,
            timeout=urllib3.Timeout(connect=connect_timeout, read=send_receive_timeout),
            retries=False,
            **pool_options,
        )

    def close(self) -> None:
        self._pool.close()

    def _post(self, params: Mapping[str, str], body: Any, headers: Mapping[str, str] | None = None) -> Any:
        urllib3 = self._urllib3
        # Nothing is sent twice: urllib3 only replaces a pooled connection that
        # the server has already closed before it is used.
        try:
            response = self._pool.urlopen(
                "POST",
                "/?" + urlencode(params),
                body=body,
                headers={**self._headers, **(headers or {})},
                retries=False,
                redirect=False,
                preload_content=False,
                decode_content=False,
                release_conn=False,
                chunked=not isinstance(body, bytes),
            )
        except urllib3.exceptions.HTTPError as error:
            raise self._transport_error(error) from error
        if response.status != 200:
            try:
                text = b"".join(self._body(response)).decode("utf-8", "replace")
            finally:
                self._release(response, complete=False)
            engine_error = _server_error(text)
            if engine_error is None:
                code = response.headers.get("X-ClickHouse-Exception-Code")
                if code and code.isdigit():
                    raise ServerError(int(code), text.strip())
                raise TransportError(f"{self.address} answered HTTP {response.status}: {text.strip()[:500]}")
            if engine_error.code == UNKNOWN_SETTING and "param_" in engine_error.message:
                engine_error.add_note("this server's version does not take {name:Type} query parameters")
            raise engine_error
        return response

    def _transport_error(self, error: Exception) -> TransportError:
        urllib3 = self._urllib3
        reason = getattr(error, "reason", None) or error
        if isinstance(reason, urllib3.exceptions.NewConnectionError):
            what = "cannot connect"
            detail = str(reason).rpartition(": ")[2] or str(reason)
        elif isinstance(reason, urllib3.exceptions.TimeoutError):
            what, detail = "timed out", str(reason).rpartition(": ")[2]
        elif isinstance(reason, urllib3.exceptions.ProtocolError):
            what, detail = "the connection broke off", str(reason)
        else:
            what, detail = "the request failed", str(reason)
        return TransportError(f"{self.address}: {what} ({detail})")

    def _body(self, response) -> Iterator[bytes]:
        """The response body, decoded, as it arrives."""
        urllib3 = self._urllib3
        coding = response.headers.get("Content-Encoding", "").strip().lower()

        def raw() -> Iterator[bytes]:
            try:
                yield from response.stream(RESPONSE_CHUNK_BYTES, decode_content=False)
            except urllib3.exceptions.HTTPError as error:
                raise self._transport_error(error) from error

        if not coding or coding == "identity":
            return raw()
        if coding not in self._accepted:
            raise TransportError(f"{self.address} answered in a coding that was not asked for: {coding}")
        self._request_coding = coding
        return _decompressed(coding, raw())

    @staticmethod
    def _release(response, *, complete: bool) -> None:
        if not complete:
            # Unread bytes would poison the next request on this connection.
            response.close()
        response.release_conn()

    def query_chunks(self, sql: str, parameters: Mapping[str, Any] | None) -> Generator[bytes, None, None]:
        params = {**self._settings, "default_format": "Native"}
        params.update({f"param_{name}": text for name, text in _parameter_texts(parameters).items()})
        response = self._post(params, sql.encode())
        complete = False
        try:
            yield from self._body(response)
            complete = True
        finally:
            self._release(response, complete=complete)

    def command(self, sql: str, parameters: Mapping[str, Any] | None) -> str:
        # The server holds the output back until the statement has finished,
        # so that a failure is an error status, not text after the output.
        params = {**self._settings, "wait_end_of_query": "1"}
        params.update({f"param_{name}": text for name, text in _parameter_texts(parameters).items()})
        response = self._post(params, sql.encode())
        complete = False
        try:
            text = b"".join(self._body(response)).decode()
            complete = True
        finally:
            self._release(response, complete=complete)
        return text

    def insert(self, statement: str, blocks: Sequence[bytes]) -> None:
        params = {**self._settings, "query": statement + " FORMAT Native"}
        coding = self._request_coding
        body: Iterable[bytes] = iter(blocks)
        headers = {}
        if coding:
            body = _compressed(coding, body)
            headers["Content-Encoding"] = coding
        response = self._post(params, body, headers)
        complete = False
        try:
            for _ in self._body(response):
                pass
            complete = True
        finally:
            self._release(response, complete=complete)


_URL_OPTIONS = ("user", "password", "database", "compression", "connect_timeout", "send_receive_timeout", "verify")


def _first(*values: Any) -> Any:
    return next((value for value in values if value is not None), None)


def _switch(text: str | None) -> bool | str | None:
    """A yes/no option from a URL: a bool, or the text when it names something else."""
    if text is None:
        return None
    lowered = text.lower()
    if lowered in ("1", "true", "yes", "on"):
        return True
    if lowered in ("0", "false", "no", "off", "none", ""):
        return False
    return text


def _setting_text(value: Any) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    return str(value)


class _Embedded:
    """The embedded engine (chdb): one engine per process, shared by every client."""

    address = "embedded engine"

    def __init__(self, *, path: str | None = None, **settings: Any) -> None:
        try:
            import chdb
        except ImportError as error:
            raise ImportError(
                "the embedded engine needs the chdb package: pip install 'quelvoran[embedded]'"
            ) from error
        self.database = None
        target = path or ":memory:"
        if settings:
            target += "?" + urlencode({name: _setting_text(value) for name, value in settings.items()})
        try:
            self._connection = chdb.connect(target)
        except RuntimeError as error:
            raise _server_error(str(error)) or error

    def close(self) -> None:
        self._connection.close()

    def query_chunks(self, sql: str, parameters: Mapping[str, Any] | None) -> Generator[bytes, None, None]:
        params = _parameter_texts(parameters)
        try:
            stream = self._connection.send_query(sql, "Native", params=params)
        except RuntimeError as error:
            if "Streaming query is not supported" not in str(error):
                raise _server_error(str(error)) or error
            # Statements such as DESCRIBE only run whole.
            try:
                result = self._connection.query(sql, "Native", params=params)
            except RuntimeError as error:
                raise _server_error(str(error)) or error
            yield result.bytes()
            return
        try:
            while True:
                try:
                    result = stream.fetch()
                except RuntimeError as error:
                    if "No active streaming query" in str(error):
                        raise RuntimeError(
                            "the embedded engine dropped this result: another statement ran"
                            " while it was being read (the engine streams one result at a time)"
                        ) from error
                    raise _server_error(str(error)) or error
                if result is None:
                    return
                yield result.bytes()
        finally:
            stream.close()

    def command(self, sql: str, parameters: Mapping[str, Any] | None) -> str:
        try:
            result = self._connection.query(sql, "TabSeparated", params=_parameter_texts(parameters))
        except RuntimeError as error:
            raise _server_error(str(error)) or error
        return result.bytes().decode()

    def insert(self, statement: str, blocks: Sequence[bytes]) -> None:
        try:
            inserter = self._connection.send_insert(statement, "Native")
        except RuntimeError as error:
            raise _server_error(str(error)) or error
        try:
            for block in blocks:
                inserter.append(block)
            inserter.finish()
        except BaseException as error:
            # An insert left open would refuse every later statement.
            with contextlib.suppress(RuntimeError):
                inserter.cancel()
            if isinstance(error, RuntimeError):
                raise _server_error(str(error)) or error
            raise


class Client:
    """Runs statements on one engine; made by ``quelvoran.connect``."""

    def __init__(self, engine: _Http | _Embedded) -> None:
        self._engine = engine

    def __repr__(self) -> str:
        database = f", database={self._engine.database!r}" if self._engine.database else ""
        return f"<quelvoran.Client {self.address}{database}>"

    @property
    def address(self) -> str:
        """Where statements run: "embedded engine", or the server's URL without credentials."""
        return self._engine.address

    def __enter__(self) -> Client:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def close(self) -> None:
        """Release the engine's connections."""
        self._engine.close()

    @contextlib.contextmanager
    def _result(self, sql: str, parameters: Mapping[str, Any] | None) -> Iterator[_ChunkReader]:
        """A reader of a query's Native result; an engine error that ends the
        body in place of the rest of the result is raised as itself."""
        from quelvoran import native

        chunks = self._engine.query_chunks(sql, parameters)
        reader = _ChunkReader(chunks)
        try:
            yield reader
        except native.NativeError as error:
            engine_error = reader.error_at_end()
            if engine_error is None:
                raise
            raise engine_error from error
        finally:
            chunks.close()

    def query(self, sql: str, parameters: Mapping[str, Any] | None = None):
        """The whole result of a query, as one ``Table``."""
        from quelvoran import native

        with self._result(sql, parameters) as reader:
            return native.read(reader)

    def query_df(self, sql: str, parameters: Mapping[str, Any] | None = None):
        """The whole result of a query, as a pandas DataFrame."""
        from quelvoran import native

        with self._result(sql, parameters) as reader:
            return native.read_dataframe(reader)

    def iter_blocks(self, sql: str, parameters: Mapping[str, Any] | None = None):
        """The result of a query block by block, each a ``Table``, read as the engine sends it."""
        from quelvoran import native

        with self._result(sql, parameters) as reader:
            yield from native.iter_blocks(reader)

    def command(self, sql: str, parameters: Mapping[str, Any] | None = None) -> str:
        """Run a statement; its text output (empty for most statements)."""
        return self._engine.command(sql, parameters)

    def insert(
        self,
        table_name: str,
        table_or_columns: Any,
        column_types: Sequence[str] | Mapping[str, str] | None = None,
    ) -> int:
        """Insert a ``Table``, or a mapping of column names to values; the number of rows sent.

        With a mapping and no ``column_types``, the types are those of the
        table's columns. Every value is encoded before anything is sent. A
        failure once sending has begun raises, and the engine may have stored
        some of the blocks: an insert is never sent again by this client.
        """
        from quelvoran import native

        table = self._table_to_insert(table_name, table_or_columns, column_types)
        blocks = native.encode_blocks(table)
        columns = ", ".join(map(_quote_identifier, table.names))
        statement = f"INSERT INTO {_table_reference(table_name)} ({columns})"
        try:
            self._engine.insert(statement, blocks)
        except (ServerError, TransportError) as error:
            if isinstance(error, TransportError) or len(blocks) > 1:
                error.add_note(
                    f"the insert of {table.num_rows} rows into {table_name} failed while sending;"
                    " the engine may have stored some of its blocks"
                )
            raise
        return table.num_rows

    def _table_to_insert(self, table_name: str, table_or_columns: Any, column_types: Any):
        from quelvoran import native

        if isinstance(table_or_columns, native.Table):
            return table_or_columns
        if not isinstance(table_or_columns, Mapping):
            raise TypeError(f"insert takes a Table or a mapping of column names to values, not {type(table_or_columns).__name__}")
        names = list(table_or_columns)
        if column_types is None:
            described = self.query(f"DESCRIBE TABLE {_table_reference(table_name)}")
            known = dict(zip(described.column("name"), described.column("type")))
            missing = [name for name in names if name not in known]
            if missing:
                raise ValueError(f"{table_name} has no column {', '.join(map(repr, missing))}")
            types = [known[name] for name in names]
        elif isinstance(column_types, Mapping):
            types = [column_types[name] for name in names]
        else:
            types = list(column_types)
            if len(types) != len(names):
                raise ValueError(f"{len(names)} columns but {len(types)} column types")
        return native.Table(names, types, [list(table_or_columns[name]) for name in names])


def connect(url: str | None = None, **settings: Any) -> Client:
    """A client of the embedded engine (no URL) or of the server at an ``http://`` or ``https://`` URL.

    Server URLs take ``http://user:password@host:port/database?setting=value``;
    the keywords ``user``, ``password``, ``database``, ``compression`` (True,
    False or a coding: zstd, lz4, gzip, deflate), ``connect_timeout``,
    ``send_receive_timeout`` (seconds) and ``verify`` (https: False or a CA
    file) override the URL, and any other keyword is an engine setting sent with
    every statement. The embedded engine takes ``path`` (a data directory; in
    memory without it) and engine settings.
    """
    if url is None:
        return Client(_Embedded(**settings))
    return Client(_Http(url, **settings))
