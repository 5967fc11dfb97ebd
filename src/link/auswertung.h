// What the program makes of the answers in the receive buffers. Each
// function prints its findings and ends the run through the fatal stop where
// the answer is refused.
#pragma once

// GET_STATUS: the card's relay byte from empfang_einfach_daten, anzahl
// bytes received.
unsigned char STATUS_AUSWERTEN(unsigned char karte, unsigned char anzahl);

// OPT_S_3: the confirmation of wert, anzahl bytes received.
void BESTAETIGUNG_AUSWERTEN(unsigned char karte, unsigned char wert, unsigned char anzahl);

// OPT_G_1: the status display, anzahl bytes received.
void ANZEIGE_AUSWERTEN(unsigned char karte, unsigned char anzahl);

// OPT_I_1: the listing of the n frames in empfang_erweitert_daten; false,
// with the reasons on standard error, when the scan found a fault.
bool INIT_AUSWERTEN(unsigned n);
