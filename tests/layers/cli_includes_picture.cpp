// Must not compile: the command-line programs use Qt Core and the instrument layer, never widgets.
#include "picture/Switcher.h"
