// --trace: every frame sent and every byte received, on standard error,
// with the milliseconds since the start; standard output stays as it is.
#pragma once

// From here on the line is traced; the clock starts now.
void SPUR_BEGINNEN();
