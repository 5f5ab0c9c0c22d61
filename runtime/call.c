/* Calling a cdecl function with any number of 32-bit arguments. */
#include "plk_loader.h"

/* plk_call(function, arguments, count): copies the arguments to a stack area aligned to 16
 * bytes and calls the function; ebx, esi, edi and ebp are kept as cdecl requires. Its unwind
 * information lets an exception that the function does not catch go on to the caller's
 * handlers: the frame is found through ebp, whatever the copy did to esp. It goes to .eh_frame
 * even where the compiler keeps its own frames in the debugging information only. */
__asm__(
    ".text\n"
    ".globl plk_call\n"
    ".type plk_call, @function\n"
    "plk_call:\n"
    "\t.cfi_sections .eh_frame\n"
    "\t.cfi_startproc\n"
    "\tpushl %ebp\n"
    "\t.cfi_def_cfa_offset 8\n"
    "\t.cfi_offset %ebp, -8\n"
    "\tmovl %esp, %ebp\n"
    "\t.cfi_def_cfa_register %ebp\n"
    "\tpushl %esi\n"
    "\t.cfi_offset %esi, -12\n"
    "\tpushl %edi\n"
    "\t.cfi_offset %edi, -16\n"
    "\tmovl 16(%ebp), %ecx\n"
    "\tmovl 12(%ebp), %esi\n"
    "\tleal 0(,%ecx,4), %eax\n"
    "\tsubl %eax, %esp\n"
    "\tandl $-16, %esp\n"
    "\tmovl %esp, %edi\n"
    "\tcld\n"
    "\trep movsl\n"
    "\tcall *8(%ebp)\n"
    "\tleal -8(%ebp), %esp\n"
    "\tpopl %edi\n"
    "\t.cfi_restore %edi\n"
    "\tpopl %esi\n"
    "\t.cfi_restore %esi\n"
    "\tpopl %ebp\n"
    "\t.cfi_restore %ebp\n"
    "\t.cfi_def_cfa %esp, 4\n"
    "\tret\n"
    "\t.cfi_endproc\n"
    ".size plk_call, .-plk_call\n");
