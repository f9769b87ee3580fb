// Compiles: the instrument layer sees the VISA layer below it.
#include "instrument/VisaLibrary.h"
#include "visa/VisaTypes.h"
