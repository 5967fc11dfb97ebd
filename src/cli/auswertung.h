// What the program makes of the answers: the core's checks, and the
// program's messages for what they find. Each refusal prints its message,
// says why on standard error and ends the run through the fatal stop.
#pragma once

#include "link/kern.h"

// GET_STATUS: the card's relay byte in the answer a.
unsigned char STATUS_AUSWERTEN(unsigned char karte, kern_antwort &a);

// OPT_S_3: the confirmation of wert in the answer a.
void BESTAETIGUNG_AUSWERTEN(unsigned char karte, unsigned char wert, kern_antwort &a);

// OPT_G_1: the status display of the answer a.
void ANZEIGE_AUSWERTEN(unsigned char karte, kern_antwort &a);

// OPT_I_1: the listing of the s.anzahl frames in empfang_erweitert_daten,
// judged into s (and scan_urteil, for the report); false, with the reasons
// on standard error, when the scan found a fault.
bool INIT_AUSWERTEN(kern_scan &s);

// The verdict on the last scan listed, for the report.
extern kern_scan scan_urteil;
