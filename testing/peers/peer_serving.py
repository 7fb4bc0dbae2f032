"""Serving loop shared by the loopback HTTPS peers of the tests.

A peer prints "PORT <n>" once it listens and serves until its standard input
ends (the test closes it to stop the peer)."""
import ssl
import sys
import threading


def serve_tls(server, cert, key, handshake_on_connect=True):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=handshake_on_connect)
    print("PORT %d" % server.server_address[1], flush=True)

    def wait_for_stdin_end():
        sys.stdin.buffer.read()
        server.shutdown()

    threading.Thread(target=wait_for_stdin_end, daemon=True).start()
    server.serve_forever()
