#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<name>/) from known-good inputs.

Run from anywhere: python3 fuzz/make_seeds.py. Each seed is a small file named after what it holds; the
files are rewritten, so the corpora stay the output of this script."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
ROOT = os.path.dirname(HERE)


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def keys(*entries):
    return b"".join(e.encode() + b"\0" for e in entries)


# --- login key text: control byte, then exchanges separated by 0xff ---------------------------------
SECURITY = keys("InitiatorName=iqn.2025-01.test:initiator", "SessionType=Normal",
                "TargetName=iqn.2025-01.test:target0", "AuthMethod=None")
OPERATIONAL = keys("HeaderDigest=None", "DataDigest=None", "MaxRecvDataSegmentLength=65536",
                   "InitialR2T=Yes", "ImmediateData=Yes", "MaxBurstLength=262144",
                   "FirstBurstLength=65536", "MaxConnections=1", "DefaultTime2Wait=2",
                   "DefaultTime2Retain=0", "MaxOutstandingR2T=1", "DataPDUInOrder=Yes",
                   "DataSequenceInOrder=Yes", "ErrorRecoveryLevel=0", "IFMarker=No", "OFMarker=No")


def keys_seeds():
    write("keys", "security-operational", bytes([0]) + SECURITY + b"\xff" + OPERATIONAL)
    write("keys", "operational-first", bytes([1]) + SECURITY + OPERATIONAL)
    write("keys", "discovery", bytes([4]) + keys("InitiatorName=iqn.2025-01.test:i", "SessionType=Discovery",
                                                 "AuthMethod=None") + b"\xff" + keys("MaxConnections=1"))
    write("keys", "chap", bytes([0]) + SECURITY.replace(b"AuthMethod=None", b"AuthMethod=CHAP,None")
          + b"\xff" + keys("CHAP_A=5") + b"\xff" + keys("CHAP_N=user", "CHAP_R=0x" + "00" * 16))
    write("keys", "unknown-and-reject", bytes([2]) + keys("X-vendor.key=1", "MaxBurstLength=0",
                                                          "HeaderDigest=CRC32C,None", "MaxConnections=abc"))
    write("keys", "fullfeature-text", bytes([3]) + keys("SendTargets=All", "MaxRecvDataSegmentLength=8192"))


# --- configuration lines ---------------------------------------------------------------------------
def conf_seeds():
    shipped = os.path.join(ROOT, "conf", "vantrell.conf")
    if os.path.exists(shipped):
        with open(shipped, "rb") as f:
            write("conf", "shipped", f.read())
    write("conf", "sections", b"""# comment
[parameters]
LogLevel = 3
MaxPendingRequests = 64
DefTargetName = "iqn.2025-01.test:%s"

[plugins]
addplugin -module:Sundrel.so -symlink:RamDrive -type:"RAM disk"

[devices]
add RamDrive0 -size:64 -sessions:2
add "/var/lib/images/disk 1.img" -size:1024 'quoted words'

[permissions]
allow RamDrive0 -user:alice -secret:"a secret" -peer:bob -peersecret:'b"s'
""")
    write("conf", "odd", b"[]\n  [ spaced ]  # c\nname=\n-opt: x\n\"unterminated\n'x' = 'y'\r\n")
    write("conf", "long", b"add " + b"x" * 600 + b" -a:b\n")


# --- PDUs: byte 0 bit 0 = after a complete login -----------------------------------------------------
def bhs(opcode, flags, itt, dsl=0, lun=0, f20=0, f24=0, f28=0, f32=0, tail=b""):
    h = bytearray(48)
    h[0] = opcode
    h[1] = flags
    h[5:8] = struct.pack(">I", dsl)[1:]
    h[8:16] = struct.pack(">Q", lun)
    h[16:20] = struct.pack(">I", itt)
    h[20:24] = struct.pack(">I", f20)
    h[24:28] = struct.pack(">I", f24)
    h[28:32] = struct.pack(">I", f28)
    h[32:36] = struct.pack(">I", f32)
    h[36:36 + len(tail)] = tail
    return bytes(h)


def pad(data):
    return data + b"\0" * (-len(data) % 4)


def pdu(header, data=b""):
    return header + pad(data)


def login(csg, nsg, text, itt=1, transit=True, tsih=0):
    flags = (0x80 if transit else 0) | (csg << 2) | nsg
    h = bytearray(bhs(0x43, flags, itt, len(text), f20=0, f24=1, f28=0))
    h[8:14] = bytes([0x80, 0x12, 0x34, 0x56, 0x00, 0x01])
    h[14:16] = struct.pack(">H", tsih)
    return pdu(bytes(h), text)


def scsi(itt, cmdsn, cdb, edtl, read=False, write_=False, data=b""):
    flags = 0x80 | (0x40 if read else 0) | (0x20 if write_ else 0) | 1
    h = bytearray(bhs(0x01, flags, itt, len(data), f20=edtl, f24=cmdsn, f28=1))
    h[32:48] = cdb.ljust(16, b"\0")
    return pdu(bytes(h), data)


def pdu_seeds():
    normal = keys("InitiatorName=iqn.2025-01.test:initiator", "SessionType=Normal",
                  "TargetName=iqn.2025-01.test:none", "AuthMethod=None")
    discovery = keys("InitiatorName=iqn.2025-01.test:initiator", "SessionType=Discovery", "AuthMethod=None")
    write("pdu", "login-discovery", b"\0" + login(0, 1, discovery) + login(1, 3, OPERATIONAL, itt=1)
          + pdu(bhs(0x44, 0x80, 2, len(keys("SendTargets=All")), f20=0xffffffff, f24=1, f28=2),
                keys("SendTargets=All")))
    write("pdu", "login-normal", b"\0" + login(0, 1, normal))
    write("pdu", "login-continue", b"\0" + login(0, 1, normal[:20], transit=False) + login(0, 1, normal[20:]))
    write("pdu", "not-a-login", b"\0" + pdu(bhs(0x41, 0x80, 1, f20=0xffffffff, f24=1)))

    inquiry = bytes([0x12, 0, 0, 0, 96, 0])
    read10 = bytes([0x28, 0, 0, 0, 0, 8, 0, 0, 2, 0])
    write10 = bytes([0x2a, 0, 0, 0, 0, 16, 0, 0, 1, 0])
    capacity = bytes([0x25] + [0] * 9)
    tur = bytes(6)
    write("pdu", "ffp-inquiry-read", b"\1" + scsi(1, 1, inquiry, 96, read=True)
          + scsi(2, 2, read10, 1024, read=True) + scsi(3, 3, capacity, 8, read=True))
    write("pdu", "ffp-write-immediate", b"\1" + scsi(1, 1, write10, 512, write_=True, data=b"\x5a" * 512))
    write("pdu", "ffp-write-r2t", b"\1" + scsi(1, 1, write10, 512, write_=True)
          + pdu(bhs(0x05, 0x80, 1, 512, f20=0x1, f28=1), b"\xa5" * 512))
    write("pdu", "ffp-nop-text-logout", b"\1"
          + pdu(bhs(0x40, 0x80, 1, 4, f20=0xffffffff, f24=1, f28=1), b"ping")
          + pdu(bhs(0x44, 0x80, 2, len(keys("SendTargets=All")), f20=0xffffffff, f24=1, f28=1),
                keys("SendTargets=All"))
          + pdu(bhs(0x46, 0x80, 3, f24=1, f28=1)))
    write("pdu", "ffp-task-management", b"\1" + scsi(1, 1, tur, 0)
          + pdu(bhs(0x42, 0x81, 2, f20=1, f24=2, f28=1, f32=1))
          + pdu(bhs(0x42, 0x85, 3, f20=0xffffffff, f24=2, f28=1)))
    write("pdu", "ffp-snack-reject", b"\1" + pdu(bhs(0x10, 0x80, 0xffffffff, f28=1))
          + pdu(bhs(0x3c, 0x80, 5, f24=1)))


# --- MDS descriptors (the same layout as the plug-in's test fixtures) --------------------------------
def mds(sectors, names):
    files_at = 88 + 24 + 80
    names_at = files_at + 16 * len(names)
    d = bytearray(names_at)
    d[0:16] = b"MEDIA DESCRIPTOR"
    d[16], d[17], d[18] = 1, 3, 0x10
    struct.pack_into("<H", d, 20, 1)
    struct.pack_into("<I", d, 80, 88)
    d[88 + 10], d[88 + 11] = 1, 3
    struct.pack_into("<I", d, 88 + 20, 112)
    d[112], d[112 + 2] = 2, 0x04
    struct.pack_into("<I", d, 112 + 12, sectors)
    struct.pack_into("<H", d, 112 + 16, 2048)
    struct.pack_into("<I", d, 112 + 48, len(names))
    struct.pack_into("<I", d, 112 + 52, files_at)
    for i, name in enumerate(names):
        struct.pack_into("<I", d, files_at + 16 * i, len(d))
        d += name.encode() + b"\0"
    return bytes(d)


def mds_seeds():
    write("caskell_mds_descriptor", "one-file", mds(16, ["disc.mdf"]))
    write("caskell_mds_descriptor", "star-name", mds(300, ["*.mdf"]))
    write("caskell_mds_descriptor", "two-files", mds(1000, ["disc.mdf", "disc.md1"]))


# --- control protocol: what one client sends (the fuzzer's server has fake devices /dev/fakedisk0,
# /dev/fakedisk1, /dev/fakecd0, /dev/fakefail; its document adds fakedisk0 as id 1 with a permission id 2)
def lines(*entries):
    return b"".join(e.encode("latin-1") + b"\n" for e in entries)


def control_seeds():
    write("control", "before-logon", lines("help", "list", "add /dev/fakedisk1", "set Echo = yes", "LIST",
                                           "", "   ", "# comment", "logoff"))
    write("control", "logon-list", lines("logon", "list", "list -what:devices -rescan:1",
                                         "list -what:parameters", "list -what:permissions", "logout"))
    write("control", "add-remove", lines("login", "add /dev/fakedisk1 iqn.2025-01.test:disk1 -timeout:30",
                                         "add /dev/fakecd0", "add /dev/fakefail", "add /dev/none",
                                         "add /dev/fakedisk1", "statistics", "statistics 1", "statistics 3",
                                         "remove 3", "remove 1", "remove 0x2", "remove 99", "remove", "list"))
    write("control", "allow", lines("logon", 'allow -device:/dev/fakedisk0 -chapPeerName:bob '
                                    '-chapPeerSecret:"a secret 12" -chapLocalName:n -chapLocalSecret:123456789012',
                                    "allow -chapLocalName:n -chapLocalSecret:short", "list -what:permissions"))
    write("control", "set-get", lines("logon", "set Echo = yes", "get Echo", "set Echo = no",
                                      "set MaxPendingRequests = 1000", "get MaxPendingRequests",
                                      'set DefTargetName = "iqn.2025-01.x:$(symid)"', "set Login = admin",
                                      "set Password = secret", "get Password", "set LogMask = 0", "set Nothing = 1",
                                      "set Echo", "set", "get", "get Nothing", "logout", "logon admin secret",
                                      "list"))
    write("control", "getlog-shutdown", lines("logon", "getlog", "shutdown", "list"))
    write("control", "long-lines", b"logon\n" + b"help" + b" " * 507 + b"\n" + b"help" + b" " * 508 + b"\n"
          + b"x" * 1500 + b"\nhelp\n")
    write("control", "editing", b"lix\bst\r\n\b\b\x01hel\x7fp\x1b\n\tlogon\r\nget \xc3\xa9\0\n")
    write("control", "echo-crlf", b"logon\r\nset Echo = yes\r\nget Echo\r\nadd /dev/fakedisk1\r\nstatistics\r\n"
          b"bye\r\nlogon\r\n")


def crlf(*entries):
    return b"".join(e.encode("latin-1") + b"\r\n" for e in entries)


def console_reply_seeds():
    # Byte 0 sets the receive size (byte + 1); then the greeting and the replies of the turns after it.
    banner = b"\x1b[2J" + crlf("Vantrell iSCSI target", "", "Type a command or 'help' for more info.", "")
    login = crlf("200 Completed.", "", "")
    devices = crlf("200 Completed.", 'DeviceName="RamDrive0"', 'DeviceType="RAM disk"', 'DeviceId="0x10"',
                   'TargetName="iqn.2025-01.test:ram"', 'DeviceName="/dev/sg0"', 'DeviceType="Disk"',
                   'DeviceId="0x11"', 'ScsiInquiry="ATA disk"', "", "")
    statistics = crlf("200 Completed.", 'InitiatorName="iqn.2025-01.test:one"', 'InitiatorName="iqn.b"', "", "")
    getlog = crlf("200 Completed.", 'LogFilename="..\\..\\Vantrell.log"', 'LogSize="20"', "", "first line",
                  " ", "", "")
    refused = crlf("104 Command rejected by the server.", "", "Log hasn't been redirected to file.", "")
    write("console_reply", "session-whole", bytes([255]) + banner + login + devices + statistics + getlog)
    write("console_reply", "session-bytewise", bytes([0]) + banner + login + devices + statistics + refused)
    write("console_reply", "long-line", bytes([7]) + banner + b"200 Completed.\r\nDeviceName=\"" + b"x" * 5000
          + b"\"\r\n\r\n\r\n")
    write("console_reply", "getlog-no-name", bytes([3]) + banner + login + devices + statistics
          + crlf("200 Completed.", 'LogFilename="dir/"', "", "text", ""))
    write("console_reply", "odd-status", bytes([1]) + crlf("999", "", "") + crlf(" 20x", "a=b", "=", "", "x\ry", "")
          + b"\n\n\r\r\n")


if __name__ == "__main__":
    keys_seeds()
    conf_seeds()
    pdu_seeds()
    mds_seeds()
    control_seeds()
    console_reply_seeds()
