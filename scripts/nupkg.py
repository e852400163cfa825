"""Writes a NuGet package: the documented zip (an Open Packaging Convention file) with
the .nuspec at its root, [Content_Types].xml and the relationship to the manifest.
Fixed dates and order, so that the same files give the same bytes.

    python3 scripts/nupkg.py NUSPEC DIRECTORY OUT.nupkg

Every file under DIRECTORY goes in at its relative path."""
import os
import sys
import zipfile

CONTENT_TYPES = """<?xml version="1.0" encoding="utf-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml" />
  <Default Extension="nuspec" ContentType="application/octet" />
%s</Types>
"""
RELATIONSHIPS = """<?xml version="1.0" encoding="utf-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" Target="/%s" Id="R0" />
</Relationships>
"""
DATE = (2026, 1, 1, 0, 0, 0)


def main(nuspec, directory, out):
    files = sorted(os.path.relpath(os.path.join(root, name), directory).replace(os.sep, "/")
                   for root, _, names in os.walk(directory) for name in names)
    types = ""
    for extension in sorted({os.path.splitext(f)[1][1:] for f in files} - {""}):
        types += '  <Default Extension="%s" ContentType="application/octet" />\n' % extension
    for name in files:
        if not os.path.splitext(name)[1]:  # a file without an extension is named on its own
            types += '  <Override PartName="/%s" ContentType="application/octet" />\n' % name
    manifest = os.path.basename(nuspec)
    entries = [(manifest, open(nuspec, "rb").read(), 0o644),
               ("[Content_Types].xml", (CONTENT_TYPES % types).encode(), 0o644),
               ("_rels/.rels", (RELATIONSHIPS % manifest).encode(), 0o644)]
    for name in files:
        path = os.path.join(directory, name)
        entries.append((name, open(path, "rb").read(), 0o755 if os.stat(path).st_mode & 0o100 else 0o644))
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as package:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, DATE)
            info.external_attr = mode << 16  # the run bit survives an unzip of the finisher
            info.compress_type = zipfile.ZIP_DEFLATED
            package.writestr(info, data)


if __name__ == "__main__":
    main(*sys.argv[1:])
