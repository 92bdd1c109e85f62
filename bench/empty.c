/* SPDX-License-Identifier: MIT */
/* The floor for any one-shot client: a program that does nothing at all,
   linked like an ordinary C program. */
int main(void) { return 0; }
