/*
 * Hands the whole run to drawgen::make_draws_main, whose result becomes the exit status.
 */
#include "drawgen/drawgen.h"

int main() { return drawgen::make_draws_main(); }
