#!/usr/bin/python3
"""Mail relay on loopback for the network tests: SMTP over implicit TLS.

    smtp_peer.py --cert server.pem --key server.key --log events.jsonl
                 [--mode relay|fragmented|close-after-greeting|silent]
                 [--user NAME --password PASS]

Listens on 127.0.0.1 on an ephemeral port, prints "PORT <n>" once ready and
runs until its standard input closes. Every event is appended to the log as one
JSON object per line.

Modes:
  relay                 aiosmtpd with AUTH LOGIN checked against --user/--password.
  fragmented            a scripted relay that accepts everything and writes each
                        reply in several TLS records (lines split mid-way).
  close-after-greeting  greets, reads one command, closes the connection.
  silent                completes the TLS handshake and never answers.

For every accepted message the "data" event holds the raw message (base64, as
received after the data terminator, dot-stuffing removed) and a summary made
by Python's email parser.
"""

import argparse
import asyncio
import base64
import email
import email.policy
import json
import ssl
import sys
import threading

LOG = None
LOCK = threading.Lock()


def log_event(**event):
    with LOCK:
        with open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps(event) + "\n")


def summarize(raw: bytes) -> dict:
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    parts = []
    for part in (msg.iter_parts() if msg.is_multipart() else []):
        payload = part.get_payload(decode=True) or b""
        parts.append({
            "content_type": part.get_content_type(),
            "charset": part.get_param("charset"),
            "filename": part.get_filename(),
            "disposition": part.get_content_disposition(),
            "cte": part.get("Content-Transfer-Encoding"),
            "payload_b64": base64.b64encode(payload).decode("ascii"),
            "defects": [type(d).__name__ for d in part.defects],
        })
    return {
        "to": msg.get("To"),
        "from": msg.get("From"),
        "subject": msg.get("Subject"),
        "mime_version": msg.get("MIME-Version"),
        "content_type": msg.get_content_type(),
        "boundary": msg.get_boundary(),
        "multipart": msg.is_multipart(),
        "defects": [type(d).__name__ for d in msg.defects],
        "parts": parts,
    }


def data_event(raw: bytes):
    log_event(event="data", raw=base64.b64encode(raw).decode("ascii"), parsed=summarize(raw))


# ---------------------------------------------------------------- aiosmtpd relay

class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        log_event(event="ehlo", arg=hostname)
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        log_event(event="mail", arg=address)
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        log_event(event="rcpt", arg=address)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        data_event(envelope.original_content or envelope.content)
        return "250 Message accepted for delivery"

    async def handle_QUIT(self, server, session, envelope):
        log_event(event="quit")
        return "221 Bye"


def make_authenticator(user: str, password: str):
    from aiosmtpd.smtp import AuthResult, LoginPassword

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        login = auth_data.login.decode("utf-8", "replace") if isinstance(auth_data, LoginPassword) else None
        log_event(event="auth", mechanism=mechanism, login=login, ok=ok)
        return AuthResult(success=ok, handled=False)

    return authenticator


async def start_relay(loop, ctx, args):
    from aiosmtpd.smtp import SMTP

    handler = Handler()
    authenticator = make_authenticator(args.user, args.password)

    def factory():
        # The whole connection is TLS, so AUTH needs no STARTTLS first.
        return SMTP(handler, hostname="relay.localhost", authenticator=authenticator,
                    auth_require_tls=False, loop=loop)

    return await loop.create_server(factory, host="127.0.0.1", port=0, ssl=ctx)


# ---------------------------------------------------------------- scripted relays

async def write_fragmented(writer, text: str):
    """Writes a reply in pieces, each flushed as its own TLS record."""
    data = text.encode()
    cut1 = max(1, len(data) // 3)
    cut2 = max(cut1 + 1, 2 * len(data) // 3)
    for piece in (data[:cut1], data[cut1:cut2], data[cut2:]):
        if piece:
            writer.write(piece)
            await writer.drain()
            await asyncio.sleep(0.03)


async def fragmented_session(reader, writer):
    reply = write_fragmented
    await reply(writer, "220 relay.localhost ESMTP\r\n")
    while True:
        line = await reader.readline()
        if not line:
            break
        text = line.decode("utf-8", "replace").rstrip("\r\n")
        log_event(event="line", text=text)
        verb = text.split(" ", 1)[0].upper()
        if verb == "EHLO":
            await reply(writer, "250-relay.localhost\r\n250-8BITMIME\r\n250 AUTH LOGIN\r\n")
        elif verb == "AUTH":
            await reply(writer, "334 VXNlcm5hbWU6\r\n")
            log_event(event="line", text=(await reader.readline()).decode().rstrip("\r\n"))
            await reply(writer, "334 UGFzc3dvcmQ6\r\n")
            log_event(event="line", text=(await reader.readline()).decode().rstrip("\r\n"))
            await reply(writer, "235 2.7.0 Authentication successful\r\n")
        elif verb in ("MAIL", "RCPT"):
            await reply(writer, "250 OK\r\n")
        elif verb == "DATA":
            await reply(writer, "354 End data with <CR><LF>.<CR><LF>\r\n")
            raw = b""
            while True:
                chunk = await reader.readline()
                if not chunk or chunk == b".\r\n":
                    break
                raw += chunk[1:] if chunk.startswith(b".") else chunk
            data_event(raw)
            await reply(writer, "250 OK queued\r\n")
        elif verb == "QUIT":
            log_event(event="quit")
            await reply(writer, "221 Bye\r\n")
            break
        else:
            await reply(writer, "502 Command not implemented\r\n")
    writer.close()


async def close_after_greeting_session(reader, writer):
    writer.write(b"220 relay.localhost ESMTP\r\n")
    await writer.drain()
    line = await reader.readline()
    log_event(event="line", text=line.decode("utf-8", "replace").rstrip("\r\n"))
    log_event(event="closed")
    writer.close()


async def silent_session(reader, writer):
    log_event(event="connected")
    await reader.read()  # until the client goes away
    writer.close()


SCRIPTED = {
    "fragmented": fragmented_session,
    "close-after-greeting": close_after_greeting_session,
    "silent": silent_session,
}


def main():
    global LOG
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--mode", default="relay", choices=["relay"] + sorted(SCRIPTED))
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    args = parser.parse_args()
    LOG = args.log
    open(LOG, "w").close()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    if args.mode == "relay":
        server = loop.run_until_complete(start_relay(loop, ctx, args))
    else:
        server = loop.run_until_complete(
            asyncio.start_server(SCRIPTED[args.mode], host="127.0.0.1", port=0, ssl=ctx))
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)

    def wait_for_stdin_end():
        sys.stdin.buffer.read()
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=wait_for_stdin_end, daemon=True).start()
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
