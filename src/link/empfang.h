// How the last receive ended, for the evaluation's report.
#pragma once

#include "link/kern.h"

// The last read's result: LESEN_FRIST_UM, LESEN_ENDE (hung up),
// LESEN_FEHLER, or a byte count when the frame was complete.
extern long empfang_ende;

// Of the slots the last extended receive filled, those that hold 4 bytes
// that arrived; a piece cut short is zero-padded and must not pass for a
// frame.
extern unsigned empfang_erweitert_ganz;

// The verdict on the last scan listed, for the report.
extern kern_scan scan_urteil;
