// Standard descriptors and standard output, at the start and the end of a run.
#pragma once

// Opens closed descriptors 0 to 2 on /dev/null, so that the line never
// becomes one of them. Standard output opened that way refuses writes, as a
// closed one would, so the run still ends as failed.
void STANDARD_KANAELE_SICHERN();

// Flushes and closes standard output; false, with the reason on standard
// error, when anything the run printed could not be written.
bool AUSGABE_SCHLIESSEN();
