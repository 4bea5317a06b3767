#!/usr/bin/env python3
"""Every link between the documents resolves: a relative link names a file
that exists, and a link to #anchor names a heading of that file (anchors as
GitHub makes them: lower case, punctuation dropped, blanks as hyphens).

    doc_links.py SOURCE_DIR DOC.md...
"""
import os
import re
import sys

LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)|!\[[^\]]*\]\(([^)\s]+)\)")


def anchors(path):
    found = set()
    in_code = False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            in_code = not in_code
        if in_code or not line.startswith("#"):
            continue
        title = line.lstrip("#").strip().lower()
        slug = re.sub(r"[^\w\- ]", "", title).replace(" ", "-")
        n, base = 1, slug
        while slug in found:
            slug = f"{base}-{n}"
            n += 1
        found.add(slug)
    return found


def main():
    source_dir, docs = sys.argv[1], sys.argv[2:]
    passed = failed = 0
    for doc in docs:
        text = open(doc, encoding="utf-8").read()
        text = re.sub(r"```.*?```", "", text, flags=re.S)
        for m in LINK.finditer(text):
            target = m.group(1) or m.group(2)
            if re.match(r"[a-z]+://|mailto:", target):
                continue
            file, _, anchor = target.partition("#")
            path = os.path.normpath(os.path.join(os.path.dirname(doc), file)) if file else doc
            problem = None
            if not os.path.exists(path):
                problem = "no such file"
            elif anchor and path.endswith(".md") and anchor not in anchors(path):
                problem = "no such heading"
            if problem:
                print(f"FAILED: {os.path.relpath(doc, source_dir)}: ({target}): {problem}")
                failed += 1
            else:
                passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
