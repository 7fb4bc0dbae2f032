#!/usr/bin/env python3
"""Seed corpora of the object-storage and mail reply fuzz targets: make_seeds.py <target> <folder>."""
import os
import struct
import sys


def s3_seeds():
    return {
        "no_such_key": '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>NoSuchKey</Code>'
                       "<Message>The specified key does not exist.</Message><Key>a/b.ply</Key>"
                       "<RequestId>4442587FB7D0A2F9</RequestId></Error>",
        "no_such_bucket": "<Error><Code>NoSuchBucket</Code><Message>gone</Message><BucketName>x</BucketName></Error>",
        "signature": "<Error><Code>SignatureDoesNotMatch</Code><Message>m</Message>"
                     "<StringToSign>AWS4-HMAC-SHA256\n20240101T000000Z\n20240101/eu/s3/aws4_request\nabc</StringToSign>"
                     "<CanonicalRequest>GET\n/\n\nhost:x\n\nhost\nUNSIGNED</CanonicalRequest></Error>",
        "location": '<?xml version="1.0"?><LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
                    "eu-west-1</LocationConstraint>",
        "entities": "<Error><Code>A&amp;B</Code><Message><![CDATA[<x>]]>&#x263a;</Message></Error>",
        "nested": "<Error><Code>X<Inner>y</Inner>Z</Code><Code>second</Code></Error>",
        "broken": "<Error><Code>NoSuchKey</Cod",
        "html": "<html><body>502 Bad Gateway</body></html>",
        "doctype": '<!DOCTYPE r [<!ENTITY e "NoSuchKey">]><Error><Code>&e;</Code></Error>',
        "markup": "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- note --><Error a='1' b=\"&lt;2&gt;\">"
                  "<Code >NoSuchKey</Code ><?pi data?><Message>one\r\ntwo&#65;&#x10000;<!-- x --> three</Message>"
                  "<Key/><Error>inner</Error>after</Error>\n",
    }


def smtp_seeds():
    # Piece size (1 byte), then the relay's whole side of the dialogue.
    ok = ["220 relay ready", "250-relay\r\n250 AUTH LOGIN", "250 relay", "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6",
          "235 ok", "250 sender ok", "250 rcpt ok", "354 go on", "250 queued", "221 bye"]

    def dialogue(replies, piece=0):
        return bytes([piece]) + "".join(r + "\r\n" for r in replies).encode()

    return {
        "accepted": dialogue(ok),
        "accepted_bytewise": dialogue(ok, 1),
        "multiline": dialogue(["220-a", "220-b", "220 c"] + ok[1:], 7),
        "refused_auth": dialogue(ok[:5] + ["535 authentication failed"]),
        "lf_only": bytes([0]) + "\n".join(ok).encode() + b"\n",
        "garbage": bytes([3]) + b"hello\r\n2\r\n22\r\n220x\r\n",
        "long_line": bytes([200]) + b"220-" + b"x" * 3000 + b"\r\n220 ok\r\n",
        "early_close": dialogue(ok[:3]),
    }


def main():
    target, folder = sys.argv[1], sys.argv[2]
    seeds = {"s3_reply_fuzzer": s3_seeds, "smtp_reply_fuzzer": smtp_seeds}[target]()
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)


if __name__ == "__main__":
    main()
