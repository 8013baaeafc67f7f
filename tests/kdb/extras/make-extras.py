#!/usr/bin/env python3
"""Regenerates Extras.xml, Extras.kdbx and Extras.codes.json in this folder.

Extras.kdbx is written by keepassxc-cli from Extras.xml. Extras.codes.json holds,
for every "TOTP:" line that Extras.accounts.json expects, the codes at three
fixed times: from "keepassxc-cli show --totp" run under faketime where KeePassXC
reads the entry's scheme, otherwise from RFC 4226/6238 computed here on the
source fields (and the two must agree). Extras.accounts.json is written by hand from the mapping rules.

Needs keepassxc-cli and faketime (scripts/install-deps.sh installs both).
"""
import base64
import datetime
import hashlib
import hmac
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "extras"
TIMES = [59, 1234567890, 2000000000, 20000000000]
S1 = "JBSWY3DPEHPK3PXP"
S2 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"  # "12345678901234567890", RFC 4226's secret


def uuid(n):
    return base64.b64encode(bytes([0x20] + [0] * 14 + [n])).decode()


def esc(v):
    return v.replace("&", "&amp;").replace("<", "&lt;")


def string(key, value, protect=False):
    attr = ' ProtectInMemory="True"' if protect else ""
    return "\t\t\t\t<String><Key>%s</Key><Value%s>%s</Value></String>\n" % (esc(key), attr, esc(value))


def entry(n, title, user, custom, notes="", expires=None, tags=""):
    x = "\t\t\t<Entry>\n\t\t\t\t<UUID>%s</UUID>\n" % uuid(n)
    if tags:
        x += "\t\t\t\t<Tags>%s</Tags>\n" % tags
    if expires:
        x += "\t\t\t\t<Times><ExpiryTime>%s</ExpiryTime><Expires>%s</Expires></Times>\n" % expires
    x += string("Title", title) + string("UserName", user) + string("Password", "pw-%d" % n, True)
    x += string("URL", "") + string("Notes", notes)
    for c in custom:
        x += string(*c)
    return x + "\t\t\t</Entry>\n"


ENTRIES = [
    entry(1, "Uri", "alice", [("otp", "otpauth://totp/Uri:alice?secret=%s&issuer=Uri" % S1)]),
    entry(2, "KeeOtp", "bob", [("otp", "key=%s&step=30&size=8&otpHashMode=Sha256" % S2)]),
    entry(14, "KeeOtp step", "bea", [("otp", "key=%s&step=60&type=Totp" % S1)]),
    entry(3, "TimeOtp", "carol", [("TimeOtp-Secret-Base32", "jbsw y3dp ehpk 3pxp"), ("TimeOtp-Length", "7"),
                                  ("TimeOtp-Period", "45"), ("TimeOtp-Algorithm", "HMAC-SHA-512")]),
    entry(4, "HmacOtp", "", [("HmacOtp-Secret-Hex", "3132333435363738393031323334353637383930"),
                             ("HmacOtp-Counter", "5")]),
    entry(5, "Seed", "dave", [("TOTP Seed", S2, True), ("TOTP Settings", "30;8")]),
    entry(6, "Steam", "eve", [("TOTP Seed", S1, True), ("TOTP Settings", "30;S")]),
    entry(7, "Ten digits", "ivy", [("TOTP Seed", S2, True), ("TOTP Settings", "3600;10")]),
    entry(8, "All agree", "frank",
          [("otp", "otpauth://totp/All%%20agree:frank?secret=%s&issuer=All%%20agree&period=30&digits=6&algorithm=SHA1"
            % S2), ("Recovery", "r-1234"), ("TimeOtp-Secret", "12345678901234567890", True),
           ("TimeOtp-Secret-Hex", "3132333435363738393031323334353637383930"), ("TimeOtp-Secret-Base32", S2),
           ("TimeOtp-Secret-Base64", "MTIzNDU2Nzg5MDEyMzQ1Njc4OTA="), ("TimeOtp-Length", "6"),
           ("TimeOtp-Period", "30"), ("TimeOtp-Algorithm", "HMAC-SHA-1"), ("TOTP Seed", S2, True),
           ("TOTP Settings", "30;6")], notes="Main account"),
    entry(9, "Two disagree", "gina",
          [("otp", "otpauth://totp/Two%%20disagree:gina?secret=%s&issuer=Two%%20disagree" % S1),
           ("TOTP Seed", S2, True)]),
    entry(10, "Unreadable", "hank", [("TOTP Seed", "NOT*BASE32", True), ("TOTP Settings", "30;6")]),
    entry(11, "Expiring", "jo", [("Pin", "4321")], expires=("2031-05-17T08:42:37Z", "True"), tags="work"),
    entry(12, "Not expiring", "kim", [], expires=("2020-01-01T00:00:00Z", "False")),
    entry(13, "Expired with TOTP", "lee", [("Pin", "1111"), ("TOTP Seed", S1, True)], notes="Old login",
          expires=("2019-02-03T04:05:06Z", "True"), tags="retired"),
]

XML = """<?xml version="1.0" encoding="utf-8" standalone="yes"?>
<!-- Written by make-extras.py: entries with TOTP fields in every scheme and with an
     expiry, which keepassxc-cli imports into Extras.kdbx (password "extras"). -->
<KeePassFile>
\t<Meta>
\t\t<Generator>KeePassToVLT tests</Generator>
\t\t<DatabaseName>Extras</DatabaseName>
\t</Meta>
\t<Root>
\t\t<Group>
\t\t\t<UUID>%s</UUID>
\t\t\t<Name>Extras</Name>
%s\t\t</Group>
\t</Root>
</KeePassFile>
""" % (base64.b64encode(bytes([0x10] + [0] * 15)).decode(), "".join(ENTRIES))


def b32(s):
    s = s.replace(" ", "").upper()
    return base64.b32decode(s + "=" * (-len(s) % 8))


def hotp(secret, counter, digits, algo="sha1", steam=False):
    mac = hmac.new(secret, counter.to_bytes(8, "big"), getattr(hashlib, algo)).digest()
    off = mac[-1] & 15
    code = int.from_bytes(mac[off:off + 4], "big") & 0x7FFFFFFF
    if steam:
        alphabet = "23456789BCDFGHJKMNPQRTVWXY"
        out = ""
        for _ in range(5):
            out += alphabet[code % len(alphabet)]
            code //= len(alphabet)
        return out
    return str(code % 10 ** digits).zfill(digits)


def keepassxc_code(title, t):
    # faketime freezes the clock at that second; TZ=UTC keeps its date in UTC.
    date = datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
    out = subprocess.run(["faketime", "-f", date, "keepassxc-cli", "show", "-q", "-t", os.path.join(HERE, "Extras.kdbx"),
                          title], input=PASSWORD + "\n", capture_output=True, text=True, check=True,
                         env=dict(os.environ, TZ="UTC")).stdout.strip()
    if not out:
        sys.exit("keepassxc-cli gave no code for " + title)
    return out


def totp(secret, period, digits, algo="sha1", steam=False):
    return lambda t: hotp(secret, t // period, digits, algo, steam)


# Every "TOTP:" line Extras.accounts.json expects, in order: the RFC computation on
# the entry's source fields, and whether keepassxc-cli 2.7.4 reads that scheme as the
# rules do: it clamps the period to 60 s, overflows at 10 digits, ignores KeeOtp's
# step, reads neither TimeOtp-* nor HmacOtp-* nor a second scheme of an entry, and
# gives an entry that holds any TimeOtp-* field a code that none of its secrets gives;
# a `TOTP Seed` without `TOTP Settings` is no TOTP to it.
LINES = [
    ("Uri", 0, True, totp(b32(S1), 30, 6)),
    ("KeeOtp", 0, True, totp(b32(S2), 30, 8, "sha256")),
    ("KeeOtp step", 0, False, totp(b32(S1), 60, 6)),
    ("TimeOtp", 0, False, totp(b32("jbsw y3dp ehpk 3pxp"), 45, 7, "sha512")),
    ("HmacOtp", 0, False, lambda t: hotp(bytes.fromhex("3132333435363738393031323334353637383930"), 5, 6)),
    ("Seed", 0, True, totp(b32(S2), 30, 8)),
    ("Steam", 0, True, totp(b32(S1), 30, 5, steam=True)),
    ("Ten digits", 0, False, totp(b32(S2), 3600, 10)),
    ("All agree", 0, False, totp(b32(S2), 30, 6)),
    ("Two disagree", 0, True, totp(b32(S1), 30, 6)),
    ("Two disagree", 1, False, totp(b32(S2), 30, 6)),
    ("Expired with TOTP", 0, False, totp(b32(S1), 30, 6)),
]


def main():
    with open(os.path.join(HERE, "Extras.xml"), "w") as f:
        f.write(XML)
    kdbx = os.path.join(HERE, "Extras.kdbx")
    if os.path.exists(kdbx):
        os.remove(kdbx)
    subprocess.run(["keepassxc-cli", "import", "-q", "-p", "-t", "100", os.path.join(HERE, "Extras.xml"), kdbx],
                   input="%s\n%s\n" % (PASSWORD, PASSWORD), text=True, check=True)
    codes = []
    for title, index, readsIt, rfc in LINES:
        at = {}
        for t in TIMES:
            at[str(t)] = rfc(t)
            # Past some time in the 22nd century keepassxc-cli under faketime gives one
            # code for every time: the last time is the RFC's alone.
            if readsIt and t < 4000000000:
                got = keepassxc_code(title, t)
                if got != at[str(t)]:
                    sys.exit("%s at %d: keepassxc-cli %s, RFC %s" % (title, t, got, at[str(t)]))
        codes.append({"title": title, "line": index, "keepassxc": readsIt, "codes": at})
    with open(os.path.join(HERE, "Extras.codes.json"), "w") as f:
        json.dump(codes, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
