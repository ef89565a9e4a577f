#!/usr/bin/env python3
"""Writes the zyn-token man page from the tool's --help texts, so the page
and the help never disagree.

Usage: gen_manpage.py <zyn-token program> <output .1 file>
"""
import os
import re
import subprocess
import sys


def helptext(tool, *args):
    return subprocess.run([tool, *args], check=True, stdout=subprocess.PIPE, text=True).stdout


def roff(text):
    """Escapes text for troff: backslashes, and dots or quotes opening a line."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join(("\\&" + l if l.startswith((".", "'")) else l) for l in text.splitlines())


def option_lines(block):
    out = []
    for line in block.splitlines():
        m = re.match(r"\s+(--\S+(?: \S+)?)\s{2,}(.*)", line)
        if m:
            out += [".TP", "\\fB%s\\fR" % roff(m.group(1)), roff(m.group(2))]
    return out


def main():
    tool, out_path = sys.argv[1], sys.argv[2]
    top = helptext(tool, "--help")
    intro, _, rest = top.partition("\nCommands:\n")
    commands = [l.split()[0] for l in rest.splitlines() if l.startswith("  ")]
    intro_text = intro.split("\n\n", 1)[1].strip()
    page = [".TH ZYN-TOKEN 1 \"\" \"libpyl8zyns_64\" \"User Commands\"", ".SH NAME",
            "zyn\\-token \\- create and manage the tokens of libpyl8zyns_64", ".SH SYNOPSIS",
            "\\fBzyn\\-token\\fR \\fICOMMAND\\fR [\\fIOPTIONS\\fR]", ".SH DESCRIPTION", roff(intro_text),
            ".SH COMMANDS"]
    for name in commands:
        text = helptext(tool, name, "--help")
        usage, summary, description, options = text.split("\n\n", 3)
        page += [".SS \"%s\"" % roff(usage.replace("Usage: ", "")), roff(summary), ".PP", roff(description)]
        page += option_lines(options)
    page += [".SH FILES", "Slot0.kst, Slot1.kst: the keystores; Slot0.aud, Slot1.aud: the audit files; all in the",
             "keystore folder (\\fBZYN_PKCS11_ROOT\\fR, else the current directory)."]
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    with open(out_path, "w") as f:
        f.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main()
