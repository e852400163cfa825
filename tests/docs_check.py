"""Checks that the documentation cannot drift from the code: each block marked
"<!-- from PATH -->" in the README and docs/ is that file as it stands; every fk_ function
of the header appears in each binding, in the reference and in the DLL's list of exports;
and every link between the documents leads to a file and a heading that exist.

    python3 tests/docs_check.py
"""
import glob
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BINDINGS = ["packages/nuget/FinisherKit.cs", "packages/go/kit.go", "examples/bindings/delphi/FinisherKit.pas",
            "packages/python/finisher_kit/__init__.py", "packages/npm/index.js", "packages/npm/index.d.ts"]


def read(path):
    return open(os.path.join(ROOT, path), encoding="utf-8").read()


def slug(heading):
    """The anchor a heading gets where the repository is browsed."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def main():
    problems = []
    documents = ["README.md"] + sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "docs", "*.md")))
    for document in documents:
        text = read(document)
        for path, block in re.findall(r"<!-- from (\S+) -->\n```\w*\n(.*?)```", text, re.S):
            if not os.path.exists(os.path.join(ROOT, path)):
                problems.append("%s shows %s, which does not exist" % (document, path))
            elif block != read(path):
                problems.append("%s: the block from %s is not that file" % (document, path))
        for target, anchor in re.findall(r"\]\(([^)#:\s]*)(?:#([^)\s]*))?\)", text):
            path = os.path.normpath(os.path.join(os.path.dirname(document), target)) if target else document
            if not os.path.exists(os.path.join(ROOT, path)):
                problems.append("%s links to %s, which does not exist" % (document, path))
            elif anchor and path.endswith(".md"):
                headings = {slug(h) for h in re.findall(r"^#+ (.*)$", read(path), re.M)}
                if anchor not in headings:
                    problems.append("%s links to %s#%s, a heading it has not" % (document, path, anchor))

    header = read("src/kit/finisher_kit.h")
    functions = sorted(set(re.findall(r"FK_API[^;(]*?\b(fk_\w+)\(", header)))
    if len(functions) < 20:
        problems.append("only %d functions found in the header" % len(functions))
    reference = read("docs/reference.md")
    exports = read("src/kit/finisher_kit.def").split("EXPORTS", 1)[1].split()
    if sorted(exports) != functions:
        problems.append("finisher_kit.def exports %s, the header declares %s" % (sorted(exports), functions))
    for name in functions:
        if "### `%s`" % name not in reference:
            problems.append("docs/reference.md has no heading for %s" % name)
        for binding in BINDINGS:
            if not re.search(r"\b%s\b" % name, read(binding)):
                problems.append("%s lacks %s" % (binding, name))

    for problem in problems:
        print("docs: " + problem)
    print("docs: %d functions, %d documents, %s" % (len(functions), len(documents),
                                                    "%d problems" % len(problems) if problems else "all in step"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
