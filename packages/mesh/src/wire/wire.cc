// Header-only helpers; this unit keeps the header compiled on its own.
#include "wire/wire.h"
