// Must not compile: the VISA layer cannot see instrument access above it.
#include "instrument/VisaLibrary.h"
