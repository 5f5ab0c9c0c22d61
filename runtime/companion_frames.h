/* Stepping from a frame of a module's code to its caller with the frame table (.eh_frame) of the
 * module's debug companion: the call-frame program of the code at a place gives where the
 * caller's stack pointer, return address and saved registers are. The companion is outside
 * input: every read is bounded, and a table that does not describe the place gives no step.
 * Nothing here allocates, so a signal handler may ask. */
#ifndef PLK_COMPANION_FRAMES_H
#define PLK_COMPANION_FRAMES_H

#include <stdint.h>

#include "companion_lines.h"

/* The i386 registers by their DWARF numbers: eax, ecx, edx, ebx, esp, ebp, esi, edi, eip. */
enum { frame_register_count = 9, frame_esp = 4, frame_ebp = 5, frame_eip = 8 };

typedef struct frame_registers {
    uint32_t r[frame_register_count];
} frame_registers;

/* Reads the 32-bit word at `address` of the process: 1, or 0 when it cannot be read. */
typedef int (*read_process_word)(uint32_t address, uint32_t* word);

/* Steps `regs` (a frame of the module loaded at `base`) to its caller's. `faulting`: eip is the
 * instruction that faulted, not a return address (which names the instruction after a call).
 * Returns 0, or -1 when the frame table does not describe eip or a word cannot be read. */
int companion_unwind(const companion* c, uint32_t base, frame_registers* regs, int faulting,
                     read_process_word read_word);

#endif
