/* Linker script for modules: every input section goes into one output section, because a module
   is one section image. Code first, then read-only data, data, the constructor, destructor and
   frame tables with their bound symbols, and all uninitialised data last: the tool takes the
   lowest ".bss" section symbol as the start of the part of the image that is not stored.
   No OUTPUT_FORMAT: the format comes from the linker's configuration or --oformat.
   FORCE_COMMON_ALLOCATION: with -r, common symbols would otherwise stay undefined-with-size
   instead of getting room in the section.
   Debugging sections (.debug_*) are left to the linker: its -S drops them, and without -S (the
   tool's -g) each becomes an output section of its own, which the tool writes to the debug
   companion and never into the module.
   Discarded: linker directives (.drectve), older debugging formats and notes, which carry nothing
   a module can use. Any other input section becomes a second output section, which the tool
   reports, rather than being silently misplaced. */

FORCE_COMMON_ALLOCATION

SECTIONS
{
  .text :
  {
    *(.init)
    *(.text) *(SORT(.text$*)) *(.text.*) *(.gnu.linkonce.t.*)
    *(.fini)

    *(.rdata) *(SORT(.rdata$*)) *(.rodata) *(.rodata.*) *(.gnu.linkonce.r.*)
    *(.gcc_except_table) *(.gcc_except_table.*)

    *(.data) *(.data2) *(SORT(.data$*)) *(.data.*) *(.gnu.linkonce.d.*) *(.jcr)

    . = ALIGN(4);
    zorva_first_ctor = .;
    KEEP(*(.ctors)) KEEP(*(.ctor)) KEEP(*(SORT(.ctors.*)))
    zorva_last_ctor = .;
    zorva_first_dtor = .;
    KEEP(*(.dtors)) KEEP(*(.dtor)) KEEP(*(SORT(.dtors.*)))
    zorva_last_dtor = .;

    ___EH_FRAME_BEGIN__ = .;
    KEEP(*(.eh_frame)) KEEP(*(.eh_frame$*))
    ___EH_FRAME_END__ = .;
    /* A zero length ends the frame table for the frame registration routines. */
    LONG(0);

    *(.bss) *(SORT(.bss$*)) *(.bss.*) *(.gnu.linkonce.b.*) *(COMMON)
  }

  /DISCARD/ :
  {
    *(.drectve)
    *(.zdebug*) *(.stab) *(.stabstr)
    *(.note.GNU-stack) *(.gnu.lto_*) *(.comment)
  }
}
