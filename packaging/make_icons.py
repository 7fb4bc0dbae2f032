#!/usr/bin/python3
"""Makes the hicolor icon sizes of the viewer from its application icon."""
import pathlib
from PIL import Image

here = pathlib.Path(__file__).resolve().parent
source = here.parent / "viewer/ui/resources/UI/icons/application.png"
image = Image.open(source).convert("RGBA")
for size in (16, 32, 48, 64, 128, 256):
    out = here / "icons" / f"{size}x{size}" / "qiv-viewer.png"
    out.parent.mkdir(parents=True, exist_ok=True)
    image.resize((size, size), Image.LANCZOS).save(out, optimize=True)
