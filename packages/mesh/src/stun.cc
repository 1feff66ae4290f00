// STUN binding requests and answers (being written).
#include "stun.h"
