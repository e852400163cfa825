"""Checks a NuGet package against the layout that NuGet and .NET's loader read: the
manifest at the root with the package's id and the kit's version, the binding as a
compiled content file, each native file under runtimes/<rid>/native/ built for that
runtime (the machine of a PE image or an ELF file, a DLL where a library is meant), the
content types covering every part, and the relationship naming the manifest.

    python3 tests/nuget_layout.py PACKAGE.nupkg VERSION
"""
import struct
import sys
import xml.etree.ElementTree as ElementTree
import zipfile

NUSPEC = "{http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd}"
TYPES = "{http://schemas.openxmlformats.org/package/2006/content-types}"
RELATIONSHIPS = "{http://schemas.openxmlformats.org/package/2006/relationships}"
# Each native file: (its kind, the machine it runs on).
NATIVE = {
    "runtimes/win-x86/native/finisher_kit.dll": ("PE DLL", 0x14C),
    "runtimes/win-x86/native/FinisherKit.finisher.exe": ("PE program", 0x14C),
    "runtimes/win-x64/native/finisher_kit.dll": ("PE DLL", 0x8664),
    "runtimes/win-x64/native/FinisherKit.finisher.exe": ("PE program", 0x14C),  # the 32-bit finisher serves both
    "runtimes/linux-x64/native/libfinisher_kit.so": ("ELF library", 62),
    "runtimes/linux-x64/native/FinisherKit.finisher": ("ELF program", 62),
}
BINDING = "contentFiles/cs/any/FinisherKit.cs"


def kind_of(data):
    """(kind, machine) of a PE image or an ELF file; (None, None) for anything else."""
    if data[:2] == b"MZ":
        offset = struct.unpack_from("<I", data, 0x3C)[0]
        if data[offset:offset + 4] != b"PE\0\0":
            return None, None
        machine = struct.unpack_from("<H", data, offset + 4)[0]
        characteristics = struct.unpack_from("<H", data, offset + 22)[0]
        return ("PE DLL" if characteristics & 0x2000 else "PE program"), machine
    if data[:4] == b"\x7fELF":
        machine = struct.unpack_from("<H", data, 18)[0]
        return ("ELF program" if has_interpreter(data) else "ELF library"), machine  # a PIE program is ET_DYN too
    return None, None


def has_interpreter(data):
    """Whether a 64-bit ELF file names a program interpreter: a program, not a library."""
    program_headers, size, count = struct.unpack_from("<Q", data, 32)[0], *struct.unpack_from("<HH", data, 54)
    return any(struct.unpack_from("<I", data, program_headers + i * size)[0] == 3 for i in range(count))


def check(path, version):
    problems = []
    package = zipfile.ZipFile(path)
    names = set(package.namelist())
    expected = {"FinisherKit.nuspec", "[Content_Types].xml", "_rels/.rels", BINDING} | set(NATIVE)
    for name in sorted(expected - names):
        problems.append("%s is missing" % name)
    for name in sorted(names - expected):
        problems.append("%s is not in the layout" % name)

    metadata = ElementTree.fromstring(package.read("FinisherKit.nuspec")).find(NUSPEC + "metadata")
    if metadata.findtext(NUSPEC + "id") != "FinisherKit":
        problems.append("the id is %r" % metadata.findtext(NUSPEC + "id"))
    if metadata.findtext(NUSPEC + "version") != version:
        problems.append("the version is %r, the kit's %s" % (metadata.findtext(NUSPEC + "version"), version))
    files = [(f.get("include"), f.get("buildAction")) for f in metadata.iter(NUSPEC + "files")]
    if ("cs/any/FinisherKit.cs", "Compile") not in files:
        problems.append("the binding is not a compiled content file: %s" % files)

    for name, (kind, machine) in sorted(NATIVE.items()):
        if name in names and kind_of(package.read(name)) != (kind, machine):
            problems.append("%s is %s for machine %s, not %s for %s" % ((name,) + kind_of(package.read(name)) +
                                                                      (kind, machine)))
        if name in names and kind.endswith("program") and not (package.getinfo(name).external_attr >> 16) & 0o100:
            problems.append("%s has no run bit" % name)

    types = ElementTree.fromstring(package.read("[Content_Types].xml"))
    extensions = {d.get("Extension") for d in types.iter(TYPES + "Default")}
    overrides = {o.get("PartName") for o in types.iter(TYPES + "Override")}
    for name in sorted(names - {"[Content_Types].xml"}):
        extension = name.rsplit("/", 1)[-1].rpartition(".")[2] if "." in name.rsplit("/", 1)[-1] else ""
        if extension not in extensions and "/" + name not in overrides:
            problems.append("no content type covers %s" % name)
    targets = [r.get("Target") for r in ElementTree.fromstring(package.read("_rels/.rels")).iter(RELATIONSHIPS +
                                                                                                 "Relationship")]
    if targets != ["/FinisherKit.nuspec"]:
        problems.append("the relationships name %s" % targets)

    for problem in problems:
        print("nuget: " + problem)
    print("nuget: %s, %d parts, %s" % (path.rsplit("/", 1)[-1], len(names),
                                       "%d problems" % len(problems) if problems else "the layout as NuGet reads it"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(check(*sys.argv[1:]))
