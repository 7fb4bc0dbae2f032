#!/usr/bin/env python3
"""Seed corpora of the settings and file-open socket fuzz targets: make_seeds.py <target> <folder>."""
import os
import struct
import sys

CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<config>
    <Multisampling>%s</Multisampling>
    <SSAO>True</SSAO>
    <DebugContext>False</DebugContext>
    <GammaCorrection>false</GammaCorrection>
    <ShowMainToolbar>True</ShowMainToolbar>
    <ShowOpenWithToolbar>0</ShowOpenWithToolbar>
    <DisableP3DWarning>True</DisableP3DWarning>
    <OpenWith>
        <Item>
            <Title>MeshLab</Title>
            <Description>Open current model with MeshLab</Description>
            <Command>meshlab</Command>
            <Params>"%%{FilePath}"</Params>
            <Toolbar>True</Toolbar>
        </Item>
        %s
    </OpenWith>
</config>
"""


def config_seeds():
    return {
        "full": CONFIG % ("4", ""),
        "two_items": CONFIG % ("16", "<Item><Title>A &amp; B</Title><Other><x/></Other><Toolbar>no</Toolbar></Item>"),
        "negative": CONFIG % ("-3", "<Junk/>"),
        "truncated": (CONFIG % ("2", ""))[:300],
        "entities": CONFIG % ("&#52;", "<Item><Title>&#x263a;&lt;&gt;</Title><![CDATA[x]]></Item>"),
        "empty_list": "<config><OpenWith/></config>",
        "nested": "<config><Outer><Multisampling>8</Multisampling></Outer></config>",
        "not_xml": "Multisampling=4\n",
    }


def ini_part(ini, keys=""):
    data = ini.encode()
    return struct.pack("<H", len(data)) + data + keys.encode()


def commonconfig_seeds():
    deploy = ("[Deployment]\nbucket_name=scans\nurl_host=storage.example.test\nregion=eu-west-1\n"
              "access_key_id=AKIDEXAMPLE\nemail_qiv=a@b.test\nemail_qiv_tier=t@b.test\nlink_info=http://x.test\n")
    return {
        "language": ini_part("[General]\nLanguage=de_DE\ngpu_allow_cpu=true\n"),
        "deployment": ini_part("Language=en\n" + deploy, "[General]\nsecret_access_key=wJalrXUtnFEMI/K7MDENG\n"),
        "quoted": ini_part('Language="zh_CN"\n[Deployment]\nbucket_name="a,b"\nurl_host=@Variant(\\0\\0\\0\\x7f)\n'),
        "escapes": ini_part("Language=\\x00e9\\n\n[Deployment]\nregion=%U00E9\n", "secret_access_key=@ByteArray(abc)\n"),
        "broken": ini_part("[Deployment\nbucket_name\n=\n;comment\n"),
        "empty": ini_part(""),
    }


def msg(text):
    data = text.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


def ipc_seeds():
    return {
        "one": bytes([255]) + msg("/home/user/scan.ply"),
        "pieces": bytes([0]) + msg("/a.obj") + msg("/b.stl"),
        "null_and_empty": bytes([3]) + struct.pack(">I", 0xFFFFFFFF) + msg("") + msg("/c.xyz"),
        "odd": bytes([7]) + msg("/ok") + struct.pack(">I", 3) + b"abc",
        "too_long": bytes([100]) + struct.pack(">I", 64 * 1024 + 2) + b"\0" * 64,
        "surrogates": bytes([1]) + msg("/\U0001F600/\u00e9.ply"),
        "incomplete": bytes([10]) + struct.pack(">I", 40) + b"\0/\0a",
    }


def main():
    target, folder = sys.argv[1], sys.argv[2]
    seeds = {"config_xml_fuzzer": config_seeds, "commonconfig_ini_fuzzer": commonconfig_seeds,
             "ipc_framing_fuzzer": ipc_seeds}[target]()
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)


if __name__ == "__main__":
    main()
