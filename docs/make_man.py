#!/usr/bin/env python3
"""Writes comhost's man page from what the program prints itself.

    make_man.py COMHOST SUMMARY EXTRA OUTPUT

Runs COMHOST --help-all and --version and turns CLI11's help layout into
roff: SUMMARY (the NAME line), the description, the usage line, the options, each subcommand with its
arguments and options, and the exit status. EXTRA is roff appended as it
stands (the sections the help has no room for).
"""
import re
import subprocess
import sys


def run(program, option):
    done = subprocess.run([program, option], capture_output=True, text=True, check=True)
    return done.stdout


def roff(text):
    """Text safe in a roff body line."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def entries(lines):
    """(name, description) pairs from indented help rows; a name too long for
    its column has its description on the next, further indented row."""
    found = []
    for line in lines:
        row = re.match(r"^(\s*)(\S.*?)(?:\s{2,}(\S.*))?$", line)
        if not row:
            continue
        name, text = row.group(2), row.group(3)
        if found and found[-1][1] is None and text is None:
            found[-1] = (found[-1][0], name)
        else:
            found.append((name, text))
    return found


def option_rows(pairs, out):
    for name, text in pairs:
        out.append(".TP")
        out.append("\\fB" + roff(name) + "\\fR")
        out.append(roff(text or ""))


def blocks(lines):
    """Splits help text at its headings ('Options:' at the start of a line)."""
    heading, body, found = None, [], []
    for line in lines:
        if re.match(r"^[A-Z][A-Za-z ]*:$", line):
            if heading is not None or body:
                found.append((heading, body))
            heading, body = line.strip()[:-1], []
        elif line.strip():
            body.append(line)
    found.append((heading, body))
    return found


def main():
    program, summary, extra, output = sys.argv[1:5]
    version = run(program, "--version").strip()
    name = version.split()[0]
    lines = run(program, "--help-all").splitlines()
    usage_at = next(i for i, line in enumerate(lines) if line.startswith("Usage:"))
    description = " ".join(line.strip() for line in lines[:usage_at] if line.strip())
    usage = lines[usage_at][len("Usage:"):].strip()
    out = ['.TH %s 1 "" "%s" "User Commands"' % (name.upper(), roff(version)),
           ".SH NAME", "%s \\- %s" % (name, roff(summary)),
           ".SH SYNOPSIS", "\\fB%s\\fR %s" % (name, roff(usage.split(None, 1)[1] if " " in usage else "")),
           ".SH DESCRIPTION", roff(description)]
    for heading, body in blocks(lines[usage_at + 1:]):
        if heading == "Options":
            out.append(".SH OPTIONS")
            option_rows(entries(body), out)
        elif heading == "Subcommands":
            out.append(".SH COMMANDS")
            # A subcommand's name starts a line; its text and its own
            # headings are indented under it.
            command, rows = None, []
            for line in body + [None]:
                if line is None or not line.startswith(" "):
                    if command is not None:
                        subcommand(name, command, rows, out)
                    command, rows = line, []
                else:
                    rows.append(line)
        elif heading == "Exit status":
            out.append(".SH EXIT STATUS")
            option_rows(entries(body), out)
        elif heading is not None:
            out.append(".SH " + roff(heading.upper()))
            out.extend(roff(line.strip()) for line in body)
    with open(extra) as text:
        out.append(text.read().rstrip("\n"))
    with open(output, "w") as page:
        page.write("\n".join(out) + "\n")


def subcommand(name, command, rows, out):
    out.append(".SS \\fB%s %s\\fR" % (name, roff(command.strip())))
    parts = blocks([row[2:] for row in rows])
    for heading, body in parts:
        if heading is None:
            out.append(roff(" ".join(line.strip() for line in body)))
            continue
        out.append(".PP")
        out.append(roff(heading) + ":")
        out.append(".RS")
        option_rows(entries(body), out)
        out.append(".RE")


if __name__ == "__main__":
    main()
