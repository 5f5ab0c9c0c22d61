/* Archive member that no input refers to: the linker leaves it out. */
int never_linked_in(int value) { return value + 1; }
