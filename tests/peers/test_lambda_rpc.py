"""The protocol client's codec, checked byte for byte against the known wire examples."""

import os
import socket
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)

import lambda_rpc as rpc  # noqa: E402
from lambda_rpc import Field, Record  # noqa: E402
from wire_examples import *  # noqa: E402,F403


def decoder_for(data):
    return rpc.RecordDecoder(rpc.ByteStream(data))


class NumberForms(unittest.TestCase):
    UNSIGNED = [(0, "00"), (127, "7F"), (128, "FF 80"), (130, "FF 82"), (256, "FE 01 00"),
                (300, "FE 01 2C"), ((1 << 64) - 1, "F8 FF FF FF FF FF FF FF FF")]
    SIGNED = [(0, "00"), (1, "02"), (-1, "01"), (6, "0C"), (65, "FF 82"), (-65, "FF 81"),
              (66, "FF 84"), (-66, "FF 83"), (1_700_000_000, "FC CA A7 E2 00")]

    def test_unsigned(self):
        for value, text in self.UNSIGNED:
            with self.subTest(value=value):
                self.assertEqual(rpc.encode_uint(value), hx(text))
                self.assertEqual(rpc.decode_uint(hx(text), 0), (value, len(hx(text))))

    def test_signed(self):
        for value, text in self.SIGNED:
            with self.subTest(value=value):
                self.assertEqual(rpc.encode_int(value), hx(text))
                self.assertEqual(rpc.decode_int(hx(text), 0), (value, len(hx(text))))

    def test_float(self):
        for value, text in [(1.0, "FE F0 3F"), (2.0, "40"), (0.0, "00")]:
            with self.subTest(value=value):
                self.assertEqual(rpc.encode_float(value), hx(text))
                self.assertEqual(rpc.decode_float(hx(text), 0)[0], value)

    def test_longer_forms_are_accepted(self):
        self.assertEqual(rpc.decode_uint(hx("FF 05"), 0), (5, 2))

    def test_first_bytes_announcing_more_than_8_bytes_fail(self):
        for first in (0x80, 0xF7):
            with self.subTest(first=first), self.assertRaises(rpc.ProtocolError):
                rpc.decode_uint(bytes([first, 0, 0]), 0)

    def test_number_cut_short_is_end_of_stream(self):
        with self.assertRaises(rpc.EndOfStream):
            rpc.decode_uint(hx("FE 01"), 0)


class ReplyExamples(unittest.TestCase):
    """The reply side, as the function writes it, rebuilt with this codec."""

    def setUp(self):
        self.registry = rpc.TypeRegistry()
        self.enc = rpc.RecordEncoder(self.registry)

    def header(self, method, seq, error=""):
        return self.enc.encode(rpc.RESPONSE, {"ServiceMethod": method, "Seq": seq, "Error": error})

    def test_example_message_sizes(self):
        sizes = [len(m) for m in (PING_REPLY_HEADER_DEF, PING_REPLY_HEADER, PING_RESULT_DEF,
                                  PING_RESULT, INVOKE_REPLY_HEADER, INVOKE_RESPONSE_DEF,
                                  INVOKE_ERROR_DEF, frame_list_def(b"x" * 43), FRAME_DEF,
                                  INVOKE_RESULT_OK)]
        self.assertEqual(sizes, [59, 21, 25, 4, 23, 52, 87, 59, 41, 8])

    def test_first_ping_reply(self):
        data = self.header(rpc.PING, 1) + self.enc.encode(rpc.PING_RESPONSE, {})
        expected = PING_REPLY_HEADER_DEF + PING_REPLY_HEADER + PING_RESULT_DEF + PING_RESULT
        self.assertEqual(len(expected), 109)
        self.assertEqual(data, expected)

    def test_second_ping_sends_no_definitions_and_another_connection_sends_them_again(self):
        self.header(rpc.PING, 1), self.enc.encode(rpc.PING_RESPONSE, {})
        self.assertEqual(self.header(rpc.PING, 0) + self.enc.encode(rpc.PING_RESPONSE, {}),
                         hx("12 FF 82 01 0D") + b"Function.Ping" + hx("00") + PING_RESULT)
        other = rpc.RecordEncoder(self.registry)
        self.assertEqual(other.encode(rpc.RESPONSE, {"ServiceMethod": rpc.PING, "Seq": 1}),
                         PING_REPLY_HEADER_DEF + PING_REPLY_HEADER)

    def test_first_invoke_reply_after_a_ping(self):
        self.header(rpc.PING, 1), self.enc.encode(rpc.PING_RESPONSE, {})
        data = self.header(rpc.INVOKE, 2) + self.enc.encode(rpc.INVOKE_RESPONSE, {"Payload": b"{}"})
        name = rpc.FRAME_LIST_NAME.encode()
        self.assertEqual(len(name), 43)
        self.assertEqual(data, INVOKE_REPLY_HEADER + INVOKE_RESPONSE_DEF + INVOKE_ERROR_DEF
                         + frame_list_def(name) + FRAME_DEF + INVOKE_RESULT_OK)

    def test_error_record_value(self):
        self.header(rpc.PING, 1), self.enc.encode(rpc.PING_RESPONSE, {})
        self.enc.encode(rpc.INVOKE_RESPONSE, {})
        value = self.enc.encode(rpc.INVOKE_RESPONSE,
                                {"Error": {"Message": "boom", "Type": "Fault"}})
        self.assertEqual(value, hx("12 FF 86 02 01 04 62 6F 6F 6D 01 05 46 61 75 6C 74 00 00"))

    def test_stack_frames_leave_out_empty_path_and_line(self):
        self.registry.id_of(rpc.INVOKE_RESPONSE)
        self.enc.encode(rpc.INVOKE_RESPONSE, {})
        frames = [{"Path": "a/b.cpp", "Line": 7, "Label": "f"}, {"Line": 3, "Label": "g"},
                  {"Path": "c", "Label": "h"}]
        value = self.enc.encode(rpc.INVOKE_RESPONSE, {"Error": {"StackTrace": frames,
                                                                "ShouldExit": True}})
        body = (hx("02 03 03") + hx("01 07") + b"a/b.cpp" + hx("01 0E 01 01") + b"f" + hx("00")
                + hx("02 06 01 01") + b"g" + hx("00")
                + hx("01 01") + b"c" + hx("02 01") + b"h" + hx("00")
                + hx("01 01 00 00"))
        self.assertEqual(value, rpc.frame(rpc.encode_int(65) + body))
        _, back = decoder_for(INVOKE_RESPONSE_DEFS_AT_65 + value).decode(rpc.INVOKE_RESPONSE)
        self.assertEqual(back["Error"]["StackTrace"], [
            {"Path": "a/b.cpp", "Line": 7, "Label": "f"}, {"Path": "", "Line": 3, "Label": "g"},
            {"Path": "c", "Line": 0, "Label": "h"}])
        self.assertTrue(back["Error"]["ShouldExit"])

    def test_decoding_the_worked_example_replies(self):
        name = b"x" * 43  # the list's name is the sender's choice
        data = (PING_REPLY_HEADER_DEF + PING_REPLY_HEADER + PING_RESULT_DEF + PING_RESULT
                + INVOKE_REPLY_HEADER + INVOKE_RESPONSE_DEF + INVOKE_ERROR_DEF
                + frame_list_def(name) + FRAME_DEF + INVOKE_RESULT_OK)
        dec = decoder_for(data)
        self.assertEqual(dec.decode(rpc.RESPONSE),
                         (65, {"ServiceMethod": rpc.PING, "Seq": 1, "Error": ""}))
        self.assertEqual(dec.decode(rpc.PING_RESPONSE), (66, {}))
        self.assertEqual(dec.decode(rpc.RESPONSE)[1]["Seq"], 2)
        self.assertEqual(dec.decode(rpc.INVOKE_RESPONSE), (67, {"Payload": b"{}", "Error": None}))
        self.assertEqual(dec.defs[70].name, name.decode())
        self.assertEqual(dec.defs[69].name, "")
        with self.assertRaises(rpc.EndOfStream):
            dec.decode()


def _defs_at_65():
    enc = rpc.RecordEncoder()
    enc.encode(rpc.INVOKE_RESPONSE, {})
    out = b""
    for tid in (65, 66, 68, 67):
        out += rpc.frame(rpc.encode_definition(enc.registry.defs[tid]))
    return out


INVOKE_RESPONSE_DEFS_AT_65 = _defs_at_65()


class CallExamples(unittest.TestCase):
    """The calling side: what a peer sends and what the function decodes from it."""

    # The peer's own InvokeRequest carries only three fields.
    SHORT_INVOKE = Record("InvokeRequest", [Field("Payload", rpc.BYTES),
                                            Field("RequestId", rpc.STRING),
                                            Field("Deadline", rpc.TIMESTAMP)])

    def test_peer_header_and_argument_bytes(self):
        enc = rpc.RecordEncoder()
        data = enc.encode(rpc.REQUEST, {"ServiceMethod": rpc.INVOKE, "Seq": 7})
        self.assertEqual(data, PEER_HEADER_DEF + PEER_HEADER)
        arg = enc.encode(self.SHORT_INVOKE, {"Payload": b"{}", "RequestId": "r1",
                                             "Deadline": {"Seconds": 1_700_000_000}})
        self.assertTrue(arg.endswith(PEER_ARG), arg.hex(" "))

    def test_decoding_the_peer_call_into_the_full_records(self):
        registry = rpc.TypeRegistry()
        registry.next_id = 66
        registry.id_of(self.SHORT_INVOKE)
        defs = b"".join(rpc.frame(rpc.encode_definition(registry.defs[tid])) for tid in (66, 67))
        dec = decoder_for(PEER_HEADER_DEF + PEER_HEADER + defs + PEER_ARG)
        self.assertEqual(dec.decode(rpc.REQUEST), (65, {"ServiceMethod": rpc.INVOKE, "Seq": 7}))
        _, arg = dec.decode(rpc.INVOKE_REQUEST)
        self.assertEqual(arg, {"Payload": b"{}", "RequestId": "r1", "XAmznTraceId": "",
                               "Deadline": {"Seconds": 1_700_000_000, "Nanos": 0},
                               "InvokedFunctionArn": "", "CognitoIdentityId": "",
                               "CognitoIdentityPoolId": "", "ClientContext": b""})

    def test_client_call_bytes(self):
        client = rpc.Client(socket.socket())
        try:
            seq, data = client.encode_call(rpc.PING, rpc.PING_REQUEST, {})
            self.assertEqual(seq, 1)
            ping_def = hx("17 FF 83 03 01 01 0B") + b"PingRequest" + hx("01 FF 84 00 00 00")
            self.assertEqual(data, PEER_HEADER_DEF + hx("14 FF 82 01 0D") + b"Function.Ping"
                             + hx("01 01 00") + ping_def + PING_RESULT)
        finally:
            client.close()


class EncodingRules(unittest.TestCase):
    INNER = Record("Inner", [Field("A", rpc.INT)])
    OUTER = Record("Outer", [Field("R", INNER, ref=True), Field("B", rpc.STRING),
                             Field("D", INNER)])

    def last_message(self, t, v):
        enc = rpc.RecordEncoder()
        enc.encode(t, v)  # definitions out of the way
        return enc.encode(t, v)

    def test_empty_record(self):
        enc = rpc.RecordEncoder()
        enc.registry.next_id = 66
        self.assertTrue(enc.encode(rpc.PING_REQUEST, {}).endswith(hx("03 FF 84 00")))

    def test_absent_reference_grows_the_next_delta_and_direct_records_are_always_written(self):
        self.assertEqual(self.last_message(self.OUTER, {"B": "x"}),
                         hx("08 FF 82 02 01") + b"x" + hx("01 00 00"))

    def test_present_reference_to_an_empty_record(self):
        self.assertEqual(self.last_message(self.OUTER, {"R": {}}), hx("07 FF 82 01 00 02 00 00"))

    def test_absent_reference_inside_a_list_fails(self):
        with self.assertRaises(rpc.ProtocolError):
            rpc.RecordEncoder().encode(rpc.FRAME_LIST, [None])

    def test_ids_elements_before_lists_and_first_come_first_served(self):
        reg = rpc.TypeRegistry()
        self.assertEqual(reg.id_of(rpc.INVOKE_RESPONSE), 65)
        self.assertEqual([reg.ids[t] for t in (rpc.INVOKE_ERROR, rpc.STACK_FRAME, rpc.FRAME_LIST)],
                         [66, 67, 68])
        self.assertEqual(reg.defs[67].name, "")
        self.assertEqual(reg.defs[68].name, rpc.FRAME_LIST_NAME)


class DecodingRules(unittest.TestCase):
    def defs(self, *types, first=65):
        enc = rpc.RecordEncoder()
        enc.registry.next_id = first
        out = b""
        for t in types:
            enc.registry.id_of(t)
        for tid in sorted(enc.registry.defs):
            out += rpc.frame(rpc.encode_definition(enc.registry.defs[tid]))
        return out, enc

    def value(self, tid, body):
        return rpc.frame(rpc.encode_int(tid) + body)

    def test_duplicate_and_low_definitions_fail(self):
        d = rpc.encode_definition(rpc.WireDef("record", "X", 65, [("A", rpc.INT)]))
        with self.assertRaisesRegex(rpc.ProtocolError, "duplicate type received"):
            decoder_for(rpc.frame(d) + rpc.frame(d)).decode()
        low = rpc.encode_definition(rpc.WireDef("record", "X", 40, [("A", rpc.INT)]))
        with self.assertRaisesRegex(rpc.ProtocolError, "duplicate type received"):
            decoder_for(rpc.frame(low)).decode()

    def test_extra_data_after_a_definition_fails(self):
        d = rpc.encode_definition(rpc.WireDef("record", "X", 65, [("A", rpc.INT)]))
        with self.assertRaisesRegex(rpc.ProtocolError, "^extra data in buffer$"):
            decoder_for(rpc.frame(d + b"\x00")).decode()

    def test_terminator_optional_and_trailing_bytes_ignored(self):
        defs, _ = self.defs(rpc.REQUEST)
        for body in (hx("02 0E"), hx("02 0E 00 55 66")):
            with self.subTest(body=body.hex()):
                _, v = decoder_for(defs + self.value(65, body)).decode(rpc.REQUEST)
                self.assertEqual(v, {"ServiceMethod": "", "Seq": 14})

    def test_unknown_fields_are_skipped_whatever_their_kind(self):
        sender = Record("InvokeResponse", [
            Field("Extra", rpc.FRAME_LIST), Field("Payload", rpc.BYTES), Field("More", rpc.FLOAT),
            Field("payload", rpc.BYTES)])
        enc = rpc.RecordEncoder()
        data = enc.encode(sender, {"Extra": [{"Path": "p", "Line": -4}, {}], "Payload": b"ok",
                                   "More": 2.5, "payload": b"never"})
        _, v = decoder_for(data).decode(rpc.INVOKE_RESPONSE)
        self.assertEqual(v, {"Payload": b"ok", "Error": None})

    def test_signed_seq_does_not_match_an_unsigned_one(self):
        signed = Record("Request", [Field("ServiceMethod", rpc.STRING), Field("Seq", rpc.INT)])
        data = rpc.RecordEncoder().encode(signed, {"ServiceMethod": rpc.PING, "Seq": 1})
        with self.assertRaisesRegex(rpc.ProtocolError, r"wrong type \(uint64\) for received field Request.Seq"):
            decoder_for(data).decode(rpc.REQUEST)

    def test_no_fields_matched(self):
        other = Record("Other", [Field("Foo", rpc.INT)])
        data = rpc.RecordEncoder().encode(other, {"Foo": 1})
        with self.assertRaisesRegex(rpc.ProtocolError, "no fields matched compiling decoder for Request"):
            decoder_for(data).decode(rpc.REQUEST)
        self.assertEqual(decoder_for(data).decode(rpc.PING_REQUEST), (65, {}))

    def test_a_record_definition_without_fields_leaves_everything_empty(self):
        data = rpc.RecordEncoder().encode(Record("Nothing", []), {})
        self.assertEqual(decoder_for(data).decode(rpc.REQUEST)[1], {"ServiceMethod": "", "Seq": 0})

    def test_message_framing_failures(self):
        cases = [
            (hx("FB 02 00 00 00 00"), "^invalid message length$"),
            (hx("FE 01"), "^unexpected EOF$"),
            (hx("05 02 00"), "^unexpected EOF$"),
            (hx("80"), "more than 8 bytes"),
        ]
        for data, pattern in cases:
            with self.subTest(data=data.hex()), self.assertRaisesRegex(rpc.ProtocolError, pattern):
                decoder_for(data).decode()
        with self.assertRaises(rpc.EndOfStream):
            decoder_for(b"").decode()

    def test_field_past_the_last_and_bad_lengths(self):
        defs, _ = self.defs(rpc.REQUEST)
        for body, pattern in [(hx("03 01"), "field numbers out of bounds"),
                              (hx("01 05 41"), "invalid length"),
                              (hx("01"), "EOF")]:
            with self.subTest(body=body.hex()), self.assertRaisesRegex(rpc.ProtocolError, pattern):
                decoder_for(defs + self.value(65, body)).decode(rpc.REQUEST)

    def test_narrow_integer_out_of_range(self):
        frame_rec = Record("F", [Field("Line", rpc.INT)])
        data = rpc.RecordEncoder().encode(frame_rec, {"Line": 1 << 40})
        with self.assertRaisesRegex(rpc.ProtocolError, "out of range"):
            decoder_for(data).decode(rpc.STACK_FRAME)


class OutOfOrderReplies(unittest.TestCase):
    """The client pairs replies with calls by Seq, whatever order they arrive in."""

    def test_wait_by_seq(self):
        ours, theirs = socket.socketpair()
        client = rpc.Client(ours)

        def serve():
            dec = rpc.RecordDecoder(rpc.SocketStream(theirs))
            enc = rpc.RecordEncoder()
            calls = []
            for _ in range(3):
                _, header = dec.decode(rpc.REQUEST)
                dec.decode()
                calls.append(header)
            out = b""
            for header in reversed(calls):
                error = "rpc: can't find method " + header["ServiceMethod"] if header["Seq"] == 2 else ""
                out += enc.encode(rpc.RESPONSE, dict(header, Error=error))
                if error:
                    out += enc.encode(rpc.PLACEHOLDER, {})
                elif header["ServiceMethod"] == rpc.PING:
                    out += enc.encode(rpc.PING_RESPONSE, {})
                else:
                    out += enc.encode(rpc.INVOKE_RESPONSE, {"Payload": b"{}"})
            theirs.sendall(out)
            theirs.close()

        server = threading.Thread(target=serve)
        server.start()
        try:
            s1 = client.send_ping()
            s2 = client.send("Function.ping", rpc.PING_REQUEST, {})
            s3 = client.send_invoke(payload="{}")
            r1, r2, r3 = client.wait(s1), client.wait(s2), client.wait(s3)
            self.assertEqual((r1.service_method, r1.error, r1.body), (rpc.PING, "", {}))
            self.assertEqual(r2.error, "rpc: can't find method Function.ping")
            self.assertEqual(r3.body, {"Payload": b"{}", "Error": None})
            with self.assertRaises(rpc.EndOfStream):
                client.read_reply()
        finally:
            server.join()
            client.close()


if __name__ == "__main__":
    unittest.main()
