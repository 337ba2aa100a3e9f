"""Wire examples of the run-time protocol, typed in byte for byte.

Shared by the codec tests and by the end-to-end tests that compare the function's bytes.
"""


def hx(text):
    return bytes.fromhex(text)


# The first reply a process ever sends: a Ping with Seq 1 on a fresh connection.
PING_REPLY_HEADER_DEF = (hx("3A FF 81 03 01 01 08") + b"Response" + hx("01 FF 82 00 01 03 01 0D")
                         + b"ServiceMethod" + hx("01 0C 00 01 03") + b"Seq" + hx("01 06 00 01 05")
                         + b"Error" + hx("01 0C 00 00 00"))
PING_REPLY_HEADER = hx("14 FF 82 01 0D") + b"Function.Ping" + hx("01 01 00")
PING_RESULT_DEF = hx("18 FF 83 03 01 01 0C") + b"PingResponse" + hx("01 FF 84 00 00 00")
PING_RESULT = hx("03 FF 84 00")

# The first Invoke reply after that Ping: N = 67.
INVOKE_REPLY_HEADER = hx("16 FF 82 01 0F") + b"Function.Invoke" + hx("01 02 00")
INVOKE_RESPONSE_DEF = (hx("33 FF 85 03 01 01 0E") + b"InvokeResponse" + hx("01 FF 86 00 01 02 01 07")
                       + b"Payload" + hx("01 0A 00 01 05") + b"Error" + hx("01 FF 88 00 00 00"))
INVOKE_ERROR_DEF = (hx("56 FF 87 03 01 01 14") + b"InvokeResponse_Error" + hx("01 FF 88 00 01 04 01 07")
                    + b"Message" + hx("01 0C 00 01 04") + b"Type" + hx("01 0C 00 01 0A") + b"StackTrace"
                    + hx("01 FF 8C 00 01 0A") + b"ShouldExit" + hx("01 02 00 00 00"))


def frame_list_def(name):
    return hx("3A FF 8B 02 01 01 2B") + name + hx("01 FF 8C 00 01 FF 8A 00 00")


FRAME_DEF = (hx("28 FF 89 03 01 02 FF 8A 00 01 03 01 04") + b"Path" + hx("01 0C 00 01 04") + b"Line"
             + hx("01 04 00 01 05") + b"Label" + hx("01 0C 00 00 00"))
INVOKE_RESULT_OK = hx("07 FF 86 01 02 7B 7D 00")

# What a peer that names its header "Request" sends for an Invoke with Seq 7.
PEER_HEADER_DEF = (hx("2F FF 81 03 01 01 07") + b"Request" + hx("01 FF 82 00 01 02 01 0D")
                   + b"ServiceMethod" + hx("01 0C 00 01 03") + b"Seq" + hx("01 06 00 00 00"))
PEER_HEADER = hx("16 FF 82 01 0F") + b"Function.Invoke" + hx("01 07 00")
PEER_ARG = hx("13 FF 84 01 02 7B 7D 01 02 72 31 01 01 FC CA A7 E2 00 00 00")
