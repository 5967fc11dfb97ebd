// A random bit from the kernel, for 'r'.
#pragma once

// 0 or 1; -1 with errno set when the system has none to give. A constant
// would pass for random, so there is no fallback.
int ZUFALL_BIT();
