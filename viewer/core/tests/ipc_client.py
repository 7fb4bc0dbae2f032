#!/usr/bin/python3
"""Independent client of the viewer's file-open socket.

Messages are Qt data-stream QStrings: a big-endian 32-bit byte length
(0xFFFFFFFF for a null string), then UTF-16BE text.

usage: ipc_client.py SOCKET MODE [ARGS...]
  send P...        one connection, all paths in a single write
  split P          one path in two writes, 300 ms apart
  two A B          client 1 sends A and stays; client 2 sends B; reports whether 1 was closed
  raw HEX          writes raw bytes, then reports whether the server closed the connection
  null P           a null string, then P, on one connection
  hold A B         one connection: part of A, a pause of 1.5 s, the rest of A, then B;
                   reports whether the server closed it
"""
import socket
import struct
import sys
import time


def encode(text):
    data = text.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def closed_by_peer(s, timeout):
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def main():
    path, mode, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    if mode == "send":
        s = connect(path)
        s.sendall(b"".join(encode(a) for a in args))
        time.sleep(0.2)
        s.close()
    elif mode == "split":
        msg = encode(args[0])
        s = connect(path)
        s.sendall(msg[:3])
        time.sleep(0.3)
        s.sendall(msg[3:9])
        time.sleep(0.3)
        s.sendall(msg[9:])
        time.sleep(0.2)
        s.close()
    elif mode == "two":
        c1 = connect(path)
        c1.sendall(encode(args[0]))
        time.sleep(0.3)
        first_open = not closed_by_peer(c1, 0.2)
        c2 = connect(path)
        c2.sendall(encode(args[1]))
        print("first-open-before=%d" % first_open)
        print("first-closed-after=%d" % closed_by_peer(c1, 3.0))
        time.sleep(0.2)
        c2.close()
        c1.close()
    elif mode == "raw":
        s = connect(path)
        try:
            s.sendall(bytes.fromhex(args[0]))
        except BrokenPipeError:
            pass
        print("closed=%d" % closed_by_peer(s, 1.5))
        s.close()
    elif mode == "null":
        s = connect(path)
        s.sendall(struct.pack(">I", 0xFFFFFFFF) + encode(args[0]))
        print("closed=%d" % closed_by_peer(s, 0.5))
        s.close()
    elif mode == "hold":
        msg = encode(args[0])
        s = connect(path)
        s.sendall(msg[:5])
        time.sleep(1.5)
        s.sendall(msg[5:])
        time.sleep(0.3)
        try:
            s.sendall(encode(args[1]))
        except BrokenPipeError:
            pass
        print("closed=%d" % closed_by_peer(s, 0.5))
        s.close()
    else:
        sys.exit("unknown mode " + mode)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
