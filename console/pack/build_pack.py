#!/usr/bin/env python3
"""Builds a console language pack (lang%04X.xrs): a zip archive holding

  pack.xml     the string table and the cursors (id, file, hot spot)
  *.xrc        the dialogs and menus from xrc/, menu items renamed to the toolkit's ids
  images.xrc   one wxIcon / wxBitmap object per picture, named by its id ("148", "148-16")
  icons/, bitmaps/, cursors/   the pictures, drawn by draw_images.py

Usage: build_pack.py --ids packcommandids.def --output lang0409.xrs
"""

import argparse
import io
import os
import re
import sys
import xml.etree.ElementTree as ET
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import draw_images  # noqa: E402

# A fixed time stamp keeps the archive the same from build to build.
STAMP = (2027, 1, 1, 0, 0, 0)
XRC_HEADER = ('<?xml version="1.0" encoding="UTF-8"?>\n'
              '<resource xmlns="http://www.wxwidgets.org/wxxrc" version="2.5.3.0">\n')


def read_command_ids(path):
    ids = {}
    with open(path, encoding="utf-8") as f:
        for command, toolkit in re.findall(r"^PACK_COMMAND_ID\((\d+),\s*(\d+)\)", f.read(), re.M):
            ids[command] = toolkit
    if not ids:
        raise SystemExit("%s: no PACK_COMMAND_ID lines" % path)
    return ids


def map_menu_ids(text, ids):
    """Menu items are written with the console's command ids; the pack carries the toolkit's."""
    return re.sub(r'(<object class="wxMenuItem" name=")(\d+)(")',
                  lambda m: m.group(1) + ids.get(m.group(2), m.group(2)) + m.group(3), text)


def images_xrc():
    lines = [XRC_HEADER]
    for icon_id, (what, _) in sorted(draw_images.ICONS.items()):
        lines.append("  <!-- %s -->\n" % what)
        for size in draw_images.ICON_SIZES.get(icon_id, draw_images.DEFAULT_ICON_SIZES):
            # The plain id is the standard size (32 by 32); other sizes add "-<size>".
            name = str(icon_id) if size == 32 else "%d-%d" % (icon_id, size)
            lines.append('  <object class="wxIcon" name="%s">icons/%d-%d.png</object>\n' % (name, icon_id, size))
    for bitmap_id, (what, _) in sorted(draw_images.BITMAPS.items()):
        lines.append("  <!-- %s -->\n" % what)
        lines.append('  <object class="wxBitmap" name="%d">bitmaps/%d.png</object>\n' % (bitmap_id, bitmap_id))
    lines.append("</resource>\n")
    return "".join(lines)


def pack_xml(strings_path):
    table = ET.parse(strings_path).getroot()
    pack = ET.Element("pack")
    strings = ET.SubElement(pack, "strings")
    seen = set()
    for s in table.iter("string"):
        sid = s.get("id")
        if not sid or not sid.isdigit() or sid in seen:
            raise SystemExit("%s: bad or repeated string id %r" % (strings_path, sid))
        seen.add(sid)
        ET.SubElement(strings, "string", id=sid).text = s.text or ""
    cursors = ET.SubElement(pack, "cursors")
    x, y = draw_images.LINK_CURSOR_HOTSPOT
    ET.SubElement(cursors, "cursor", id="1031", file="cursors/1031.png", x=str(x), y=str(y))
    out = io.BytesIO()
    ET.ElementTree(pack).write(out, encoding="UTF-8", xml_declaration=True)
    return out.getvalue()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ids", required=True, help="packcommandids.def")
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    ids = read_command_ids(args.ids)
    entries = [("pack.xml", pack_xml(os.path.join(HERE, "strings.xml")))]
    xrc_dir = os.path.join(HERE, "xrc")
    for name in sorted(os.listdir(xrc_dir)):
        if name.endswith(".xrc"):
            with open(os.path.join(xrc_dir, name), encoding="utf-8") as f:
                text = map_menu_ids(f.read(), ids)
            ET.fromstring(text.encode("utf-8"))  # refuse a source that is not well-formed
            entries.append((name, text.encode("utf-8")))
    entries.append(("images.xrc", images_xrc().encode("utf-8")))
    entries += list(draw_images.icon_files()) + list(draw_images.bitmap_files()) + list(draw_images.cursor_files())

    temporary = args.output + ".tmp"
    with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    os.replace(temporary, args.output)


if __name__ == "__main__":
    main()
