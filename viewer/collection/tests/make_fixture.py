#!/usr/bin/python3
"""Builds collection fixtures independently of the viewer's code.

    make_fixture.py <collection folder> <kind>

kinds:
  folders   scan folders as the scanning program leaves them, no database
  legacy    an older qiv.sql (DATA without the five later columns, TIMING
            without MODE and GROUP_COUNT) with rows in each CLOSED state
  unsafe    a current database whose FOLDER values try to leave the collection
  trigger   a current database whose inserts of viewer models fail
  export    a current database with finished, open, reprocessing and
            folder-less scans whose folders hold nested, empty, mixed-case
            and multi-chunk files, thumbnails and badges
"""
import configparser
import os
import random
import sqlite3
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../..", "scripts"))
from png_writer import write_png  # noqa: E402

root, kind = sys.argv[1], sys.argv[2]
os.makedirs(root, exist_ok=True)


def current_schema(path):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE DATA (ID INTEGER PRIMARY KEY AUTOINCREMENT, CREATED datetime, FOLDER text NOT NULL, "
               "NAME text DEFAULT 'New Model',SERIALNUMBER text DEFAULT 'unknown',CLOSED int DEFAULT 0, "
               "P3DURL text, SKETCHFABURL text, SPEED int DEFAULT 0, DISTANCE real DEFAULT 0, SIDES int DEFAULT 0, "
               "UNIQUE (FOLDER) ON CONFLICT FAIL);")
    db.execute("CREATE TABLE TIMING (ID INTEGER PRIMARY KEY AUTOINCREMENT, CREATED datetime, DISTANCE INTEGER, "
               "IDENTIFIER INTEGER, SECONDS INTEGER, MODE int DEFAULT -1, GROUP_COUNT int DEFAULT -1);")
    db.commit()


def write(base, relative, data):
    path = os.path.join(base, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").write(data)


def png(w, h, colour):
    import tempfile
    with tempfile.NamedTemporaryFile(suffix=".png", delete=False) as f:
        name = f.name
    write_png(name, w, h, lambda x, y: colour)
    data = open(name, "rb").read()
    os.unlink(name)
    return data


def scan(name, speed=None, y=None, z=None, sides=0, texture=True, mesh=False, thumbs=()):
    base = os.path.join(root, name)
    os.makedirs(os.path.join(base, "input", "texture"), exist_ok=True)
    os.makedirs(os.path.join(base, "output"), exist_ok=True)
    for d in ("ttmc", "pcls"):
        os.makedirs(os.path.join(base, d), exist_ok=True)
        open(os.path.join(base, d, "raw.bin"), "wb").write(b"raw")
    if speed is not None:
        os.makedirs(os.path.join(base, "lttc"), exist_ok=True)
        open(os.path.join(base, "lttc", "laser_ttc_numbers.txt"), "w").write(speed)
    if y is not None:
        ini = configparser.ConfigParser()
        ini["General"] = {"rot_center_y": str(y), "rot_center_z": str(z)}
        # Keys outside any group: Qt's INI reader keeps them in [General].
        with open(os.path.join(base, "input", "1_description.ini"), "w") as f:
            ini.write(f)
    for side in range(2, sides + 1):
        open(os.path.join(base, "input", "%d_description.ini" % side), "w").write("[General]\n")
    if texture:
        open(os.path.join(base, "input", "texture", "1_0.png"), "wb").write(b"\x89PNG texture")
    if mesh:
        open(os.path.join(base, "output", "mesh.obj"), "w").write("v 0 0 0\n")
    for t in thumbs:
        open(os.path.join(base, "output", t), "wb").write(b"thumb")


if kind == "folders":
    scan("scan_ABC123_01.02.2020-10.11.12.345", speed="7\n", y=3, z=4, sides=3)
    scan("scan_ABC123_01.02.2020-10.11.12", speed="12\n", texture=True)
    scan("Scan_x_01.02.2020-10.11.12")
    scan("scan_ABC")
    scan("scan_file_02.03.2021-11.12.13.456", speed="", texture=False, mesh=True)
elif kind == "legacy":
    scan("scan_S1_01.02.2020-10.11.12", speed="3", y=6, z=8, sides=2, mesh=True)
    scan("scan_S2_01.02.2020-10.11.13", speed="5", y=1, z=1, sides=4)
    scan("scan_S3_01.02.2020-10.11.14", speed="4", y=1, z=1, sides=4)
    db = sqlite3.connect(os.path.join(root, "qiv.sql"))
    db.execute("CREATE TABLE DATA (ID INTEGER PRIMARY KEY AUTOINCREMENT, CREATED datetime, FOLDER text NOT NULL, "
               "NAME text DEFAULT 'New Model',SERIALNUMBER text DEFAULT 'unknown',CLOSED int DEFAULT 0, "
               "UNIQUE (FOLDER) ON CONFLICT FAIL);")
    db.execute("CREATE TABLE TIMING (ID INTEGER PRIMARY KEY AUTOINCREMENT, CREATED datetime, DISTANCE INTEGER, "
               "IDENTIFIER INTEGER, SECONDS INTEGER);")
    rows = [("2020-02-01T10:11:12.000", "scan_S1_01.02.2020-10.11.12", "First", "S1", 1),
            ("2020-02-01T10:11:13.000", "scan_S2_01.02.2020-10.11.13", "Open one", "S2", 0),
            ("2020-02-01T10:11:14.000", "scan_S3_01.02.2020-10.11.14", "Again", "S3", -1)]
    db.executemany("INSERT INTO DATA (CREATED,FOLDER,NAME,SERIALNUMBER,CLOSED) VALUES (?,?,?,?,?)", rows)
    db.execute("INSERT INTO TIMING (CREATED,DISTANCE,IDENTIFIER,SECONDS) VALUES ('2020-02-01T10:00:00',1,2,3)")
    db.commit()
elif kind in ("unsafe", "trigger"):
    db = sqlite3.connect(os.path.join(root, "qiv.sql"))
    db.execute("CREATE TABLE DATA (ID INTEGER PRIMARY KEY AUTOINCREMENT, CREATED datetime, FOLDER text NOT NULL, "
               "NAME text DEFAULT 'New Model',SERIALNUMBER text DEFAULT 'unknown',CLOSED int DEFAULT 0, "
               "P3DURL text, SKETCHFABURL text, SPEED int DEFAULT 0, DISTANCE real DEFAULT 0, SIDES int DEFAULT 0, "
               "UNIQUE (FOLDER) ON CONFLICT FAIL);")
    db.execute("CREATE TABLE TIMING (ID INTEGER PRIMARY KEY AUTOINCREMENT, CREATED datetime, DISTANCE INTEGER, "
               "IDENTIFIER INTEGER, SECONDS INTEGER, MODE int DEFAULT -1, GROUP_COUNT int DEFAULT -1);")
    if kind == "unsafe":
        for folder in ("..", "../victim", "", ".", "/tmp", "sub/dir"):
            db.execute("INSERT INTO DATA (CREATED,FOLDER,CLOSED) VALUES ('2020-01-01T00:00:00',?,1)", (folder,))
        victim = os.path.join(root, "..", "victim")
        os.makedirs(os.path.join(victim, "input"), exist_ok=True)
        os.makedirs(os.path.join(victim, "lttc"), exist_ok=True)
        open(os.path.join(victim, "keep.txt"), "w").write("keep")
    else:
        db.execute("CREATE TRIGGER refuse BEFORE INSERT ON DATA WHEN NEW.SERIALNUMBER = 'file' "
                   "BEGIN SELECT RAISE(ABORT, 'refused by fixture'); END;")
    db.commit()
elif kind == "export":
    current_schema(os.path.join(root, "qiv.sql"))
    rand = random.Random(7)
    rows = [
        # CREATED, FOLDER, NAME, SERIAL, CLOSED, P3DURL, SKETCHFABURL, SPEED, DISTANCE, SIDES
        ("2021-05-04T10:00:00.125", "scan_AAA111_04.05.2021-10.00.00", "Bust", "AAA111", 1,
         "https://p3d.in/abc", "https://sketchfab.com/m/1", 2, 2.5, 3),
        ("2022-06-07T11:30:45.000", "scan_BBB222_07.06.2022-11.30.45", "Vase", "BBB222", 1, "", "", 0, 0.1, 1),
        ("2023-01-02T03:04:05.678", "scan_file_02.01.2023-03.04.05.678", "Imported", "file", 1, "", "", 0, 0.0, 0),
        ("2023-02-02T00:00:00.000", "scan_CCC333_02.02.2023-00.00.00", "Still open", "CCC333", 0, "", "", 0, 1.0, 2),
        ("2023-03-03T00:00:00.000", "scan_DDD444_03.03.2023-00.00.00", "Again", "DDD444", -1, "", "", 1, 1.5, 2),
        ("2020-01-01T00:00:00.000", "scan_EEE555_01.01.2020-00.00.00", "Gone", "EEE555", 1, "", "", 0, 0.0, 0),
    ]
    db = sqlite3.connect(os.path.join(root, "qiv.sql"))
    db.executemany("INSERT INTO DATA (CREATED,FOLDER,NAME,SERIALNUMBER,CLOSED,P3DURL,SKETCHFABURL,SPEED,DISTANCE,"
                   "SIDES) VALUES (?,?,?,?,?,?,?,?,?,?)", rows)
    db.commit()
    a = os.path.join(root, rows[0][1])
    write(a, "output/mesh.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    write(a, "output/thumbnail.png", png(120, 90, (200, 60, 60)))
    write(a, "output/B.txt", b"upper")
    write(a, "output/a.txt", b"lower")
    write(a, "output/empty.bin", b"")
    write(a, "input/texture/1_0.png", png(40, 30, (10, 10, 10)))
    # Larger than one read of the writer and barely compressible.
    write(a, "input/raw/cloud.bin", rand.randbytes(700_000))
    write(a, "input/Deep/er/still.txt", b"deep")
    write(a, "lttc/laser_ttc_numbers.txt", b"2\n")
    b = os.path.join(root, rows[1][1])
    write(b, "output/mesh.obj", b"v 0 0 0\n" * 5000)
    write(b, "output/thumbnail.png", png(160, 120, (60, 200, 60)))
    os.makedirs(os.path.join(root, rows[2][1]), exist_ok=True)  # an empty scan folder
    write(os.path.join(root, rows[3][1]), "input/1_description.ini", b"[General]\n")
    write(os.path.join(root, rows[4][1]), "output/mesh.obj", b"v 0 0 0\n")
else:
    sys.exit("unknown kind " + kind)
