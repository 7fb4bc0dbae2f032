#!/usr/bin/python3
"""Independent readers of a Content-Disposition value: python-multipart's
header parser and the standard email parser. Prints JSON with the name and
filename parameters each of them reads."""
import email
import email.policy
import json
import sys

from multipart.multipart import parse_options_header

value = sys.argv[1]
_, options = parse_options_header(value.encode("utf-8"))
msg = email.message_from_string("Content-Disposition: " + value + "\n\n", policy=email.policy.compat32)
print(json.dumps({
    "multipart": {k.decode("utf-8"): v.decode("utf-8") for k, v in options.items()},
    "email": {"name": msg.get_param("name", header="content-disposition"),
              "filename": msg.get_param("filename", header="content-disposition")},
}))
