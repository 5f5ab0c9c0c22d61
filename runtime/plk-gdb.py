# gdb extension for programs that load modules with the ruz3iva loader (plkrun, or any program
# linked with libplkloader.a): each mapped module's debug companion (MODULE.debug, written by
# ruz3iva -g) is added at the module's base when the loader maps it and removed when it unmaps
# it, so that breakpoints by name or file:line, backtraces and locals reach into modules.
#
# The loader keeps plk_debug_modules (runtime/debugger_list.h) and calls plk_debug_state_changed
# after every change; a breakpoint there brings gdb's symbol files in line with the list.

import struct

import gdb

LIST_VERSION = 1
HOOK = "plk_debug_state_changed"
LIST = "plk_debug_modules"
MOST_MODULES = 1 << 16  # a damaged list ends the walk
LONGEST_PATH = 1 << 16


def _inferior():
    return gdb.selected_inferior()


def _u32(address):
    return struct.unpack("<I", bytes(_inferior().read_memory(address, 4)))[0]


def _string(address):
    text = bytearray()
    while len(text) < LONGEST_PATH:
        piece = bytes(_inferior().read_memory(address + len(text), 64))
        end = piece.find(b"\0")
        if end >= 0:
            text += piece[:end]
            break
        text += piece
    return text.decode("utf-8", "surrogateescape")


def _mapped_modules():
    """(base, companion) of every mapped module that has a companion."""
    head = int(gdb.parse_and_eval("(unsigned int)&" + LIST))
    if _u32(head) != LIST_VERSION:
        return set()
    found = set()
    entry = _u32(head + 8)
    while entry != 0 and len(found) < MOST_MODULES:
        base = _u32(entry + 8)
        companion = _u32(entry + 16)
        if companion != 0:
            found.add((base, _string(companion)))
        entry = _u32(entry)
    return found


def _quoted(path):
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _quietly(command):
    confirm = gdb.parameter("confirm")
    gdb.execute("set confirm off", to_string=True)
    try:
        gdb.execute(command, to_string=True)
    finally:
        if confirm:
            gdb.execute("set confirm on", to_string=True)


class ModuleSymbols:
    """The companions gdb holds now, by (base, companion path)."""

    def __init__(self):
        self.added = set()

    def update(self):
        try:
            mapped = _mapped_modules()
        except gdb.error:
            return
        for base, companion in sorted(self.added - mapped):
            self._remove(base, companion)
        for base, companion in sorted(mapped - self.added):
            try:
                _quietly("add-symbol-file %s -o %#x" % (_quoted(companion), base))
                self.added.add((base, companion))
            except gdb.error as error:
                gdb.write("plk: cannot add %s at %#x: %s\n" % (companion, base, error))

    def forget(self):
        for base, companion in sorted(self.added):
            self._remove(base, companion)

    def _remove(self, base, companion):
        self.added.discard((base, companion))
        try:
            _quietly("remove-symbol-file -a %#x" % base)
        except gdb.error:
            pass


class StateChanged(gdb.Breakpoint):
    def __init__(self, symbols):
        super().__init__(HOOK, internal=True)
        self.silent = True
        self.symbols = symbols

    def stop(self):
        self.symbols.update()
        return False


def _start():
    # Loaded once per session, whether through the loader's .debug_gdb_scripts or the
    # auto-load file beside the scripts directory.
    if getattr(gdb, "_plk_module_symbols", None) is not None:
        return
    symbols = ModuleSymbols()
    gdb._plk_module_symbols = symbols
    # Modules come after the program starts: a breakpoint in one is pending until then.
    gdb.execute("set breakpoint pending on", to_string=True)
    StateChanged(symbols)
    gdb.events.exited.connect(lambda event: symbols.forget())


_start()
