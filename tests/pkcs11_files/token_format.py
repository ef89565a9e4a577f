"""Byte layouts of the token's files, written out independently of the token.

The keystore (SlotN.kst) is a 4096-byte header followed by the token objects
as text; the audit file (SlotN.aud) is a header line and one line per record.
Each check_* function returns a list of problems (empty when the file is right).
"""

import calendar
import hashlib
import re
import time

MAGIC = b"TOV PKCS#11     "
HEADER_LEN = 4096

# name: (offset, length)
FIELDS = {
    "magic": (0, 16),
    "version": (16, 16),
    "label": (32, 32),
    "guid": (64, 36),
    "created": (100, 26),
    "so_saved": (126, 26),
    "user_saved": (152, 26),
    "object_count": (178, 16),
    "so_verifier": (194, 32),
    "so_set": (226, 1),
    "so_wrapped": (227, 48),
    "user_verifier": (275, 32),
    "user_set": (307, 1),
    "user_wrapped": (308, 48),
    "so_fails": (356, 1),
    "user_fails": (357, 1),
    "reserved1": (358, 6),
    "digest": (364, 32),
    "seal": (396, 48),
    "reserved2": (444, 3652),
}

WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
TIME_RE = re.compile(r"^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                     r"(\d\d) (\d\d):(\d\d):(\d\d) (\d{4})$")
GUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def field(data, name):
    offset, length = FIELDS[name]
    return data[offset:offset + length]


def time_text(tm):
    """The 24-character UTC time text of a time.struct_time."""
    return "%s %s %02d %02d:%02d:%02d %04d" % (WEEKDAYS[(tm.tm_wday + 1) % 7], MONTHS[tm.tm_mon - 1], tm.tm_mday,
                                               tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year)


def parse_time_text(text):
    """Seconds since the epoch of a 24-character time text, or None when malformed."""
    m = TIME_RE.match(text)
    if not m:
        return None
    wday, mon, day, hour, minute, sec, year = m.groups()
    secs = calendar.timegm((int(year), MONTHS.index(mon) + 1, int(day), int(hour), int(minute), int(sec), 0, 0, 0))
    if time_text(time.gmtime(secs)) != text:  # weekday must agree with the date
        return None
    return secs


def guid_bytes(text):
    """The 16 GUID bytes of its 36-character text."""
    return bytes.fromhex(text.replace("-", ""))


def pin_hash(data, guid):
    """Salted PIN hash of format versions above 1: pad or cut to 32 bytes, then
    20 rounds of SHA-256(guid || value)."""
    value = bytes(data[:32]).ljust(32, b"\0")
    for _ in range(20):
        value = hashlib.sha256(guid + value).digest()
    return value


def pin_verifier(pin, guid):
    return pin_hash(pin_hash(pin, guid), guid)


def file_digest(data):
    """SHA-256 over header 0-355, header 444-4095, the body, then each byte of
    358-363 whose value is 0x80 or more."""
    h = hashlib.sha256()
    h.update(data[0:356])
    h.update(data[444:HEADER_LEN])
    h.update(data[HEADER_LEN:])
    h.update(bytes(b for b in data[358:364] if b >= 0x80))
    return h.digest()


def check_time_field(raw, name, problems, not_before=None, not_after=None):
    """A 26-byte time field: 24 characters, a blank, a zero byte."""
    if raw[24:26] != b" \0":
        problems.append("%s: bytes 24-25 are %r, not blank and zero" % (name, raw[24:26]))
    try:
        text = raw[:24].decode("ascii")
    except UnicodeDecodeError:
        problems.append("%s: not ASCII: %r" % (name, raw))
        return None
    secs = parse_time_text(text)
    if secs is None:
        problems.append("%s: malformed time text %r" % (name, text))
        return None
    if not_before is not None and secs < int(not_before) - 2:
        problems.append("%s: %r lies before the run started" % (name, text))
    if not_after is not None and secs > int(not_after) + 2:
        problems.append("%s: %r lies after the run" % (name, text))
    return secs


def check_header(data, problems, label=None, not_before=None, not_after=None):
    """Checks every header field that can be checked without a secret and
    returns a dict of the decoded fields."""
    info = {}
    if len(data) < HEADER_LEN:
        problems.append("file is %d bytes, shorter than the 4096-byte header" % len(data))
        return info
    if field(data, "magic") != MAGIC:
        problems.append("magic is %r" % field(data, "magic"))
    if field(data, "version") != b"0000000000000004":
        problems.append("format version is %r, not 0000000000000004" % field(data, "version"))
    if label is not None and field(data, "label") != label:
        problems.append("label is %r, expected %r" % (field(data, "label"), label))
    guid_text = field(data, "guid").decode("latin-1")
    if not GUID_RE.match(guid_text):
        problems.append("GUID text %r is not a lower-case version-4 UUID" % guid_text)
        info["guid"] = b"\0" * 16
    else:
        info["guid"] = guid_bytes(guid_text)
    info["guid_text"] = guid_text
    info["created"] = check_time_field(field(data, "created"), "creation time", problems, not_before, not_after)
    for name in ("so_saved", "user_saved"):
        raw = field(data, name)
        info[name] = None if raw == b"\0" * 26 else check_time_field(raw, name, problems, not_before, not_after)
    count = field(data, "object_count")
    if not re.fullmatch(rb"[0-9a-f]{16}", count):
        problems.append("object count %r is not 16 lower-case hexadecimal digits" % count)
        info["object_count"] = -1
    else:
        info["object_count"] = int(count, 16)
    for role in ("so", "user"):
        flag = field(data, role + "_set")[0]
        verifier = field(data, role + "_verifier")
        wrapped = field(data, role + "_wrapped")
        info[role + "_set"] = flag
        if flag not in (0, 1):
            problems.append("%s PIN flag is %d" % (role, flag))
        if flag == 1 and (verifier == b"\0" * 32 or wrapped == b"\0" * 48):
            problems.append("%s PIN is marked set but its verifier or wrapped key is all zero" % role)
        if flag == 0 and (verifier != b"\0" * 32 or wrapped != b"\0" * 48):
            problems.append("%s PIN is not marked set but its verifier or wrapped key is not zero" % role)
    if info["so_set"] and info["user_set"] and field(data, "so_wrapped") == field(data, "user_wrapped"):
        problems.append("both roles carry the same wrapped master key")
    info["so_fails"] = data[356]
    info["user_fails"] = data[357]
    if field(data, "reserved1") != b"\0" * 6:
        problems.append("reserved bytes 358-363 are not zero: %s" % field(data, "reserved1").hex())
    if field(data, "reserved2") != b"\0" * 3652:
        problems.append("reserved bytes 444-4095 are not zero")
    digest = file_digest(data)
    if field(data, "digest") != digest:
        problems.append("stored digest %s differs from SHA-256 over the digested ranges %s"
                        % (field(data, "digest").hex(), digest.hex()))
    seal = field(data, "seal")
    if seal == b"\0" * 48 or seal[:32] == digest:
        problems.append("seal is missing or holds the digest in the clear")
    return info


# Token object text ----------------------------------------------------------

OBJ_RE = re.compile(rb"<OBJ attrs=(\d{4})>\n")
ATTR_RE = re.compile(rb"<ATTR=([A-Za-z0-9_ ()]+):(\d+)=([^>\n]*)>\n")


def attr_text(name, kind, value):
    """The text line (without its newline) of one attribute as the token writes it.
    kind: 'bool', 'ulong', 'class', 'keytype' or 'bytes'."""
    if kind == "bool":
        return "<ATTR=%s:1=%d>" % (name, value)
    if kind == "ulong":
        return "<ATTR=%s:16=%016x>" % (name, value)
    if kind in ("class", "keytype"):
        return "<ATTR=%s:%d=%s>" % (name, len(value), value)
    return "<ATTR=%s:%d=%s>" % (name, 2 * len(value), value.hex())


def parse_body(body, problems):
    """Splits the body into object blocks. Each block is a list of
    (name, length, value text); the body must be blocks back to back."""
    objects = []
    pos = 0
    while pos < len(body):
        m = OBJ_RE.match(body, pos)
        if not m:
            problems.append("body offset %d: expected '<OBJ attrs=NNNN>\\n', found %r" % (pos, body[pos:pos + 40]))
            return objects
        count = int(m.group(1))
        pos = m.end()
        attrs = []
        for i in range(count):
            a = ATTR_RE.match(body, pos)
            if not a:
                problems.append("body offset %d: attribute line %d of %d malformed: %r"
                                % (pos, i + 1, count, body[pos:pos + 60]))
                return objects
            name, length, value = a.group(1).decode(), int(a.group(2)), a.group(3).decode("latin-1")
            if length != len(value):
                problems.append("%s: stated length %d but %d characters follow" % (name, length, len(value)))
            attrs.append((name, length, value))
            pos = a.end()
        if body[pos:pos + 7] != b"</OBJ>\n":
            problems.append("body offset %d: expected '</OBJ>\\n' after %d attributes, found %r"
                            % (pos, count, body[pos:pos + 20]))
            return objects
        pos += 7
        if count == 0:
            problems.append("an object block without attributes was written")
        objects.append(attrs)
    return objects


def check_attr_forms(objects, problems):
    """Each value has the form its kind prescribes."""
    for obj in objects:
        for name, length, value in obj:
            if re.fullmatch(r"[01]", value) and length == 1:
                continue
            if length == 16 and re.fullmatch(r"[0-9a-f]{16}", value):
                continue
            if re.fullmatch(r"CK[OK]_[A-Z0-9_]+", value):
                continue
            if re.fullmatch(r"(?:[0-9a-f]{2})+", value):
                continue
            problems.append("%s: value text %r has none of the written forms" % (name, value))


# Audit file -----------------------------------------------------------------

AUDIT_HEADER = "%-16s,%-36s,%-17s,%-25s,%s,%-28s,%s,%s,%s,%s\n" % (
    "Technology", "Keystore GUID", "PID", "timestamp", "slot#", "keystore label", "UserType", "User name",
    "function called", "result of call")

USER_TYPES = {0: "None", 1: "User", 2: "SO  ", 3: "Both??"}


def audit_line(guid_text, pid, timestamp, slot, label, user_type, user_name, function, result):
    """One record line; timestamp is the 24-character time text without its trailing blank."""
    pid_field = ("%-16d" % pid)[:15]
    label_text = label.split(b"\0", 1)[0].decode("latin-1")
    return "%s,%s,%s,%s,%d,%s,%s,%s,%s,%s\n" % (
        MAGIC.decode(), guid_text, pid_field, timestamp + " ", slot, label_text, USER_TYPES.get(user_type, "None"),
        user_name, function, result)


def check_audit(text, expected, problems, not_before=None, not_after=None):
    """expected: list of dicts with every audit_line argument except timestamp.
    Timestamps must be well-formed, within the run and non-decreasing."""
    if not text.startswith(AUDIT_HEADER):
        problems.append("audit file does not start with the header line; first line %r" % text.split("\n", 1)[0])
        return
    lines = text[len(AUDIT_HEADER):].splitlines(keepends=True)
    if AUDIT_HEADER in lines:
        problems.append("the header line occurs more than once")
    if len(lines) != len(expected):
        problems.append("audit file holds %d records, expected %d:\n%s" % (len(lines), len(expected), "".join(lines)))
    last = None
    for i, (line, want) in enumerate(zip(lines, expected)):
        parts = line.split(",")
        if len(parts) != 10:
            problems.append("record %d has %d fields: %r" % (i + 1, len(parts), line))
            continue
        stamp = parts[3]
        if len(stamp) != 25 or not stamp.endswith(" "):
            problems.append("record %d: timestamp %r is not 24 characters and a blank" % (i + 1, stamp))
            continue
        secs = check_time_field((stamp[:24] + " \0").encode(), "record %d timestamp" % (i + 1), problems,
                                not_before, not_after)
        if secs is not None and last is not None and secs < last:
            problems.append("record %d: timestamp goes backwards" % (i + 1))
        last = secs
        wanted = audit_line(timestamp=stamp[:24], **want)
        if line != wanted:
            problems.append("record %d:\n  found    %r\n  expected %r" % (i + 1, line, wanted))


def secret_forms(secret):
    """The forms in which a secret could appear in a file."""
    forms = [secret, secret.hex().encode(), secret.hex().upper().encode()]
    return [f for f in forms if len(f) >= 8]


def check_no_secrets(data, secrets, where, problems):
    for label, secret in secrets:
        for form in secret_forms(secret):
            if form in data:
                problems.append("%s holds %s in the clear" % (where, label))
                break
