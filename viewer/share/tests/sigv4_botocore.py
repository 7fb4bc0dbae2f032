#!/usr/bin/python3
"""Signs requests with botocore's S3 Signature Version 4 signer at a frozen time.

Reads a JSON list from standard input, one object per request:
  {"method", "url", "headers": [[name, value], ...], "payload_b64",
   "region", "access_key", "secret_key", "timestamp": "YYYYmmddTHHMMSSZ"}
and writes a JSON list of {"authorization", "x_amz_date", "content_sha256"}.
"""

import base64
import datetime as real_datetime
import json
import sys
import types

import botocore.auth
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

# The client under test also signs its User-Agent header.
botocore.auth.SIGNED_HEADERS_BLACKLIST = []


def frozen_datetime_module(instant):
    class Frozen(real_datetime.datetime):
        @classmethod
        def utcnow(cls):
            return instant

    module = types.ModuleType("datetime")
    module.__dict__.update(real_datetime.__dict__)
    module.datetime = Frozen
    return module


def sign(case):
    instant = real_datetime.datetime.strptime(case["timestamp"], "%Y%m%dT%H%M%SZ")
    botocore.auth.datetime = frozen_datetime_module(instant)
    payload = base64.b64decode(case["payload_b64"])
    request = AWSRequest(method=case["method"], url=case["url"], data=payload)
    for name, value in case["headers"]:
        request.headers[name] = value
    request.context["payload_signing_enabled"] = True
    signer = S3SigV4Auth(Credentials(case["access_key"], case["secret_key"]), "s3", case["region"])
    signer.add_auth(request)
    return {
        "authorization": request.headers["Authorization"],
        "x_amz_date": request.headers["X-Amz-Date"],
        "content_sha256": request.headers["X-Amz-Content-SHA256"],
    }


def main():
    cases = json.load(sys.stdin)
    json.dump([sign(c) for c in cases], sys.stdout)


if __name__ == "__main__":
    main()
