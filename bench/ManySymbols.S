// Half a million small local functions, so the program that links this carries a symbol table
// of the size a large application's has: names "zcrMany<digits>", 16 bytes of code each.
  .text
  .irp a, 0,1,2,3,4
  .irp b, 0,1,2,3,4,5,6,7,8,9
  .irp c, 0,1,2,3,4,5,6,7,8,9
  .irp d, 0,1,2,3,4,5,6,7,8,9
  .irp e, 0,1,2,3,4,5,6,7,8,9
  .irp f, 0,1,2,3,4,5,6,7,8,9
  .p2align 4
  .type zcrMany\a\b\c\d\e\f, @function
zcrMany\a\b\c\d\e\f:
  ret
  .size zcrMany\a\b\c\d\e\f, . - zcrMany\a\b\c\d\e\f
  .endr
  .endr
  .endr
  .endr
  .endr
  .endr
  .section .note.GNU-stack, "", @progbits
