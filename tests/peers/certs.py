#!/usr/bin/python3
"""Makes a throw-away test PKI with the openssl command line.

    /usr/bin/python3 certs.py DIR

writes into DIR (created when missing) the files listed in README.md: two
unrelated CAs, two intermediates, one leaf certificate per verification case,
a bundle with junk blocks, and a certificate for an https proxy. The leaves
share one key (leaf.key; one of them leaf-rsa.key) and independent signings
run at the same time, so a run stays short. Importable too: make(dir) returns
a dict of name -> path.
"""

import concurrent.futures
import datetime
import os
import subprocess
import sys

OPENSSL = "openssl"

# Leaf certificates: name -> (issuer, subject, subjectAltName or None, validity
# [, extensions]). Validity is "now" (valid for ten years), "expired" or
# "notyet". The optional extensions replace the leaves' usual ones
# (LEAF_EXTENSIONS); None leaves one out.
LEAVES = {
    "good": ("ca", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", "now"),
    "chain": ("inter", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", "now"),
    "untrusted": ("ca2", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", "now"),
    "expired": ("ca", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", "expired"),
    "notyet": ("ca", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", "notyet"),
    "wrongname": ("ca", "/CN=other.example.test", "DNS:other.example.test", "now"),
    "iponly": ("ca", "/CN=127.0.0.1", "IP:127.0.0.1", "now"),
    "cnonly": ("ca", "/CN=localhost", None, "now"),
    # The absolute form of "localhost": the same name once the trailing point
    # is ignored.
    "cndot": ("ca", "/CN=localhost.", None, "now"),
    # Not a valid host name (a label may not start with "-"), though it
    # matches the host of that exact spelling.
    "badcn": ("ca", "/CN=-badcn.invalid", None, "now"),
    "wildcard": ("ca", "/CN=*.example.test", "DNS:*.example.test", "now"),
    "multi": ("ca", "/CN=one.example.test",
              "DNS:one.example.test,DNS:two.example.test,DNS:three.example.test", "now"),
    "nonames": ("ca", "/O=Peers Test No Names", None, "now"),
    # A subject common name that matches but a SAN extension that does not:
    # the common name must then be ignored.
    "cnbutsan": ("ca", "/CN=localhost", "DNS:other.example.test", "now"),
    "proxy": ("ca", "/CN=proxy.localhost", "DNS:localhost,IP:127.0.0.1", "now"),
    # Key usage for signing certificates only, and no extended key usage. Its
    # key is RSA (leaf-rsa.key): a TLS 1.2 server does not offer an ECDSA
    # certificate whose key usage leaves out signatures.
    "kucertsign": ("ca", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", "now",
                   {"keyUsage": "critical, keyCertSign", "extendedKeyUsage": None}),
    # Neither key usage nor extended key usage.
    "nousage": ("ca", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", "now",
                {"keyUsage": None, "extendedKeyUsage": None}),
    "clientauth": ("ca", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", "now",
                   {"extendedKeyUsage": "clientAuth"}),
    "anyeku": ("ca", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", "now",
               {"extendedKeyUsage": "anyExtendedKeyUsage"}),
    # A good leaf under an intermediate whose extended key usage is client
    # authentication only.
    "chainclient": ("interclient", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", "now"),
}

# Leaves whose key is leaf-rsa.key instead of leaf.key.
RSA_LEAVES = {"kucertsign"}

LEAF_EXTENSIONS = {
    "basicConstraints": "critical, CA:FALSE",
    "keyUsage": "critical, digitalSignature",
    "extendedKeyUsage": "serverAuth",
}

CA_EXT = """
[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[v3_ca_clientauth]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
"""

CA_CONFIG = """
[ca]
default_ca = test_ca

[test_ca]
dir = {dir}
database = {dir}/index-{name}.txt
new_certs_dir = {dir}/issued
rand_serial = yes
default_md = sha256
policy = anything
unique_subject = no
email_in_dn = no
copy_extensions = none
preserve = yes

[anything]
commonName = optional
organizationName = optional
"""

# PEM blocks a bundle reader must skip: another block type, a certificate
# block with headers, and a certificate block whose content is not a
# certificate.
JUNK_BLOCKS = """Text before any block is ignored.
-----BEGIN X509 CRL-----
bm90IGEgcmVhbCBDUkwgYnV0IGl0IGRvZXMgbm90IG1hdHRlcgo=
-----END X509 CRL-----
-----BEGIN CERTIFICATE-----
Proc-Type: 4,ENCRYPTED
DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF

{body}
-----END CERTIFICATE-----
-----BEGIN CERTIFICATE-----
dGhpcyBpcyBub3QgYSBjZXJ0aWZpY2F0ZQo=
-----END CERTIFICATE-----
"""


def run(*args, cwd):
    proc = subprocess.run([OPENSSL, *args], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (" ".join(args), proc.stderr.strip()))
    return proc.stdout


def stamp(moment):
    return moment.strftime("%Y%m%d%H%M%SZ")


def validity(kind):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    day = datetime.timedelta(days=1)
    if kind == "expired":
        return stamp(now - 30 * day), stamp(now - day)
    if kind == "notyet":
        return stamp(now + 30 * day), stamp(now + 60 * day)
    return stamp(now - day), stamp(now + 3650 * day)


def new_key(path, cwd, rsa=False):
    if rsa:
        run("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path,
            cwd=cwd)
    else:
        run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path,
            cwd=cwd)


def self_signed_ca(name, subject, cwd):
    new_key(name + ".key", cwd)
    run("req", "-x509", "-new", "-key", name + ".key", "-subj", subject, "-days", "3650",
        "-set_serial", "0x" + os.urandom(8).hex(), "-config", "ca_ext.cnf", "-extensions", "v3_ca",
        "-out", name + ".pem", cwd=cwd)


def sign(issuer, csr, subject, ext_section, kind, out, cwd):
    # A database of its own for each certificate, so that signings may run
    # at the same time.
    name = os.path.splitext(out)[0]
    write(os.path.join(cwd, "index-%s.txt" % name), "")
    write(os.path.join(cwd, "ca-%s.cnf" % name), CA_CONFIG.format(dir=cwd, name=name))
    start, end = validity(kind)
    run("ca", "-batch", "-notext", "-config", "ca-%s.cnf" % name, "-cert", issuer + ".pem",
        "-keyfile", issuer + ".key", "-in", csr, "-subj", subject, "-startdate", start,
        "-enddate", end, "-extfile", "ext.cnf", "-extensions", ext_section, "-out", out, cwd=cwd)


def leaf_extensions():
    text = [CA_EXT]
    for name, (_, _, san, _, *more) in LEAVES.items():
        text.append("[leaf_%s]" % name)
        extensions = dict(LEAF_EXTENSIONS, **(more[0] if more else {}))
        for key, value in extensions.items():
            if value is not None:
                text.append("%s = %s" % (key, value))
        if san:
            text.append("subjectAltName = " + san)
        text.append("")
    return "\n".join(text)


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def key_and_request(name, cwd, rsa=False):
    new_key(name + ".key", cwd, rsa)
    run("req", "-new", "-key", name + ".key", "-subj", "/CN=unused", "-out", name + ".csr", cwd=cwd)


def all_at_once(calls):
    """Runs each (function, *args) in a thread of its own; raises the first failure."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for future in [pool.submit(*call) for call in calls]:
            future.result()


def make(directory):
    directory = os.path.abspath(directory)
    os.makedirs(os.path.join(directory, "issued"), exist_ok=True)
    write(os.path.join(directory, "ca_ext.cnf"), CA_EXT)
    write(os.path.join(directory, "ext.cnf"), leaf_extensions())

    all_at_once([
        (self_signed_ca, "ca", "/O=Peers Test/CN=Peers Test Root CA", directory),
        (self_signed_ca, "ca2", "/O=Peers Test/CN=Peers Unrelated Root CA", directory),
        (key_and_request, "inter", directory),
        (key_and_request, "interclient", directory),
        (key_and_request, "leaf", directory),
        (key_and_request, "leaf-rsa", directory, True),
    ])
    all_at_once([
        (sign, "ca", "inter.csr", "/O=Peers Test/CN=Peers Test Intermediate CA", "v3_ca", "now",
         "inter.pem", directory),
        (sign, "ca", "interclient.csr", "/O=Peers Test/CN=Peers Test Client Intermediate CA",
         "v3_ca_clientauth", "now", "interclient.pem", directory),
    ])
    all_at_once([(sign, issuer, "leaf-rsa.csr" if name in RSA_LEAVES else "leaf.csr", subject,
                  "leaf_" + name, kind, name + ".pem", directory)
                 for name, (issuer, subject, _, kind, *_) in LEAVES.items()])

    # What a server presents: the leaf, then the intermediate.
    write(os.path.join(directory, "chain-full.pem"),
          read(os.path.join(directory, "chain.pem")) + read(os.path.join(directory, "inter.pem")))
    write(os.path.join(directory, "chainclient-full.pem"),
          read(os.path.join(directory, "chainclient.pem")) +
          read(os.path.join(directory, "interclient.pem")))

    ca_text = read(os.path.join(directory, "ca.pem"))
    ca_body = "".join(ca_text.strip().splitlines()[1:-1])
    junk = JUNK_BLOCKS.format(body=ca_body)
    write(os.path.join(directory, "bundle.pem"), junk + ca_text + "Text after the last block.\n")
    write(os.path.join(directory, "junk.pem"), junk)
    write(os.path.join(directory, "both-cas.pem"),
          ca_text + read(os.path.join(directory, "ca2.pem")))

    names = ["ca", "ca2", "inter", "interclient", "chain-full", "chainclient-full", "bundle",
             "junk", "both-cas", *LEAVES]
    paths = {name: os.path.join(directory, name + ".pem") for name in names}
    paths["key"] = os.path.join(directory, "leaf.key")
    paths["rsa-key"] = os.path.join(directory, "leaf-rsa.key")
    return paths


def main(argv):
    if len(argv) != 2:
        print("usage: certs.py DIR", file=sys.stderr)
        return 2
    for name, path in sorted(make(argv[1]).items()):
        print(name, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
