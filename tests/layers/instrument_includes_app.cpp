// Must not compile: the instrument layer cannot see the window above it.
#include "app/MainWindow.h"
#include "MainWindow.h"
