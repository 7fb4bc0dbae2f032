#!/usr/bin/python3
"""Reads one object back from the loopback storage with botocore (an independent client).

    s3_get_botocore.py <https://127.0.0.1:port> <ca.pem> <bucket> <key> <output file>

Path-style addressing, key pair S3RVER / S3RVER, region us-east-1.
"""
import sys

import botocore.session
from botocore.config import Config

endpoint, ca, bucket, key, out = sys.argv[1:6]
client = botocore.session.get_session().create_client(
    "s3", endpoint_url=endpoint, aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER",
    region_name="us-east-1", verify=ca, config=Config(s3={"addressing_style": "path"}, signature_version="s3v4"))
body = client.get_object(Bucket=bucket, Key=key)["Body"].read()
open(out, "wb").write(body)
