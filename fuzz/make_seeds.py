#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/ (all but those of
device_answers and receiver_channel, which the targets record themselves: see README.md).

Seeds are kept in the tree; this script documents how each was made and makes them again
(run it from anywhere; it writes next to itself). Targets that read their input through
libFuzzer's FuzzedDataProvider take strings from the front (a backslash followed by
another character ends a string, two backslashes are one) and numbers from the back.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def fdp_string(data):
    """A string as ConsumeRandomLengthString reads it."""
    if isinstance(data, str):
        data = data.encode("latin-1")
    return data.replace(b"\\", b"\\\\") + b"\\ "


def fdp_tail(*numbers):
    """Integral values in the order the target consumes them, as (value, byte count)."""
    out = b""
    for value, size in numbers:
        # The first byte taken from the back is the most significant one.
        out = value.to_bytes(size, "little") + out
    return out


# ---- Report descriptors (the devices' own and their neighbours') ----
MOUSE_VENDOR = bytes([
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0x75, 0x08, 0x95, 0x06, 0x15,
    0x00, 0x26, 0xFF, 0x00, 0x09, 0x01, 0x81, 0x00, 0x09, 0x01, 0x91, 0x00, 0xC0, 0x06,
    0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x11, 0x75, 0x08, 0x95, 0x13, 0x15, 0x00,
    0x26, 0xFF, 0x00, 0x09, 0x02, 0x81, 0x00, 0x09, 0x02, 0x91, 0x00, 0xC0])
PAGE_FF43 = bytes([0x06, 0x43, 0xFF, 0x0A, 0x02, 0x03, 0xA1, 0x01, 0x85, 0x11, 0x75, 0x08,
                   0x95, 0x13, 0x09, 0x02, 0x81, 0x00, 0x09, 0x02, 0x91, 0x00, 0xC0])
NO_REPORT_IDS = bytes([0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x3F,
                       0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0])
BOOTLOADER = bytes([0x06, 0xB0, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x20, 0x15,
                    0x00, 0x26, 0xFF, 0x00, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02,
                    0xC0])
BOOT_MOUSE = bytes([
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01,
    0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01,
    0x75, 0x05, 0x81, 0x03, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F,
    0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0])
# Consumer keys with 32-bit (extended) usages and a push/pop of the globals.
CONSUMER = bytes([
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03, 0xA4, 0x19, 0x00, 0x2A, 0x3C, 0x02,
    0x15, 0x00, 0x26, 0x3C, 0x02, 0x75, 0x10, 0x95, 0x02, 0x81, 0x00, 0xB4, 0x1B, 0x01,
    0x00, 0x09, 0x00, 0x2B, 0x08, 0x00, 0x09, 0x00, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
    0xC0])
DESCRIPTORS = {"mouse-vendor": MOUSE_VENDOR, "page-ff43": PAGE_FF43,
               "no-report-ids": NO_REPORT_IDS, "bootloader": BOOTLOADER,
               "boot-mouse": BOOT_MOUSE, "consumer": CONSUMER}
for name, d in DESCRIPTORS.items():
    write("report_descriptor", name, d)

# ---- hidraw node: sysfs texts, the descriptor, then reports ----
def hidraw_seed(descriptor, reports, hid_id="0003:00001209:0000A7E0", bus_uevent=""):
    out = fdp_string(bus_uevent)
    out += fdp_string("Arvex Tessaro") + fdp_string("8A3C5E01") + fdp_string("0302\n")
    out += fdp_string("DRIVER=hid-generic\nHID_ID=%s\nHID_NAME=Kestova Arvex Tessaro\n"
                      "HID_PHYS=usb-0000:00:14.0-1/input2\nHID_UNIQ=\n" % hid_id)
    out += fdp_string("MAJOR=241\nMINOR=0\nDEVNAME=hidraw0\n")
    out += fdp_string(descriptor)
    for r in reports:
        out += fdp_string(r)
    return out


write("hidraw_node", "mouse", hidraw_seed(MOUSE_VENDOR, [
    bytes([0x10, 0xFF, 0x00, 0x1B, 0x04, 0x02, 0x00]),
    bytes([0x11, 0xFF, 0x02, 0x1B] + [0] * 16),
    bytes([0x12, 0x01])]))
write("hidraw_node", "no-report-ids", hidraw_seed(NO_REPORT_IDS, [bytes(range(63)), b"\x01"]))
write("hidraw_node", "bootloader", hidraw_seed(BOOTLOADER, [bytes([0x80] + [0] * 31)]))
write("hidraw_node", "bluetooth", hidraw_seed(
    MOUSE_VENDOR, [bytes([0x11, 0xFF, 0x00, 0x1B] + [0] * 16)],
    hid_id="0005:00001209:0000A7E2").replace(
        b"HID_UNIQ=", b"HID_UNIQ=c0:de:5a:17:a7:e0"))

# ---- Registry hives ----
write("registry_hive", "user.reg",
      'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kestova\\Arvex Firmware Update v21]\n'
      '"ProfileId"=dword:00000002\n"QuiloPath"="/opt/quilo/Quilo.exe"\n'
      '"ProfileData"=hex:01,02,ff,\\\n  00,10\n@="default"\n"Odd"=hex(7):61,00,62,00\n\n'
      '[HKEY_CURRENT_USER\\Software\\Kestova\\devio]\n; comment\n"Level"=dword:3\n')
write("registry_hive", "machine.reg",
      'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\KESTOVA\\TESSEL]\n'
      '"DFUBinaryPath"="/usr/share/arvex/firmware"\n'
      '"MetafileVector"=hex:01,02,03,04,05,06,07,08\n"Text"=hex(1):61,0a,62,00\n'
      '"Quote"="say \\"hi\\" \\\\ there"\n')

# ---- Intel HEX images: the tail is the window and the grouping ----
def hex_record(kind, address, payload):
    body = bytes([len(payload), address >> 8, address & 0xFF, kind]) + payload
    return ":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper() + "\n"


def hex_seed(records, start=0x0800, end=0x7FEF, page=0x0200, ram=True):
    text = "".join(records).encode()
    return text + fdp_tail((start, 2), (end, 2), (page, 2), (1 if ram else 0, 1))


lines = [hex_record(4, 0, b"\x00\x00")]
for i in range(16):
    lines.append(hex_record(0, 0x0800 + 16 * i, bytes((i * 16 + j) & 0xFF for j in range(16))))
lines += [hex_record(5, 0, b"\x00\x00\x08\x00"), hex_record(1, 0, b"")]
write("hex_image", "two-groups", hex_seed(lines))
write("hex_image", "crlf-no-grouping", hex_seed([l.replace("\n", "\r\n") for l in lines],
                                                ram=False))
write("hex_image", "segments", hex_seed([
    hex_record(2, 0, b"\x10\x00"), hex_record(0, 0x0000, bytes(16)),
    hex_record(4, 0, b"\x00\x00"), hex_record(0, 0x7FE0, bytes(16)),
    hex_record(3, 0, b"\x00\x00\x08\x00"), hex_record(1, 0, b"")], ram=False))

# ---- Metafiles: the mode (and for mode 2 the device) comes from the back ----
PACKAGE = ("[FirmwareData]\nFWNumber=39\nFWRelease=02\nFWBuild=0034\nHWRev=0\n"
           "Location=RQR_39_02_0034.hex\nDstFamily=RQR\n\n[MinimumRequirements]\n"
           "MinSWVersionMajor=2\nMinFWVersionNumber=39\n\n[FirmwareProtocolOverrides]\n"
           "PingDelayInMS=10\n; a comment\n")
write("metafile", "round-trip", PACKAGE.encode() + fdp_tail((0, 1)))
write("metafile", "ini", fdp_string("RQR_39_02_0034.ini") + PACKAGE.encode() + fdp_tail((1, 1)))
device = lambda seal: fdp_tail((2, 1), (1 if seal else 0, 1), (0x01, 1), (0x0020, 2), (0, 1))
write("metafile", "plain-package", PACKAGE.encode() + device(False))
write("metafile", "sealed-package", PACKAGE.encode() + device(True))
write("metafile", "windows-subfolder",
      PACKAGE.replace("Location=RQR_39_02_0034.hex", "Location=sub\\image.hex").encode()
      + device(False))
write("metafile", "link-out",
      PACKAGE.replace("Location=RQR_39_02_0034.hex", "Location=out/etc/passwd").encode()
      + device(False))
write("metafile", "utf16", b"\xff\xfe" + PACKAGE.encode("utf-16-le") + device(False))

# ---- Feature cache files: the file name's product id and path, then the file ----
def cache_seed(text, pid=0xA7E0, path="hidraw:hidraw3:1:0"):
    return fdp_string(path) + text.encode() + fdp_tail((pid, 2))


write("feature_cache", "mouse", cache_seed(
    '<?xml version="1.0" encoding="utf-8"?>\n'
    '<cache fw="0MPM0302001964A5B7C0DE" path="hidraw:hidraw3:1:0">\n'
    '  <command cmd="10FF000A000100" rsp="10FF000A01000000"/>\n'
    '  <command cmd="10FF010A000000" rsp="10FF010A07000000"/>\n'
    '  <command cmd="10FF011A010000" rsp="10FF011A00030000"/>\n'
    '  <command cmd="10FF021A000000" rsp="11FF021A004D504D0302001901000000000000000000"/>\n'
    '</cache>\n'))
write("feature_cache", "quoted", cache_seed(
    '<?xml version="1.0" encoding="utf-8"?>\n'
    '<cache fw="0U3 &quot;&lt;&amp;&apos;&gt;" path="/sys/devices/usb1/1-2 (hub)">\n'
    '</cache>\n', path="../../etc/x"))

# ---- Options: arguments separated by NUL ----
for name, args in {
        "historic": ["/FORCE", "/skipmouse", "x/FAILMOUSE=3", "/FORCEDIR=/tmp/fw/FAILDONGLE=2"],
        "linux": ["--console", "--simulate", "--yes", "--fail-dongle=10000000000",
                  "--force-dir=fw"],
        "bad": ["--fail-mouse=x", "/FAILDONGLE=-7", "--nope"]}.items():
    write("options", name, "\0".join(args))

# ---- String tables: the locale first, then the table text ----
write("string_tables", "english", fdp_string("en_US.UTF-8") +
      b"# comment\n1000\tUpdate %%DFU_PRODUCT_NAME%%\\nto %%DFU_PACKAGE_VERSION%%\r\n"
      b"1001\tYour device is up to date.\n\n\tno id\nx1\tbad\n")
write("string_tables", "chinese", fdp_string("zh_TW") + b"1000\t\xe6\x9b\xb4\xe6\x96\xb0\n")
