// How the last receive ended, for the evaluation's report.
#pragma once

// The last read's result: LESEN_FRIST_UM, LESEN_ENDE (hung up),
// LESEN_FEHLER, or a byte count when the frame was complete.
extern long empfang_ende;
