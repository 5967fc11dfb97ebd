// --list: the serial ports of this machine, one per line: the device, the
// /dev/serial/by-id and by-path names that point at it, and its driver.
#pragma once

#include <cstdio>

// Lists the ports that sys (normally "/sys") knows and dev ("/dev") holds;
// opens none of them.
void SCHNITTSTELLEN_AUFLISTEN(FILE *z, const char *sys, const char *dev);
