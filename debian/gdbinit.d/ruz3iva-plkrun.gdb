# plkrun carries the loader's gdb extension in its .debug_gdb_scripts section. gdb reads such a
# section only from a program on its auto-load safe path, and warns about every other one; the
# packaged plkrun is trusted here, so that debugging it needs no set-up and prints no warning.
add-auto-load-safe-path /usr/bin/plkrun
