#!/usr/bin/env python3
"""Writes the help2man include file of one manual page: the sections the README already
holds, turned into roff, so that they are written once.

    man-sections.py README PAGE OUT

PAGE is `orvalo` or `orvalo-<command>`. ENVIRONMENT holds the rows of the README's
"Environment variables" table read by the command (every row for `orvalo`); EXIT STATUS
holds the README's exit-status table for the pages of the commands it describes. A
section with nothing for the page is left out.
"""
import re
import sys


def roff(text):
    """Markdown cell text to roff: `code` in bold, backslashes escaped, no control lines."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"`([^`]*)`", lambda m: "\\fB" + m.group(1) + "\\fR", text)
    text = text.replace("**", "")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def table_after(lines, heading_re):
    """The body rows (lists of cells) of the first table after the line matching heading_re."""
    rows, seen, in_table = [], False, False
    for line in lines:
        if not seen:
            seen = re.match(heading_re, line) is not None
            continue
        if line.startswith("|"):
            in_table = True
            cells = [c.strip() for c in line.strip().strip("|").split(" | ")]
            if all(re.fullmatch(r"-+", c.replace(" ", "")) for c in cells):
                continue
            rows.append(cells)
        elif in_table:
            break
    return rows[1:]  # the header row


def main():
    readme, page, out = sys.argv[1:4]
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines()
    command = page[len("orvalo-"):] if page.startswith("orvalo-") else ""
    sections = []

    env = []
    for cells in table_after(lines, r"^## Environment variables$"):
        if len(cells) != 4:
            continue
        name, readers, meaning, default = cells
        if command and f"`{command}`" not in readers and "all commands" not in readers:
            continue
        env.append(f".TP\n{roff(name)}\n{roff(meaning)}; default: {roff(default)}.")
    if env:
        sections.append("[ENVIRONMENT]\n" + "\n".join(env))

    # The README's status table covers these commands.
    if command in ("train", "server"):
        statuses = []
        for cells in table_after(lines, r"^Exit status \(of `train`, `attach` and `server`\):$"):
            if len(cells) == 2:
                statuses.append(f".TP\n{roff(cells[0])}\n{roff(cells[1])}")
        if statuses:
            sections.append("[EXIT STATUS]\n" + "\n".join(statuses))

    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(sections) + "\n" if sections else "")


if __name__ == "__main__":
    main()
