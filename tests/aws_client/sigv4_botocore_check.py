"""Checks the product's Signature Version 4 against Debian's python3-botocore.

For each request of the table, the product's signer (the sigv4_tool given as
the first argument) and botocore's SigV4Auth sign the same method, URL,
headers, body, credentials, service, region and time; the Authorization and
X-Amz-Date headers must agree byte for byte.
"""
import datetime
import subprocess
import sys
import unittest
from unittest import mock

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else None

AKID = "AKIDEXAMPLE"
SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
TOKEN = "IQoJb3JpZ2luX2VjEXAMPLETOKEN/with+slash="
BODY_136 = ('{"input":"{\\"Comment\\":\\"hi\\",\\"Number\\":1,\\"WaitTime\\":5}",'
            '"stateMachineArn":"arn:aws:states:eu-west-1:000000000000:stateMachine:Demo"}')
SFN_HEADERS = [("Content-Type", "application/x-amz-json-1.0"),
               ("X-Amz-Target", "AWSStepFunctions.StartExecution"),
               ("Content-Length", str(len(BODY_136)))]
STS_BODY = ("Action=AssumeRole&RoleArn=arn%3Aaws%3Aiam%3A%3A000000000000%3Arole%2Fdemo"
            "&RoleSessionName=s1&Version=2011-06-15")

# name, method, url, service, region, epoch seconds, token, body, headers
CASES = [
    ("vanilla get", "GET", "https://example.amazonaws.com/", "service", "us-east-1",
     1440938160, "", "", []),
    ("start execution", "POST", "https://states.eu-west-1.amazonaws.com/", "states", "eu-west-1",
     1700000000, "", BODY_136, SFN_HEADERS),
    ("start execution with session token", "POST", "https://states.eu-west-1.amazonaws.com/",
     "states", "eu-west-1", 1700000000, TOKEN, BODY_136, SFN_HEADERS),
    ("user agent and trace id are not signed", "POST", "https://states.us-east-1.amazonaws.com/",
     "states", "us-east-1", 1700003600, "", BODY_136,
     SFN_HEADERS + [("User-Agent", "sfn-starter/1.0.0 (gcc; linux; amd64)"),
                    ("X-Amzn-Trace-Id", "Root=1-5759e988-bd862e3fe1be46a994272793")]),
    ("values trimmed and blanks collapsed", "POST", "https://example.amazonaws.com/", "service",
     "us-east-1", 1440938160, "", "x", [("My-Header1", "  value1   with  blanks  "),
                                        ("My-Header2", "\"a   b\"")]),
    ("repeated header joined", "GET", "https://example.amazonaws.com/", "service", "us-east-1",
     1440938160, "", "", [("My-Header1", "value2"), ("My-Header1", "value1")]),
    ("sts assume role", "POST", "https://sts.amazonaws.com/", "sts", "us-east-1", 1712345678,
     TOKEN, STS_BODY, [("Content-Type", "application/x-www-form-urlencoded; charset=utf-8")]),
    ("query parameters sorted and encoded", "GET",
     "https://example.amazonaws.com/?Param2=value2&Param1=value%201&a=-_.~&b", "service",
     "us-east-1", 1440938160, "", "", []),
    ("path normalised", "GET", "https://example.amazonaws.com/./a/../b//c/", "service",
     "us-east-1", 1440938160, "", "", []),
    ("path encoded again", "GET", "https://example.amazonaws.com/a%20b/c~d", "service",
     "eu-central-1", 1440938160, "", "", []),
    ("non-default port signed", "POST", "https://127.0.0.1:8443/", "states", "eu-west-1",
     1700000000, "", BODY_136, SFN_HEADERS),
    ("plain http with a port", "GET", "http://localhost:8080/path", "service", "us-west-2",
     1700000000, "", "", []),
    ("another day", "POST", "https://states.ap-south-1.amazonaws.com/", "states", "ap-south-1",
     1893456000, TOKEN, "{}", SFN_HEADERS[:2] + [("Content-Length", "2")]),
]


def product_headers(method, url, service, region, epoch, token, body, headers):
    args = [TOOL, method, url, service, region, str(epoch), AKID, SECRET, token, body]
    args += ["%s:%s" % h for h in headers]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        name, _, value = line.partition(": ")
        result[name.lower()] = value
    return result


def botocore_headers(method, url, service, region, epoch, token, body, headers):
    request = AWSRequest(method=method, url=url, data=body.encode())
    joined = {}
    for name, value in headers:
        joined[name] = joined[name] + "," + value if name in joined else value
    for name, value in joined.items():
        request.headers[name] = value
    creds = Credentials(AKID, SECRET, token or None)
    fixed = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).replace(tzinfo=None)
    with mock.patch("botocore.auth.datetime") as dt:
        dt.datetime.utcnow.return_value = fixed
        dt.datetime.now.return_value = fixed
        SigV4Auth(creds, service, region).add_auth(request)
    return {k.lower(): v for k, v in request.headers.items()}


class AgainstBotocore(unittest.TestCase):
    def test_cases(self):
        self.assertTrue(TOOL, "usage: sigv4_botocore_check.py SIGV4_TOOL")
        for case in CASES:
            name, rest = case[0], case[1:]
            with self.subTest(name):
                ours = product_headers(*rest)
                theirs = botocore_headers(*rest)
                self.assertEqual(ours["x-amz-date"], theirs["x-amz-date"])
                self.assertEqual(ours["authorization"], theirs["authorization"])
                token = rest[5]
                if token:
                    self.assertEqual(ours["x-amz-security-token"], token)
                    self.assertIn("x-amz-security-token", theirs["authorization"])
                else:
                    self.assertNotIn("x-amz-security-token", ours)


if __name__ == "__main__":
    unittest.main()
