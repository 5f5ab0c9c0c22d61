/* Calling a cdecl function with any number of 32-bit arguments. */
#include "plk_loader.h"

/* plk_call(function, arguments, count): copies the arguments to a stack area aligned to 16
 * bytes and calls the function; ebx, esi, edi and ebp are kept as cdecl requires. */
__asm__(
    ".text\n"
    ".globl plk_call\n"
    ".type plk_call, @function\n"
    "plk_call:\n"
    "\tpushl %ebp\n"
    "\tmovl %esp, %ebp\n"
    "\tpushl %esi\n"
    "\tpushl %edi\n"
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
    "\tpopl %esi\n"
    "\tpopl %ebp\n"
    "\tret\n"
    ".size plk_call, .-plk_call\n");
