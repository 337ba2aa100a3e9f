"""Client side of the function run-time protocol, in the standard library only.

It plays the part of the Lambda service: it connects to the function's port, sends
`Function.Ping` and `Function.Invoke` calls with sequence numbers, and reads the replies,
which may come back in any order.

The records travel in a self-describing binary encoding:
  - a stream is a sequence of messages, each an unsigned count and that many bytes;
  - a message holds either a type definition (negative type id) or one value;
  - a record value is the non-empty fields, each preceded by its field-number delta, then 00;
  - the receiver matches fields by name and skips those it does not know.

Python values: a record is a dict keyed by field name, text is `str` (bytes that are not
UTF-8 survive as surrogate escapes), a byte string is `bytes`, a list is a list.
"""

import socket
import struct
import time

# Kinds with fixed type ids.
BOOL = 1
INT = 2
UINT = 3
FLOAT = 4
BYTES = 5
STRING = 6
COMPLEX = 7
INTERFACE = 8
BASIC_KINDS = (BOOL, INT, UINT, FLOAT, BYTES, STRING, COMPLEX, INTERFACE)
KIND_NAMES = {BOOL: "bool", INT: "int64", UINT: "uint64", FLOAT: "float64", BYTES: "bytes",
              STRING: "string", COMPLEX: "complex128", INTERFACE: "interface"}

FIRST_USER_ID = 65
MAX_MESSAGE = 1 << 33
UINT64_LIMIT = 1 << 64


class ProtocolError(Exception):
    """A failure of encoding or decoding; str() is its text."""


class EndOfStream(ProtocolError):
    """The stream ended where a message (or a number inside one) was due."""

    def __init__(self, text="EOF"):
        super().__init__(text)


def _fail(text):
    raise ProtocolError("wire: " + text)


# ---------------------------------------------------------------------------
# Numbers

def encode_uint(x):
    if x < 0 or x >= UINT64_LIMIT:
        _fail("unsigned number out of range: %d" % x)
    if x < 0x80:
        return bytes([x])
    body = x.to_bytes((x.bit_length() + 7) // 8, "big")
    return bytes([256 - len(body)]) + body


def decode_uint(buf, pos):
    """Reads one unsigned number at buf[pos:]; returns (value, new position)."""
    if pos >= len(buf):
        raise EndOfStream()
    first = buf[pos]
    if first < 0x80:
        return first, pos + 1
    if first < 0xF8:
        _fail("unsigned number announces more than 8 bytes (first byte %02X)" % first)
    k = 256 - first
    end = pos + 1 + k
    if end > len(buf):
        raise EndOfStream()
    return int.from_bytes(buf[pos + 1:end], "big"), end


def encode_int(i):
    return encode_uint((~i << 1) | 1 if i < 0 else i << 1)


def decode_int(buf, pos):
    u, pos = decode_uint(buf, pos)
    return (~(u >> 1) if u & 1 else u >> 1), pos


def encode_float(f):
    # The IEEE pattern with its bytes reversed, so that small exponents give short numbers.
    return encode_uint(int.from_bytes(struct.pack("<d", f), "big"))


def decode_float(buf, pos):
    u, pos = decode_uint(buf, pos)
    return struct.unpack("<d", u.to_bytes(8, "big"))[0], pos


def frame(content):
    """One message: the count, then the content."""
    if len(content) >= MAX_MESSAGE:
        _fail("message too big: %d bytes" % len(content))
    return encode_uint(len(content)) + bytes(content)


def _text_bytes(v):
    return v if isinstance(v, (bytes, bytearray)) else v.encode("utf-8", "surrogateescape")


# ---------------------------------------------------------------------------
# Local type descriptions

class Field:
    """A field of a local record: its type is a kind number, a Record or a List.

    ref: the field holds an optional reference to a record (None leaves it out).
    bits: the width of a local integer, for the range check on decoding.
    """

    def __init__(self, name, type_, ref=False, bits=64):
        self.name = name
        self.type = type_
        self.ref = ref
        self.bits = bits


class Record:
    def __init__(self, name, fields):
        self.name = name
        self.fields = list(fields)

    def __repr__(self):
        return "Record(%s)" % self.name


class List:
    """A list type; `name` is its written notation, used when it has no other name."""

    def __init__(self, name, elem, elem_ref=False):
        self.name = name
        self.elem = elem
        self.elem_ref = elem_ref

    def __repr__(self):
        return "List(%s)" % self.name


def type_name(t):
    if isinstance(t, int):
        return KIND_NAMES.get(t, "kind%d" % t)
    return t.name


def empty_value(field):
    t = field.type
    if isinstance(t, Record):
        return None if field.ref else {f.name: empty_value(f) for f in t.fields}
    if isinstance(t, List):
        return []
    return {BOOL: False, INT: 0, UINT: 0, FLOAT: 0.0, BYTES: b"", STRING: "",
            COMPLEX: 0j}.get(t)


# ---------------------------------------------------------------------------
# Definitions of definitions: the records that describe types, with fixed ids.

COMMON_TYPE = Record("CommonType", [Field("Name", STRING), Field("Id", INT)])
ARRAY_TYPE = Record("ArrayType", [Field("CommonType", COMMON_TYPE), Field("Elem", INT),
                                  Field("Len", INT)])
LIST_TYPE = Record("SliceType", [Field("CommonType", COMMON_TYPE), Field("Elem", INT)])
FIELD_ENTRY = Record("FieldType", [Field("Name", STRING), Field("Id", INT)])
FIELD_LIST = List("[]FieldType", FIELD_ENTRY)
RECORD_TYPE = Record("StructType", [Field("CommonType", COMMON_TYPE), Field("Field", FIELD_LIST)])
MAP_TYPE = Record("MapType", [Field("CommonType", COMMON_TYPE), Field("Key", INT),
                              Field("Elem", INT)])
CUSTOM_TYPE = Record("CustomType", [Field("CommonType", COMMON_TYPE)])
WIRE_TYPE = Record("WireType", [
    Field("ArrayT", ARRAY_TYPE, ref=True),
    Field("SliceT", LIST_TYPE, ref=True),
    Field("StructT", RECORD_TYPE, ref=True),
    Field("MapT", MAP_TYPE, ref=True),
    Field("CustomT", CUSTOM_TYPE, ref=True),
    Field("BinaryT", CUSTOM_TYPE, ref=True),
    Field("TextT", CUSTOM_TYPE, ref=True),
])
DEFINITION_ID = 16
BUILTIN_IDS = {ARRAY_TYPE: 17, COMMON_TYPE: 18, LIST_TYPE: 19, RECORD_TYPE: 20, FIELD_ENTRY: 21,
               FIELD_LIST: 22, MAP_TYPE: 23, CUSTOM_TYPE: 24, WIRE_TYPE: DEFINITION_ID}


class WireDef:
    """A type definition as received (or as sent)."""

    def __init__(self, kind, name, id_, fields=None, elem=0, key=0, length=0):
        self.kind = kind  # "record", "list", "array", "map" or "custom"
        self.name = name
        self.id = id_
        self.fields = fields or []  # [(name, type id)] for records
        self.elem = elem
        self.key = key
        self.length = length

    def __repr__(self):
        return "WireDef(%s %r id=%d)" % (self.kind, self.name, self.id)


def _builtin_defs():
    defs = {}
    for t, tid in BUILTIN_IDS.items():
        if isinstance(t, Record):
            fields = [(f.name, f.type if isinstance(f.type, int) else BUILTIN_IDS[f.type])
                      for f in t.fields]
            defs[tid] = WireDef("record", t.name, tid, fields)
        else:
            defs[tid] = WireDef("list", t.name, tid, elem=BUILTIN_IDS[t.elem])
    return defs


BUILTIN_DEFS = _builtin_defs()


# ---------------------------------------------------------------------------
# Encoding

class TypeRegistry:
    """Gives each local record and list type one id, from 65 upward, on first use."""

    def __init__(self):
        self.next_id = FIRST_USER_ID
        self.ids = dict(BUILTIN_IDS)
        self.defs = {}

    def id_of(self, t, name=None):
        if isinstance(t, int):
            return t
        if t in self.ids:
            return self.ids[t]
        if name is None:
            name = t.name
        if isinstance(t, Record):
            # A record takes its id before its fields, so recursive types terminate.
            tid = self._take(t)
            fields = []
            for f in t.fields:
                fields.append((f.name, self.id_of(f.type)))
            self.defs[tid] = WireDef("record", name, tid, fields)
        elif isinstance(t, List):
            elem = self.id_of(t.elem, "" if t.elem_ref else None)
            tid = self._take(t)
            self.defs[tid] = WireDef("list", name, tid, elem=elem)
        else:
            raise TypeError("not a type: %r" % (t,))
        return tid

    def _take(self, t):
        tid = self.next_id
        self.next_id += 1
        self.ids[t] = tid
        return tid

    def definition(self, t):
        return self.defs[self.id_of(t)]


def encode_definition(d):
    """The content of a definition message (without its count)."""
    common = {"Name": d.name, "Id": d.id}
    if d.kind == "record":
        value = {"StructT": {"CommonType": common,
                             "Field": [{"Name": n, "Id": i} for n, i in d.fields]}}
    elif d.kind == "list":
        value = {"SliceT": {"CommonType": common, "Elem": d.elem}}
    elif d.kind == "array":
        value = {"ArrayT": {"CommonType": common, "Elem": d.elem, "Len": d.length}}
    elif d.kind == "map":
        value = {"MapT": {"CommonType": common, "Key": d.key, "Elem": d.elem}}
    else:
        value = {"CustomT": {"CommonType": common}}
    out = bytearray(encode_int(-d.id))
    _encode_record(out, WIRE_TYPE, value)
    return bytes(out)


def _is_empty(field, v):
    if v is None:
        return not (isinstance(field.type, Record) and not field.ref)
    if isinstance(field.type, Record):
        return False  # a present record is always written
    if isinstance(field.type, List):
        return len(v) == 0
    return not v


def _encode_record(out, rec, value):
    value = value or {}
    last = -1
    for i, f in enumerate(rec.fields):
        v = value.get(f.name)
        if _is_empty(f, v):
            continue
        out += encode_uint(i - last)
        last = i
        _encode_value(out, f.type, v)
    out.append(0)


def _encode_value(out, t, v):
    if isinstance(t, Record):
        _encode_record(out, t, v)
    elif isinstance(t, List):
        out += encode_uint(len(v))
        for e in v:
            if e is None and isinstance(t.elem, Record):
                if t.elem_ref:
                    _fail("cannot encode an absent reference inside a list")
                e = {}
            _encode_value(out, t.elem, e)
    elif t == BOOL:
        out += encode_uint(1 if v else 0)
    elif t == INT:
        out += encode_int(v)
    elif t == UINT:
        out += encode_uint(v)
    elif t == FLOAT:
        out += encode_float(v)
    elif t == COMPLEX:
        out += encode_float(v.real) + encode_float(v.imag)
    elif t in (BYTES, STRING):
        b = _text_bytes(v)
        out += encode_uint(len(b)) + b
    else:
        _fail("cannot encode values of kind %d" % t)


class RecordEncoder:
    """One per connection: remembers which definitions this connection has seen."""

    def __init__(self, registry=None):
        self.registry = registry or TypeRegistry()
        self.defined = set()

    def encode(self, t, value):
        """The messages (definitions first, then the value) for one value of type t."""
        tid = self.registry.id_of(t)
        out = bytearray()
        self._define(t, out)
        content = bytearray(encode_int(tid))
        _encode_value(content, t, value)
        out += frame(content)
        return bytes(out)

    def _define(self, t, out):
        if isinstance(t, int):
            return
        tid = self.registry.id_of(t)
        if tid in self.defined:
            return
        out += frame(encode_definition(self.registry.defs[tid]))
        self.defined.add(tid)
        if isinstance(t, Record):
            for f in t.fields:
                self._define(f.type, out)
        else:
            self._define(t.elem, out)


# ---------------------------------------------------------------------------
# Decoding

class ByteStream:
    """A finished byte string read like a connection."""

    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def read(self, n):
        chunk = self.data[self.pos:self.pos + n]
        self.pos += len(chunk)
        return chunk


class SocketStream:
    """Reads a socket through a read-ahead buffer."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(max(65536, n - len(self.buf)))
            if not chunk:
                break
            self.buf += chunk
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out


def read_message(stream):
    """Reads one message; returns (raw bytes including the count, content)."""
    first = stream.read(1)
    if not first:
        raise EndOfStream()
    b = first[0]
    if b < 0x80:
        n, head = b, first
    elif b < 0xF8:
        _fail("unsigned number announces more than 8 bytes (first byte %02X)" % b)
    else:
        rest = stream.read(256 - b)
        if len(rest) < 256 - b:
            raise ProtocolError("unexpected EOF")
        n, head = int.from_bytes(rest, "big"), first + rest
    if n >= MAX_MESSAGE:
        raise ProtocolError("invalid message length")
    content = stream.read(n)
    if len(content) < n:
        raise ProtocolError("unexpected EOF")
    return head + content, content


class RecordDecoder:
    """One per connection: the definitions received so far and the compiled field maps."""

    def __init__(self, stream):
        self.stream = stream
        self.defs = dict(BUILTIN_DEFS)
        self.field_maps = {}
        self.raw = []  # every message read, as received; callers may clear it

    def decode(self, local=None):
        """Reads definitions and one value; returns (type id, value).

        With a local Record the value is matched to it by field name; without one the
        value comes back as received, records as dicts of their present fields.
        """
        while True:
            raw, content = read_message(self.stream)
            self.raw.append(raw)
            t, pos = decode_int(content, 0)
            if t >= 0:
                break
            self._define(-t, content, pos)
        if local is None:
            value, _ = self._generic(content, pos, t)
        else:
            value, _ = self._local_value(content, pos, local, t, top=True)
        return t, value

    def _define(self, tid, content, pos):
        if tid < 64 or tid in self.defs:
            _fail("duplicate type received")
        wt, pos = self._local_record(content, pos, WIRE_TYPE, DEFINITION_ID, top=False)
        if pos != len(content):
            raise ProtocolError("extra data in buffer")
        present = [(k, v) for k, v in wt.items() if v is not None]
        if len(present) != 1:
            _fail("type definition with %d members" % len(present))
        member, body = present[0]
        common = body["CommonType"]
        if member == "StructT":
            d = WireDef("record", common["Name"], tid,
                        [(f["Name"], f["Id"]) for f in body["Field"]])
        elif member == "SliceT":
            d = WireDef("list", common["Name"], tid, elem=body["Elem"])
        elif member == "ArrayT":
            d = WireDef("array", common["Name"], tid, elem=body["Elem"], length=body["Len"])
        elif member == "MapT":
            d = WireDef("map", common["Name"], tid, key=body["Key"], elem=body["Elem"])
        else:
            d = WireDef("custom", common["Name"], tid)
        self.defs[tid] = d

    # -- matching by name ------------------------------------------------

    def _field_map(self, local, tid, top):
        key = (local, tid)
        fm = self.field_maps.get(key)
        if fm is not None:
            return fm
        d = self.defs.get(tid)
        if d is None:
            _fail("unknown type id or corrupted data")
        if d.kind != "record":
            _fail("type mismatch: record type wanted for %s, got %s" % (local.name, d.kind))
        by_name = {f.name: f for f in local.fields}
        fm = []
        for name, ftid in d.fields:
            if not name:
                _fail("empty name for remote field of type %s" % d.name)
            lf = by_name.get(name)
            if lf is not None and name[0].islower():
                lf = None  # names that start in lower case are never sent or filled
            if lf is not None and not self._compatible(lf.type, ftid):
                _fail("wrong type (%s) for received field %s.%s" % (type_name(lf.type), d.name, name))
            fm.append(lf)
        if top and local.fields and d.fields and all(f is None for f in fm):
            _fail("type mismatch: no fields matched compiling decoder for %s" % local.name)
        self.field_maps[key] = fm
        return fm

    def _compatible(self, t, tid):
        if isinstance(t, int):
            return t == tid
        if isinstance(t, Record):
            return True  # checked when the nested field map is compiled
        d = self.defs.get(tid)
        return d is not None and d.kind == "list" and self._compatible(t.elem, d.elem)

    def _local_record(self, content, pos, local, tid, top):
        fm = self._field_map(local, tid, top)
        d = self.defs[tid]
        value = {f.name: empty_value(f) for f in local.fields}
        fnum = -1
        while pos < len(content):
            delta, pos = decode_uint(content, pos)
            if delta >= 1 << 63:
                _fail("decode: corrupted data: negative delta")
            if delta == 0:
                break
            fnum += delta
            if fnum >= len(d.fields):
                _fail("bad data: field numbers out of bounds")
            lf = fm[fnum]
            ftid = d.fields[fnum][1]
            if lf is None:
                _, pos = self._generic(content, pos, ftid)
            else:
                value[lf.name], pos = self._local_value(content, pos, lf.type, ftid, False, lf)
        return value, pos

    def _local_value(self, content, pos, t, tid, top, field=None):
        if isinstance(t, Record):
            return self._local_record(content, pos, t, tid, top)
        if isinstance(t, List):
            d = self.defs[tid]
            n, pos = decode_uint(content, pos)
            if n > len(content) - pos:
                _fail("list of %d elements is longer than its message" % n)
            items = []
            for _ in range(n):
                v, pos = self._local_value(content, pos, t.elem, d.elem, False)
                items.append(v)
            return items, pos
        v, pos = self._basic(content, pos, t)
        if field is not None and t in (INT, UINT) and field.bits < 64:
            lo, hi = (-(1 << (field.bits - 1)), 1 << (field.bits - 1)) if t == INT else (0, 1 << field.bits)
            if not lo <= v < hi:
                _fail("value for %s out of range: %d" % (field.name, v))
        return v, pos

    def _basic(self, content, pos, kind):
        if kind == BOOL:
            u, pos = decode_uint(content, pos)
            return u != 0, pos
        if kind == INT:
            return decode_int(content, pos)
        if kind == UINT:
            return decode_uint(content, pos)
        if kind == FLOAT:
            return decode_float(content, pos)
        if kind == COMPLEX:
            re, pos = decode_float(content, pos)
            im, pos = decode_float(content, pos)
            return complex(re, im), pos
        if kind in (BYTES, STRING):
            n, pos = decode_uint(content, pos)
            if n >= MAX_MESSAGE or n > len(content) - pos:
                _fail("%s: invalid length %d" % (KIND_NAMES[kind], n))
            b = bytes(content[pos:pos + n])
            return (b if kind == BYTES else b.decode("utf-8", "surrogateescape")), pos + n
        _fail("cannot decode values of kind %d" % kind)

    # -- values as received (also how unknown fields are skipped) --------

    def _generic(self, content, pos, tid):
        if tid in BASIC_KINDS:
            return self._basic(content, pos, tid)
        d = self.defs.get(tid)
        if d is None:
            _fail("unknown type id or corrupted data")
        if d.kind == "record":
            value, fnum = {}, -1
            while pos < len(content):
                delta, pos = decode_uint(content, pos)
                if delta >= 1 << 63:
                    _fail("decode: corrupted data: negative delta")
                if delta == 0:
                    break
                fnum += delta
                if fnum >= len(d.fields):
                    _fail("bad data: field numbers out of bounds")
                name, ftid = d.fields[fnum]
                value[name], pos = self._generic(content, pos, ftid)
            return value, pos
        if d.kind in ("list", "array"):
            n, pos = decode_uint(content, pos)
            if d.kind == "array" and n != d.length:
                _fail("array length %d does not match its definition (%d)" % (n, d.length))
            items = []
            for _ in range(n):
                if pos >= len(content):
                    raise EndOfStream()
                v, pos = self._generic(content, pos, d.elem)
                items.append(v)
            return items, pos
        if d.kind == "map":
            n, pos = decode_uint(content, pos)
            pairs = []
            for _ in range(n):
                k, pos = self._generic(content, pos, d.key)
                v, pos = self._generic(content, pos, d.elem)
                pairs.append((k, v))
            return pairs, pos
        return self._basic(content, pos, BYTES)


# ---------------------------------------------------------------------------
# The run-time protocol's records

REQUEST = Record("Request", [Field("ServiceMethod", STRING), Field("Seq", UINT)])
RESPONSE = Record("Response", [Field("ServiceMethod", STRING), Field("Seq", UINT),
                               Field("Error", STRING)])
PING_REQUEST = Record("PingRequest", [])
PING_RESPONSE = Record("PingResponse", [])
TIMESTAMP = Record("InvokeRequest_Timestamp", [Field("Seconds", INT), Field("Nanos", INT)])
INVOKE_REQUEST = Record("InvokeRequest", [
    Field("Payload", BYTES),
    Field("RequestId", STRING),
    Field("XAmznTraceId", STRING),
    Field("Deadline", TIMESTAMP),
    Field("InvokedFunctionArn", STRING),
    Field("CognitoIdentityId", STRING),
    Field("CognitoIdentityPoolId", STRING),
    Field("ClientContext", BYTES),
])
STACK_FRAME = Record("InvokeResponse_Error_StackFrame", [
    Field("Path", STRING), Field("Line", INT, bits=32), Field("Label", STRING)])
# 43 bytes, written the way a list of references to the frame record is written.
FRAME_LIST_NAME = "[]*function.InvokeResponse_Error_StackFrame"
FRAME_LIST = List(FRAME_LIST_NAME, STACK_FRAME, elem_ref=True)
INVOKE_ERROR = Record("InvokeResponse_Error", [
    Field("Message", STRING), Field("Type", STRING), Field("StackTrace", FRAME_LIST),
    Field("ShouldExit", BOOL)])
INVOKE_RESPONSE = Record("InvokeResponse", [
    Field("Payload", BYTES), Field("Error", INVOKE_ERROR, ref=True)])
PLACEHOLDER = Record("", [])

PING = "Function.Ping"
INVOKE = "Function.Invoke"


def deadline_after(seconds_from_now, now=None):
    """The Deadline record for an instant relative to now (wall clock)."""
    ns = (time.time_ns() if now is None else now) + int(seconds_from_now * 1e9)
    return {"Seconds": ns // 1_000_000_000, "Nanos": ns % 1_000_000_000}


# ---------------------------------------------------------------------------
# The client

class Reply:
    def __init__(self, header, body_type, body, messages):
        self.service_method = header["ServiceMethod"]
        self.seq = header["Seq"]
        self.error = header["Error"]
        self.body_type = body_type  # the type id the body was sent under
        self.body = body
        self.messages = messages  # raw messages of this reply, definitions included

    @property
    def raw(self):
        return b"".join(self.messages)

    def __repr__(self):
        return "Reply(%s seq=%d error=%r body=%r)" % (
            self.service_method, self.seq, self.error, self.body)


class Client:
    """One connection to the function, speaking as the Lambda service.

    Calls can be sent ahead of their replies (send), and replies read in arrival order
    (read_reply) or waited for by sequence number (wait); the call helpers do both.
    """

    def __init__(self, sock, registry=None):
        self.sock = sock
        self.encoder = RecordEncoder(registry)
        self.decoder = RecordDecoder(SocketStream(sock))
        self.next_seq = 1
        self.expected = {}  # seq -> local result type for the body
        self.ready = {}  # seq -> [Reply] read while waiting for another

    @classmethod
    def connect(cls, port, host="127.0.0.1", timeout=30.0):
        sock = socket.create_connection((host, port), timeout=timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(timeout)
        return cls(sock)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def shutdown_write(self):
        self.sock.shutdown(socket.SHUT_WR)

    def encode_call(self, service_method, arg_type, arg, seq=None, header_type=REQUEST,
                    header=None):
        """The bytes of one call; the header record may be replaced for odd calls."""
        if seq is None:
            seq = self.next_seq
            self.next_seq += 1
        if header is None:
            header = {"ServiceMethod": service_method, "Seq": seq}
        return seq, self.encoder.encode(header_type, header) + self.encoder.encode(arg_type, arg)

    def send(self, service_method, arg_type, arg, result_type=None, seq=None, **kw):
        seq, data = self.encode_call(service_method, arg_type, arg, seq, **kw)
        self.expected[seq] = result_type
        self.sock.sendall(data)
        return seq

    def send_ping(self, seq=None):
        return self.send(PING, PING_REQUEST, {}, PING_RESPONSE, seq)

    def send_invoke(self, seq=None, **fields):
        return self.send(INVOKE, INVOKE_REQUEST, invoke_request(**fields), INVOKE_RESPONSE, seq)

    def read_reply(self):
        """The next reply on the connection, whatever its sequence number."""
        self.decoder.raw = []
        _, header = self.decoder.decode(RESPONSE)
        local = None if header["Error"] else self.expected.get(header["Seq"])
        body_type, body = self.decoder.decode(local)
        return Reply(header, body_type, body, self.decoder.raw)

    def wait(self, seq):
        """The reply to call seq; replies to other calls read meanwhile are kept."""
        queued = self.ready.get(seq)
        if queued:
            return queued.pop(0)
        while True:
            r = self.read_reply()
            if r.seq == seq:
                return r
            self.ready.setdefault(r.seq, []).append(r)

    def call(self, service_method, arg_type, arg, result_type=None, **kw):
        return self.wait(self.send(service_method, arg_type, arg, result_type, **kw))

    def ping(self):
        return self.wait(self.send_ping())

    def invoke(self, **fields):
        return self.wait(self.send_invoke(**fields))


def invoke_request(payload=b"", request_id="", trace_id="", deadline=None, function_arn="",
                   identity_id="", identity_pool_id="", client_context=b""):
    """An InvokeRequest record; texts may be given as str or bytes."""
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    if isinstance(client_context, str):
        client_context = client_context.encode("utf-8")
    return {
        "Payload": payload,
        "RequestId": request_id,
        "XAmznTraceId": trace_id,
        "Deadline": deadline if deadline is not None else deadline_after(30),
        "InvokedFunctionArn": function_arn,
        "CognitoIdentityId": identity_id,
        "CognitoIdentityPoolId": identity_pool_id,
        "ClientContext": client_context,
    }
