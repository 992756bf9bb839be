#!/usr/bin/env python3
"""The security descriptor a Windows program asked for on a file or folder, under Wine.

Wine 8.0 keeps no ACL with a file: whatever a program sets, reading it back (GetNamedSecurityInfoW,
as `tamber-probe-win sddl` does) gives a descriptor made up from the Unix mode bits. What can be
checked is what the program handed to the system: the wineserver's request trace
(WINEDEBUG=+server) shows every descriptor in full, in create_file (a file or folder made with
one) and set_security_object (one set on an open handle); a rename (set_fd_name_info) carries
it to the new name.

  security_trace.py TRACE PATH   prints, in SDDL, the owner and DACL last set on PATH (a Windows
                                 path such as C:\\ProgramData\\Tamber\\token), or nothing

The SDDL uses the abbreviations Windows' own ConvertSecurityDescriptorToStringSecurityDescriptorW
prints (SY, BA, BU, FA, FR, OICI, ...), so a check reads the same as on Windows.
"""
import re
import sys

SIDS = {
    "S-1-1-0": "WD", "S-1-3-0": "CO", "S-1-5-11": "AU", "S-1-5-18": "SY", "S-1-5-19": "LS",
    "S-1-5-20": "NS", "S-1-5-32-544": "BA", "S-1-5-32-545": "BU", "S-1-5-32-546": "BG",
    "S-1-15-2-1": "AC",
}
RIGHTS = {0x1F01FF: "FA", 0x120089: "FR", 0x120116: "FW", 0x1200A0: "FX", 0x10000000: "GA",
          0x80000000: "GR", 0x40000000: "GW", 0x20000000: "GX"}
ACE_TYPES = {"ACCESS_ALLOWED": "A", "ACCESS_DENIED": "D"}
ACE_FLAGS = [(0x01, "OI"), (0x02, "CI"), (0x04, "NP"), (0x08, "IO"), (0x10, "ID")]

REQUEST = re.compile(r"^([0-9a-f]+): (create_file|set_security_object|set_fd_name_info)\( (.*) \)$")
REPLY = re.compile(r"^([0-9a-f]+): (create_file|set_security_object|set_fd_name_info)\(\) = (\w+)"
                   r"(?: \{ (.*) \})?$")


def windows_path(nt_name):
    """C:\\x\\y from the trace's L"\\\\??\\\\C:\\\\x\\\\y", compared without case."""
    name = nt_name.replace("\\\\", "\\")
    if name.startswith("\\??\\"):
        name = name[4:]
    return name.rstrip("\\").lower()


def field(text, name):
    m = re.search(name + r'=L"((?:[^"\\]|\\.)*)"', text)
    return m.group(1) if m else None


def descriptor(text):
    """The sd={...} of a request, balanced braces; None when empty or absent."""
    at = text.find("sd={")
    if at < 0:
        return None
    depth, i = 0, at + 3
    for i in range(at + 3, len(text)):
        depth += {"{": 1, "}": -1}.get(text[i], 0)
        if depth == 0:
            break
    body = text[at + 4:i]
    return body or None


def sddl(sd):
    control = int(re.search(r"control=([0-9a-f]+)", sd).group(1), 16)
    owner = re.search(r"owner=([^,]+)", sd).group(1)
    out = ""
    if owner != "<not present>":
        out += "O:" + SIDS.get(owner, owner)
    dacl = re.search(r"dacl=\{(.*)\}$", sd)
    if dacl is not None and control & 0x0004:
        out += "D:"
        if control & 0x1000:
            out += "P"
        if control & 0x0400:
            out += "AI"
        for ace in re.findall(r"\{type=(\w+),flags=([0-9a-f]+),mask=([0-9a-f]+),sid=([^}]+)\}",
                              dacl.group(1)):
            kind, flags, mask, sid = ace[0], int(ace[1], 16), int(ace[2], 16), ace[3]
            flag_text = "".join(name for bit, name in ACE_FLAGS if flags & bit)
            rights = RIGHTS.get(mask, "0x%x" % mask)
            out += "(%s;%s;%s;;;%s)" % (ACE_TYPES.get(kind, kind), flag_text, rights,
                                         SIDS.get(sid, sid))
    return out


def main():
    trace, wanted = sys.argv[1], windows_path(sys.argv[2])
    pending = {}   # thread -> (request, arguments) awaiting its reply
    handles = {}   # (thread, handle) -> path of what it opened
    by_path = {}   # path -> SDDL last set on it
    with open(trace, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            line = line.rstrip("\n")
            m = REQUEST.match(line)
            if m:
                pending[m.group(1)] = (m.group(2), m.group(3))
                continue
            m = REPLY.match(line)
            if not m or m.group(1) not in pending:
                continue
            thread, status, reply = m.group(1), m.group(3), m.group(4) or ""
            request, args = pending.pop(thread)
            if status != "0":
                continue
            if request == "create_file":
                name = field(args, "name")
                handle = re.search(r"handle=([0-9a-f]+)", reply)
                if name is None or handle is None:
                    continue
                path = windows_path(name)
                handles[(thread, handle.group(1))] = path
                sd = descriptor(args)
                if sd is not None:
                    by_path[path] = sddl(sd)
                continue
            handle = re.search(r"handle=([0-9a-f]+)", args)
            path = handles.get((thread, handle.group(1))) if handle else None
            if path is None:
                continue
            if request == "set_security_object":
                sd = descriptor(args)
                if sd is not None:
                    by_path[path] = sddl(sd)
            elif request == "set_fd_name_info":
                name = field(args, "name")
                if name is not None and path in by_path:
                    by_path[windows_path(name)] = by_path.pop(path)
    if wanted in by_path:
        print(by_path[wanted])


if __name__ == "__main__":
    main()
