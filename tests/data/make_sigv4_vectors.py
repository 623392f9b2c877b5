#!/usr/bin/python3
"""Writes sigv4_vectors.json: Signature V4 answers for a handful of storage-client requests, computed by an
independent signer (botocore's S3SigV4Auth, Debian package python3-botocore) so the client's signer can be
checked offline. Run with Debian's interpreter: /usr/bin/python3 tests/data/make_sigv4_vectors.py

The client's rules are given to botocore as inputs where the two differ: the host header is the host name
without the port, and the path is the bucket and key percent-encoded once (slashes of the key kept)."""

import hashlib
import json
import os
from urllib.parse import quote, urlsplit

import botocore
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

ACCESS = "AKIDQUANDRELEXAMPLE"
SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYQUANDRELKEY"
REGION = "auto"

CASES = [
    {
        "name": "listing with prefix and delimiter",
        "endpoint": "https://acct123.r2.example.com",
        "bucket": "quandrel",
        "method": "GET",
        "key": None,
        "query": [["list-type", "2"], ["prefix", "inbox/"], ["delimiter", "/"]],
        "headers": {},
        "body": None,
        "time": "20240102T030405Z",
    },
    {
        "name": "listing page with a continuation token",
        "endpoint": "https://acct123.r2.example.com",
        "bucket": "quandrel",
        "method": "GET",
        "key": None,
        "query": [["list-type", "2"], ["prefix", ""], ["continuation-token", "1/ab+cd=="]],
        "headers": {},
        "body": None,
        "time": "20240102T030405Z",
    },
    {
        "name": "put with metadata headers",
        "endpoint": "https://acct123.r2.example.com",
        "bucket": "quandrel",
        "method": "PUT",
        "key": "inbox/report.pdf",
        "query": [],
        "headers": {
            "content-type": "application/octet-stream",
            "content-length": "12",
            "x-amz-meta-quandrel-device-id": "mac-7f3a",
            "x-amz-meta-quandrel-sig": "9b74c9897bac770ffc029102a200c5de9b74c9897bac770ffc029102a200c5de",
            "x-amz-meta-quandrel-uploaded-at": "2024-01-02T03:04:05Z",
            "x-amz-meta-quandrel-prompt": "  padded note%20here\t",
        },
        "body": "hello world\n",
        "time": "20240102T030405Z",
    },
    {
        "name": "copy of a key with a space",
        "endpoint": "https://acct123.r2.example.com",
        "bucket": "quandrel",
        "method": "PUT",
        "key": "archive/a b.txt",
        "query": [],
        "headers": {"x-amz-copy-source": "/quandrel/done/a%20b.txt"},
        "body": None,
        "time": "20240229T235959Z",
    },
    {
        "name": "multipart start",
        "endpoint": "https://acct123.r2.example.com",
        "bucket": "quandrel",
        "method": "POST",
        "key": "outbox/big.bin",
        "query": [["uploads", ""]],
        "headers": {"content-type": "application/octet-stream", "x-amz-meta-quandrel-kind": "screenshot"},
        "body": None,
        "time": "20240102T030405Z",
    },
    {
        "name": "multipart part",
        "endpoint": "https://acct123.r2.example.com",
        "bucket": "quandrel",
        "method": "PUT",
        "key": "outbox/big.bin",
        "query": [["uploadId", "2~Abc_def.ghi-JKL"], ["partNumber", "2"]],
        "headers": {"content-type": "application/octet-stream", "content-length": "19"},
        "body": "second part's bytes",
        "time": "20240102T030406Z",
    },
    {
        "name": "multipart completion",
        "endpoint": "https://acct123.r2.example.com",
        "bucket": "quandrel",
        "method": "POST",
        "key": "outbox/big.bin",
        "query": [["uploadId", "2~Abc_def.ghi-JKL"]],
        "headers": {"content-type": "application/xml", "content-length": "159"},
        "body": "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>a1</ETag></Part>"
                "<Part><PartNumber>2</PartNumber><ETag>b2</ETag></Part></CompleteMultipartUpload>",
        "time": "20240102T030407Z",
    },
    {
        "name": "key with spaces and non-ASCII letters",
        "endpoint": "https://acct123.r2.example.com",
        "bucket": "quandrel",
        "method": "GET",
        "key": "inbox/Café menü/naïve plan ✓.txt",
        "query": [],
        "headers": {},
        "body": None,
        "time": "20241231T235959Z",
    },
    {
        "name": "endpoint with a port",
        "endpoint": "http://127.0.0.1:9000/ignored/path?x=1",
        "bucket": "test-bucket",
        "method": "DELETE",
        "key": "inbox/old.txt",
        "query": [],
        "headers": {},
        "body": None,
        "time": "20240102T030405Z",
    },
    {
        "name": "bucket with a slash and header names differing in case",
        "endpoint": "https://acct123.r2.example.com",
        "bucket": "a/b",
        "method": "GET",
        "key": "",
        "query": [],
        "headers": {"X-Amz-Meta-Dup": "first", "x-amz-meta-dup": "second"},
        "body": None,
        "time": "20240102T030405Z",
    },
]


def sign(case):
    parts = urlsplit(case["endpoint"])
    path = "/" + quote(case["bucket"], safe="~")
    if case["key"] is not None:
        path += "/" + quote(case["key"], safe="/~")
    netloc = parts.hostname + (f":{parts.port}" if parts.port else "")
    url = f"{parts.scheme}://{netloc}{path}"

    body = case["body"].encode() if case["body"] is not None else b""
    assert case["headers"].get("content-length", str(len(body))) == str(len(body))
    request = AWSRequest(method=case["method"], url=url, data=body, params=[tuple(p) for p in case["query"]])
    # Insertion order decides the order of merged values; the client joins in its map's order (byte order of
    # the names as written), so the case-differing pair is given in that order.
    for name in sorted(case["headers"]):
        request.headers[name] = case["headers"][name]
    request.headers["host"] = parts.hostname
    request.headers["x-amz-date"] = case["time"]
    request.context["timestamp"] = case["time"]

    auth = S3SigV4Auth(Credentials(ACCESS, SECRET), "s3", REGION)
    payload = auth.payload(request)
    assert payload == hashlib.sha256(body).hexdigest()
    request.headers["X-Amz-Content-SHA256"] = payload
    canonical = auth.canonical_request(request)
    to_sign = auth.string_to_sign(request, canonical)
    signature = auth.signature(to_sign, request)
    signed_names = canonical.split("\n")[-2]
    scope = auth.credential_scope(request)
    query = auth.canonical_query_string(request)

    return {
        **case,
        "expected": {
            "url": url + ("?" + query if query else ""),
            "host": parts.hostname,
            "payloadHash": payload,
            "canonicalRequest": canonical,
            "stringToSign": to_sign,
            "signature": signature,
            "authorization": f"AWS4-HMAC-SHA256 Credential={ACCESS}/{scope}, SignedHeaders={signed_names}, "
                             f"Signature={signature}",
        },
    }


def main():
    document = {
        "about": "Signature V4 vectors computed by botocore " + botocore.__version__ +
                 " (Debian python3-botocore) with tests/data/make_sigv4_vectors.py; re-run that script to remake.",
        "accessKey": ACCESS,
        "secretKey": SECRET,
        "region": REGION,
        "cases": [sign(case) for case in CASES],
    }
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sigv4_vectors.json")
    with open(target, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=2, ensure_ascii=False)
        out.write("\n")


if __name__ == "__main__":
    main()
